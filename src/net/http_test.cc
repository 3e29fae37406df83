/*
 * Exercises Client and OptionsFromEnvironment from the outside, with real transfers over loopback.
 * A test scripts a Server with a lambda that turns a received request into a Reply, posts to it,
 * then checks both the Response and what the server recorded, since some promises (a token
 * withheld, nothing sent) show only on the server's side. Many tests run a table of cases and name
 * the case in each failure message. The TLS tests use TlsServer, which starts openssl and python3
 * as child processes, and are skipped when it does not come up. Objects captured by reference are
 * declared before the servers and clients that use them, so they outlive them.
 */
#include "net/http.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/env_testing.h"
#include "net/http_test_server.h"
#include "sys/digest.h"
#include "sys/fs_testing.h"
#include "sys/spool_testing.h"

#ifndef _WIN32
// POSIX leaves it to the program to declare this variable. TlsServer::Run passes it to
// posix_spawnp so that the children get this process's environment.
extern char** environ;
#endif

namespace valmor::net::http {
namespace {

using testing::Gzip;
using testing::Reply;
using testing::Server;
using testing::ServerRequest;
using Clock = std::chrono::steady_clock;

// 4 MiB (4 * 1024 * 1024), chosen below the 5 MiB bodies of the cap test so that the limit takes
// effect there.
constexpr size_t kCap = 4194304;

// Clients here get their settings as Options; the process environment is
// not read (a proxy configured on the machine cannot get in the way).
class HttpTest : public ::testing::Test {};

// Makes a new client for each call, so no connection is carried over from one call to the next.
// The token goes with every request, which lets the redirect tests look for it at each hop. The
// body is only viewed: a temporary passed by the caller lives until the full expression ends,
// which is after Post has returned.
base::Result<Response> PostTo(const std::string& url, std::string_view body = "report",
                              size_t max_body = kCap,
                              base::Duration timeout = base::Duration::Seconds(10)) {
  // Only the first member, the time limit, is given; certificates and proxies keep their empty
  // defaults.
  Client client(Options{timeout});
  base::Context ctx;
  return client.Post(ctx, Request{url, {{"Authorization", "Bearer t0k"}}, body, max_body});
}

// Posts the same Request twice through one client; the connection count at the end shows whether
// the second exchange reused the first one's connection.
TEST_F(HttpTest, SendsBodyAndHeadersAndKeepsTheConnection) {
  Server server([](const ServerRequest&) { return Reply{201, {}, "{}"}; });
  Client client(Options{base::Duration::Seconds(10)});
  base::Context ctx;
  const std::string body = "<testsuites/>";
  // The request holds a view of body, so the named string above has to outlive both posts.
  const Request req{server.URL("/ingest/v1/junit?name=a+b"),
                    {{"Content-Type", "application/xml; charset=utf-8"},
                     {"Authorization", "Bearer t0k"},
                     {"X-Empty", ""}},
                    body};
  for (int i = 0; i < 2; i++) {
    auto resp = client.Post(ctx, req);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, "{}");
    EXPECT_FALSE(resp->body_error);
  }
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/ingest/v1/junit?name=a+b");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer t0k");
  // libcurl takes a header given as a name and a colon with nothing after it as an order to leave
  // that header out, so an empty value needs its own form to be sent. A missing header would
  // compare unequal to the empty string here, as Header returns an optional.
  EXPECT_EQ(got[0].Header("X-Empty"), "");
  EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(body.size()));
  // An absent header becomes an empty string, in which gzip is not found, so the check fails
  // instead of reading an empty optional.
  EXPECT_NE(got[0].Header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
  // Without "Expect: 100-continue" the body follows the head at once, with no wait for an interim
  // answer.
  EXPECT_FALSE(got[0].Header("Expect"));
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpTest, ReadsTheAnswerUpToTheCapAfterDecompression) {
  // 5242880 bytes, 1048576 more than kCap.
  const std::string big(5 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    Reply reply;
    size_t want_size;
  };
  // As the cases here use it, a Reply lists status, headers, body, a delay before answering, a
  // number of bytes after which the connection is cut, and whether to leave out the length. The
  // upper-case GZIP checks that the encoding's name is matched without regard to case, and its two
  // members "hel" and "lo" must join to the 5 bytes of "hello". The empty gzip body has no member
  // at all, which counts as an empty answer and not as a cut one.
  const Case cases[] = {
      {"plain", {200, {}, "hello"}, 5},
      {"exactly the cap", {200, {}, big.substr(0, kCap)}, kCap},
      {"beyond the cap", {200, {}, big}, kCap},
      {"beyond the cap, no length", {200, {}, big, {}, {}, true}, kCap},
      {"gzip", {200, {{"Content-Encoding", "gzip"}}, Gzip("hello")}, 5},
      {"gzip beyond the cap", {200, {{"Content-Encoding", "gzip"}}, Gzip(big)}, kCap},
      {"two gzip members", {200, {{"Content-Encoding", "GZIP"}}, Gzip("hel") + Gzip("lo")}, 5},
      {"gzip, empty body", {200, {{"Content-Encoding", "gzip"}}, ""}, 0},
      {"error status", {503, {}, big}, kCap},
  };
  for (const Case& c : cases) {
    Server server([&](const ServerRequest&) { return c.reply; });
    auto resp = PostTo(server.URL("/"));
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, c.reply.status) << c.name;
    EXPECT_EQ(resp->body.size(), c.want_size) << c.name;
    // The wanted size also tells the content: 5 means "hello", a larger one the run of x. The
    // empty body is left out because its first five characters would match neither.
    if (c.want_size > 0) {
      EXPECT_EQ(resp->body.substr(0, 5), c.want_size == 5 ? "hello" : "xxxxx") << c.name;
    }
    // Stopping at the cap is a normal end, so even the 5 MiB answers must leave body_error unset.
    EXPECT_FALSE(resp->body_error) << c.name << ": " << resp->body_error.Text();
  }
}

