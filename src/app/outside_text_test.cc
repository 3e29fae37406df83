#include "app/outside_text.h"

#include <gtest/gtest.h>

namespace valmor::app {
namespace {

// libcurl quotes a proxy URL it cannot take whole; a server quotes what it
// likes. Whatever the text, no password of the run's URLs and none of a
// URL met on the way is left, and no line can start inside it.
TEST(OutsideText, MasksEveryCredentialAndEscapes) {
  const OutsideText outside =
      OutsideText::ForRun("https://ci:api-pa55@api.example/v1",
                          {{"https_proxy", "http://ci-bot:S3cret#1@127.0.0.1:3128"},
                           {"HTTP_PROXY", "ci-bot:sl/ash@proxy:3128"},
                           {"all_proxy", "http://u:p%40ss%23@proxy:1"},
                           {"no_proxy", "http://x:not-a-proxy@h"},
                           {"http_proxy", "http://u:1@proxy:2"}});
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Unsupported proxy syntax in 'http://ci-bot:S3cret#1@127.0.0.1:3128'",
       "Unsupported proxy syntax in 'http://ci-bot:xxxxx@127.0.0.1:3128'"},
      {"Could not resolve proxy: S3cret#1", "Could not resolve proxy: xxxxx"},
      {"bad port in ci-bot:sl/ash@proxy:3128", "bad port in ci-bot:xxxxx@proxy:3128"},
      {"user 'u' password 'p@ss#'", "user 'u' password 'xxxxx'"},
      {"proxy u:1@proxy:2 said no", "proxy u:xxxxx@proxy:2 said no"},
      // A short password is masked only in its URL's form.
      {"повтор 1 из 3 через 1s", "повтор 1 из 3 через 1s"},
      {"Post \"https://ci:xxxxx@api.example/v1\": api-pa55",
       "Post \"https://ci:xxxxx@api.example/v1\": xxxxx"},
      // Any URL met in the text, a Location say: its password masked.
      {"moved to https://someone:hunter22@new.example/x now",
       "moved to https://someone:xxxxx@new.example/x now"},
      {"<a href=\"http://a:b@c/\">here</a>", "<a href=\"http://a:xxxxx@c/\">here</a>"},
      {"x://y z", "x://y z"},
      // Not a URL the run was given: the no_proxy value is no credential.
      {"not-a-proxy", "not-a-proxy"},
      // Control characters escaped last: nothing starts a line of its own.
      {"down\n::error::injected", "down\\n::error::injected"},
      {"<h1>502</h1>\r\n<center>nginx</center>\x1b[31m",
       "<h1>502</h1>\\r\\n<center>nginx</center>\\x1b[31m"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(outside(c.in), c.want) << c.in;
  // Without any URL of its own it still masks URL forms and escapes.
  EXPECT_EQ(OutsideText()("http://a:secret@h\n"), "http://a:xxxxx@h\\n");
}

}  // namespace
}  // namespace valmor::app
