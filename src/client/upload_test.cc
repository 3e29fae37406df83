#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/env_testing.h"
#include "base/format.h"
#include "client/internal.h"
#include "net/http_test_server.h"
#include "sys/digest.h"
#include "sys/fs_testing.h"
#include "sys/spool_testing.h"

namespace valmor::client {
namespace {

using base::Duration;
using net::http::testing::Gzip;
using net::http::testing::Reply;
using net::http::testing::Server;
using net::http::testing::ServerRequest;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAccepted =
    R"({"runId":"r1","url":"https://v/r1","name":"n","counters":{"passed":2}})";
constexpr std::string_view kToken = "vlmi_s3cr3t";

// Keeps a proxy configured on the machine away from the loopback server.
class UploadTest : public ::testing::Test {
 protected:
  base::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1"};
  base::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1"};

  // A client for server with short pauses; notices land in notices_.
  Client ClientFor(const Server& server, int64_t retries, Duration backoff = Duration::Millis(1),
                   Duration timeout = Duration::Seconds(10)) {
    Client c;
    c.BaseURL = server.URL("/");
    c.Token = std::string(kToken);
    c.HTTP = std::make_shared<net::http::Client>(net::http::Options{timeout});
    c.Retries = retries;
    c.Backoff = backoff;
    c.UserAgent = "valmor-cli/v0.1.0";
    c.Log = [this](std::string_view format, std::span<const base::Arg> args) {
      std::lock_guard<std::mutex> lock(mu_);
      notices_.push_back(base::Format(format, args));
    };
    return c;
  }

  base::Result<std::shared_ptr<const Response>> Send(const Client& c, base::Context& ctx) {
    return c.Upload(ctx, "junit", "application/xml; charset=utf-8", body_, RunMeta{"n"});
  }

  std::vector<std::string> notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }

  const std::string body_ = "<testsuites><testsuite/></testsuites>";