// 307 and 308 send the POST again, body and token; 301, 302 and 303 are
// not followed (a POST never turns into a GET) and come back with where
// they point, resolved.
TEST_F(HttpTest, FollowsOnly307And308) {
  // The status is the only thing that varies: /start answers with it and a relative Location, and
  // /end is reached only by a client that follows.
  struct Case {
    int status;
    bool followed;
  };
  const Case cases[] = {{307, true}, {308, true}, {301, false}, {302, false}, {303, false}};
  for (const Case& c : cases) {
    Server server([&](const ServerRequest& r) {
      if (r.target == "/start") return Reply{c.status, {{"Location", "/end?x=1"}}, "moved"};
      return Reply{200, {}, "done"};
    });
    auto resp = PostTo(server.URL("/start"));
    ASSERT_TRUE(resp.ok()) << c.status << ": " << resp.error().Text();
    const auto got = server.requests();
    if (c.followed) {
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "done");
      // location is filled in only for a redirect handed back to the caller, so a followed one
      // leaves it empty.
      EXPECT_EQ(resp->location, "");
      ASSERT_EQ(got.size(), 2u) << c.status;
      EXPECT_EQ(got[1].target, "/end?x=1");
      EXPECT_EQ(got[1].method, "POST") << c.status;
      EXPECT_EQ(got[1].body, "report") << c.status;
      EXPECT_EQ(got[1].Header("Authorization"), "Bearer t0k") << c.status;
    } else {
      EXPECT_EQ(resp->status, c.status);
      EXPECT_EQ(resp->body, "moved");
      // The server sent just "/end?x=1"; the caller gets it with the scheme, host and port of the
      // request's URL.
      EXPECT_EQ(resp->location, server.URL("/end?x=1"));
      // A single recorded request proves that the client did not go to the target and then return
      // the first answer anyway.
      EXPECT_EQ(got.size(), 1u) << c.status;
    }
    EXPECT_EQ(resp->withheld_from, "");
  }
}

// A body bigger than libcurl's upload buffer, from a spool, sent twice (a
// 307): read in several pieces and again from its start, byte for byte,
// whether its bytes are in memory or stretches of a file, several blocks
// each, read from the file both times.
TEST_F(HttpTest, SendsASpoolAgainAfterARedirect) {
  // Declared before the spools, so the directory is destroyed after them. The file has to stay in
  // place while the client reads its ranges during the transfer.
  sys::fs::TempDir dir;
  sys::Spool in_memory;
  std::string numbers;
  // Counting up ("0,1,2,...") past 5 MiB gives text in which a piece that is dropped, repeated or
  // out of place changes the result, unlike a run of one character.
  for (int i = 0; numbers.size() < (size_t{5} << 20); i++) numbers += std::to_string(i) + ",";
  // Write and AppendRange return an error that is unset on success, hence ASSERT_FALSE.
  ASSERT_FALSE(in_memory.Write(numbers));

  // Nine whole digest blocks and 123 bytes of a tenth, so the last block is a partial one.
  const std::string content = sys::fs::Pattern(9 * sys::kDigestBlock + 123, 1);
  const std::string path = dir.Write("big.xml", content);
  sys::Spool stretches;
  ASSERT_FALSE(stretches.Write("<testsuites>"));
  // The two numbers are the start and the end of the range, not a start and a length: from byte 3
  // up to size - 5, which makes size - 8 bytes, as in the substr of the wanted text below. Neither
  // end lies at an end of the file, so the blocks there are sent only in part.
  ASSERT_FALSE(stretches.AppendRange(sys::RangeOf(path, content, 3, content.size() - 5)));
  ASSERT_FALSE(stretches.Write("</testsuites>"));

  const struct {
    const char* name;
    const sys::Spool& spool;
    std::string want;
  } cases[] = {
      {"in memory", in_memory, numbers},
      {"stretches of a file", stretches,
       "<testsuites>" + content.substr(3, content.size() - 8) + "</testsuites>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 307 comes from /start after the first full upload, so the client has to go back to the
    // start of the spool for /end.
    Server server([&](const ServerRequest& r) {
      if (r.target == "/start") return Reply{307, {{"Location", "/end"}}, ""};
      return Reply{200, {}, "done"};
    });
    Client client(Options{base::Duration::Seconds(10)});
    base::Context ctx;
    // The body is given along with the spool to show that the spool wins; the length and bytes
    // checked below are the spool's.
    Request request{server.URL("/start"), {}, "ignored", kCap};
    request.spool = &c.spool;
    auto resp = client.Post(ctx, request);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->body, "done");
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    for (const ServerRequest& r : got) {
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.want.size())) << r.target;
      // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of body.
      EXPECT_TRUE(r.body == c.want) << r.target << ": " << r.body.size() << " bytes";
    }
  }
}

