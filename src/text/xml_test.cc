#include "text/xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"

namespace valmor::text::xml {

namespace internal {
struct TokenizerPeer {
  static size_t Open(const Tokenizer& t) { return t.open_.size(); }
  // Names kept in the tokenizer's memory, and where open elements stand
  // that began before the window.
  static size_t Kept(const Tokenizer& t) { return t.kept_.size(); }
  static size_t Far(const Tokenizer& t) { return t.far_.size(); }
};
}  // namespace internal

namespace {

using internal::TokenizerPeer;

using std::literals::operator""sv;

// The whole token stream as text: "S(name|local)@begin-end" for start
// elements, "E(...)" for ends, C, M (comment), P, D for the other kinds, and
// "END" or the error at the close.
//
// With cuts (rising offsets), the input is given in pieces: first up to
// cuts[0], then at each kNeedMore up to the next cut, last all of it. In a
// window, each piece starts where the next token does, in a buffer of its
// own, the last one's bytes spoilt: nothing may be read from before it. It
// starts where the tokenizer still needs bytes: inside a long text, say.
// Through a window that lets go of all it may (up to Needed), or only of
// the bytes before the last token yielded, which leaves the name of an
// element it opened in the window that moves.
enum class Window { kNone, kAll, kToTheLastToken };

std::string Describe(std::string_view input, CharsetHook hook = nullptr,
                     std::vector<size_t> cuts = {}, Window through = Window::kNone) {
  const bool window = through != Window::kNone;
  size_t released = 0, last_token = 0;
  size_t next_cut = 0;
  std::string buffer(cuts.empty() ? input : input.substr(0, cuts[next_cut++]));
  Tokenizer t(window ? std::string_view(buffer) : std::string_view(input).substr(0, buffer.size()),
              std::move(hook), cuts.empty());
  std::string out;
  const size_t bound = 1000 + 2 * cuts.size();
  for (size_t guard = 0; guard < bound; guard++) {
    const size_t begin = t.offset();
    base::Result<Token> tok = t.Next();
    if (tok.ok() && tok->kind == TokenKind::kNeedMore) {
      EXPECT_EQ(t.offset(), begin);
      const bool last = next_cut == cuts.size();
      const size_t end = last ? input.size() : cuts[next_cut++];
      if (!window) {
        t.Extend(input.substr(0, end), last);
        continue;
      }
      size_t needed = t.Needed();
      EXPECT_GE(needed, begin);
      if (through == Window::kToTheLastToken && last_token > released) needed = last_token;
      t.Release(needed);
      released = needed;
      std::string next(input.substr(needed, end - needed));
      std::fill(buffer.begin(), buffer.end(), '\xFF');
      buffer = std::move(next);
      t.Extend(buffer, last);
      continue;
    }
    if (!out.empty()) out += ' ';
    if (!tok.ok()) return out + "ERR " + tok.error().Text();
    static constexpr const char* kLetters[] = {"S", "E", "C", "M", "P", "D", "END", "MORE"};
    out += kLetters[static_cast<int>(tok->kind)];
    if (tok->kind == TokenKind::kEnd) return out;
    if (tok->kind == TokenKind::kStartElement || tok->kind == TokenKind::kEndElement) {
      out += "(" + std::string(tok->name) + "|" + std::string(tok->local) + ")";
    }
    out += "@" + std::to_string(begin) + "-" + std::to_string(t.offset());
    last_token = begin;
    // A token cut by a window shows its last bytes only.
    const std::string_view whole_raw = input.substr(begin, t.offset() - begin);
    EXPECT_TRUE(window ? whole_raw.ends_with(tok->raw) : tok->raw == whole_raw)
        << tok->raw << " of " << whole_raw;
  }
  return out + " (no end)";
}

struct Case {
  std::string_view input;
  std::string_view want;
};

const Case kStreams[] = {
    {"", "END"},
    {"<a/>", "S(a|a)@0-4 E(a|a)@4-4 END"},
    {"<?xml version=\"1.0\"?><a x='1'>t&amp;<b/></a>",
     "P@0-21 S(a|a)@21-30 C@30-36 S(b|b)@36-40 E(b|b)@40-40 E(a|a)@40-44 END"},
    {"<ns:a xmlns:ns=\"u\" ns:x = \"&lt;&#60;&#x3c;\" ></ns:a >",
     "S(ns:a|a)@0-45 E(ns:a|a)@45-53 END"},
    {"<:a/><a:/><a:b:c/>",
     "S(:a|:a)@0-5 E(:a|:a)@5-5 S(a:|a:)@5-10 E(a:|a:)@10-10 "
     "S(a:b:c|a:b:c)@10-18 E(a:b:c|a:b:c)@18-18 END"},
    // Leniency: a byte-order mark, stray text, several top-level elements.
    {"\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>x<a/>y<b></b>\n",
     "C@0-3 P@3-59 C@59-60 S(a|a)@60-64 E(a|a)@64-64 C@64-65 S(b|b)@65-68 E(b|b)@68-72 "
     "C@72-73 END"},
    {"<!-- c - d --><?pi x?><?pi?><a><![CDATA[<x>]]]]><![CDATA[]]></a>",
     "M@0-14 P@14-22 P@22-28 S(a|a)@28-31 C@31-48 C@48-60 E(a|a)@60-64 END"},
    {"<!DOCTYPE r SYSTEM \"a>b\" [<!ENTITY e '>]'><!-- ]> --><?p ]>?><!ELEMENT r (#PCDATA)>]>"
     "<r/>",
     "D@0-85 S(r|r)@85-89 E(r|r)@89-89 END"},
    // Names and text beyond ASCII; U+FFFD itself is an allowed character.
    {"<тест атр=\"значение\">текст \xEF\xBF\xBD \xF0\x9F\x98\x80</тест>",
     "S(тест|тест)@0-36 C@36-55 E(тест|тест)@55-66 END"},
    {"<a>&#9;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;&#1114111;</a>",
     "S(a|a)@0-3 C@3-60 E(a|a)@60-64 END"},
    {"<a>x]>y]]</a>", "S(a|a)@0-3 C@3-9 E(a|a)@9-13 END"},
    {"<a><![CDATA[x]]]></a>", "S(a|a)@0-3 C@3-17 E(a|a)@17-21 END"},
    {"<a>\tx\t</a>", "S(a|a)@0-3 C@3-6 E(a|a)@6-10 END"},
};

TEST(Tokenizer, TokenStreams) {
  for (const Case& c : kStreams) EXPECT_EQ(Describe(c.input), c.want) << c.input;
}

const Case kErrors[] = {
    {"<a>", "S(a|a)@0-3 ERR строка 1, позиция 1: незакрытый элемент <a>"},
    // Where an element opened long before stands, in lines and characters.
    {"x\n<ю>\n ф<a>\n<b></b>",
     "C@0-2 S(ю|ю)@2-6 C@6-10 S(a|a)@10-13 C@13-14 S(b|b)@14-17 E(b|b)@17-21 "
     "ERR строка 3, позиция 3: незакрытый элемент <a>"},
    {"<r>\n\n  <x>\n</r>",
     "S(r|r)@0-3 C@3-7 S(x|x)@7-10 C@10-11 "
     "ERR строка 4, позиция 1: закрывающий тег </r> не подходит к элементу <x> из строки 3"},
    {"<a>\n <b></a>",
     "S(a|a)@0-3 C@3-5 S(b|b)@5-8 "
     "ERR строка 2, позиция 5: закрывающий тег </a> не подходит к элементу <b> из строки 2"},
    {"</a>", "ERR строка 1, позиция 1: закрывающий тег </a> без открывающего"},
    {"<p:a></q:a>",
     "S(p:a|a)@0-5 ERR строка 1, позиция 6: закрывающий тег </q:a> не подходит "
     "к элементу <p:a> из строки 1"},
    {"<a", "ERR строка 1, позиция 1: оборванный тег <a>"},
    {"<", "ERR строка 1, позиция 1: оборванная разметка"},
    {"<!-", "ERR строка 1, позиция 1: оборванная разметка"},
    {"< a/>", "ERR строка 1, позиция 2: недопустимый символ после «<»"},
    {"<1a/>", "ERR строка 1, позиция 2: недопустимый символ после «<»"},
    {"<a b/>", "ERR строка 1, позиция 5: у атрибута b нет значения"},
    {"<a b=c/>", "ERR строка 1, позиция 6: значение атрибута b не в кавычках"},
    {"<a b='1'c='2'/>", "ERR строка 1, позиция 9: нет пробела перед атрибутом в теге <a>"},
    {"<a b='1' b=\"2\"/>", "ERR строка 1, позиция 1: атрибут b повторяется в теге <a>"},
    {"<a b='<'/>", "ERR строка 1, позиция 7: символ «<» в значении атрибута b"},
    {"<a b='1/>", "ERR строка 1, позиция 6: незакрытое значение атрибута b"},
    {"<a / >", "ERR строка 1, позиция 4: после «/» нужен «>» в теге <a>"},
    {"<a $/>", "ERR строка 1, позиция 4: недопустимый символ в теге <a>"},
    {"<a></a x>",
     "S(a|a)@0-3 ERR строка 1, позиция 8: недопустимый символ в закрывающем теге </a>"},
    {"<a>&foo;</a>", "S(a|a)@0-3 ERR строка 1, позиция 4: неизвестная сущность &foo;"},
    {"<a>&amp</a>", "S(a|a)@0-3 ERR строка 1, позиция 4: ссылка &amp без «;»"},
    {"<a>a & b</a>",
     "S(a|a)@0-3 ERR строка 1, позиция 6: «&» без имени сущности (сам знак пишется &amp;)"},
    {"<a>&#0;</a>", "S(a|a)@0-3 ERR строка 1, позиция 4: ссылка на недопустимый символ &#0;"},
    {"<a>&#xFFFE;</a>",
     "S(a|a)@0-3 ERR строка 1, позиция 4: ссылка на недопустимый символ &#xFFFE;"},
    {"<a>&#xD800;</a>",
     "S(a|a)@0-3 ERR строка 1, позиция 4: ссылка на недопустимый символ &#xD800;"},
    {"<a>&#x110000;</a>",
     "S(a|a)@0-3 ERR строка 1, позиция 4: ссылка на недопустимый символ &#x110000;"},
    {"<a>&#99999999999999999999;</a>",
     "S(a|a)@0-3 ERR строка 1, позиция 4: ссылка на недопустимый символ &#99999999999999999999;"},
    {"<a>&#X41;</a>", "S(a|a)@0-3 ERR строка 1, позиция 4: неверная ссылка на символ"},
    {"<a>&#;</a>", "S(a|a)@0-3 ERR строка 1, позиция 4: неверная ссылка на символ"},
    {"<a>x]]>y</a>", "S(a|a)@0-3 ERR строка 1, позиция 5: «]]>» в тексте вне секции CDATA"},
    {"<a>\x01</a>", "S(a|a)@0-3 ERR строка 1, позиция 4: недопустимый символ U+0001"},
    // Colour codes that a test runner wrote: raw, in an attribute, or as
    // references.
    {"<a>\x1b[31mFAIL</a>",
     "S(a|a)@0-3 ERR строка 1, позиция 4: недопустимый символ U+001B — это код цвета "
     "терминала: отключите цветной вывод тестового раннера"},
    {"<a m='\x1b[0m'/>",
     "ERR строка 1, позиция 7: недопустимый символ U+001B — это код цвета терминала: "
     "отключите цветной вывод тестового раннера"},
    {"<a>&#27;[31m</a>",
     "S(a|a)@0-3 ERR строка 1, позиция 4: ссылка на недопустимый символ &#27; — это код цвета "
     "терминала: отключите цветной вывод тестового раннера"},
    {"<a m='&#x1B;'/>",
     "ERR строка 1, позиция 7: ссылка на недопустимый символ &#x1B; — это код цвета "
     "терминала: отключите цветной вывод тестового раннера"},
    // A UTF-16 file is told apart by its byte-order mark; a stray 0xFF
    // further on is bad UTF-8.
    {"\xFF\xFE<\0a\0/\0>\0"sv,
     "ERR строка 1, позиция 1: файл в кодировке UTF-16 (метка порядка байтов FF FE), нужен "
     "UTF-8"},
    {"\xFE\xFF\0<\0a\0/\0>"sv,
     "ERR строка 1, позиция 1: файл в кодировке UTF-16 (метка порядка байтов FE FF), нужен "
     "UTF-8"},
    {"\xFF\xFE",
     "ERR строка 1, позиция 1: файл в кодировке UTF-16 (метка порядка байтов FF FE), "
     "нужен UTF-8"},
    {" \xFF\xFE<a/>", "ERR строка 1, позиция 2: неверная последовательность UTF-8"},
    {"<a>\xEF\xBF\xBE</a>", "S(a|a)@0-3 ERR строка 1, позиция 4: недопустимый символ U+FFFE"},
    {"<a>\xC3</a>", "S(a|a)@0-3 ERR строка 1, позиция 4: неверная последовательность UTF-8"},
    {"<a>\xED\xA0\x80</a>",
     "S(a|a)@0-3 ERR строка 1, позиция 4: неверная последовательность UTF-8"},
    {"<a>\xC0\xAF</a>", "S(a|a)@0-3 ERR строка 1, позиция 4: неверная последовательность UTF-8"},
    {"<a b='\x7F\x02'/>", "ERR строка 1, позиция 8: недопустимый символ U+0002"},
    {"<!-- a -- b -->", "ERR строка 1, позиция 8: «--» внутри комментария"},
    {"<!-- a --->", "ERR строка 1, позиция 8: «--» внутри комментария"},
    {"<!-- a", "ERR строка 1, позиция 1: незакрытый комментарий"},
    {"<!-- \x0B -->", "ERR строка 1, позиция 6: недопустимый символ U+000B"},
    {"<a><![CDATA[x]]</a>", "S(a|a)@0-3 ERR строка 1, позиция 4: незакрытая секция CDATA"},
    {"<!ELEMENT a>", "ERR строка 1, позиция 1: неизвестная разметка «<!»"},
    {"<?xml version=\"1.1\"?><a/>",
     "ERR строка 1, позиция 16: версия XML \"1.1\" не поддерживается, нужна 1.0"},
    {"<?xml encoding='UTF-8'?><a/>", "ERR строка 1, позиция 7: в объявлении XML нет версии"},
    {"<?xml?><a/>", "ERR строка 1, позиция 1: в объявлении XML нет версии"},
    {"<?xml version='1.0' standalone='yes' encoding='UTF-8'?>",
     "ERR строка 1, позиция 38: неуместный параметр encoding в объявлении XML"},
    {"<?xml version='1.0'encoding='UTF-8'?>", "ERR строка 1, позиция 20: неверное объявление XML"},
    {"<?xml version='1.0' encoding='UTF 8'?>",
     "ERR строка 1, позиция 31: неверное имя кодировки \"UTF 8\""},
    {"<?xml version='1.0' standalone='maybe'?>",
     "ERR строка 1, позиция 33: неверное значение standalone \"maybe\""},
    {"<?xml version='1.0'", "ERR строка 1, позиция 1: незакрытое объявление XML"},
    {"<!-- c --><?xml version='1.0'?>",
     "M@0-10 ERR строка 1, позиция 11: объявление XML не в начале документа"},
    {"<a/><?XML x?>",
     "S(a|a)@0-4 E(a|a)@4-4 ERR строка 1, позиция 7: имя инструкции обработки XML "
     "зарезервировано"},
    {"<?pi", "ERR строка 1, позиция 1: незакрытая инструкция обработки"},
    {"<?pi/x?>", "ERR строка 1, позиция 5: недопустимый символ в имени инструкции pi"},
    {"<? pi?>", "ERR строка 1, позиция 3: недопустимое имя инструкции обработки"},
    {"<a><!DOCTYPE a></a>",
     "S(a|a)@0-3 ERR строка 1, позиция 4: объявление DOCTYPE внутри элемента"},
    {"<a/><!DOCTYPE a>",
     "S(a|a)@0-4 E(a|a)@4-4 ERR строка 1, позиция 5: объявление DOCTYPE не в начале документа"},
    {"<!DOCTYPE a [<!ENTITY x \"]>\">", "ERR строка 1, позиция 1: незакрытое объявление DOCTYPE"},
    {"<!DOCTYPE a ]>", "ERR строка 1, позиция 13: лишний «]» в объявлении DOCTYPE"},
    {"<!DOCTYPE>", "ERR строка 1, позиция 10: неверное объявление DOCTYPE"},
    {"<!DOCTYPE a SYSTEM 'x]>", "ERR строка 1, позиция 1: незакрытое объявление DOCTYPE"},
    {"<!DOCTYPE a [<!-- a -- b -->]>", "ERR строка 1, позиция 21: «--» внутри комментария"},
    {"<!DOCTYPE a [<?xml x?>]>", "ERR строка 1, позиция 14: объявление XML не в начале документа"},
    // Positions count characters, not bytes, and lines from 1.
    {"<тест>\nъ\r\n  ы<", "S(тест|тест)@0-10 C@10-19 ERR строка 3, позиция 4: оборванная разметка"},
};

TEST(Tokenizer, Errors) {
  for (const Case& c : kErrors) EXPECT_EQ(Describe(c.input), c.want) << c.input;
}

// Given in pieces, the input yields the same tokens, offsets and errors as
// whole: cut once at every offset, and fed in steps of a few bytes.
TEST(Tokenizer, StreamingMatchesWhole) {
  for (std::span<const Case> cases :
       {std::span<const Case>(kStreams), std::span<const Case>(kErrors)}) {
    for (const Case& c : cases) {
      for (size_t cut = 0; cut <= c.input.size(); cut++) {
        EXPECT_EQ(Describe(c.input, nullptr, {cut}), c.want) << c.input << " cut at " << cut;
      }
      for (size_t step : {1, 2, 3, 7}) {
        std::vector<size_t> cuts;
        for (size_t at = 0; at < c.input.size(); at += step) cuts.push_back(at);
        EXPECT_EQ(Describe(c.input, nullptr, cuts), c.want) << c.input << " in steps of " << step;
        EXPECT_EQ(Describe(c.input, nullptr, cuts, Window::kAll), c.want)
            << c.input << " in a window, in steps of " << step;
        EXPECT_EQ(Describe(c.input, nullptr, cuts, Window::kToTheLastToken), c.want)
            << c.input << " in a window let go of to the last token, in steps of " << step;
      }
    }
  }
}

// Long text, CDATA and comments that arrive in pieces are checked as they
// come, so a fault is found at its place whatever piece it came in; through
// a window, whose start may cut them, in the same words and places.
TEST(Tokenizer, StreamingLongText) {
  const std::string text = std::string(1500, 'x') + "\n" + std::string(1500, 'x');
  for (std::string_view fault : {"", "\x01", "\xD0", "&bad;", "]]>", "--"}) {
    const std::string f(fault);
    for (const std::string& doc :
         {"<a>" + text + "\xD0\xB6" + (fault == "--" ? "" : f) + text + "</a>",
          "<a><![CDATA[" + text + "\xD0\xB6" + (fault == "]]>" ? "" : f) + text + "]]></a>",
          "<a>\n <!--" + text + "\xD0\xB6" + (fault == "&bad;" ? "" : f) + text + "--></a>",
          // Never closed: told where they begin.
          "<a>\n<![CDATA[" + text + "\xD0\xB6" + f + text,
          "<a>\n <!--" + text + "\xD0\xB6" + f + text + "-"}) {
      const std::string whole = Describe(doc);
      for (size_t step : {1, 61, 512}) {
        std::vector<size_t> cuts;
        for (size_t at = 0; at < doc.size(); at += step) cuts.push_back(at);
        EXPECT_EQ(Describe(doc, nullptr, cuts), whole) << fault << " in steps of " << step;
        EXPECT_EQ(Describe(doc, nullptr, cuts, Window::kAll), whole)
            << fault << " in a window, in steps of " << step;
        EXPECT_EQ(Describe(doc, nullptr, cuts, Window::kToTheLastToken), whole)
            << fault << " in a window let go of to the last token, in steps of " << step;
      }
    }
  }
}

// A fault that no later byte can mend is told before the input is final,
// with the words of the whole input; one that more bytes could mend waits.
TEST(Tokenizer, StreamingToldAtOnceWhenCertain) {
  const std::string tail(5000, 'x');  // more text after the part given
  const struct {
    std::string part;  // given as not final; then "</a>" + tail follows
    bool at_once;
  } cases[] = {
      {"<a>ok\x1b[32m", true},
      {"<a>ok \xFF\xFF\xFF\xFF text", true},
      {"<a>\xD0\xB6 \xE2\x82", false},  // may be cut short by the end
      {"<a><b></c>", true},
      {"<a></a></b>", true},
      {"<a><!-- unclosed so far", false},
      {"<a><b attr='1", false},
      {"<a>t&am", false},
      {"<a><!-- \x01 -->", true},
      {"<a><b x='\x02'/>", true},
  };
  for (const auto& c : cases) {
    const std::string whole = c.part + "</a>" + tail;
    Tokenizer t(std::string_view(whole).substr(0, c.part.size()), nullptr, false);
    base::Error err;
    for (int guard = 0; guard < 100; guard++) {
      base::Result<Token> tok = t.Next();
      if (!tok.ok()) err = tok.error();
      if (!tok.ok() || tok->kind == TokenKind::kNeedMore) break;
    }
    EXPECT_EQ(static_cast<bool>(err), c.at_once) << c.part;
    if (err) {
      const std::string want = Describe(whole);
      EXPECT_EQ("ERR " + err.Text(), want.substr(want.find("ERR "))) << c.part;
    }
  }
}

TEST(Tokenizer, ErrorIsSticky) {
  Tokenizer t("<a>\x01");
  ASSERT_TRUE(t.Next().ok());
  base::Error first = t.Next().error();
  ASSERT_TRUE(first);
  EXPECT_EQ(t.Next().error(), first);
}

TEST(Tokenizer, CharsetHook) {
  std::vector<std::string> labels;
  base::Error refusal = base::NewError("нет");
  auto hook = [&](std::string_view label) {
    labels.emplace_back(label);
    return label == "koi8-r" ? refusal : base::Error();
  };
  EXPECT_EQ(Describe("<?xml version='1.0' encoding='uTf-8'?><a/>", hook),
            "P@0-38 S(a|a)@38-42 E(a|a)@42-42 END");
  EXPECT_EQ(Describe("<?xml version='1.0'?><a/>", hook), "P@0-21 S(a|a)@21-25 E(a|a)@25-25 END");
  EXPECT_TRUE(labels.empty());
  EXPECT_EQ(Describe("<?xml version='1.0' encoding='US-ASCII'?><a/>", hook),
            "P@0-41 S(a|a)@41-45 E(a|a)@45-45 END");
  EXPECT_EQ(labels, std::vector<std::string>{"US-ASCII"});

  Tokenizer t("<?xml version='1.0' encoding='koi8-r'?><a/>", hook);
  base::Result<Token> tok = t.Next();
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().Text(), "строка 1, позиция 31: объявление XML: нет");
  EXPECT_TRUE(base::Is(tok.error(), refusal));

