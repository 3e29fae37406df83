#include "net/http_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "base/format.h"

namespace valmor::net::http {

struct GunzipStream::State {
  z_stream z{};
  bool ready = false;    // inflateInit2 succeeded
  bool started = false;  // some input arrived
  bool between = true;   // before the first member or right after one
  bool pending = false;  // the last call filled its output: more may wait
};

GunzipStream::GunzipStream() : state_(std::make_unique<State>()) {
  // 16 + window bits: a gzip wrapper, and only that.
  state_->ready = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
}

GunzipStream::~GunzipStream() {
  if (state_->ready) inflateEnd(&state_->z);
}

base::Result<bool> GunzipStream::Write(std::string_view in, std::string& out, size_t max_out) {
  State& s = *state_;
  if (!s.ready) return base::NewError("gzip: cannot set up the decompressor");
  std::array<unsigned char, 65536> chunk;
  for (;;) {
    if (in.empty() && !s.pending) return true;
    if (out.size() >= max_out) return false;
    if (s.between && !in.empty()) {
      // A further member follows the one that ended.
      if (s.started) inflateReset(&s.z);
      s.started = true;
      s.between = false;
    }
    const uInt given = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
    const uInt room = static_cast<uInt>(std::min(chunk.size(), max_out - out.size()));
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.z.avail_in = given;
    s.z.next_out = chunk.data();
    s.z.avail_out = room;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(chunk.data()), room - s.z.avail_out);
    in.remove_prefix(given - s.z.avail_in);
    s.z.avail_in = 0;
    s.pending = rc == Z_OK && s.z.avail_out == 0;
    if (rc == Z_STREAM_END) {
      s.between = true;
    } else if (rc == Z_BUF_ERROR && given == 0) {
      s.pending = false;  // nothing was left to drain
    } else if (rc != Z_OK) {
      return base::Errorf("gzip: invalid compressed data (%s)", s.z.msg ? s.z.msg : "zlib error");
    }
  }
}

base::Error GunzipStream::Finish() const {
  if (!state_->started || state_->between) return base::Error();
  return base::NewError("unexpected EOF in the gzip-compressed answer");
}

}  // namespace valmor::net::http
