/*
 * Checks the JSON calls against tables of texts and expected results, and the scanner's skip
 * routines directly. One table drives Valid, Compact and Parse together, so a grammar change made
 * in one but not the others shows up as a disagreement. Other tests parse a text, walk from root()
 * through Find, Elements and Members, and compare types, raw spans and decoded values; Quote's
 * output is fed back into Valid. An ASSERT ends its whole test, leaving later table rows untried,
 * while an EXPECT lets them run.
 */
#include "text/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "text/json_scan.h"

namespace valmor::text::json {
namespace {

using namespace std::string_literals;

struct ValidCase {
  // Holds its own length, so a NUL counts as input: the last case is three bytes long and invalid,
  // while as a C string it would end after "{}" and be valid.
  std::string text;
  bool valid;
};

// Shared by Valid, Compact and Parse: all three must accept the same texts
// (Parse differs only on invalid UTF-8, which it tolerates).
const ValidCase kValidCases[] = {
    // Every kind of value, alone and with white space around.
    {"{}", true},
    {"[]", true},
    {"null", true},
    {"true", true},
    {"false", true},
    {"0", true},
    {"-0", true},
    {"-12.5e+3", true},
    {"1E-2", true},
    {"\"\"", true},
    {" \t\r\n[1, {\"a\": [\"b\", null]}]\n ", true},
    {"{\"a\":1,\"a\":2}", true},
    // Escapes, including lone surrogates, which the grammar allows.
    {R"("\" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00 \uDE00 \ud800")", true},
    {R"("\x")", false},
    {R"("\u12")", false},
    {R"("\u12G4")", false},
    {R"("\U0041")", false},
    {"\"\\", false},
    // UTF-8 and control characters inside strings.
    {"\"привет ☃ 😀\"", true},
    {"\"\xEF\xBF\xBD\"", true},
    {"\"\xff\"", false},
    {"\"\xC3\"", false},
    {"\"\xC0\xAF\"", false},          // overlong
    {"\"\xED\xA0\x80\"", false},      // encoded surrogate
    {"\"\xF4\x90\x80\x80\"", false},  // above U+10FFFF
    {"\"a\tb\"", false},
    {"\"a\nb\"", false},
    {"\"\x1f\"", false},
    {"\"\x7f\"", true},
    {"\"abc", false},
    // Numbers.
    {"01", false},
    {"+1", false},
    {".5", false},
    {"1.", false},
    {"1.e5", false},
    {"1e", false},
    {"1e+", false},
    {"-", false},
    {"--1", false},
    {"0x10", false},
    {"NaN", false},
    {"Infinity", false},
    {"1 2", false},
    // Structure.
    {"", false},
    {"   ", false},
    {"[1,]", false},
    {"{\"a\":1,}", false},
    {"[,1]", false},
    {"{,}", false},
    {"[1 2]", false},
    {"{\"a\" 1}", false},
    {"{\"a\":}", false},
    {"{1:2}", false},
    {"{'a':1}", false},
    {"[1}", false},
    {"{\"a\":1]", false},
    {"[", false},
    {"]", false},
    {"{}{}", false},
    {"{}\n{}", false},
    {"{} x", false},
    {"\xEF\xBB\xBF{}", false},  // byte-order mark
    {"\f{}", false},            // not JSON white space
    {"{}\v", false},
    {"tru", false},
    {"nul", false},
    {"True", false},
    {"[true false]", false},
    {"{}\0"s, false},
};

// Tells whether DecodeRune gets through s without a failure. A failure shows as size 1 on a byte
// of 0x80 or more; size 1 alone proves nothing, since ASCII characters have it too. An empty s
// passes.
bool AsciiOrValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(std::string_view(s).substr(i));
    if (r.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += r.size;
  }
  return true;
}

TEST(Json, ValidCompactAndParseAgree) {
  for (const ValidCase& c : kValidCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(Valid(c.text), c.valid);
    // Starts out non-empty so that a failed Compact has something to spoil: it grows the string
    // before walking the text and must cut it back to these six bytes.
    std::string out = "prefix";
    base::Error err = Compact(c.text, out);
    EXPECT_EQ(!err, c.valid);
    if (!c.valid) {
      EXPECT_EQ(out, "prefix");  // nothing appended on failure
    }
    // Texts with broken UTF-8 are left out because Parse may accept what the table calls invalid,
    // such as a quoted 0xff byte. The byte-order mark is well-formed UTF-8, so that case does
    // reach Parse and must fail there.
    if (AsciiOrValidUtf8(c.text)) {
      EXPECT_EQ(Parse(c.text).ok(), c.valid);
    }
  }
}

TEST(Json, CompactKeepsEveryByteButWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"{}", "{}"},
      {"\n\n  {\n  }\n\n", "{}"},
      {"{\n  \"b\" : 1 ,\n  \"a\":[ 1.50 , -0, 2E+07 ],\n  \"b\": \"x y\"\n}",
       R"({"b":1,"a":[1.50,-0,2E+07],"b":"x y"})"},
      {"[ \"\\u0041\\n\\/\" , \"é 😀\", \" \\t \" ]", R"(["\u0041\n\/","é 😀"," \t "])"},
      {"\t[\r\n\ttrue,\tfalse ,null ]\r\n", "[true,false,null]"},
      {" \"  spaced  \" ", "\"  spaced  \""},
      {"12", "12"},
  };
  // An Error is true when it holds a failure, hence ASSERT_FALSE for success. The ">" shows that
  // the result is appended to what was there, not written over it.
  for (const auto& c : cases) {
    std::string out = ">";
    ASSERT_FALSE(Compact(c.in, out)) << c.in;
    EXPECT_EQ(out, ">" + c.out);
  }
  std::string out;
  // Offsets count from 0 in the original text, white space included: the line feed is byte 3, the
  // space 4, the digit 2 is byte 5 and the second comma 6. A value must follow that comma, so the
  // bracket at 7 is the offending byte.
  base::Error err = Compact("[1,\n 2,]", out);
  EXPECT_EQ(err.Text(), "некорректный JSON: байт 7");
}