  // Without a hook only UTF-8 is read.
  EXPECT_EQ(Describe("<?xml version='1.0' encoding='latin1'?><a/>"),
            "ERR строка 1, позиция 31: кодировка \"latin1\" не поддерживается");
}

// The vector scan passes over two-byte UTF-8 sequences and the common
// references by itself: every check must hold at every position in a step,
// across steps, and in the short tail of the input.
TEST(Tokenizer, TextChecksAtEveryAlignment) {
  const struct {
    std::string_view bytes;
    std::string_view error;  // empty: valid
    int column;              // of the error, in characters after the probe's start
  } probes[] = {
      {"\xD0\xB6", "", 0},
      {"\xD0\xB6\xD1\x8B\xD0\xB6\xD1\x8B\xD0\xB6\xD1\x8B\xD0\xB6\xD1\x8B\xD0\xB6\xD1\x8B", "", 0},
      {"\xC2\x80\xDF\xBF", "", 0},
      {"&lt;&gt;&amp;&quot;&apos;&#x41;&#65;", "", 0},
      {"\xE2\x80\x94\xF0\x9F\x98\x80\t\r\n", "", 0},
      {"\xD0y", "неверная последовательность UTF-8", 0},
      {"\xD0", "неверная последовательность UTF-8", 0},
      {"\x80", "неверная последовательность UTF-8", 0},
      {"\xD0\xB6\xB6", "неверная последовательность UTF-8", 1},
      {"\xC0\x80", "неверная последовательность UTF-8", 0},
      {"\xC1\xBF", "неверная последовательность UTF-8", 0},
      {"\xE0\x80\x80", "неверная последовательность UTF-8", 0},
      {"\xEF\xBF\xBE", "недопустимый символ U+FFFE", 0},
      {"\x1F", "недопустимый символ U+001F", 0},
      {"&lx;", "неизвестная сущность &lx;", 0},
      {"&am;", "неизвестная сущность &am;", 0},
      {"&lt ", "ссылка &lt без «;»", 0},
  };
  const struct { std::string_view open, close; } contexts[] = {{"<a>", "</a>"}, {"<a b='", "'/>"}};
  for (const auto& ctx : contexts) {
    for (const auto& probe : probes) {
      for (size_t k = 0; k < 72; k++) {
        for (size_t tail : {size_t{0}, size_t{30}, size_t{70}}) {
          const std::string doc = std::string(ctx.open) + std::string(k, 'x') +
                                  std::string(probe.bytes) + std::string(tail, 'y') +
                                  std::string(ctx.close);
          Tokenizer t(doc);
          base::Error err;
          for (int guard = 0; guard < 10 && !err; guard++) {
            base::Result<Token> tok = t.Next();
            if (!tok.ok()) err = tok.error();
            if (tok.ok() && tok->kind == TokenKind::kEnd) break;
          }
          const std::string where = std::string(ctx.open) + " k=" + std::to_string(k) +
                                    " tail=" + std::to_string(tail) +
                                    " probe=" + std::string(probe.bytes);
          if (probe.error.empty()) {
            EXPECT_FALSE(err) << where << ": " << err.Text();
          } else {
            const size_t column = ctx.open.size() + k + 1 + probe.column;
            EXPECT_EQ(err.Text(), "строка 1, позиция " + std::to_string(column) + ": " +
                                      std::string(probe.error))
                << where;
          }
        }
      }
    }
  }
}

// Through a window, what the tokenizer keeps of elements that began before
// it (their names, where they stand) is let go once they are closed, by the
// next move of the window at the latest: a document of many elements with
// long names inside one root costs what is open at once, not what was read.
TEST(Tokenizer, WindowKeepsOnlyWhatIsOpen) {
  const std::string name(3000, 'n');  // longer than a step of the window
  std::string doc = "<r>\n";
  for (int i = 0; i < 40; i++) {
    const std::string outer = name + std::to_string(i), inner = "x:" + outer + "-in";
    doc += "<" + outer + "><" + inner + ">text</" + inner + "></" + outer + ">\n";
  }
  for (const std::string_view end : {"</r>", "</q>"}) {
    const std::string input = doc + std::string(end);
    SCOPED_TRACE(end);
    // Each step in a buffer of its own, the last one spoilt: a name is read
    // from the tokenizer's memory or not at all.
    constexpr size_t kStep = 1000;
    auto buffer = std::make_unique<std::string>(input.substr(0, kStep));
    size_t given = buffer->size();
    Tokenizer t(*buffer, nullptr, false);
    std::vector<std::string> open;
    size_t most_kept = 0;
    std::string overkept;  // where a move kept more than is open, first
    std::string error;
    for (int guard = 0; guard < 10000 && error.empty(); guard++) {
      base::Result<Token> tok = t.Next();
      if (!tok.ok()) {
        error = tok.error().Text();
        break;
      }
      if (tok->kind == TokenKind::kEnd) break;
      if (tok->kind == TokenKind::kNeedMore) {
        const size_t needed = t.Needed();
        t.Release(needed);
        const size_t open_now = TokenizerPeer::Open(t);
        if (overkept.empty() &&
            (TokenizerPeer::Kept(t) > open_now || TokenizerPeer::Far(t) > open_now)) {
          overkept = base::Sprintf("at %d: %d names, %d places kept, %d open", t.offset(),
                                   TokenizerPeer::Kept(t), TokenizerPeer::Far(t), open_now);
        }
        most_kept = std::max(most_kept, TokenizerPeer::Kept(t));
        given = std::min(input.size(), given + kStep);
        auto next = std::make_unique<std::string>(input.substr(needed, given - needed));
        std::fill(buffer->begin(), buffer->end(), '\xFF');
        buffer = std::move(next);
        t.Extend(*buffer, given == input.size());
        continue;
      }
      if (tok->kind == TokenKind::kStartElement) open.emplace_back(tok->name);
      if (tok->kind == TokenKind::kEndElement) {
        ASSERT_FALSE(open.empty());
        EXPECT_EQ(tok->name.size(), open.back().size());
        EXPECT_TRUE(tok->name == open.back());
        EXPECT_EQ(tok->local, open.back().substr(open.back().find(':') + 1));
        open.pop_back();
      }
    }
    // The names did move out of the window, and the ending is told as the
    // whole input tells it.
    EXPECT_EQ(overkept, "");
    EXPECT_GT(most_kept, 0u);
    const std::string whole = Describe(input);
    const size_t err_at = whole.find("ERR ");
    EXPECT_EQ(error.empty() ? "END" : "ERR " + error, err_at == std::string::npos
                                                          ? whole.substr(whole.rfind(' ') + 1)
                                                          : whole.substr(err_at));
  }
}

TEST(Tokenizer, DeepNestingIsIterative) {
  constexpr int kDepth = 100000;
  std::string doc;
  for (int i = 0; i < kDepth; i++) doc += "<e>";
  for (int i = 0; i < kDepth; i++) doc += "</e>";
  Tokenizer t(doc);
  int starts = 0, ends = 0;
  for (;;) {
    base::Result<Token> tok = t.Next();
    ASSERT_TRUE(tok.ok()) << tok.error().Text();
    if (tok->kind == TokenKind::kEnd) break;
    starts += tok->kind == TokenKind::kStartElement;
    ends += tok->kind == TokenKind::kEndElement;
  }
  EXPECT_EQ(starts, kDepth);
  EXPECT_EQ(ends, kDepth);
}

TEST(Tokenizer, ManyAttributesAreCheckedForRepeats) {
  std::string tag = "<a";
  for (int i = 0; i < 100; i++) tag += " n" + std::to_string(i) + "='v'";
  EXPECT_EQ(Describe(tag + "/>"), "S(a|a)@0-" + std::to_string(tag.size() + 2) + " E(a|a)@" +
                                      std::to_string(tag.size() + 2) + "-" +
                                      std::to_string(tag.size() + 2) + " END");
  EXPECT_EQ(Describe(tag + " n57='w'/>"),
            "ERR строка 1, позиция 1: атрибут n57 повторяется в теге <a>");
}

}  // namespace
}  // namespace valmor::text::xml