 private:
  std::mutex mu_;
  std::vector<std::string> notices_;
};

TEST_F(UploadTest, SendsTheContractRequest) {
  Server server([](const ServerRequest&) { return Reply{200, {}, std::string(kAccepted)}; });
  Client c = ClientFor(server, 0);
  base::Context ctx;
  auto resp =
      c.Upload(ctx, "allure", "application/x-ndjson", body_, RunMeta{"Ян 1", "", "", "b", "77", 2});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();

  c.UserAgent = "";
  c.Token = "";
  ASSERT_TRUE(Send(c, ctx).ok());

  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/ingest/v1/allure?attempt=2&build=b&ciRunId=77&name=%D0%AF%D0%BD+1");
  EXPECT_EQ(got[0].body, body_);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(got[0].Header("User-Agent"), "valmor-cli/v0.1.0");
  EXPECT_EQ(got[1].Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(got[1].Header("User-Agent"), std::nullopt);
  EXPECT_EQ(got[1].Header("Authorization").value_or("").substr(0, 6), "Bearer");
}

TEST_F(UploadTest, JudgesEveryStatusClass) {
  const std::string envelope =
      R"({"error":{"code":"ingest_attempt_conflict","message":"занято","details":{"runId":"r0"}}})";
  const std::string html = "<html><body>502 Bad Gateway</body></html>";
  struct Case {
    Reply reply;
    bool accepted;
    std::string code = "";
    std::string message = "";
    std::string details = "";
    bool repeated = false;
  };
  const std::string contract(kContractMessage);
  const Case cases[] = {
      {{200, {}, std::string(kAccepted)}, true},
      {{201, {}, std::string(kAccepted)}, true},
      {{200, {{"Content-Encoding", "gzip"}}, Gzip(kAccepted)}, true},
      {{200, {}, R"({"url":"u"})"}, false, "", contract},
      {{201, {}, R"({"runId":""})"}, false, "", contract},
      {{200, {}, ""}, false, "", contract},
      {{200, {}, html}, false, "", contract},
      {{200, {}, R"({"runId":"r","matched":1.5})"}, false, "", contract},
      {{202, {}, std::string(kAccepted)}, false},
      {{204, {}, ""}, false},
      {{409, {}, envelope}, false, "ingest_attempt_conflict", "занято", R"({"runId":"r0"})"},
      {{401, {}, R"({"error":{"code":"unauthorized"}})"}, false, "unauthorized"},
      {{422, {}, R"({"error":{"message":"only a message"}})"}, false},
      {{404, {}, html}, false},
      {{500, {}, envelope}, false, "ingest_attempt_conflict", "занято", R"({"runId":"r0"})"},
      {{501, {}, ""}, false},
      {{502, {}, html}, false, "", "", "", true},
      {{503, {}, ""}, false, "", "", "", true},
      {{504, {}, R"({"error":{"code":"timeout"}})"}, false, "timeout", "", "", true},
      {{505, {}, ""}, false},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.reply.status) + " " + c.reply.body;
    Server server([&](const ServerRequest&) { return c.reply; });
    base::Context ctx;
    auto resp = Send(ClientFor(server, 1), ctx);
    EXPECT_EQ(server.requests().size(), c.repeated ? 2u : 1u) << label;
    if (c.accepted) {
      ASSERT_TRUE(resp.ok()) << label << ": " << resp.error().Text();
      EXPECT_EQ((*resp)->RunID, "r1");
      EXPECT_EQ((*resp)->Counters.Passed, 2);
      EXPECT_EQ((*resp)->Raw, kAccepted);
      continue;
    }
    ASSERT_FALSE(resp.ok()) << label;
    const APIError* api = base::As<APIError>(resp.error());
    ASSERT_NE(api, nullptr) << label << ": " << resp.error().Text();
    // Not repeated: the APIError itself; repeated: inside a TransportError.
    EXPECT_EQ(resp.error().record() == api, !c.repeated) << label;
    EXPECT_EQ(api->Status, c.reply.status);
    EXPECT_EQ(api->Code, c.code) << label;
    EXPECT_EQ(api->Message, c.message) << label;
    EXPECT_EQ(api->Details, c.details) << label;
    EXPECT_EQ(api->Body, c.reply.body) << label;
  }
}

TEST_F(UploadTest, ReadsAtMostFourMebibytesOfTheAnswer) {
  const std::string huge = R"({"runId":"r1","pad":")" + std::string(5 << 20, 'x') + R"("})";
  for (int status : {200, 400}) {
    Server server([&](const ServerRequest&) { return Reply{status, {}, huge}; });
    base::Context ctx;
    auto resp = Send(ClientFor(server, 0), ctx);
    ASSERT_FALSE(resp.ok());
    const APIError* api = base::As<APIError>(resp.error());
    ASSERT_NE(api, nullptr) << resp.error().Text();
    EXPECT_EQ(api->Body.size(), kMaxAnswer);
    EXPECT_EQ(api->Body, huge.substr(0, kMaxAnswer));
    EXPECT_EQ(api->Message, status == 200 ? std::string(kContractMessage) : "");
  }
}

TEST_F(UploadTest, RepeatsFailuresWithoutAnAnswer) {
  const std::string head =
      "HTTP/1.1 200 Scripted\r\nContent-Length: " + std::to_string(kAccepted.size()) + "\r\n\r\n";
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the start of the last attempt's error
  };
  const Case cases[] = {
      {"reset mid-answer",
       {200, {}, std::string(kAccepted), {}, head.size() + 5},
       "чтение ответа: "},
      // Content-Length matches: only the gzip stream shows the answer is cut.
      {"gzip cut short",
       {200, {{"Content-Encoding", "gzip"}}, Gzip(kAccepted).substr(0, 20)},
       "чтение ответа: unexpected EOF"},
      {"reset before the head", {200, {}, "", {}, 0}, "Post \"http://127.0.0.1:"},
      {"beyond the time limit",
       {200, {}, std::string(kAccepted), std::chrono::seconds(2)},
       "Post \"http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    Server server([&](const ServerRequest&) { return c.reply; });
    base::Context ctx;
    auto resp = Send(ClientFor(server, 1, Duration::Millis(1), Duration::Millis(300)), ctx);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_EQ(server.requests().size(), 2u) << c.name;
    const auto* te = base::As<TransportError>(resp.error());
    ASSERT_NE(te, nullptr) << c.name;
    EXPECT_EQ(te->Attempts, 2);
    EXPECT_EQ(te->Err.Text().rfind(c.want, 0), 0u) << c.name << ": " << te->Err.Text();
    EXPECT_EQ(resp.error().Text().find(kToken), std::string::npos);
  }
}

TEST_F(UploadTest, WorkedTimeline) {
  std::atomic<int> calls{0};
  Server server([&](const ServerRequest&) { return Reply{calls++ < 4 ? 503 : 200}; });
  base::Context ctx;
  auto resp = Send(ClientFor(server, 3, Duration::Millis(10)), ctx);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), "отчёт не отправлен после 4 попыт(ок): HTTP 503 без тела");
  EXPECT_EQ(base::As<TransportError>(resp.error())->Attempts, 4);
  const std::vector<std::string> want = {
      "повтор 2 из 4 через 10ms: HTTP 503 без тела",
      "повтор 3 из 4 через 20ms: HTTP 503 без тела",
      "повтор 4 из 4 через 40ms: HTTP 503 без тела",
  };
  EXPECT_EQ(notices(), want);
  // Every attempt carries the same URL, headers and body.
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 4u);
  for (const ServerRequest& r : got) {
    EXPECT_EQ(r.target, got[0].target);
    EXPECT_EQ(r.body, body_);
    EXPECT_EQ(r.headers, got[0].headers);
  }
}

