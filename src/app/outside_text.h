#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/env_map.h"

namespace valmor::app {

// The one way text from outside the tool (a server's body, libcurl's words,
// a file name, an environment value, a redirect's Location) reaches a line
// of output: the credentials of every URL the run was given are masked, and
// so is the password of any "scheme://user:pass@" met in the text; then the
// characters that could end the line or steer a terminal are escaped
// (base::EscapeControls), so that nothing from outside starts a line of its
// own in a CI log, where "::error::" would be read as a command.
class OutsideText {
 public:
  // Masks URL forms and escapes; knows no URL of its own.
  OutsideText() = default;

  // Knows the password of each of urls, found in the raw text as written
  // (one with a "#" or "/" that breaks the URL is found as well); a value
  // without "//" is read as a proxy's "user:pass@host:port".
  explicit OutsideText(const std::vector<std::string>& urls);

  // The run's URLs: the API's, and the value of every proxy variable
  // (http_proxy, https_proxy, all_proxy, in either case) in env.
  static OutsideText ForRun(std::string_view api_url, const base::EnvMap& env);

  // text, masked and escaped, ready for one line.
  std::string operator()(std::string_view text) const;

 private:
  // ":password@": the userinfo's tail, found wherever a URL is quoted.
  std::vector<std::string> tails_;
  // Passwords long enough to be masked wherever they stand (raw and
  // percent-decoded): a message may quote a piece of a URL that no longer
  // looks like one.
  std::vector<std::string> bare_;
};

}  // namespace valmor::app
