#pragma once

// Pieces of the ingest client that only the package and its tests use.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "client/client.h"
#include "net/http.h"

namespace valmor::client {

// The most of an answer's body that is read; the rest is left unread.
inline constexpr size_t kMaxAnswer = 4194304;

inline constexpr std::string_view kContractMessage =
    "ответ не в форме контракта приёма — это точно адрес API Valmor?";

// Decodes an accepted answer. Fails on text that is not one JSON value, a
// value of the wrong JSON type anywhere in the known fields, and integers
// that are not exact signed 64-bit numbers. Does not check RunID and leaves
// Raw empty.
base::Result<Response> decodeResponse(std::string_view body);

// Reads the error envelope {"error": {"code", "message", "details"}} into
// api when the whole body decodes into that shape and "code" is not empty;
// otherwise leaves api alone and returns false.
bool decodeEnvelope(std::string_view body, APIError& api);

// The verdict on an answer read in full (or to the cap): a Response for 200
// or 201 with a body in the contract, else an APIError.
base::Result<std::shared_ptr<const Response>> judgeAnswer(int64_t status, std::string body);

// The answer of a 301, 302 or 303 to the upload, which is not followed: a
// POST must not turn into a GET, and the report goes nowhere the user did
// not name. Tells where the service moved, the password masked.
base::Error moved(int64_t status, std::string_view location, std::string body);

// A 401 from a host that a redirect led to and that the token was kept
// from: the token is not to blame.
base::Error withheld(std::string_view host, std::string body);

// One attempt: one POST and the judgement of its answer.
base::Result<std::shared_ptr<const Response>> once(const Client& c, base::Context& ctx,
                                                   net::http::Client& http, const std::string& url,
                                                   std::string_view contentType,
                                                   const sys::Spool& body);

// Whether the attempt that failed with err may be repeated: an APIError only
// for 502, 503 and 504, a file of the body that changed never; any other
// failure always.
bool retriable(const base::Error& err);

}  // namespace valmor::client