TEST_F(UploadTest, StopsAtTheFirstAnswerThatSettlesIt) {
  struct Case {
    int second;  // status of attempt 2
    bool accepted;
  };
  for (const Case& c : {Case{200, true}, Case{400, false}}) {
    std::atomic<int> calls{0};
    Server server([&](const ServerRequest&) {
      return calls++ == 0 ? Reply{503} : Reply{c.second, {}, std::string(kAccepted)};
    });
    base::Context ctx;
    Client client = ClientFor(server, 5, Duration::Millis(10));
    auto resp = Send(client, ctx);
    EXPECT_EQ(resp.ok(), c.accepted);
    if (!c.accepted) {
      ASSERT_NE(dynamic_cast<const APIError*>(resp.error().record()), nullptr);
      EXPECT_EQ(resp.error().Text(), "HTTP 400: " + std::string(kAccepted));
    }
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(notices().back(), "повтор 2 из 6 через 10ms: HTTP 503 без тела");
  }
}

// A service that moved: 301, 302 and 303 end the upload at the first
// attempt, naming where (the password masked), and nothing goes there; a
// redirect to another host gets the report without the token, and its 401
// blames that, not the token.
TEST_F(UploadTest, RedirectsEndInPlainWords) {
  Server elsewhere([](const ServerRequest& r) {
    if (r.Header("Authorization")) return Reply{200, {}, std::string(kAccepted)};
    return Reply{401, {}, R"({"error":{"code":"unauthorized","message":"no token"}})"};
  });
  const std::string other_host =
      "http://localhost:" + std::to_string(elsewhere.port()) + "/ingest/v1/junit";
  struct Case {
    int status;
    std::string location;
    std::string want;  // the error's text
  };
  const Case cases[] = {
      {301, "http://bot:pa55word@new.invalid/api",
       "HTTP 301: сервис переехал: http://bot:xxxxx@new.invalid/api — отчёт туда не отправлен; "
       "задайте новый адрес в VALMOR_URL или -url"},
      {302, "/moved", ""},
      {303, "/moved", ""},
      {307, other_host,
       "HTTP 401: сервис перенаправил запрос на другой хост localhost, и токен туда не отправлен "
       "— он уходит только хосту из адреса API; если этому хосту можно доверять, задайте его адрес "
       "в VALMOR_URL или -url"},
  };
  for (const Case& c : cases) {
    Server server([&](const ServerRequest&) {
      return Reply{c.status, {{"Location", c.location}}};
    });
    base::Context ctx;
    Client client = ClientFor(server, 3);
    auto resp = Send(client, ctx);
    ASSERT_FALSE(resp.ok()) << c.status;
    const auto* api = base::As<APIError>(resp.error());
    ASSERT_NE(api, nullptr) << resp.error().Text();
    EXPECT_EQ(api->Status, c.status == 307 ? 401 : c.status);
    EXPECT_EQ(api->Code, "");
    const std::string want = c.want.empty()
                                 ? base::Sprintf(
                                       "HTTP %d: сервис переехал: %s — отчёт туда не отправлен; "
                                       "задайте новый адрес в VALMOR_URL или -url",
                                       c.status, server.URL("/moved"))
                                 : c.want;
    EXPECT_EQ(resp.error().Text(), want);
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
    EXPECT_TRUE(notices().empty());
  }
  EXPECT_EQ(elsewhere.requests().size(), 1u);
}

// A file of the body that changed ends the upload at once, with its own
// error alone: at the first attempt, or at a repeat that reads it again.
TEST_F(UploadTest, NeverRepeatsABodyWhoseFileChanged) {
  sys::fs::TempDir dir;
  const std::string content = sys::fs::Pattern(3 * sys::kDigestBlock, 1);
  const std::string path = dir.Write("big.xml", content);
  std::string changed = content;
  changed[2 * sys::kDigestBlock] ^= 1;
  for (const bool at_the_repeat : {false, true}) {
    SCOPED_TRACE(at_the_repeat ? "at the repeat" : "at the first attempt");
    dir.Write("big.xml", at_the_repeat ? content : changed);
    sys::Spool body;
    ASSERT_FALSE(body.AppendRange(sys::RangeOf(path, content, 0, content.size())));
    std::atomic<int> answered{0};
    Server server([&](const ServerRequest&) {
      answered++;
      return Reply{503};
    });
    Client c = ClientFor(server, 3);
    const size_t notices_before = notices().size();
    const LogFunc record = c.Log;
    c.Log = [&](std::string_view format, std::span<const base::Arg> args) {
      record(format, args);
      dir.Write("big.xml", changed);
    };
    base::Context ctx;
    auto resp = c.Upload(ctx, "junit", "application/xml; charset=utf-8", body, RunMeta{"n"});
    ASSERT_FALSE(resp.ok());
    ASSERT_NE(dynamic_cast<const sys::FileChangedError*>(resp.error().record()), nullptr)
        << resp.error().Text();
    EXPECT_EQ(resp.error().Text(),
              "файл " + path + " изменился во время отправки — отчёт не отправлен");
    EXPECT_EQ(notices().size() - notices_before, at_the_repeat ? 1u : 0u);
    EXPECT_EQ(answered, at_the_repeat ? 1 : 0);
  }
}

