/*
 * Checks the URL that Endpoint builds from a base URL, a format and the run's metadata, and the
 * error text when the joined string does not parse. Both tests set nothing but BaseURL on a
 * Client, since Endpoint reads no other setting, and compare whole strings, so key order and
 * escaping count too.
 */
#include <gtest/gtest.h>

#include "client/client.h"

namespace valmor::client {
namespace {

TEST(Endpoint, JoinsBaseFormatAndQuery) {
  struct Case {
    std::string base;
    std::string format;
    RunMeta meta;
    std::string want;
  };
  // Only the name is set; the other fields keep defaults that add nothing to the query.
  const RunMeta named{"nightly"};
  const Case cases[] = {
      {"https://api.valmor.example", "junit", named,
       "https://api.valmor.example/ingest/v1/junit?name=nightly"},
      {"https://api.valmor.example/", "junit", named,
       "https://api.valmor.example/ingest/v1/junit?name=nightly"},
      {"https://api.valmor.example///", "allure", named,
       "https://api.valmor.example/ingest/v1/allure?name=nightly"},
      {"http://127.0.0.1:8080/api/", "junit", named,
       "http://127.0.0.1:8080/api/ingest/v1/junit?name=nightly"},
      {"https://h", "junit", RunMeta{}, "https://h/ingest/v1/junit?name="},
      {"https://h", "junit", RunMeta{"Ночной прогон", "stage", "linux", "b 7", "run/1", 2},
       "https://h/ingest/v1/junit?attempt=2&build=b+7&ciRunId=run%2F1&environment=stage"
       "&name=%D0%9D%D0%BE%D1%87%D0%BD%D0%BE%D0%B9+%D0%BF%D1%80%D0%BE%D0%B3%D0%BE%D0%BD"
       "&platform=linux"},
      // An attempt without a run id, or not above 0, is not sent.
      {"https://h", "junit", RunMeta{"n", "", "", "", "", 2}, "https://h/ingest/v1/junit?name=n"},
      {"https://h", "junit", RunMeta{"n", "", "", "", "77", 0},
       "https://h/ingest/v1/junit?ciRunId=77&name=n"},
      {"https://h", "junit", RunMeta{"n", "", "", "", "77", -1},
       "https://h/ingest/v1/junit?ciRunId=77&name=n"},
      // Values travel as given, spaces included.
      {"https://h", "junit", RunMeta{"  a  ", " "},
       "https://h/ingest/v1/junit?environment=+&name=++a++"},
      // A path that needs escaping, and a query of the base URL, which the
      // suffix lands in and the run's "name" replaces.
      {"http://h/my api", "junit", named, "http://h/my%20api/ingest/v1/junit?name=nightly"},
      {"http://h/x?name=old&k=v", "junit", named,
       "http://h/x?k=v%2Fingest%2Fv1%2Fjunit&name=nightly"},
      // Parses without scheme or host; the HTTP client refuses it later.
      {"api.valmor.example", "junit", named, "api.valmor.example/ingest/v1/junit?name=nightly"},
  };
  for (const Case& c : cases) {
    Client client;
    client.BaseURL = c.base;
    auto got = client.Endpoint(c.format, c.meta);
    ASSERT_TRUE(got.ok()) << c.base << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.base;
  }
}

TEST(Endpoint, QuotesTheUntrimmedBaseURLInItsError) {
  struct Case {
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      {"http://[::1/",
       R"(адрес API "http://[::1/": parse "http://[::1/ingest/v1/junit": missing ']' in host)"},
      {"http://h:port",
       R"(адрес API "http://h:port": parse "http://h:port/ingest/v1/junit": invalid port ":port" after host)"},
      {" http://h ",
       R"(адрес API " http://h ": parse " http://h /ingest/v1/junit": first path segment in URL cannot contain colon)"},
      {"http://h/%zz",
       R"(адрес API "http://h/%zz": parse "http://h/%zz/ingest/v1/junit": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    Client client;
    client.BaseURL = c.base;
    auto got = client.Endpoint("junit", RunMeta{"n"});
    // Without an error there would be no text to compare below.
    ASSERT_FALSE(got.ok()) << c.base;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace valmor::client