TEST(Json, DeepNestingUsesNoStack) {
  const size_t depth = 1000000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_TRUE(Valid(deep));
  std::string out;
  EXPECT_FALSE(Compact(deep, out));
  EXPECT_EQ(out, deep);
  base::Result<Document> doc = Parse(deep);
  ASSERT_TRUE(doc.ok());
  // size() counts direct elements only, so the outermost array has one, however much is nested
  // inside it.
  EXPECT_EQ(doc->root().size(), 1u);

  std::string objects;
  for (size_t i = 0; i < depth; i++) objects += "{\"a\":";
  objects += std::string(depth, '}');
  EXPECT_FALSE(Valid(objects));  // the innermost member has no value
  EXPECT_FALSE(Parse(objects).ok());
  // One closer is now missing, so the input ends with the outermost array still open.
  deep.pop_back();
  EXPECT_FALSE(Valid(deep));
  EXPECT_FALSE(Parse(deep).ok());
}

// Arrays and objects mixed in an irregular pattern across many levels: each
// closer must match its own opener, however deep.
TEST(Json, MixedNestingMatchesClosers) {
  std::string open, close;
  for (int i = 0; i < 300; i++) {
    // Within the first 64 levels every third one is an object: 0, 3, and so on to 63. Adding i /
    // 64 shifts the pattern at each multiple of 64, so level 64 is an array and 65 an object. That
    // matters because Walk keeps its open containers in 64-bit words, and a repeating pattern
    // could hide a mix-up between words.
    bool object = (i * 7 + i / 64) % 3 == 0;
    open += object ? "{\"k\":" : "[";
    // Each closer goes in front of the earlier ones, so close runs from the innermost level
    // outwards: close[0] belongs to level 299 and close[299] to level 0.
    close.insert(close.begin(), object ? '}' : ']');
  }
  std::string text = open + "0" + close;
  EXPECT_TRUE(Valid(text));
  EXPECT_TRUE(Parse(text).ok());
  for (size_t at : {size_t{0}, size_t{63}, size_t{64}, size_t{65}, size_t{150}, size_t{299}}) {
    std::string bad = text;
    // The 1 steps over the "0" in the middle. Swapping one closer for the other kind leaves the
    // depth unchanged, so a check that merely counted levels would still accept the text.
    char& c = bad[open.size() + 1 + at];
    c = c == '}' ? ']' : '}';
    EXPECT_FALSE(Valid(bad)) << at;
    EXPECT_FALSE(Parse(bad).ok()) << at;
  }
}

