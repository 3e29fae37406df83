#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace valmor::base {

// SHA-256 fed in pieces, so that a body that lives partly in files is
// hashed as it is read, without a second copy: a dry run names the body it
// would send by the same digest a user's sha256sum gives its saved copy.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view bytes);
  // The digest as 64 lower-case hex digits. Ends the hashing: call once.
  std::string HexDigest();

 private:
  void Block(const unsigned char* block);

  std::array<uint32_t, 8> state_;
  std::array<unsigned char, 64> pending_{};
  size_t pending_size_ = 0;
  uint64_t total_ = 0;  // bytes fed so far
};

}  // namespace valmor::base
