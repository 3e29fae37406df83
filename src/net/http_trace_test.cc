#include "net/http_trace.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/http_test_server.h"

namespace valmor::net::http {
namespace {

using testing::Reply;
using testing::Server;
using testing::ServerRequest;

// Every form libcurl writes a credential in: a header line, and on HTTP/2
// a word among others (the real network check met that one).
TEST(MaskCredentials, HidesCredentialsOnly) {
  const struct {
    std::string_view line, shown;
  } cases[] = {
      {"Authorization: Bearer vlmi_s3cret", "Authorization: Bearer …"},
      {"authorization:Bearer vlmi_s3cret", "authorization: Bearer …"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: Basic …"},
      {"Authorization: s3cret", "Authorization: …"},
      {"Authorization:", "Authorization: …"},
      {"h2h3 [authorization: Bearer vlmi_s3cret]", "h2h3 [authorization: Bearer …]"},
      {"[HTTP/2] [1] [authorization: Bearer vlmi_s3cret] [x: y]",
       "[HTTP/2] [1] [authorization: Bearer …] [x: y]"},
      {"X-Authorization-Hint: keep", "X-Authorization-Hint: keep"},
      {"Content-Type: application/xml", "Content-Type: application/xml"},
      {"POST /ingest/v1/junit?name=a HTTP/1.1", "POST /ingest/v1/junit?name=a HTTP/1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::MaskCredentials(c.line), c.shown) << c.line;
}

// Whatever else libcurl may one day write, the request's credentials
// themselves never pass.
TEST(Tracer, MasksTheRequestsCredentialsAnywhere) {
  std::vector<std::string> got;
  internal::Tracer tracer{[&got](std::string_view line) { got.emplace_back(line); },
                          {"vlmi_s3cret"},
                          base::Duration{},
                          {},
                          {},
                          0};
  tracer("* sending token=vlmi_s3cret, again vlmi_s3cret.");
  tracer("> authorization: Bearer vlmi_s3cret");
  EXPECT_EQ(got,
            (std::vector<std::string>{"* sending token=…, again ….", "> authorization: Bearer …"}));
}

TEST(ProgressLine, BytesShareAndRate) {
  EXPECT_EQ(internal::ProgressLine(5 << 20, 20 << 20, base::Duration::Seconds(5), 5 << 20),
            "отправлено 5242880 из 20971520 байт (25%), 1024 КиБ/с");
  EXPECT_EQ(internal::ProgressLine(0, 100, base::Duration{}, 0),
            "отправлено 0 из 100 байт (0%), 0 КиБ/с");
}

// The lines a run of the view gathered, safe to read once the exchange is
// over.
struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(line);
    };
  }
  std::string All() {
    std::string all;
    for (const std::string& line : got) all += line + "\n";
    return all;
  }
};

// One exchange, seen whole: the route, both heads, the peer, the bytes and
// the times; neither the token nor a byte of either body; and while the
// answer is awaited, a line now and then.
TEST(Trace, ShowsTheExchangeButNoBodyAndNoToken) {
  Server server([](const ServerRequest&) {
    Reply reply{201, {{"X-Request-Id", "req-7"}}, "ANSWER-BODY-MARK"};
    reply.delay = std::chrono::milliseconds(400);
    return reply;
  });
  Lines lines;
  Options options{base::Duration::Seconds(10)};
  options.trace = lines.Sink();
  options.trace_every = base::Duration::Millis(100);
  Client client(options);
  base::Context ctx;
  auto resp = client.Post(ctx, Request{server.URL("/ingest/v1/junit?name=n"),
                                       {{"Authorization", "Bearer vlmi_s3cret"}},
                                       "REQUEST-BODY-MARK"});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  const std::string all = lines.All();
  for (const std::string& want : {
           "POST " + server.URL("/ingest/v1/junit?name=n") + "\nпрокси: нет, напрямую\n",
           std::string("> POST /ingest/v1/junit?name=n HTTP/1.1\n"),
           std::string("> Authorization: Bearer …\n"),
           std::string("< HTTP/1.1 201 "),
           std::string("< X-Request-Id: req-7\n"),
           "адрес соединения: 127.0.0.1 порт " + std::to_string(server.port()) + "\n",
           std::string("байт отправлено 17, получено 16\n"),
           std::string("тело отправлено целиком (17 байт), ждём ответа; с начала попытки "),
           std::string("время: имя "),
       }) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\nin:\n" << all;
  }
  for (const char* never : {"s3cret", "REQUEST-BODY-MARK", "ANSWER-BODY-MARK"}) {
    EXPECT_EQ(all.find(never), std::string::npos) << never << "\nin:\n" << all;
  }
}

// Through a proxy the view names it, its password masked; the request line
// then holds the whole URL.
TEST(Trace, NamesTheProxyWithoutItsPassword) {
  // It asks for credentials first, as proxies do.
  Server proxy([](const ServerRequest& r) {
    if (!r.Header("Proxy-Authorization")) {
      return Reply{407, {{"Proxy-Authenticate", "Basic realm=\"ci\""}}, ""};
    }
    return Reply{200, {}, "via proxy"};
  });
  Lines lines;
  Options options{base::Duration::Seconds(10)};
  options.http_proxy = "http://ci:pr0xyPass@127.0.0.1:" + std::to_string(proxy.port());
  options.trace = lines.Sink();
  base::Context ctx;
  auto resp = Client(options).Post(ctx, Request{"http://ingest.invalid/x", {}, "report"});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  const std::string all = lines.All();
  EXPECT_NE(all.find("прокси: http://ci:xxxxx@127.0.0.1:" + std::to_string(proxy.port()) + "\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("> POST http://ingest.invalid/x HTTP/1.1\n"), std::string::npos) << all;
  EXPECT_NE(all.find("> Proxy-Authorization: Basic …\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("pr0xyPass"), std::string::npos) << all;
}

// Without a receiver nothing of the view is made: the exchange is as
// before (its tests run without one).
TEST(Trace, AFailedExchangeStillShowsWhereItWent) {
  int port = 0;
  {
    Server gone([](const ServerRequest&) { return Reply{}; });
    port = gone.port();
  }
  Lines lines;
  Options options{base::Duration::Seconds(10)};
  options.trace = lines.Sink();
  base::Context ctx;
  auto resp = Client(options).Post(
      ctx, Request{"http://127.0.0.1:" + std::to_string(port) + "/x", {}, "report"});
  ASSERT_FALSE(resp.ok());
  const std::string all = lines.All();
  EXPECT_NE(all.find("прокси: нет, напрямую\n"), std::string::npos) << all;
  EXPECT_NE(all.find("* "), std::string::npos) << all;  // libcurl's own words on the attempt
  EXPECT_NE(all.find("байт отправлено 0, получено 0\n"), std::string::npos) << all;
}

}  // namespace
}  // namespace valmor::net::http
