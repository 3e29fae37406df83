#include <optional>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "client/internal.h"

namespace valmor::client {

namespace {

using base::json::Value;

// Reads the known fields of one JSON object. A missing key or a null leaves
// the field as it is; a value of another JSON type is an error, and the
// first one is kept.
class Fields {
 public:
  explicit Fields(Value object) : object_(object) {}

  void Text(std::string_view key, std::string& out) {
    if (auto v = Get(key)) {
      if (v->IsString()) {
        out = std::string(v->Str());
      } else {
        Fail(key, "string");
      }
    }
  }

  void OptionalText(std::string_view key, std::optional<std::string>& out) {
    std::optional<Value> v = object_.Find(key);
    if (!v) return;
    if (v->IsNull()) {
      out.reset();
    } else if (v->IsString()) {
      out = std::string(v->Str());
    } else {
      Fail(key, "string");
    }
  }

  void Int(std::string_view key, int64_t& out) {
    if (auto v = Get(key)) {
      auto n = v->Int64();
      if (n) {
        out = *n;
      } else {
        Fail(key, "int64");
      }
    }
  }

  // Any value, null included, as its JSON text byte for byte.
  void Raw(std::string_view key, std::string& out) {
    if (auto v = object_.Find(key)) out = std::string(v->raw());
  }

  std::optional<Value> Object(std::string_view key) {
    return Typed(key, &Value::IsObject, "object");
  }
  std::optional<Value> Array(std::string_view key) { return Typed(key, &Value::IsArray, "array"); }

  const base::Error& err() const { return err_; }

 private:
  std::optional<Value> Get(std::string_view key) {
    std::optional<Value> v = object_.Find(key);
    if (v && v->IsNull()) return std::nullopt;
    return v;
  }

  std::optional<Value> Typed(std::string_view key, bool (Value::*is)() const,
                             std::string_view want) {
    std::optional<Value> v = Get(key);
    if (v && !((*v).*is)()) {
      Fail(key, want);
      return std::nullopt;
    }
    return v;
  }

  void Fail(std::string_view key, std::string_view want) {
    if (!err_) err_ = base::Errorf("json: field %q is not of type %s", key, want);
  }

  Value object_;
  base::Error err_;
};

base::Error decodeUnmatched(Value v, Unmatched& out) {
  if (v.IsNull()) return base::Error();
  if (!v.IsObject())
    return base::Errorf("json: an element of %q is not of type %s", "unmatched", "object");
  Fields f(v);
  f.Text("name", out.Name);
  f.OptionalText("caseKey", out.CaseKey);
  f.Text("reason", out.Reason);
  return f.err();
}

}  // namespace

base::Result<Response> decodeResponse(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc) return doc.error();
  Response r;
  const Value root = doc->root();
  if (root.IsNull()) return r;
  if (!root.IsObject()) return base::Errorf("json: the answer is not an object");
  Fields f(root);
  f.Text("idempotency", r.Idempotency);
  f.Text("runId", r.RunID);
  f.Text("projectId", r.ProjectID);
  f.Text("url", r.URL);
  f.Text("name", r.Name);
  f.Int("matched", r.Matched);
  f.Int("collapsed", r.Collapsed);
  f.Int("unmatchedTotal", r.UnmatchedTotal);
  if (auto list = f.Array("unmatched")) {
    r.Unmatched.reserve(list->size());
    for (Value v : list->Elements()) {
      Unmatched& u = r.Unmatched.emplace_back();
      if (base::Error err = decodeUnmatched(v, u)) return err;
    }
  }
  if (auto counters = f.Object("counters")) {
    Fields c(*counters);
    c.Int("passed", r.Counters.Passed);
    c.Int("failed", r.Counters.Failed);
    c.Int("skipped", r.Counters.Skipped);
    if (c.err()) return c.err();
  }
  if (f.err()) return f.err();
  return r;
}

bool decodeEnvelope(std::string_view body, APIError& api) {
  auto doc = base::json::Parse(body);
  if (!doc || !doc->root().IsObject()) return false;
  Fields f(doc->root());
  std::optional<Value> error = f.Object("error");
  if (!error || f.err()) return false;
  Fields e(*error);
  std::string code, message, details;
  e.Text("code", code);
  e.Text("message", message);
  e.Raw("details", details);
  if (e.err() || code.empty()) return false;
  api.Code = std::move(code);
  api.Message = std::move(message);
  api.Details = std::move(details);
  return true;
}

}  // namespace valmor::client