// A block of the file changed after the scan, past the first blocks: the
// transfer stops before it, the server never gets the whole body, and the
// error says which file.
TEST_F(HttpTest, StopsAtAChangedBlockOfAFile) {
  // The range is described while the file still has its first content, then one bit of the file is
  // flipped before the transfer. The spool keeps a reference to the file and not its bytes, so the
  // change is met only while sending.
  sys::fs::TempDir dir;
  std::string content = sys::fs::Pattern(8 * sys::kDigestBlock, 2);
  const std::string path = dir.Write("big.xml", content);
  sys::Spool spool;
  ASSERT_FALSE(spool.Write("<testsuites>"));
  ASSERT_FALSE(spool.AppendRange(sys::RangeOf(path, content, 0, content.size())));
  ASSERT_FALSE(spool.Write("</testsuites>"));
  // Byte 10 of the seventh of eight blocks. The size stays the same, so only the content can give
  // the change away.
  content[6 * sys::kDigestBlock + 10] ^= 1;
  dir.Write("big.xml", content);
  // Lives outside the block below: the server's lambda refers to it, and it is read after the
  // server has been destroyed, when no late answer can still raise it.
  std::atomic<int> answered{0};
  {
    Server server([&](const ServerRequest&) {
      answered++;
      return Reply{200, {}, "done"};
    });
    Client client(Options{base::Duration::Seconds(10)});
    base::Context ctx;
    Request request{server.URL("/ingest"), {}, "ignored", kCap};
    request.spool = &spool;
    auto resp = client.Post(ctx, request);
    ASSERT_FALSE(resp.ok());
    // The spool's own error must come through Post with its type kept, so that a caller can name
    // the file and not just report a failed transfer.
    const auto* changed = base::As<sys::FileChangedError>(resp.error());
    ASSERT_NE(changed, nullptr) << resp.error().Text();
    EXPECT_EQ(changed->path(), path);
  }
  // The server, stopped, never had a whole request to answer.
  EXPECT_EQ(answered, 0);
}

// The token goes along while the host stays the same, whatever the port;
// another host gets the body without it, and the answer says whom it was
// withheld from.
TEST_F(HttpTest, TheTokenStaysWithItsHost) {
  // Serves both cases, so its list of requests grows from one to the next; the loop therefore
  // compares with the count taken before each post.
  Server other([](const ServerRequest&) { return Reply{200, {}, "elsewhere"}; });
  const struct {
    std::string target;
    bool token;
    const char* withheld_from;
  } cases[] = {
      {other.URL("/ingest"), true, ""},
      {"http://localhost:" + std::to_string(other.port()) + "/ingest", false, "localhost"},
  };
  for (const auto& c : cases) {
    Server first([&](const ServerRequest&) { return Reply{307, {{"Location", c.target}}, ""}; });
    const size_t before = other.requests().size();
    auto resp = PostTo(first.URL("/ingest"));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->body, "elsewhere");
    EXPECT_EQ(resp->withheld_from, c.withheld_from);
    ASSERT_EQ(other.requests().size(), before + 1) << c.target;
    EXPECT_EQ(other.requests().back().body, "report");
    EXPECT_EQ(other.requests().back().Header("Authorization").has_value(), c.token) << c.target;
    // Withholding concerns the redirect's target alone; the first server must still get the token.
    EXPECT_EQ(first.requests()[0].Header("Authorization"), "Bearer t0k");
  }
}

