#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "client/internal.h"
#include "text/json.h"

namespace valmor::client {

namespace {

using text::json::Value;

// Reads the known fields of one JSON object the way Go's encoding/json
// fills a struct, repeated keys included: every member whose key names a
// field (exactly or without regard to letter case) is applied in order, so
// the last one wins; a null leaves a text, number or object field as it
// was; a value of another JSON type anywhere fails the whole decode, and
// the first such error is kept.
class Fields {
 public:
  explicit Fields(Value object) : object_(object) {}

  void Text(std::string_view key, std::string& out) {
    Each(key, [&](Value v) {
      if (v.IsString()) {
        out = std::string(v.Str());
      } else if (!v.IsNull()) {
        Fail(key, "string");
      }
    });
  }

  // A null clears the text: it is a pointer field to Go.
  void OptionalText(std::string_view key, std::optional<std::string>& out) {
    Each(key, [&](Value v) {
      if (v.IsNull()) {
        out.reset();
      } else if (v.IsString()) {
        out = std::string(v.Str());
      } else {
        Fail(key, "string");
      }
    });
  }

  void Int(std::string_view key, int64_t& out) {
    Each(key, [&](Value v) {
      if (v.IsNull()) return;
      auto n = v.Int64();
      if (n) {
        out = *n;
      } else {
        Fail(key, "int64");
      }
    });
  }

  // Any value, null included, as its JSON text byte for byte.
  void Raw(std::string_view key, std::string& out) {
    Each(key, [&](Value v) { out = std::string(v.raw()); });
  }

  // Hands each object under key to decode, which fills the same record: a
  // later object adds to an earlier one rather than starting afresh.
  template <class Decode>
  void Object(std::string_view key, Decode decode) {
    Each(key, [&](Value v) {
      if (v.IsObject()) {
        Keep(decode(v));
      } else if (!v.IsNull()) {
        Fail(key, "object");
      }
    });
  }

  // Hands each array or null under key to decode.
  template <class Decode>
  void Array(std::string_view key, Decode decode) {
    Each(key, [&](Value v) {
      if (v.IsArray() || v.IsNull()) {
        Keep(decode(v));
      } else {
        Fail(key, "array");
      }
    });
  }

  const base::Error& err() const { return err_; }

 private:
  template <class Apply>
  void Each(std::string_view key, Apply apply) {
    for (const text::json::Member& m : object_.Members()) {
      if (text::json::KeyMatches(m.key, key)) apply(m.value);
    }
  }

  void Keep(const base::Error& err) {
    if (!err_) err_ = err;
  }

  void Fail(std::string_view key, std::string_view want) {
    Keep(base::Errorf("json: field %q is not of type %s", key, want));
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

// The "unmatched" list as Go fills a slice from repeated keys: an array
// decodes into the elements already there (an element keeps what a later
// object leaves out), then cuts the list to its own length; the elements cut
// off stay in the slice's storage and come back if a later array is longer.
// An empty array or a null starts a new, empty list.
class UnmatchedList {
 public:
  base::Error Decode(Value v) {
    if (v.IsNull() || v.size() == 0) {
      store_.clear();
      len_ = 0;
      return base::Error();
    }
    size_t i = 0;
    for (Value element : v.Elements()) {
      if (i == store_.size()) store_.emplace_back();
      if (base::Error err = decodeUnmatched(element, store_[i])) return err;
      i++;
    }
    len_ = i;
    return base::Error();
  }

  std::vector<Unmatched> Take() && {
    store_.resize(len_);
    return std::move(store_);
  }

 private:
  std::vector<Unmatched> store_;
  size_t len_ = 0;
};

base::Error decodeCounters(Value v, Counters& out) {
  Fields c(v);
  c.Int("passed", out.Passed);
  c.Int("failed", out.Failed);
  c.Int("skipped", out.Skipped);
  return c.err();
}

}  // namespace

base::Result<Response> decodeResponse(std::string_view body) {
  auto doc = text::json::Parse(body);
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
  UnmatchedList unmatched;
  f.Array("unmatched", [&](Value v) { return unmatched.Decode(v); });
  f.Object("counters", [&](Value v) { return decodeCounters(v, r.Counters); });
  if (f.err()) return f.err();
  r.Unmatched = std::move(unmatched).Take();
  return r;
}

bool decodeEnvelope(std::string_view body, APIError& api) {
  auto doc = text::json::Parse(body);
  if (!doc || !doc->root().IsObject()) return false;
  std::string code, message, details;
  Fields f(doc->root());
  f.Object("error", [&](Value error) {
    Fields e(error);
    e.Text("code", code);
    e.Text("message", message);
    e.Raw("details", details);
    return e.err();
  });
  if (f.err() || code.empty()) return false;
  api.Code = std::move(code);
  api.Message = std::move(message);
  api.Details = std::move(details);
  return true;
}

}  // namespace valmor::client
