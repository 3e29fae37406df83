/*
 * Checks the one-line texts of the two error records and the way from a TransportError to the
 * APIError inside it. The APIError rows follow its order of choice: code first, then message, then
 * the trimmed and shortened body.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "client/client.h"

namespace valmor::client {
namespace {

base::Error API(int64_t status, std::string code, std::string message, std::string body) {
  auto e = std::make_shared<APIError>();
  e->Status = status;
  e->Code = std::move(code);
  e->Message = std::move(message);
  e->Body = std::move(body);
  return base::Error(e);
}

TEST(APIError, Text) {
  // Exactly kBodyShown bytes, so it is shown uncut even with spaces around it: the limit applies
  // after trimming.
  const std::string b200(200, 'b');
  const std::string cyr = std::string(199, 'c') + "ж";  // 201 bytes, the cut splits "ж"
  struct Case {
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {API(401, "unauthorized", "", "{...}"), "HTTP 401 unauthorized: "},
      {API(409, "ingest_attempt_conflict", "занято", ""),
       "HTTP 409 ingest_attempt_conflict: занято"},
      {API(200, "", "ответ не в форме", "<html>"), "HTTP 200: ответ не в форме"},
      {API(503, "", "", ""), "HTTP 503 без тела"},
      {API(502, "", "", " \n\t\u00a0\u2003"), "HTTP 502 без тела"},
      {API(500, "", "", "\n  oops \r\n"), "HTTP 500: oops"},
      {API(404, "", "", "  " + b200 + "\n"), "HTTP 404: " + b200},
      {API(404, "", "", b200 + "c"), "HTTP 404: " + b200 + "…"},
      {API(404, "", "", cyr), "HTTP 404: " + cyr.substr(0, 200) + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Text(), c.want);
}

TEST(TransportError, TextAndUnwrap) {
  const base::Error api = API(503, "", "", "");
  const base::Error err(std::make_shared<TransportError>(4, api));
  EXPECT_EQ(err.Text(), "отчёт не отправлен после 4 попыт(ок): HTTP 503 без тела");
  EXPECT_EQ(err.Unwrap(), api);
  // The search passes through two wrappers, the Errorf one and the TransportError, before it
  // reaches the APIError.
  const APIError* found = base::As<APIError>(base::Errorf("upload: %w", err));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Status, 503);
  // The search goes inward only: a bare APIError knows nothing of an error that wraps it.
  EXPECT_EQ(base::As<TransportError>(api), nullptr);
}

}  // namespace
}  // namespace valmor::client