// Covers two kinds of failure: those libcurl reports, which carry an ExchangeError with a fault,
// and those raised without one, such as a bad URL, a bad header or too many redirects.
TEST_F(HttpTest, FailsWithoutAnAnswer) {
  int closed_port;
  {
    // Started only to obtain a port number; the server is gone at the end of this block, so a
    // connection to that port should be refused.
    Server gone([](const ServerRequest&) { return Reply{}; });
    closed_port = gone.port();
  }
  // Answers after 3 seconds, ten times the 300 ms limit the clients below are given.
  Server slow([](const ServerRequest&) { return Reply{200, {}, "late", std::chrono::seconds(3)}; });
  // Cuts the connection after 0 bytes, so the client sees it close before any head.
  Server reset([](const ServerRequest&) { return Reply{200, {}, "", {}, 0}; });
  // Each answer points to the request's own path with one more x (/l, /lx, /lxx), so the redirects
  // never end by themselves.
  Server loop([](const ServerRequest& r) { return Reply{307, {{"Location", r.target + "x"}}}; });
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  struct Case {
    std::string url;
    std::vector<Header> headers;
    std::string want;
    // These defaults fit the cases that expect no ExchangeError; the fault is compared only when
    // there is one.
    Fault fault = Fault::kOther;  // of the ExchangeError, if libcurl's
    bool exchange = false;
  };
  const Case cases[] = {
      {refused, {}, "Post \"" + refused + "\": ", Fault::kRefused, true},
      {slow.URL("/t"),
       {},
       "Post \"" + slow.URL("/t") + "\": Operation timed out after ",
       Fault::kTimeout,
       true},
      {reset.URL("/r"), {}, "Post \"" + reset.URL("/r") + "\": ", Fault::kNoAnswer, true},
      {loop.URL("/l"), {}, "Maximum (10) redirects followed"},
      {"ftp://127.0.0.1/x", {}, R"(Post "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"127.0.0.1/x", {}, R"(Post "127.0.0.1/x": unsupported protocol scheme "")"},
      {"http:/x", {}, R"(Post "http:/x": no Host in request URL)"},
      {"http://[::1/x", {}, R"(Post "http://[::1/x": parse "http://[::1/x": missing ']' in host)"},
      {slow.URL("/h"),
       {{"Authorization", "Bearer secret\r\nX-Evil: 1"}},
       "Post \"" + slow.URL("/h") + R"(": invalid header field value for "Authorization")"},
  };
  for (const Case& c : cases) {
    Client client(Options{base::Duration::Millis(300)});
    base::Context ctx;
    auto resp = client.Post(ctx, Request{c.url, c.headers, "report"});
    ASSERT_FALSE(resp.ok()) << c.url;
    // A search and not a full comparison, because libcurl's part of the text holds changing
    // details such as the elapsed milliseconds.
    EXPECT_NE(resp.error().Text().find(c.want), std::string::npos) << resp.error().Text();
    // The refused header's value contains "secret"; the error may name the header but must not
    // repeat its value.
    EXPECT_EQ(resp.error().Text().find("secret"), std::string::npos);
    const auto* exchange = base::As<ExchangeError>(resp.error());
    // Checked both ways: an ExchangeError where none belongs fails the case as much as a missing
    // one.
    ASSERT_EQ(exchange != nullptr, c.exchange) << c.url;
    if (exchange) {
      EXPECT_EQ(exchange->fault, c.fault) << c.url << ": " << resp.error().Text();
      EXPECT_FALSE(exchange->at_proxy);
    }
  }
  // The first request and the 10 redirects that were followed; the eleventh redirect is the one
  // refused.
  EXPECT_EQ(loop.requests().size(), 11u);
  EXPECT_TRUE(slow.requests().size() == 1);  // the bad header never left
}

TEST_F(HttpTest, ReportsABodyCutShortAfterTheHead) {
  // Spelled out only for its length. It has to match the head the server writes for a 100-byte
  // body, so that the cut falls inside the body: head.size() + 10 lets the whole head and 10 of
  // the 100 bytes through.
  const std::string head = "HTTP/1.1 200 Scripted\r\nContent-Length: 100\r\n\r\n";
  const std::string gzip = Gzip(std::string(1000, 'g'));
  struct Case {
    const char* name;
    Reply reply;
    const char* want;  // in the body error
  };
  // A gzip member ends with an 8-byte trailer (checksum and length), so dropping 6 bytes keeps all
  // the compressed data and leaves only the trailer short. Four bytes do not even complete the
  // 10-byte header. Bytes after a finished member are read as the start of another one, so "junk"
  // fails as bad data instead of being passed over.
  const Case cases[] = {
      {"connection reset", {200, {}, std::string(100, 'a'), {}, head.size() + 10}, ""},
      // The length matches what is sent: only the compressed stream shows
      // that the answer stops early.
      {"gzip stream ends early",
       {200, {{"Content-Encoding", "gzip"}}, gzip.substr(0, gzip.size() - 6)},
       "unexpected EOF"},
      {"gzip header only",
       {200, {{"Content-Encoding", "gzip"}}, gzip.substr(0, 4)},
       "unexpected EOF"},
      {"not gzip at all", {200, {{"Content-Encoding", "gzip"}}, "{\"runId\":\"r\"}"}, "gzip: "},
      {"gzip, then garbage", {200, {{"Content-Encoding", "gzip"}}, gzip + "junk"}, "gzip: "},
  };
  for (const Case& c : cases) {
    Server server([&](const ServerRequest&) { return c.reply; });
    auto resp = PostTo(server.URL("/"));
    // Once the head has arrived, Post succeeds and keeps the status; the trouble with the body is
    // reported in body_error alone.
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, 200) << c.name;
    ASSERT_TRUE(resp->body_error) << c.name;
    // An empty want is found in any text, so the reset case asks only that there be an error,
    // whatever its words.
    EXPECT_NE(resp->body_error.Text().find(c.want), std::string::npos)
        << c.name << ": " << resp->body_error.Text();
  }
}

// libcurl by default removes dot segments from a path before sending it, so this holds only while
// the client turns that off. The paths also try a double slash, percent-encoded dots and dots in
// the query.
TEST_F(HttpTest, SendsThePathAsWritten) {
  Server server([](const ServerRequest&) { return Reply{201, {}, "{}"}; });
  for (const char* path : {"/a/../b/ingest/v1/junit", "/./x/./ingest", "/a//b/%2e%2e/c?x=../y"}) {
    auto resp = PostTo(server.URL(path));
    ASSERT_TRUE(resp.ok()) << path << ": " << resp.error().Text();
    EXPECT_EQ(server.requests().back().target, path);
  }
}