TEST(Json, ParseGivesTypesAndRawSpans) {
  std::string text = R"( {"s": "a\u0062", "n": -1.5e3, "t": true, "f": false, "z": null,
                          "arr": [1, [ ], {"k" : "v"}], "o": { }} )";
  base::Result<Document> doc = Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  Value root = doc->root();
  ASSERT_TRUE(root.IsObject());
  EXPECT_EQ(root.size(), 7u);
  // The root's span leaves out the single space at each end of the text but keeps all white space
  // inside the braces.
  EXPECT_EQ(root.raw(), std::string_view(text).substr(1, text.size() - 2));

  const struct {
    const char* key;
    Type type;
    const char* raw;
  } members[] = {
      {"s", Type::kString, R"("a\u0062")"}, {"n", Type::kNumber, "-1.5e3"},
      {"t", Type::kBool, "true"},           {"f", Type::kBool, "false"},
      {"z", Type::kNull, "null"},           {"arr", Type::kArray, R"([1, [ ], {"k" : "v"}])"},
      {"o", Type::kObject, "{ }"},
  };
  size_t i = 0;
  for (Member m : root.Members()) {
    // Stops before members[i] would be read past its end if Parse yields too many; the count after
    // the loop catches too few.
    ASSERT_LT(i, std::size(members));
    EXPECT_EQ(m.key, members[i].key);
    EXPECT_EQ(m.value.type(), members[i].type) << m.key;
    EXPECT_EQ(m.value.raw(), members[i].raw);
    i++;
  }
  EXPECT_EQ(i, std::size(members));

  EXPECT_EQ(root.Find("s")->Str(), "ab");
  EXPECT_TRUE(root.Find("t")->Bool());
  EXPECT_FALSE(root.Find("f")->Bool());
  EXPECT_EQ(root.Find("n")->Str(), "");

  Value arr = *root.Find("arr");
  std::vector<std::string_view> raws;
  for (Value v : arr.Elements()) raws.push_back(v.raw());
  EXPECT_EQ(raws, (std::vector<std::string_view>{"1", "[ ]", R"({"k" : "v"})"}));
  EXPECT_EQ(arr.size(), 3u);
  EXPECT_EQ(root.Find("o")->size(), 0u);
  // Each call builds a new range, yet the iterators can be compared because equality looks at the
  // node index alone.
  EXPECT_EQ(root.Find("o")->Members().begin(), root.Find("o")->Members().end());
  // Non-containers have no children and no members.
  EXPECT_EQ(root.Find("s")->size(), 0u);
  EXPECT_EQ(root.Find("s")->Elements().begin(), root.Find("s")->Elements().end());
  EXPECT_FALSE(root.Find("s")->Find("s"));
  EXPECT_FALSE(arr.Find("k"));

  // Values stay usable after the document moves.
  Document moved = std::move(doc.value());
  // arr was taken from doc before the move. The move hands over the pointer to the tree and leaves
  // the tree where it is, so arr still reads the same nodes. doc itself must not be used from here
  // on.
  EXPECT_EQ(moved.root().Find("arr")->raw(), arr.raw());
  EXPECT_EQ((*arr.Elements().begin()).raw(), "1");
}

TEST(Json, StringsDecodeLikeGo) {
  const struct {
    // The JSON text with its quotes, which raw() must return undecoded. In the 0xff case it is
    // split in two because a hex escape would otherwise take the following b as another digit.
    std::string literal;
    // Replacement goes byte by byte for broken UTF-8, so the three bytes of an encoded surrogate
    // give three U+FFFD. For escapes it goes by lone surrogate: in D83D D83D DE00 the first is
    // replaced and the other two form one character.
    std::string decoded;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "Aé€"},
      {R"("\u0000")", "\0"s},
      {R"("\uD83D\uDE00")", "😀"},
      {R"("\uD83D")", "\uFFFD"},
      {R"("\uDE00\uD83D")", "\uFFFD\uFFFD"},
      {R"("\uD83Dx")", "\uFFFDx"},
      {R"("\uD83D\u0041")", "\uFFFDA"},
      {R"("\uD83D\uD83D\uDE00")", "\uFFFD😀"},
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"\"\xED\xA0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xE2\x82\"", "\uFFFD\uFFFD"},
      {"\"\xE2\x82\\n\"", "\uFFFD\uFFFD\n"},
      {"\"ok ☃\"", "ok ☃"},
  };
  for (const auto& c : cases) {
    base::Result<Document> doc = Parse(c.literal);
    ASSERT_TRUE(doc.ok()) << c.literal;
    EXPECT_EQ(doc->root().Str(), c.decoded) << c.literal;
    EXPECT_EQ(doc->root().raw(), c.literal);
  }
  EXPECT_FALSE(Parse("\"a\x01\"").ok());  // control characters stay invalid
}

TEST(Json, Int64IsStrict) {
  const struct {
    const char* text;
    bool ok;
    // Compared only when ok is true. Two of the failing numbers are there to catch wrapping:
    // modulo 2^64, 18446744073709551616 becomes 0 and 100000000000000000000 becomes
    // 7766279631452241920, both of which would pass for int64_t values.
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"-17", true, -17},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"100000000000000000000", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"1E0", false, 0},
      {"\"1\"", false, 0},
      {"null", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    base::Result<Document> doc = Parse(c.text);
    // Parse must succeed even in the rows where Int64 fails: a number that is too large or has a
    // fraction is still valid JSON, and only the conversion refuses it.
    ASSERT_TRUE(doc.ok()) << c.text;
    base::Result<int64_t> n = doc->root().Int64();
    EXPECT_EQ(n.ok(), c.ok) << c.text;
    if (c.ok && n.ok()) {
      EXPECT_EQ(*n, c.value) << c.text;
    }
  }
}

