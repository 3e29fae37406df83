/*
 * Pins down how JSON bodies become a Response or an APIError, mostly through tables of literal
 * bodies. decodeResponse is tried on a full answer, on letter case and nulls, on input that must
 * fail as a whole, and on repeated keys, where order and reuse of earlier data decide the result.
 * One check goes on to judgeAnswer, to show that a body which decodes can still break the
 * contract. decodeEnvelope comes last, including that a refused body leaves its output untouched.
 */
#include <gtest/gtest.h>

#include "client/internal.h"

namespace valmor::client {
namespace {

// The stray "runId": 5 inside "unknown" does no harm, though a number there would fail at the top
// level: a key is matched only among the members of the object being read, and unknown names are
// skipped.
TEST(DecodeResponse, ReadsEveryField) {
  auto r = decodeResponse(R"(
    {"idempotency": "replayed", "runId": "r1", "projectId": "p9", "url": "https://v/r1",
     "name": "Ночной", "matched": 3, "collapsed": 1, "unmatchedTotal": 9223372036854775807,
     "unmatched": [
       {"name": "t1", "caseKey": "K-1", "reason": "no_key"},
       {"name": "t2", "caseKey": null, "reason": "r"},
       {"name": "t3", "caseKey": "", "reason": "r"},
       {"name": "t4", "extra": [1, {"deep": true}]},
       null],
     "counters": {"passed": 1, "failed": -0, "skipped": -9223372036854775808},
     "unknown": {"runId": 5}}
  )");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Idempotency, "replayed");
  EXPECT_EQ(r->RunID, "r1");
  EXPECT_EQ(r->ProjectID, "p9");
  EXPECT_EQ(r->URL, "https://v/r1");
  EXPECT_EQ(r->Name, "Ночной");
  EXPECT_EQ(r->Matched, 3);
  EXPECT_EQ(r->Collapsed, 1);
  // Both ends of the int64 range must come through exactly; a detour through double would round
  // this one up to 2^63.
  EXPECT_EQ(r->UnmatchedTotal, INT64_MAX);
  // The trailing null counts as an entry: it takes a slot and leaves the record there at its
  // defaults.
  ASSERT_EQ(r->Unmatched.size(), 5u);
  EXPECT_EQ(r->Unmatched[0].CaseKey, "K-1");
  EXPECT_EQ(r->Unmatched[0].Reason, "no_key");
  // null gives no key, as does the missing caseKey of t4, while the "" of t3 stays a key that is
  // present and empty.
  EXPECT_EQ(r->Unmatched[1].CaseKey, std::nullopt);
  EXPECT_EQ(r->Unmatched[2].CaseKey, "");
  EXPECT_EQ(r->Unmatched[3].Name, "t4");
  EXPECT_EQ(r->Unmatched[3].CaseKey, std::nullopt);
  EXPECT_EQ(r->Unmatched[4].Name, "");
  EXPECT_EQ(r->Counters.Passed, 1);
  EXPECT_EQ(r->Counters.Failed, 0);
  EXPECT_EQ(r->Counters.Skipped, INT64_MIN);
  EXPECT_EQ(r->Raw, "");
}

// A body of null succeeds like {} and yields a default Response, so an empty run id is not an
// error at this level.
TEST(DecodeResponse, KeysWithoutRegardToCaseAndNulls) {
  struct Case {
    std::string_view body;
    std::string_view run_id;
    int64_t passed;
  };
  const Case cases[] = {
      {R"({"RUNID": "a", "Counters": {"PASSED": 4}})", "a", 4},
      {R"({"runId": "exact", "RUNID": "fold"})", "fold", 0},
      {R"({"RunId": "fold", "runId": "exact"})", "exact", 0},
      {R"({"runId": "a", "runId": "b"})", "b", 0},
      {R"({"runId": "r", "name": null, "matched": null, "unmatched": null, "counters": null})", "r",
       0},
      {" \r\n\t{\"runId\":\"r\"}\n ", "r", 0},
      {"null", "", 0},
      {"{}", "", 0},
  };
  for (const Case& c : cases) {
    auto r = decodeResponse(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().Text();
    EXPECT_EQ(r->RunID, c.run_id) << c.body;
    EXPECT_EQ(r->Counters.Passed, c.passed) << c.body;
  }
}

// 1.0 and 1e3 are whole numbers yet fail, because the integer fields take plain integer notation;
// the two long numbers lie one step outside the int64 range. In the body with "reason": [] the
// first entry decodes well, but the error in the second still discards the whole answer.
TEST(DecodeResponse, FailsWholeOnBadInputOrWrongTypes) {
  const std::string_view bodies[] = {
      "",
      "<html>502</html>",
      R"({"runId": "r"} x)",
      R"({"runId": "r"}{})",
      R"({"runId": "r")",
      R"([{"runId": "r"}])",
      R"("r")",
      R"({"runId": 5})",
      R"({"runId": "r", "matched": 1.0})",
      R"({"runId": "r", "matched": 1e3})",
      R"({"runId": "r", "matched": 9223372036854775808})",
      R"({"runId": "r", "matched": -9223372036854775809})",
      R"({"runId": "r", "matched": "1"})",
      R"({"runId": "r", "collapsed": true})",
      R"({"runId": "r", "url": {}})",
      R"({"runId": "r", "unmatched": {}})",
      R"({"runId": "r", "unmatched": [1]})",
      R"({"runId": "r", "unmatched": [{"caseKey": 1}]})",
      R"({"runId": "r", "unmatched": [{"name": "a"}, {"reason": []}]})",
      R"({"runId": "r", "counters": []})",
      R"({"runId": "r", "counters": {"skipped": 0.5}})",
  };
  for (std::string_view body : bodies) EXPECT_FALSE(decodeResponse(body).ok()) << body;
}

// A key repeated in any letter case: every member in order, the last one
// that is not null wins, objects fill in over each other, a list is reused
// in place, and a wrong type anywhere fails the whole answer.
TEST(DecodeResponse, RepeatedKeysAsGoDecodesThem) {
  struct Case {
    std::string_view body;
    bool ok;
    std::string_view run_id{};
    int64_t matched = 0;
    std::string_view counters{};   // passed/failed/skipped
    std::string_view unmatched{};  // name|caseKey or -|reason, per entry
  };
  // Entry i of a later array is decoded over slot i of the earlier one. With [a, b/y], then [c],
  // then [null, {K}], c replaces a and the length drops to 1, but b/y stays in storage; null
  // leaves c alone and K lands on b/y, which gives "c|-|,b|K|y". After an empty array the storage
  // is gone, so [null] yields a blank entry, "|-|".
  const Case cases[] = {
      {R"({"runId": "r", "matched": 1, "RUNID": ""})", true, "", 1},
      {R"({"runId": "r", "runId": null, "RunID": null})", true, "r"},
      {R"({"RUNID": "fold", "runId": "exact", "runid": "last"})", true, "last"},
      {R"({"runId": "r", "matched": 5, "MATCHED": null})", true, "r", 5},
      {R"({"runId": "r", "matched": 1, "matched": "2"})", false},
      {R"({"runId": "r", "Matched": 1.5, "matched": 3})", false},
      {R"({"runId": 1, "runId": "r"})", false},
      {R"({"runId": "r", "counters": {"passed": 1, "failed": 2}, "Counters": {"failed": 7}})", true,
       "r", 0, "1/7/0"},
      {R"({"runId": "r", "counters": {"passed": 1}, "counters": null})", true, "r", 0, "1/0/0"},
      {R"({"runId": "r", "counters": {"passed": 1, "PASSED": 4, "passed": null}})", true, "r", 0,
       "4/0/0"},
      {R"({"runId": "r", "counters": {"passed": 1}, "counters": 3})", false},
      {R"({"runId": "r", "counters": {"passed": 1, "Passed": "x"}})", false},
      {R"({"runId": "r", "unmatched": [{"name": "a", "reason": "x"}],
           "UNMATCHED": [{"name": "b"}, {"name": "c"}]})",
       true, "r", 0, "", "b|-|x,c|-|"},
      {R"({"runId": "r", "unmatched": [{"name": "a", "caseKey": "K"}],
           "unmatched": [{"caseKey": null}]})",
       true, "r", 0, "", "a|-|"},
      {R"({"runId": "r", "unmatched": [{"name": "a"}, {"name": "b", "reason": "y"}],
           "unmatched": [{"name": "c"}], "unmatched": [null, {"caseKey": "K"}]})",
       true, "r", 0, "", "c|-|,b|K|y"},
      {R"({"runId": "r", "unmatched": [{"name": "a"}], "unmatched": null})", true, "r"},
      {R"({"runId": "r", "unmatched": [{"name": "a"}], "unmatched": [], "unmatched": [null]})",
       true, "r", 0, "", "|-|"},
      {R"({"runId": "r", "unmatched": [{"name": "a"}], "unmatched": "x"})", false},
      {R"({"runId": "r", "unmatched": [{"name": "a", "NAME": 1}]})", false},
  };
  for (const Case& c : cases) {
    auto r = decodeResponse(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (!r.ok()) continue;
    EXPECT_EQ(r->RunID, c.run_id) << c.body;
    EXPECT_EQ(r->Matched, c.matched) << c.body;
    const std::string counters = std::to_string(r->Counters.Passed) + "/" +
                                 std::to_string(r->Counters.Failed) + "/" +
                                 std::to_string(r->Counters.Skipped);
    // An omitted expectation means zero counters, which saves spelling them out in rows about
    // other fields.
    EXPECT_EQ(counters, c.counters.empty() ? "0/0/0" : c.counters) << c.body;
    std::string unmatched;
    for (const Unmatched& u : r->Unmatched) {
      if (!unmatched.empty()) unmatched += ",";
      // "-" marks an absent key, so that it reads differently from an empty one.
      unmatched += u.Name + "|" + u.CaseKey.value_or("-") + "|" + u.Reason;
    }
    EXPECT_EQ(unmatched, c.unmatched) << c.body;
  }
  // The contract failure the first case stands for: an empty runId after all.
  auto judged = judgeAnswer(200, R"({"runId": "r", "RUNID": ""})");
  // RUNID comes last and sets the id to ""; decoding succeeds, so the refusal comes from
  // judgeAnswer, despite status 200.
  ASSERT_FALSE(judged.ok());
  ASSERT_NE(base::As<APIError>(judged.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(judged.error())->Message, kContractMessage);
}

TEST(DecodeEnvelope, TakesTheFieldsOnlyWhenTheWholeShapeFitsAndCodeIsSet) {
  struct Case {
    std::string_view body;
    bool ok;
    std::string_view code{}, message{}, details{};
  };
  // details is kept as raw JSON, so a string keeps its quotes and null becomes the text "null". A
  // null code, by contrast, leaves code empty and the envelope is refused. In the merged rows,
  // message "m" survives because the second error object has none, and a later "error": null
  // changes nothing.
  const Case cases[] = {
      {R"({"error": {"code": "unauthorized", "message": "bad token", "details": {"a": [1, 2]}}})",
       true, "unauthorized", "bad token", R"({"a": [1, 2]})"},
      {R"({"error": {"code": "c", "details": null}})", true, "c", "", "null"},
      {R"({"error": {"code": "c", "details": "  s "}, "other": 1})", true, "c", "", R"("  s ")"},
      {R"({"ERROR": {"Code": "c", "MESSAGE": "m"}})", true, "c", "m", ""},
      {R"({"error": {"message": "m"}})", false},
      {R"({"error": {"code": "", "message": "m"}})", false},
      {R"({"error": {"code": null, "message": "m"}})", false},
      {R"({"error": {"code": "c", "message": 5}})", false},
      {R"({"error": {"code": 7}})", false},
      {R"({"error": "c"})", false},
      {R"({"error": null})", false},
      {R"({"error": {"code": "c"}} trailing)", false},
      // Repeated keys: the error object fills in, the last code wins.
      {R"({"error": {"code": "a", "message": "m"}, "Error": {"CODE": "b", "details": 1}})", true,
       "b", "m", "1"},
      {R"({"error": {"code": "a", "details": 1, "details": null}, "error": null})", true, "a", "",
       "null"},
      {R"({"error": {"code": "a", "code": ""}})", false},
      {R"({"error": {"code": "a"}, "error": 1})", false},
      {R"([{"error": {"code": "c"}}])", false},
      {"<html><body>Bad Gateway</body></html>", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // A fresh record per row: refused rows expect empty fields, which shows that nothing was
    // written to api before the verdict.
    APIError api;
    EXPECT_EQ(decodeEnvelope(c.body, api), c.ok) << c.body;
    EXPECT_EQ(api.Code, c.code) << c.body;
    EXPECT_EQ(api.Message, c.message) << c.body;
    EXPECT_EQ(api.Details, c.details) << c.body;
  }
}

}  // namespace
}  // namespace valmor::client