TEST_F(HttpTest, RefusesAnOptionTheLibraryRefuses) {
  // libcurl turns down texts over 8 MB: a stand-in for an option that an
  // older or differently built library does not know.
  Server server([](const ServerRequest&) { return Reply{201, {}, "{}"}; });
  Options options{base::Duration::Seconds(5)};
  // 9437184 characters, beyond the limit named above.
  options.ca_file = std::string(9 << 20, 'x');
  Client client(options);
  ASSERT_TRUE(client.setup_error());
  // rfind with position 0 can match only at the start, so this tests a prefix; libcurl's own
  // reason follows it.
  EXPECT_EQ(client.setup_error().Text().rfind("libcurl refused CURLOPT_CAINFO: ", 0), 0u)
      << client.setup_error().Text();
  base::Context ctx;
  // The URL is plain http and needs no certificates, yet Post fails: a setup error stops every
  // exchange of this client, not just those that would use the option.
  auto resp = client.Post(ctx, Request{server.URL("/"), {}, "report"});
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Text().find("libcurl refused CURLOPT_CAINFO"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
  // The same client without the oversized text sets up well, so the error above comes from that
  // option.
  EXPECT_FALSE(Client(Options{base::Duration::Seconds(5)}).setup_error());
}

TEST_F(HttpTest, CancelAbortsARunningExchangeAtOnce) {
  Server server([](const ServerRequest&) {
    return Reply{200, {}, "late", std::chrono::seconds(30)};
  });
  // No time limit, so only the cancel can end the exchange before the server's 30 seconds are
  // over.
  Client client(Options{});
  base::Context ctx;
  std::thread canceller([&] {
    // Gives the exchange time to get under way, so that the cancel meets a running transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  const auto start = Clock::now();
  auto resp = client.Post(ctx, Request{server.URL("/"), {}, "report"});
  const auto took = Clock::now() - start;
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), "Post \"" + server.URL("/") + "\": context canceled");
  // The cause stays in the chain of errors, so callers can recognise a cancel without reading the
  // text.
  EXPECT_TRUE(base::Is(resp.error(), base::Canceled()));
  // The clock started before the post and the cancel came about 100 ms later, so taking that off
  // leaves roughly the time the client needed to stop. It is printed and not checked.
  const auto after_cancel =
      std::chrono::duration_cast<std::chrono::milliseconds>(took - std::chrono::milliseconds(100));
  std::printf("exchange ended %lld ms after the cancel\n",
              static_cast<long long>(after_cancel.count()));
  // Loose enough for a slow machine, yet far below the 30 seconds an exchange that missed the
  // cancel would take.
  EXPECT_LT(took, std::chrono::seconds(5));

  // Cancelled before the start: nothing is sent.
  auto again = client.Post(ctx, Request{server.URL("/again"), {}, "report"});
  ASSERT_FALSE(again.ok());
  // The context stays cancelled, and the count still shows only the first exchange.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OptionsFromEnvironmentTest, ReadsTheGivenMap) {
  struct Case {
    const char* name;
    base::EnvMap env;
    Options want;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"certificates",
       {{"SSL_CERT_FILE", "/ca.pem"}, {"SSL_CERT_DIR", "/certs"}},
       {{}, "/ca.pem", "/certs"}},
      {"upper case",
       {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:2"}, {"NO_PROXY", "a,b"}},
       {{}, "", "", "http://p:1", "http://p:2", "a,b"}},
      {"lower case wins",
       {{"HTTP_PROXY", "http://P:1"},
        {"http_proxy", "http://p:1"},
        {"HTTPS_PROXY", "http://P:2"},
        {"https_proxy", "http://p:2"},
        {"NO_PROXY", "A"},
        {"no_proxy", "a"}},
       {{}, "", "", "http://p:1", "http://p:2", "a"}},
      {"empty lower case does not hide upper case",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://p:1"}},
       {{}, "", "", "http://p:1"}},
      {"trimmed, and blank is unset",
       {{"SSL_CERT_FILE", " /ca.pem\n"},
        {"SSL_CERT_DIR", " \t"},
        {"http_proxy", "  "},
        {"HTTP_PROXY", " http://p:1\r\n"},
        {"no_proxy", "\u00a0a,b "}},
       {{}, "/ca.pem", "", "http://p:1", "", "a,b"}},
      {"all_proxy for a scheme without its own",
       {{"ALL_PROXY", "socks5://s:1"}, {"https_proxy", "http://p:2"}},
       {{}, "", "", "socks5://s:1", "http://p:2"}},
  };
  for (const Case& c : cases) {
    const Options got = OptionsFromEnvironment(base::Duration::Seconds(7), c.env);
    EXPECT_EQ(got.timeout, base::Duration::Seconds(7)) << c.name;
    EXPECT_EQ(got.ca_file, c.want.ca_file) << c.name;
    EXPECT_EQ(got.ca_dir, c.want.ca_dir) << c.name;
    EXPECT_EQ(got.http_proxy, c.want.http_proxy) << c.name;
    EXPECT_EQ(got.https_proxy, c.want.https_proxy) << c.name;
    EXPECT_EQ(got.no_proxy, c.want.no_proxy) << c.name;
  }
}

// Two servers answer with different bodies, so the body alone tells which way a request went. The
// proxy answers by itself and forwards nothing.
TEST_F(HttpTest, ProxiesComeFromOptionsNotFromTheProcess) {
  Server proxy([](const ServerRequest&) { return Reply{200, {}, "via proxy"}; });
  Server direct([](const ServerRequest&) { return Reply{200, {}, "direct"}; });
  base::Context ctx;

  // Variables of the process that libcurl would read by itself.
  base::ScopedEnv lower("http_proxy", proxy.URL().c_str());
  base::ScopedEnv all("ALL_PROXY", proxy.URL().c_str());
  base::ScopedEnv no_proxy("no_proxy", nullptr);
  base::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  auto resp = Client(Options{base::Duration::Seconds(5)})
                  .Post(ctx, Request{direct.URL("/x"), {}, "report"});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  // Had libcurl looked at the variables set above, the body would read "via proxy".
  EXPECT_EQ(resp->body, "direct");
  EXPECT_TRUE(proxy.requests().empty());

  Options options{base::Duration::Seconds(5)};
  options.http_proxy = proxy.URL();
  // Names under .invalid never resolve, so an answer proves that the client left the lookup to the
  // proxy.
  resp = Client(options).Post(ctx, Request{"http://ingest.invalid/x?a=1", {}, "report"});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy for plain http gets the whole URL as the request target, not just the path.
  EXPECT_EQ(proxy.requests()[0].target, "http://ingest.invalid/x?a=1");

  // NO_PROXY by the tool's rule, whatever libcurl's own would say: a
  // host:port entry goes direct for that port only.
  const std::string port = std::to_string(direct.port());
  const struct {
    std::string no_proxy;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "direct"},   {"localhost, 127.0.0.1:" + port, "direct"},
      {"127.0.0.0/8", "direct"}, {"127.0.0.1:1", "via proxy"},
      {"*.0.0.1", "via proxy"},
  };
  for (const auto& c : cases) {
    options.no_proxy = c.no_proxy;
    resp = Client(options).Post(ctx, Request{direct.URL("/y"), {}, "report"});
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->body, c.want) << c.no_proxy;
  }
}

