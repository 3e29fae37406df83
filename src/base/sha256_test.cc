#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace valmor::base {
namespace {

std::string Hash(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

// Lengths round the padding's edges (55, 56, 63, 64 bytes) are where a
// hand-written SHA-256 goes wrong; the expected values are sha256sum's.
TEST(Sha256, KnownDigests) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hash(c.input), c.hex) << c.input.size() << " bytes";
}

// A body is fed in the pieces its reader hands out: any split gives the
// digest of the whole.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string text;
  for (int i = 0; i < 1000; i++) text += static_cast<char>(i * 7);
  const std::string whole = Hash(text);
  for (size_t step : {1, 3, 63, 64, 65, 200}) {
    Sha256 h;
    for (size_t at = 0; at < text.size(); at += step)
      h.Update(std::string_view(text).substr(at, step));
    EXPECT_EQ(h.HexDigest(), whole) << "pieces of " << step;
  }
}

}  // namespace
}  // namespace valmor::base
