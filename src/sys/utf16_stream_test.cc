#include "sys/utf16_stream.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace valmor::sys {
namespace {

// The text handed on by each flush of a stream over a Utf16StreamBuf.
class Recorder {
 public:
  Recorder() : buf_([this](std::u16string_view t) { sent_.emplace_back(t); }), out_(&buf_) {}
  // Writes piece and flushes, as the tool's output does after every write.
  void Write(std::string_view piece) {
    out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    out_.flush();
  }
  const std::vector<std::u16string>& sent() const { return sent_; }
  std::u16string all() const {
    std::u16string text;
    for (const auto& s : sent_) text += s;
    return text;
  }

 private:
  std::vector<std::u16string> sent_;
  Utf16StreamBuf buf_;
  std::ostream out_;
};

TEST(Utf16StreamBuf, ConvertsWhatEachFlushCompletes) {
  const struct {
    std::vector<std::string> pieces;
    std::vector<std::u16string> sent;
  } cases[] = {
      {{"ошибка: x\n"}, {u"ошибка: x\n"}},
      // A letter cut between two writes comes out whole with the second.
      {{"о\xD1", "\x88ибка\n"}, {u"о", u"шибка\n"}},
      {{"\xD1", "\x88"}, {u"ш"}},
      // Outside the BMP: a surrogate pair, however the bytes were cut.
      {{"\xF0\x9F", "\x98", "\x80!"}, {u"\U0001F600!"}},
      {{"\xE2\x80\x94 «ок»"}, {u"— «ок»"}},
      // Invalid bytes, and a cut sequence that turns out broken.
      {{"a\xFF"
        "b"},
       {u"a\uFFFDb"}},
      {{"\xD1", "a"}, {u"\uFFFDa"}},
      {{"\xED\xA0\x80"}, {u"\uFFFD\uFFFD\uFFFD"}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> sent;
    {
      Recorder r;
      for (const std::string& p : c.pieces) r.Write(p);
      sent = r.sent();
    }
    std::string label;
    for (const std::string& p : c.pieces) label += "[" + p + "]";
    EXPECT_EQ(sent, c.sent) << label;
  }
}

// Whatever the cut, the text is that of one write: checked at every cut
// point of a text that mixes lengths of sequences and invalid bytes.
TEST(Utf16StreamBuf, EveryCutGivesTheTextOfOneWrite) {
  const std::string text = "aб€\xF0\x9F\x98\x80\xFF\xE2\x82 z\xC3";
  Recorder whole;
  whole.Write(text);
  for (size_t i = 0; i <= text.size(); ++i) {
    for (size_t j = i; j <= text.size(); ++j) {
      Recorder r;
      r.Write(text.substr(0, i));
      r.Write(text.substr(i, j - i));
      r.Write(text.substr(j));
      EXPECT_EQ(r.all(), whole.all()) << "cut at " << i << " and " << j;
    }
  }
}

TEST(Utf16StreamBuf, CutSequenceAtTheEndBecomesReplacement) {
  std::vector<std::u16string> sent;
  {
    Utf16StreamBuf buf([&sent](std::u16string_view t) { sent.emplace_back(t); });
    std::ostream out(&buf);
    out << "ok\xE2\x80" << std::flush;
    EXPECT_EQ(sent, std::vector<std::u16string>{u"ok"});
    out << std::flush;  // a flush with nothing new hands on nothing
    EXPECT_EQ(sent.size(), 1u);
  }
  // Each byte of it, as the decoding of invalid bytes goes.
  EXPECT_EQ(sent, (std::vector<std::u16string>{u"ok", u"\uFFFD\uFFFD"}));
}

// A long write is not held back whole until the flush.
TEST(Utf16StreamBuf, LongTextGoesOnBeforeTheFlush) {
  std::u16string got;
  Utf16StreamBuf buf([&got](std::u16string_view t) { got += t; });
  std::ostream out(&buf);
  std::string line;
  for (int i = 0; i < 40000; ++i) line += "ж";
  out << line;
  EXPECT_EQ(got.size(), 40000u);
  EXPECT_EQ(got.back(), u'ж');
}

}  // namespace
}  // namespace valmor::sys