#ifndef _WIN32
// Not on Windows: the server below is started with posix_spawn, and what
// these tests show of certificate checks is OpenSSL's; Schannel under Wine
// checks nothing against the store and names only by DNS (see
// doc/WINDOWS-PORT.md).

// HTTPS on 127.0.0.1 with a fresh self-signed certificate, served by python3
// (the test process has no TLS server of its own), and beside it an HTTPS
// CONNECT proxy with the same certificate that tunnels to any port of
// 127.0.0.1, whatever host is asked for. POST /to/<url> answers 307 to
// <url>; any other POST is answered with "tls:" and the body. Ends when
// destroyed, or by itself after 30 seconds.
class TlsServer {
 public:
  // Makes the certificate, writes the script, starts it and waits for its two ports. A step that
  // fails returns early and leaves the ports at 0, so ok() is false and the test is skipped.
  TlsServer() {
    // The process id and the clock's ticks keep the directories of tests running side by side
    // apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("valmor-tls-" + std::to_string(::getpid()) + "-" +
            std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    // One certificate has to serve every use below: the IP entry covers the server and the proxy
    // when reached by address, the DNS entry the name used through the tunnel. The key is left
    // unencrypted (-nodes) because the script loads it without a passphrase.
    if (Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:proxied.invalid"},
            nullptr) != 0) {
      return;
    }
    // Binding to port 0 lets the system choose free ports; they are printed only once both sockets
    // listen, and flushed because a pipe is buffered. /to/ drops the first four characters of the
    // path, so /to//ingest redirects to the relative /ingest. The tunnel asks client.pending()
    // before select, since bytes already decrypted by the TLS layer no longer show on the socket
    // and would otherwise wait unseen. The short timeouts let the loops look at their deadlines
    // again.
    const std::string script = (dir_ / "serve.py").string();
    // The stream is a temporary, destroyed at the end of this statement, so the script is fully
    // written and closed before python3 opens it.
    std::ofstream(script)
        << R"(import http.server, select, socket, socketserver, ssl, sys, threading, time
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/auth" and not self.headers.get("Authorization"):
            self.send_response(401)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/to/"):
            self.send_response(307)
            self.send_header("Location", self.path[4:])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b"tls:" + data
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class Tunnel(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        client.settimeout(10)
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            chunk = client.recv(4096)
            if not chunk:
                return
            head += chunk
        words = head.split(b"\r\n", 1)[0].split()
        if len(words) < 2 or words[0] != b"CONNECT":
            client.sendall(b"HTTP/1.1 405 CONNECT only\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", int(words[1].rsplit(b":", 1)[1])), 10)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            ready = [client] if client.pending() else select.select([client, upstream], [], [], 0.2)[0]
            if client in ready:
                data = client.recv(65536)
                if not data:
                    break
                upstream.sendall(data)
            if upstream in ready:
                data = upstream.recv(65536)
                if not data:
                    break
                client.sendall(data)
        upstream.close()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.timeout = 0.2
proxy = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Tunnel)
proxy.daemon_threads = True
proxy.socket = ctx.wrap_socket(proxy.socket, server_side=True)
threading.Thread(target=proxy.serve_forever, args=(0.2,), daemon=True).start()
print(srv.server_address[1], proxy.server_address[1], flush=True)
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    srv.handle_request()
)";
    // out[0] is read here; out[1] becomes the script's standard output.
    int out[2];
    if (::pipe(out) != 0) return;
    if (Run({"python3", script, cert_, key}, out) != 0) return;
    // The first line is the port; give up after 10 seconds.
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Reads until the line is complete, as a pipe may deliver it in pieces. Each poll waits at
    // most 100 ms, so the deadline is checked even when nothing comes.
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      // 0 means that the script ended without a full line. This shows at once because Run has
      // closed this process's copy of the writing end.
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    char* rest = nullptr;
    // strtol leaves rest just behind the first number, where the next call goes on: "40001 40002"
    // gives 40001 and 40002. An empty line gives 0 twice, which ok() reports as a failure.
    port_ = static_cast<int>(std::strtol(line.c_str(), &rest, 10));
    proxy_port_ = static_cast<int>(std::strtol(rest, nullptr, 10));
  }

  ~TlsServer() {
    // pid_ is -1 until the script runs, and kill with -1 would signal every process this one may
    // signal. The wait after the kill reaps the child, so that it is gone before its files are
    // removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // With an error_code remove_all reports a failed removal there instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return port_ > 0 && proxy_port_ > 0; }
  std::string URL(std::string_view path = "/ingest") const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // A host name that only the proxy resolves.
  std::string ProxiedURL() const {
    return "https://proxied.invalid:" + std::to_string(port_) + "/ingest";
  }
  std::string ProxyURL() const { return "https://127.0.0.1:" + std::to_string(proxy_port_); }
  const std::string& cert() const { return cert_; }

 private:
  // Runs argv; with out, leaves it running with stdout on out[1] (closed
  // here) and returns 0 once started; without, waits and returns its status.
  int Run(std::vector<std::string> argv, int* out) {
    // The file actions run in the child, in the order they are added, before the program starts.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Keeps the programs' messages out of the test's output; a failure shows in the status or the
    // missing ports instead.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (out) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_addclose(&actions, out[0]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    // These pointers lead into the strings of argv, which is taken by value and must not change
    // until the spawn is done. The list has to end with a null pointer.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // Looks the program up in PATH and returns an error number instead of setting errno; without
    // openssl or python3 the run fails in this call or by its exit status.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closed whether or not the start succeeded. If this process kept the writing end open, the
    // read loop in the constructor would never see the end of the stream.
    if (out) ::close(out[1]);
    if (rc != 0) return -1;
    if (out) {
      pid_ = pid;
      return 0;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and counts as -1, a failure like any other
    // non-zero result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path dir_;
  std::string cert_;
  int port_ = 0;
  int proxy_port_ = 0;
  // The script's process, owned by this object until the destructor stops it; the openssl run is
  // waited for in Run and never stored here.
  pid_t pid_ = -1;
};

TEST_F(HttpTest, TrustsASelfSignedCertificateOnlyThroughSslCertFile) {
  TlsServer server;
  if (!server.ok()) GTEST_SKIP() << "openssl or python3 not available";
  base::Context ctx;
  {
    // The certificate's path comes in through the map, so it reaches the client as an option and
    // not through the process environment.
    Client client(
        OptionsFromEnvironment(base::Duration::Seconds(10), {{"SSL_CERT_FILE", server.cert()}}));
    auto resp = client.Post(ctx, Request{server.URL(), {}, "report"});
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->body, "tls:report");
  }
  // The variable in the process environment counts for nothing.
  base::ScopedEnv file("SSL_CERT_FILE", server.cert().c_str());
  // The map is empty although the variable is set in the process at this point. Trusting the
  // server now would mean that something had read the process environment.
  Client client(OptionsFromEnvironment(base::Duration::Seconds(10), {}));
  auto resp = client.Post(ctx, Request{server.URL(), {}, "report"});
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Text().find("TLS certificate check failed: "), std::string::npos)
      << resp.error().Text();
  const auto* exchange = base::As<ExchangeError>(resp.error());
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(exchange->fault, Fault::kCertificate);
  EXPECT_EQ(exchange->host, "127.0.0.1");
  EXPECT_FALSE(exchange->at_proxy);
  // The error must name at least one place where trusted certificates were looked for, so that a
  // hint can tell the user where to add one.
  EXPECT_FALSE(exchange->ca_file.empty() && exchange->ca_dir.empty());
  // The machine's own bundle was found and used: no word of a missing one.
  EXPECT_EQ(resp.error().Text().find("no CA certificates found"), std::string::npos)
      << resp.error().Text();
}

