#include "app/dry_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "app/upload.h"
#include "app/upload_testing.h"
#include "base/sha256.h"
#include "net/http_test_server.h"
#include "sys/fs.h"
#include "sys/fs_testing.h"
#include "text/json.h"

namespace valmor::app {
namespace {

std::string Sha256(std::string_view bytes) {
  base::Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

TEST(MaskedAuthorization, ShowsThePrefixAlone) {
  EXPECT_EQ(maskedAuthorization("Bearer vlmi_0123456789abcdef"), "Bearer vlmi_…");
  EXPECT_EQ(maskedAuthorization("Bearer vlmi_"), "Bearer vlmi_…");
  EXPECT_EQ(maskedAuthorization("Bearer secret"), "Bearer …");
  EXPECT_EQ(maskedAuthorization(""), "Bearer …");
}

constexpr std::string_view kReport =
    "<testsuite><testcase name=\"VLM-C1 a\"/><testcase name=\"b\"/></testsuite>";

// What a dry run prints and returns, token or none, in each output mode;
// the service never hears of it.
TEST(DryRun, ShowsTheRequestAndSendsNothing) {
  std::atomic<int> requests{0};
  net::http::testing::Server server([&requests](const net::http::testing::ServerRequest&) {
    requests++;
    return net::http::testing::Reply{};
  });
  sys::fs::TempDir dir;
  const std::string report = dir.Write("r/a.xml", kReport);
  const std::string url = server.URL();
  const std::string head =
      "valmor-cli v0.1.0: отчёт junit, файлов 1, результатов 2 → " + url +
      "\n"
      "прогон «smoke», без ключа идемпотентности: повтор загрузки создаст второй прогон\n";
  // The merged document the upload sends, and its digest.
  const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n" +
                           std::string(kReport) + "\n</testsuites>\n";
  const std::string request =
      "пробный прогон: запрос не отправлен — он был бы таким\n"
      "  POST " +
      url +
      "/ingest/v1/junit?environment=stage&name=smoke\n"
      "  прокси: нет, напрямую\n"
      "  Content-Type: application/xml; charset=utf-8\n"
      "  Accept: application/json\n";
  const std::string tail =
      "  User-Agent: valmor-cli/v0.1.0\n"
      "  Content-Length: " +
      std::to_string(body.size()) + "\n";
  const std::string digest = "  тело: application/xml; charset=utf-8, " +
                             std::to_string(body.size()) + " байт, sha256 " + Sha256(body) + "\n";
  const std::vector<std::string> args = {"-dry-run", "-no-ci", "-run", "smoke",
                                         "-env",     "stage",  "-url", url};
  const std::string token = "VALMOR_TOKEN=vlmi_s3cr3t-t0ken";
  const struct {
    std::vector<std::string> flags;
    std::vector<std::string> env;
    std::string out, err;
  } cases[] = {
      {{},
       {},
       head + request + tail +
           "  (без Authorization: VALMOR_TOKEN не задан, для отправки он нужен)\n" + digest,
       ""},
      {{}, {token}, head + request + "  Authorization: Bearer vlmi_…\n" + tail + digest, ""},
      {{"-quiet"}, {token}, request + "  Authorization: Bearer vlmi_…\n" + tail + digest, ""},
      {{"-json"},
       {token},
       "{json}",
       head + request + "  Authorization: Bearer vlmi_…\n" + tail + digest},
      {{"-json", "-quiet"}, {}, "{json}", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> all = args;
    all.insert(all.end(), c.flags.begin(), c.flags.end());
    all.push_back(dir / "r");
    const std::string label = ::testing::PrintToString(all) + (c.env.empty() ? "" : " token");
    Outcome run = RunUpload(all, c.env);
    EXPECT_EQ(run.code, 0) << label << run.err;
    EXPECT_EQ(run.err, c.err) << label;
    if (c.out == "{json}") {
      ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
      ASSERT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
      EXPECT_TRUE(text::json::Valid(run.out)) << run.out;
      EXPECT_NE(
          run.out.find("\"url\":\"" + url + "/ingest/v1/junit?environment=stage&name=smoke\""),
          std::string::npos)
          << run.out;
      EXPECT_NE(run.out.find("\"sha256\":\"" + Sha256(body) + "\""), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(c.env.empty() ? "\"token\":false" : "\"token\":true"),
                std::string::npos)
          << run.out;
    } else {
      EXPECT_EQ(run.out, c.out) << label;
    }
    EXPECT_EQ((run.out + run.err).find("s3cr3t"), std::string::npos) << label;
  }
  EXPECT_EQ(requests.load(), 0);
}

// A dry run fails where the upload would, with the same line and code, and
// leaves no body file behind.
TEST(DryRun, RefusesWhatTheUploadWould) {
  sys::fs::TempDir dir;
  const std::string good = dir.Write("r/a.xml", kReport);
  const std::string bad = dir.Write("bad/a.xml", "<testsuite><testcase>");
  const std::string saved = dir / "body.xml";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err_prefix;
  } cases[] = {
      {{"-dry-run", "-no-ci", good},
       {"VALMOR_TOKEN=vlmp_personal"},
       "ошибка: VALMOR_TOKEN не похож на токен приёма"},
      {{"-dry-run", "-no-ci", "-body-out", saved, bad}, {}, "ошибка: " + bad + ": "},
      {{"-dry-run", "-no-ci", "-attempt", "2", good}, {}, "ошибка: --attempt без --ci-run-id"},
      {{"-dry-run", "-no-ci", "-url", "http://[::1", good},
       {},
       "ошибка: адрес API \"http://[::1\": "},
      {{"-no-ci", "-body-out", saved, good},
       {"VALMOR_TOKEN=vlmi_x"},
       "ошибка: -body-out сохраняет тело только пробного прогона: добавьте -dry-run\n"},
      {{"-dry-run", "-no-ci", "-body-out", dir / "missing/body.xml", good},
       {},
       "ошибка: create " + dir / "missing/body.xml" + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    Outcome run = RunUpload(c.args, c.env);
    EXPECT_EQ(run.code, 2) << c.err_prefix;
    EXPECT_EQ(run.err.substr(0, c.err_prefix.size()), c.err_prefix) << run.err;
    EXPECT_FALSE(sys::fs::Stat(saved).ok()) << c.err_prefix;
  }
}

// The route the upload would take, by the same rule: the proxy of the
// URL's scheme, unless NO_PROXY names the host; its password masked.
TEST(DryRun, NamesTheProxyItWouldTake) {
  sys::fs::TempDir dir;
  const std::string report = dir.Write("r/a.xml", kReport);
  const std::string proxy = "HTTPS_PROXY=http://ci:pr0xyPass@proxy.corp:3128";
  const struct {
    std::vector<std::string> env;
    std::string line, json;
  } cases[] = {
      {{}, "  прокси: нет, напрямую\n", "\"proxy\":null"},
      {{proxy},
       "  прокси: http://ci:xxxxx@proxy.corp:3128\n",
       "\"proxy\":\"http://ci:xxxxx@proxy.corp:3128\""},
      {{proxy, "NO_PROXY=.valmor.example"}, "  прокси: нет, напрямую\n", "\"proxy\":null"},
      {{"HTTP_PROXY=http://ci:pr0xyPass@proxy.corp:3128"},
       "  прокси: нет, напрямую\n",
       "\"proxy\":null"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.env);
    Outcome run = RunUpload(
        {"-dry-run", "-json", "-no-ci", "-url", "https://api.valmor.example", dir / "r"}, c.env);
    EXPECT_EQ(run.code, 0) << label << run.err;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << label << run.err;
    EXPECT_NE(run.out.find(c.json), std::string::npos) << label << run.out;
    EXPECT_EQ((run.out + run.err).find("pr0xyPass"), std::string::npos) << label;
  }
}

// The saved body is the body the digest names, byte for byte.
TEST(DryRun, SavesTheBodyItDescribes) {
  sys::fs::TempDir dir;
  dir.Write("r/a.xml", kReport);
  dir.Write("r/b.xml", "<testsuites><testsuite name=\"Ключ\"/></testsuites>");
  const std::string saved = dir / "body.xml";
  Outcome run = RunUpload({"-dry-run", "-json", "-no-ci", "-body-out", saved, dir / "r"}, {});
  ASSERT_EQ(run.code, 0) << run.err;
  base::Result<std::string> body = sys::fs::ReadFile(saved);
  ASSERT_TRUE(body.ok());
  EXPECT_NE(run.out.find("\"size\":" + std::to_string(body->size()) + ","), std::string::npos);
  EXPECT_NE(run.out.find("\"sha256\":\"" + Sha256(*body) + "\""), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("  тело сохранено в " + saved + "\n"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace valmor::app
