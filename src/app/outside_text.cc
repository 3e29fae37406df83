#include "app/outside_text.h"

#include <algorithm>
#include <optional>

#include "base/quote.h"
#include "text/url.h"

namespace valmor::app {

namespace {

// A shorter password is masked only inside its URL: masked wherever it
// stands, a "1" would garble the tool's own words ("повтор 1 из 3").
constexpr size_t kBareMin = 4;

constexpr std::string_view kMask = "xxxxx";

const char* const kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                       "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where a URL quoted in a message ends: white space, a quote, an angle
// bracket (as "%q", '…' and HTML put them round a URL).
bool endsURL(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

// Every "scheme://user:pass@" in text with the password masked.
std::string maskURLs(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    if (sep < done) continue;
    size_t begin = sep;
    while (begin > done && isSchemeChar(text[begin - 1])) begin--;
    if (begin == sep) continue;
    size_t end = sep + 3;
    while (end < text.size() && !endsURL(text[end])) end++;
    out += text.substr(done, begin - done);
    out += text::url::Redacted(text.substr(begin, end - begin));
    done = end;
  }
  out += text.substr(done);
  return out;
}

}  // namespace

OutsideText::OutsideText(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    const std::string text = url.find("//") == std::string::npos ? "http://" + url : url;
    const std::optional<std::string_view> password = text::url::RawPassword(text);
    if (!password || password->empty()) continue;
    std::vector<std::string> forms{std::string(*password)};
    if (password->find('%') != std::string_view::npos) {
      if (auto decoded = text::url::QueryUnescape(*password); decoded) forms.push_back(*decoded);
    }
    for (const std::string& form : forms) {
      tails_.push_back(":" + form + "@");
      if (form.size() >= kBareMin) bare_.push_back(form);
    }
  }
  // The longest first, so that a password holding another is masked whole.
  auto longer = [](const std::string& a, const std::string& b) { return a.size() > b.size(); };
  std::sort(tails_.begin(), tails_.end(), longer);
  std::sort(bare_.begin(), bare_.end(), longer);
}

OutsideText OutsideText::ForRun(std::string_view api_url, const base::EnvMap& env) {
  std::vector<std::string> urls{std::string(api_url)};
  for (const char* name : kProxyVariables) {
    if (auto it = env.find(name); it != env.end()) urls.push_back(it->second);
  }
  return OutsideText(urls);
}

std::string OutsideText::operator()(std::string_view text) const {
  std::string masked(text);
  for (const std::string& tail : tails_) replaceAll(masked, tail, ":xxxxx@");
  for (const std::string& password : bare_) replaceAll(masked, password, kMask);
  return base::EscapeControls(maskURLs(masked));
}

}  // namespace valmor::app