// The debug view of a TLS exchange names the session and the peer's
// certificate, whatever the TLS library's own words.
TEST_F(HttpTest, DebugViewShowsTheTlsPeer) {
  TlsServer server;
  if (!server.ok()) GTEST_SKIP() << "openssl or python3 not available";
  std::vector<std::string> lines;
  Options options =
      OptionsFromEnvironment(base::Duration::Seconds(10), {{"SSL_CERT_FILE", server.cert()}});
  // Each line arrives as a view and is copied into a string, so it can be examined after the
  // exchange.
  options.trace = [&lines](std::string_view line) { lines.emplace_back(line); };
  base::Context ctx;
  auto resp = Client(options).Post(ctx, Request{server.URL(), {}, "report"});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  // The view's own words are Russian: this one introduces the server's certificate, and the phrase
  // checked further down gives the date until which it is valid.
  EXPECT_NE(all.find("сертификат сервера: subject CN"), std::string::npos) << all;
  EXPECT_NE(all.find("127.0.0.1; issuer CN"), std::string::npos) << all;
  EXPECT_NE(all.find("; действует до "), std::string::npos) << all;
  // A dash after TLS would stand where the phase's time belongs.
  EXPECT_EQ(all.find("TLS —"), std::string::npos) << "the TLS phase has its time\n" << all;
}

