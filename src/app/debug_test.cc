#include "app/debug.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/upload.h"
#include "net/http_test_server.h"
#include "sys/fs_testing.h"

namespace valmor::app {
namespace {

TEST(DebugAsked, FlagOrVariable) {
  options off, on;
  on.debug = true;
  const struct {
    const options* opts;
    base::EnvMap env;
    bool asked;
  } cases[] = {
      {&off, {}, false},
      {&on, {}, true},
      {&off, {{"VALMOR_DEBUG", "1"}}, true},
      {&off, {{"VALMOR_DEBUG", " yes\n"}}, true},
      {&off, {{"VALMOR_DEBUG", ""}}, false},
      {&off, {{"VALMOR_DEBUG", " "}}, false},
      {&off, {{"VALMOR_DEBUG", "0"}}, false},
      {&off, {{"VALMOR_DEBUG", "False"}}, false},
      {&off, {{"valmor_debug", "1"}}, false},
      {&on, {{"VALMOR_DEBUG", "0"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debugAsked(*c.opts, c.env), c.asked)
        << c.opts->debug << " " << (c.env.empty() ? "-" : c.env.begin()->second);
  }
}

// The view through upload: every line of it prefixed, on stderr only,
// outside text escaped and masked, the token nowhere; standard output as
// without it.
TEST(DebugView, PrefixedEscapedAndWithoutTheToken) {
  net::http::testing::Server server([](const net::http::testing::ServerRequest&) {
    net::http::testing::Reply reply;
    reply.status = 201;
    reply.headers = {{"X-Note", "a\x1b[31m::error::b"}};
    reply.body = R"({"runId": "r1", "url": "https://v/r1", "name": "n"})";
    return reply;
  });
  sys::fs::TempDir dir;
  const std::string report =
      dir.Write("r/a.xml", "<testsuite><testcase name=\"VLM-C1 a\"/></testsuite>");
  const std::vector<std::string> args = {"-no-ci", "-run", "n", "-url", server.URL(), report};
  const std::vector<std::string> env = {"VALMOR_TOKEN=vlmi_s3cr3t-t0ken",
                                        "HTTP_PROXY=http://u:pr0xyPass@127.0.0.1:1",
                                        "NO_PROXY=127.0.0.1"};
  std::ostringstream plain_out, plain_err;
  ASSERT_EQ(upload(args, env, plain_out, plain_err, "v0.1.0"), ExitCode::kOK) << plain_err.str();

  for (const std::vector<std::string>& turn_on :
       {std::vector<std::string>{"-debug"}, std::vector<std::string>{}}) {
    std::vector<std::string> with = turn_on;
    with.insert(with.end(), args.begin(), args.end());
    std::vector<std::string> env_with = env;
    if (turn_on.empty()) env_with.push_back("VALMOR_DEBUG=1");
    std::ostringstream out, err;
    ASSERT_EQ(upload(with, env_with, out, err, "v0.1.0"), ExitCode::kOK) << err.str();
    EXPECT_EQ(out.str(), plain_out.str());
    const std::string view = err.str();
    std::istringstream lines(view);
    int count = 0;
    for (std::string line; std::getline(lines, line); count++) {
      EXPECT_TRUE(line.starts_with("[debug] ")) << line;
    }
    EXPECT_GT(count, 10) << view;
    for (const char* want : {"[debug] сбор отчёта: ", "[debug] прокси: нет, напрямую\n",
                             "[debug] > Authorization: Bearer …\n",
                             "[debug] < X-Note: a\\x1b[31m::error::b\n", "[debug] время: "}) {
      EXPECT_NE(view.find(want), std::string::npos) << want << "\n" << view;
    }
    EXPECT_EQ(view.find("s3cr3t"), std::string::npos) << view;
    EXPECT_EQ(view.find("pr0xyPass"), std::string::npos) << view;
  }
}

}  // namespace
}  // namespace valmor::app