TEST_F(UploadTest, PauseStartsAtOneSecondWithoutABackoff) {
  Server server([](const ServerRequest&) { return Reply{503}; });
  for (Duration backoff : {Duration{0}, Duration::Millis(-5)}) {
    Client c = ClientFor(server, 2, backoff);
    base::Context ctx;
    const LogFunc record = c.Log;
    // Cancelling from the notice spares the test the one-second wait.
    c.Log = [&](std::string_view format, std::span<const base::Arg> args) {
      record(format, args);
      ctx.Cancel();
    };
    auto resp = Send(c, ctx);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(notices().back(), "повтор 2 из 3 через 1s: HTTP 503 без тела");
    EXPECT_EQ(resp.error().Text(), "отчёт не отправлен после 1 попыт(ок): context canceled");
  }
}

TEST_F(UploadTest, CancelEndsTheUploadAtOnce) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;  // of every answer
    int64_t retries;
    int64_t want_attempts;
    bool want_notice;
  };
  const Case cases[] = {
      // A cancelled exchange is repeatable: the notice still comes, then
      // the pause ends at once.
      {"during an exchange", std::chrono::seconds(30), 2, 1, true},
      {"during a pause", std::chrono::milliseconds(0), 2, 1, true},
      // No pause follows the last attempt: its own error is the cause.
      {"during the last attempt", std::chrono::seconds(30), 0, 1, false},
  };
  for (const Case& c : cases) {
    Server server([&](const ServerRequest&) { return Reply{503, {}, "", c.delay}; });
    const size_t notices_before = notices().size();
    base::Context ctx;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ctx.Cancel();
    });
    const auto start = Clock::now();
    auto resp = Send(ClientFor(server, c.retries, Duration::Seconds(30)), ctx);
    const auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(resp.ok()) << c.name;
    const auto* te = base::As<TransportError>(resp.error());
    ASSERT_NE(te, nullptr) << c.name;
    EXPECT_EQ(te->Attempts, c.want_attempts) << c.name;
    EXPECT_TRUE(base::Is(te->Err, base::Canceled())) << c.name;
    EXPECT_EQ(te->Err == base::Canceled(), c.want_notice) << c.name;
    EXPECT_EQ(notices().size() - notices_before, c.want_notice ? 1u : 0u) << c.name;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() - 150;
    std::printf("cancel %s: upload returned %lld ms after the cancel\n", c.name,
                static_cast<long long>(ms));
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
  }
}

TEST_F(UploadTest, AlreadyCancelledStillMakesTheFirstAttempt) {
  Server server([](const ServerRequest&) { return Reply{200, {}, std::string(kAccepted)}; });
  base::Context ctx;
  ctx.Cancel();
  auto resp = Send(ClientFor(server, 1), ctx);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), "отчёт не отправлен после 1 попыт(ок): context canceled");
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].rfind("повтор 2 из 2 через 1ms: Post \"http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(UploadTest, EdgesOfTheSettings) {
  Server server([](const ServerRequest&) { return Reply{503}; });
  base::Context ctx;

  // A bad base URL: no attempt, no notice.
  Client bad = ClientFor(server, 3);
  bad.BaseURL = "http://[::1";
  auto resp = Send(bad, ctx);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text().rfind("адрес API \"http://[::1\": ", 0), 0u);

  // A base URL without a scheme parses, then fails in every attempt.
  Client bare = ClientFor(server, 1);
  bare.BaseURL = "api.valmor.example";
  resp = Send(bare, ctx);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(),
            "отчёт не отправлен после 2 попыт(ок): Post "
            "\"api.valmor.example/ingest/v1/junit?name=n\": unsupported protocol scheme \"\"");
  EXPECT_EQ(notices().size(), 1u);

  // Negative retries: one attempt.
  resp = Send(ClientFor(server, -3), ctx);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), "отчёт не отправлен после 1 попыт(ок): HTTP 503 без тела");
  EXPECT_EQ(server.requests().size(), 1u);

  // No HTTP client and no Log: defaults serve.
  Server ok([](const ServerRequest&) { return Reply{201, {}, std::string(kAccepted)}; });
  Client plain;
  plain.BaseURL = ok.URL();
  EXPECT_TRUE(Send(plain, ctx).ok());
}

}  // namespace
}  // namespace valmor::client