TEST_F(HttpTest, TrustsAnHttpsProxyThroughSslCertFile) {
  TlsServer server;
  if (!server.ok()) GTEST_SKIP() << "openssl or python3 not available";
  base::Context ctx;
  {
    // Two TLS sessions are checked here, one to the proxy and, inside its tunnel, one to the
    // server. The same CA file has to reach both checks, as proxy and server show the same
    // certificate.
    Client client(OptionsFromEnvironment(
        base::Duration::Seconds(10),
        {{"SSL_CERT_FILE", server.cert()}, {"HTTPS_PROXY", server.ProxyURL()}}));
    auto resp = client.Post(ctx, Request{server.ProxiedURL(), {}, "report"});
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->body, "tls:report");
  }
  // Without it the proxy's certificate is not trusted either.
  Client client(
      OptionsFromEnvironment(base::Duration::Seconds(10), {{"HTTPS_PROXY", server.ProxyURL()}}));
  auto resp = client.Post(ctx, Request{server.ProxiedURL(), {}, "report"});
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Text().find("TLS certificate check failed: "), std::string::npos)
      << resp.error().Text();
  // The proxy's certificate, not the service's.
  const auto* exchange = base::As<ExchangeError>(resp.error());
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(exchange->fault, Fault::kCertificate);
  // The proxy's address and not proxied.invalid: the exchange failed at the outer session, before
  // any tunnel was asked for.
  EXPECT_EQ(exchange->host, "127.0.0.1");
  EXPECT_TRUE(exchange->at_proxy);
}

TEST_F(HttpTest, RefusesARedirectFromHttpsToHttp) {
  TlsServer tls;
  if (!tls.ok()) GTEST_SKIP() << "openssl or python3 not available";
  // Declared after the TLS server, whose URL its answers contain. It starts the http to https
  // redirects and is also the target of the ones that must be refused.
  Server plain([&](const ServerRequest& r) {
    if (r.target == "/up") return Reply{307, {{"Location", tls.URL()}}, ""};
    if (r.target == "/up-auth") return Reply{308, {{"Location", tls.URL("/auth")}}, ""};
    return Reply{200, {}, "clear text"};
  });
  base::Context ctx;
  Client client(Options{base::Duration::Seconds(10), tls.cert()});
  struct Case {
    std::string url;
    std::string want_body;  // empty: refused
  };
  const Case cases[] = {
      {tls.URL("/to/" + plain.URL("/down")), ""},
      {tls.URL("/to/HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/down"), ""},
      // Relative, https to https, http to https: followed as before.
      {tls.URL("/to//ingest"), "tls:report"},
      {tls.URL("/to/" + tls.URL()), "tls:report"},
      {plain.URL("/up"), "tls:report"},
      // http to https on another port of the same host: the token goes
      // along (the server answers 401 without it).
      {plain.URL("/up-auth"), "tls:report"},
  };
  // One client runs all the cases, so a refused redirect must also leave it fit for the exchanges
  // after it.
  for (const Case& c : cases) {
    auto resp = client.Post(ctx, Request{c.url, {{"Authorization", "Bearer t0k"}}, "report"});
    if (c.want_body.empty()) {
      ASSERT_FALSE(resp.ok()) << c.url;
      EXPECT_EQ(resp.error().Text(), "Post \"" + c.url + "\": redirect from https to http refused");
    } else {
      ASSERT_TRUE(resp.ok()) << c.url << ": " << resp.error().Text();
      EXPECT_EQ(resp->body, c.want_body) << c.url;
    }
  }
  // A followed downgrade would have left a request for /down here, so this shows that the body and
  // the token were never sent on in clear text.
  for (const ServerRequest& r : plain.requests()) EXPECT_TRUE(r.target.starts_with("/up"));
}
#endif  // _WIN32

}  // namespace
}  // namespace valmor::net::http
