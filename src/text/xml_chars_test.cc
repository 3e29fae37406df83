#include "text/xml_chars.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace valmor::text::xml::internal {
namespace {

#if defined(__x86_64__)
// The vector widths must agree byte for byte: each is the fast path on some
// machine, and the tokenizer's tests run only one of them here.
TEST(FindSpecial, WidthsAgree) {
  // Pieces that pass and pieces that stop, cut pieces among them.
  static constexpr std::string_view kPieces[] = {
      "plain text",
      "x",
      "&amp;",
      "&lt;",
      "&gt;",
      "&am;",
      "&l",
      "\xD0\xB6",
      "\xC2\x80",
      "\xDF\xBF",
      "\xD0",
      "\xB6",
      "\xE2\x80\x94",
      "\xFF",
      "<",
      "]]>",
      "\"",
      "\n",
      "\r",
      "\t",
      "\x01",
      "\x7F",
      "                                ",
  };
  std::mt19937 rng(7);
  std::string buf;
  for (int round = 0; round < 3000; round++) {
    buf.clear();
    const size_t pieces = rng() % 40;
    for (size_t i = 0; i < pieces; i++) buf += kPieces[rng() % std::size(kPieces)];
    const size_t size = buf.size();
    const char* first = buf.data();
    const char* end = first + size;
    for (size_t start = 0; start <= size; start++) {
      const char* p = first + start;
      const char* want = FindSpecialPortable<true, '<', '&', '>'>(first, p, end);
      const char* want_plain = FindSpecialPortable<false, ']'>(first, p, end);
      ASSERT_EQ((FindSpecialSse2<true, '<', '&', '>'>(first, p, end)), want)
          << round << " " << start;
      ASSERT_EQ((FindSpecialSse2<false, ']'>(first, p, end)), want_plain) << round << " " << start;
      if (base::cpu::kHasAvx2) {
        ASSERT_EQ((FindSpecialAvx2<true, '<', '&', '>'>(first, p, end)), want)
            << round << " " << start;
        ASSERT_EQ((FindSpecialAvx2<false, ']'>(first, p, end)), want_plain)
            << round << " " << start;
      }
    }
  }
}
#else
TEST(FindSpecial, WidthsAgree) {
  GTEST_SKIP() << "x86-64 only (SSE2 and AVX2): this build has the portable scan alone, "
                  "which every tokenizer test runs";
}
#endif

// Line feeds counted 16 lanes at a time: every one in one lane (a line of
// 16 bytes), more than a signed lane holds, all of them, none, and a tail.
TEST(CountLineFeeds, CountsEveryLineFeed) {
  auto repeat = [](std::string_view s, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; i++) out += s;
    return out;
  };
  const struct {
    std::string text;
    size_t want;
  } cases[] = {
      {repeat("words and words\n", 300), 300},
      {repeat("\n", 5000), 5000},
      {repeat("x", 5000), 0},
      {repeat("ab\n", 1001) + "\n", 1002},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CountLineFeeds(c.text), c.want) << c.text.size();
}

}  // namespace
}  // namespace valmor::text::xml::internal
