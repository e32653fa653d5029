#include "net/http_rules.h"

#include <algorithm>
#include <array>

#include "util/ascii.h"

namespace brivvo::net {

namespace {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved / sub-delims / '%' of a URI host.
bool isRegNameChar(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool isPort(std::string_view text) { return std::all_of(text.begin(), text.end(), isDigit); }

// The bytes a request target carries as they are: unreserved, sub-delims,
// ':', '@', '/', '?', '%', and the control bytes (refused elsewhere, not
// hidden by escaping).
constexpr std::array<bool, 256> kTargetAsIs = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // The range tests use the int c: where char is signed, ch is negative from 0x80 up and would
    // pass as below 0x20. '%' stays as it is, so an existing "%20" does not become "%2520".
    table[c] = isAlpha(ch) || isDigit(ch) || c < 0x20 || c == 0x7f ||
               std::string_view("-._~!$&'()*+,;=:@/?%").find(ch) != std::string_view::npos;
  }
  return table;
}();

// What a target carries as it is, less the control bytes.
constexpr std::array<bool, 256> kPlainTarget = [] {
  std::array<bool, 256> table = kTargetAsIs;
  for (int c = 0; c < 0x20; ++c) table[c] = false;
  table[0x7f] = false;
  return table;
}();

}  // namespace

bool isValidHostHeader(std::string_view host) {
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view literal = host.substr(1, close - 1);
    // An IPv6 address, possibly with a zone after '%', or an IPvFuture.
    if (!std::all_of(literal.begin(), literal.end(), [](char c) {
          return isHexDigit(c) || c == ':' || c == '.' || isRegNameChar(c);
        })) {
      return false;
    }
    rest = host.substr(close + 1);
  } else {
    // An unbracketed "::1" has an empty name and fails; "a:1:2" leaves ":1:2", whose second colon
    // isPort refuses.
    std::size_t colon = host.find(':');
    std::string_view name = host.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isRegNameChar)) return false;
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (rest.empty()) return true;
  // isPort holds for no digits at all, so "localhost:" passes.
  return rest.front() == ':' && isPort(rest.substr(1));
}

namespace {

// Appends the target to `out` with every byte that may not stand in it
// escaped, up to its fragment.
void appendEscapedTarget(std::string& out, std::string_view target) {
  target = target.substr(0, target.find('#'));
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Runs that stand as they are (nearly always the whole target) go in at
  // once.
  std::size_t i = 0;
  while (i < target.size()) {
    std::size_t run = i;
    while (run < target.size() && kTargetAsIs[static_cast<unsigned char>(target[run])]) ++run;
    out.append(target.substr(i, run - i));
    if (run == target.size()) break;
    const auto c = static_cast<unsigned char>(target[run]);
    const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0x0f]};
    out.append(escaped, 3);
    i = run + 1;
  }
}

}  // namespace

std::string escapeRequestURL(std::string_view url) {
  // Where the path begins: after "scheme://authority", after "//authority"
  // in a network-path reference, else at once.
  std::size_t pathStart = 0;
  std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos && scheme < url.find_first_of("/?#")) {
    pathStart = url.find_first_of("/?#", scheme + 3);
  } else if (url.starts_with("//")) {
    pathStart = url.find_first_of("/?#", 2);
  }
  if (pathStart == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, pathStart));
  appendEscapedTarget(out, url.substr(pathStart));
  return out;
}

std::string escapeRequestTarget(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  appendEscapedTarget(out, target);
  return out;
}

std::optional<PlainHttpUrl> splitPlainHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", kScheme.size()), url.size());
  PlainHttpUrl out;
  out.hostAndPort = url.substr(kScheme.size(), authorityEnd - kScheme.size());
  const std::size_t colon = out.hostAndPort.find(':');
  out.host = out.hostAndPort.substr(0, colon);
  if (colon != std::string_view::npos) {
    out.port = out.hostAndPort.substr(colon + 1);
    if (out.port.empty() || !isPort(out.port)) return std::nullopt;
  }
  if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  out.pathAndQuery = url.substr(authorityEnd);
  for (std::size_t i = 0; i < out.pathAndQuery.size(); ++i) {
    const char c = out.pathAndQuery[i];
    if (!kPlainTarget[static_cast<unsigned char>(c)]) return std::nullopt;
    if (c == '%' && (i + 2 >= out.pathAndQuery.size() || !isHexDigit(out.pathAndQuery[i + 1]) ||
                     !isHexDigit(out.pathAndQuery[i + 2]))) {
      return std::nullopt;
    }
  }
  return out;
}

bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

std::string_view firstHeaderValue(const protocol::HeaderMap& headers, std::string_view name) {
  for (const auto& [key, values] : headers) {
    // A matching name without values is passed over and the search goes on. The view returned
    // points into the map.
    if (equalsIgnoringCase(key, name) && !values.empty()) return values.front();
  }
  return {};
}

std::string describeSendFailure(std::string_view method, std::string_view url,
                                std::string_view cause) {
  std::string text = method.empty() ? std::string("Get") : std::string(method);
  // begin() + 1 is valid because an empty method has become "Get" above; "POST" becomes "Post".
  std::transform(text.begin() + 1, text.end(), text.begin() + 1, asciiLowerChar);
  text += " \"";
  text += url;
  text += "\": ";
  text += cause;
  return text;
}

std::optional<RedirectStep> redirectStep(int status, std::string_view method) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      // The comparison is case-sensitive. GET and HEAD keep their method here, but their body is
      // dropped too.
      if (method == "GET" || method == "HEAD") return RedirectStep{std::string(method), false};
      return RedirectStep{"GET", false};
    case 307:
    case 308:
      return RedirectStep{std::string(method), true};
    default:
      return std::nullopt;
  }
}

}  // namespace brivvo::net