TEST(Json, FindPrefersExactThenLastFolded) {
  const struct {
    const char* object;
    const char* key;
    const char* found;  // raw text of the member found, nullptr for none
  } cases[] = {
      {R"({"runId":1})", "runId", "1"},
      {R"({"RUNID":1})", "runId", "1"},
      {R"({"runid":1,"RunId":2})", "runId", "2"},
      {R"({"runId":1,"RUNID":2})", "runId", "1"},
      {R"({"RUNID":2,"runId":1})", "runId", "1"},
      {R"({"runId":1,"runId":3})", "runId", "3"},
      {R"({"run\u0049d":5})", "runId", "5"},  // escapes are decoded before matching
      {R"({"runIdx":1,"runI":2})", "runId", nullptr},
      {R"({"\u212Aey":1})", "key", "1"},    // Kelvin sign
      {R"({"ca\u017Fe":1})", "CASE", "1"},  // long s
      {R"({"\u212Aey":1})", "xey", nullptr},
      {R"({"ключ":1})", "КЛЮЧ", nullptr},         // only ASCII letters fold
      {R"({"\uFFFDa":1})", "\xff\x41", nullptr},  // an invalid byte is not U+FFFD
      {R"({"":1})", "", "1"},
      {R"({"a":null})", "a", "null"},
      {R"({})", "a", nullptr},
  };
  for (const auto& c : cases) {
    base::Result<Document> doc = Parse(c.object);
    ASSERT_TRUE(doc.ok()) << c.object;
    std::optional<Value> v = doc->root().Find(c.key);
    if (c.found == nullptr) {
      EXPECT_FALSE(v) << c.object;
    } else {
      // A member whose value is null still counts as found: Find returns a Value of type kNull,
      // not an empty optional.
      ASSERT_TRUE(v) << c.object;
      EXPECT_EQ(v->raw(), c.found) << c.object;
    }
  }
}

// Both forms of the string-body skip must stop where a byte loop would,
// wherever in a word the stop lies, and never within 16 bytes of the end.
TEST(Json, SkipPlainStopsAtFirstSpecialByte) {
  const char specials[] = {'"', '\\', '\0', '\x1f', '\x80', '\xff'};
  for (char special : specials) {
    for (size_t at = 0; at < 40; at++) {
      // The length lets both forms reach every tried position. The word form reads eight bytes
      // while at least 16 remain, so its last word here covers bytes 32 to 39, and the second
      // stop, at most at 42, stays inside the string.
      std::string s(48, 'a');
      s[at] = special;
      // With at 3 the quote lands on 6, in the same eight-byte word, where the lower flag has to
      // be chosen; with at 6 it lands on 9, in the next word.
      s[at + 3] = '"';  // a later stop must not win
      const char* begin = s.data();
      const char* end = begin + s.size();
      // SkipPlain uses SSE2 where it can, so the portable form is named as well to have it tested
      // on those machines too.
      for (auto skip : {internal::SkipPlain, internal::SkipPlainWords}) {
        const char* p = skip(begin, end);
        // A skip may stop early on a plain byte, and this loop then steps on as ScanString does.
        // What the check below catches is a skip that runs past the special byte.
        while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\' &&
               static_cast<unsigned char>(*p) < 0x80) {
          p = skip(p + 1, end);  // what the caller does below 16 bytes
        }
        EXPECT_EQ(p - begin, static_cast<ptrdiff_t>(at)) << int(special) << " at " << at;
      }
    }
  }
}

// Whatever the text, the quoted form is valid JSON, and its value is the
// text wherever the text is UTF-8.
TEST(JsonQuote, AlwaysValidJson) {
  const struct {
    // The case with control characters gives its length, 7, because it begins with a NUL and would
    // otherwise be taken as empty.
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string_view("\x00\x1b[31m\x7f", 7), R"("\u0000\u001b[31m\u007f")"},
      {"отчёт →", "\"отчёт →\""},
      {"bad \xff byte \xc3", R"("bad \ufffd byte \ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    const std::string quoted = Quote(c.text);
    EXPECT_EQ(quoted, c.quoted);
    EXPECT_TRUE(Valid(quoted)) << quoted;
  }
}

}  // namespace
}  // namespace valmor::text::json
