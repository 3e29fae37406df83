#include "text/url.h"

#include <gtest/gtest.h>

namespace valmor::text::url {
namespace {

TEST(URLParse, ReassemblesWhatItParsed) {
  struct Case {
    std::string_view in;
    std::string_view want;  // String() of the parsed URL
  };
  const Case cases[] = {
      {"https://api.valmor.example/api/ingest/v1/junit", ""},
      {"http://127.0.0.1:8080/x?name=a+b&z=1", ""},
      {"http://[::1]:8080/x", ""},
      {"http://h:/x", ""},  // an empty port is still a port
      {"HTTP://Host/", "http://Host/"},
      {"http://h/a b/é", "http://h/a%20b/%C3%A9"},
      {"http://h/p%2Fq", ""},  // a valid spelling of the path is kept
      {"http://h/p%41", ""},
      {"http://h/p?", ""},
      {"http://us%65r:pa%20ss@h/", "http://user:pa%20ss@h/"},
      {"http://h/x#frag ment", "http://h/x#frag%20ment"},
      {"http:/path", ""},
      {"http:/%2Fa b", "http:////a%20b"},  // not "http://a%20b": that has a host
      {"http:opaque/ingest", ""},
      {"api.valmor.example/ingest/v1/junit", ""},
      {"/ingest/v1/junit", ""},
      {"///x", ""},
      {"http://[fe80::1%25en0]:8080/", ""},
      {"http://%C3%A9.example/", ""},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->String(), c.want.empty() ? c.in : c.want) << c.in;
  }
}

TEST(URLParse, Parts) {
  auto u = Parse("HTTPS://me@[::1]:8443/a%2Fb/c%20d?x=1&y=2#top");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "me");
  EXPECT_EQ(u->host, "[::1]:8443");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->path, "/a/b/c d");
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb/c%20d");
  EXPECT_EQ(u->raw_query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "top");

  auto bare = Parse("example.com:8080/x");  // reads as scheme "example.com"
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->scheme, "example.com");
  EXPECT_EQ(bare->host, "");
  EXPECT_EQ(Parse("h.example:8080")->host, "");
  EXPECT_EQ(Parse("http://h.example:8080")->Hostname(), "h.example");
}

TEST(URLParse, Rejects) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  const Case cases[] = {
      {"http://[::1/ingest", R"(parse "http://[::1/ingest": missing ']' in host)"},
      {"http://h:80a/x", R"(parse "http://h:80a/x": invalid port ":80a" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h/x#%", R"(parse "http://h/x#%": invalid URL escape "%")"},
      {"http://%41.com/", R"(parse "http://%41.com/": invalid URL escape "%41")"},
      {"http://ex ample/", R"(parse "http://ex ample/": invalid character " " in host name)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": invalid control character in URL)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": invalid control character in URL)"},
      {"http://h/\x01", R"(parse "http://h/\x01": invalid control character in URL)"},
      {":8080/x", R"(parse ":8080/x": missing protocol scheme)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://a b@h/", R"(parse "http://a b@h/": invalid userinfo)"},
      // A password never shows, not even a piece the parser took for a port.
      {"http://bot:pa/ss@h/x", R"(parse "http://bot:xxxxx@h/x": invalid userinfo)"},
      {"http://bot:pa#ss@h", R"(parse "http://bot:xxxxx@h": invalid userinfo)"},
      {" http://bot:secret@h",
       R"(parse " http://bot:xxxxx@h": first path segment in URL cannot contain colon)"},
      {"http://bot:secret@[::1/x", R"(parse "http://bot:xxxxx@[::1/x": missing ']' in host)"},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

TEST(URLRedacted, HidesThePasswordAndNothingElse) {
  struct Case {
    std::string_view in;
    std::string_view want;  // empty: unchanged
  };
  const Case cases[] = {
      {"http://ci-bot:S3cretPass@host", "http://ci-bot:xxxxx@host"},
      {"HTTPS://ci-bot:S3cret%40@host:8443/a%41/?q=a@b:c#f@g",
       "HTTPS://ci-bot:xxxxx@host:8443/a%41/?q=a@b:c#f@g"},
      {"http://ci-bot:@host/", "http://ci-bot:xxxxx@host/"},
      {"http://u:p@ss@host/", "http://u:xxxxx@host/"},
      {"http://ci-bot@host/", ""},  // a user name alone is no secret
      {"http://host:8080/a@b:c", ""},
      {"https://api.valmor.example", ""},
      {"", ""},
      {"http://h/a\nb", ""},
      // Texts that do not parse: from the first ":" after "//" to the last "@".
      {"http://bot:pa/ss@h/x", "http://bot:xxxxx@h/x"},
      {"http://bot:pa#ss@h", "http://bot:xxxxx@h"},
      {" http://bot:secret@h\n", " http://bot:xxxxx@h\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Redacted(c.in), c.want.empty() ? c.in : c.want) << c.in;
  }

  auto u = Parse("http://ci-bot:S3cretPass@host/p?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Redacted(), "http://ci-bot:xxxxx@host/p?x=1");
  EXPECT_EQ(u->password, "S3cretPass");
  u = Parse("http://ci-bot@host/p");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Redacted(), "http://ci-bot@host/p");
}

TEST(URLQuery, EncodeSortsKeysAndFormEscapes) {
  const Values values = {
      {"name", {"Ян 1"}},      {"attempt", {"2"}}, {"build", {"a&b=c+d/e?f"}},
      {"ciRunId", {"-_.~*'"}}, {"empty", {""}},
  };
  EXPECT_EQ(Encode(values),
            "attempt=2&build=a%26b%3Dc%2Bd%2Fe%3Ff&ciRunId=-_.~%2A%27&empty=&name=%D0%AF%D0%BD+1");
  EXPECT_EQ(QueryEscape(std::string_view("\x00\xff ", 3)), "%00%FF+");
  EXPECT_EQ(Encode({}), "");
}

TEST(URLQuery, ParseKeepsGoodPairsAndReportsTheFirstBadOne) {
  base::Error err;
  const Values got = ParseQuery("a=1&b=x+y%21&a=2&c&&bad=%zz&semi;x=1&=v", &err);
  const Values want = {{"a", {"1", "2"}}, {"b", {"x y!"}}, {"c", {""}}, {"", {"v"}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(err.Text(), R"(invalid URL escape "%zz")");

  ParseQuery("k=v", &err);
  EXPECT_FALSE(err);
  ParseQuery("a;b", &err);
  EXPECT_EQ(err.Text(), "invalid semicolon separator in query");
}

TEST(URLQuery, RoundTrip) {
  const std::string_view texts[] = {"", "plain", "a b+c", "%", "Ночной прогон / 2", "\x01\x7f"};
  for (std::string_view t : texts) {
    auto back = QueryUnescape(QueryEscape(t));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
  }
}

}  // namespace
}  // namespace valmor::text::url
