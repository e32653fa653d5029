/*
 * Decides which header lines cross the tunnel and in what form, for requests going to the client
 * and responses going back to the visitor. Both directions first gather the names listed in
 * Connection lines, then drop those headers along with the fixed hop-by-hop ones. A request then
 * gains its forwarding headers, while a response gets a Content-Length worked out from its status,
 * method and body size. The functions share no state; each works only from its arguments.
 */
#include "server/forward_rules.h"

#include <algorithm>
#include <cctype>

#include "protocol/header_block.h"

namespace brivvo::server {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls f on each non-empty element of a comma-separated list, trimmed.
template <class F>
void forEachListElement(std::string_view list, F f) {
  // With no comma left, substr takes the whole rest, so the last element is handled before the
  // return. "a, ,b" calls f with "a" and "b".
  while (true) {
    auto comma = list.find(',');
    std::string_view element = trim(list.substr(0, comma));
    if (!element.empty()) f(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// At most 19 digits, so an accepted number always fits in 64 unsigned bits. Signs, blanks and
// empty text fail.
bool isDecimal(std::string_view text) {
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

// The tokens must already be lower case, as connectionTokens returns them, because only the name
// is lowered here.
bool isHopByHop(std::string_view name, const std::vector<std::string>& tokens) {
  std::string key = lower(name);
  if (key == "connection" || key == "keep-alive" || key == "te" || key == "trailer" ||
      key == "transfer-encoding" || key == "upgrade" || key.rfind("proxy-", 0) == 0) {
    return true;
  }
  return std::find(tokens.begin(), tokens.end(), key) != tokens.end();
}

std::vector<std::string> connectionTokens(const HeaderLines& lines) {
  std::vector<std::string> tokens;
  for (const auto& [name, value] : lines) {
    if (lower(name) != "connection") continue;
    forEachListElement(value, [&](std::string_view token) { tokens.push_back(lower(token)); });
  }
  return tokens;
}

bool cameThroughUs(const HeaderLines& lines, std::string_view viaName) {
  std::string ours = lower(viaName);
  bool found = false;
  for (const auto& [name, value] : lines) {
    if (lower(name) != "via") continue;
    // Each element is "protocol received-by [comment]"; ours is the
    // received-by.
    forEachListElement(value, [&](std::string_view element) {
      auto blank = element.find_first_of(" \t");
      // Leaves only the lambda: an element without a received-by is skipped and the rest are still
      // checked.
      if (blank == std::string_view::npos) return;
      std::string_view receivedBy = trim(element.substr(blank + 1));
      receivedBy = receivedBy.substr(0, receivedBy.find_first_of(" \t"));
      if (lower(receivedBy) == ours) found = true;
    });
  }
  return found;
}

protocol::HeaderMap requestHeaderMap(const HeaderLines& lines, const ForwardContext& context) {
  std::vector<std::string> tokens = connectionTokens(lines);
  protocol::HeaderMap headers;
  std::string forwardedFor;
  for (const auto& [name, value] : lines) {
    if (isHopByHop(name, tokens)) continue;
    std::string key = lower(name);
    // The visitor's own X-Forwarded-Proto and X-Forwarded-Host are dropped, so the local server
    // sees only the values set below from the context.
    if (key == "content-length" || key == "expect" || key == "x-forwarded-proto" ||
        key == "x-forwarded-host") {
      continue;
    }
    if (key == "x-forwarded-for") {
      // The chain stays in one value: some applications read only the first
      // line of a repeated header.
      forEachListElement(value, [&](std::string_view hop) {
        if (!forwardedFor.empty()) forwardedFor.append(", ");
        forwardedFor.append(hop);
      });
      continue;
    }
    headers[protocol::canonicalHeaderKey(name)].push_back(value);
  }
  // The visitor's address goes last: lines "a, b" and "c" from client d give "a, b, c, d".
  if (!forwardedFor.empty()) forwardedFor.append(", ");
  forwardedFor.append(context.clientAddress);
  headers["X-Forwarded-For"] = {forwardedFor};
  headers["X-Forwarded-Proto"] = {context.scheme};
  if (!context.host.empty()) headers["X-Forwarded-Host"] = {context.host};
  // Appended rather than assigned, so values already under this key stay ahead of ours.
  headers["Via"].push_back("1.1 " + context.viaName);
  return headers;
}

bool responseHasNoBody(const ResponseShape& shape) {
  return shape.headRequest || (shape.status >= 100 && shape.status < 200) || shape.status == 204 ||
         shape.status == 304;
}

HeaderLines responseHeaderLines(const protocol::HeaderMap& headers, std::uint64_t bodySize,
                                const ResponseShape& shape) {
  HeaderLines received;
  for (const auto& [name, values] : headers) {
    for (const auto& value : values) received.emplace_back(name, value);
  }
  // Collected before the filtering loop, since a Connection line may name a header that comes
  // earlier in the map.
  std::vector<std::string> tokens = connectionTokens(received);

  HeaderLines out;
  std::string headLength;
  for (auto& [name, value] : received) {
    if (!protocol::isValidHeaderName(name) || !protocol::isValidHeaderValue(value)) continue;
    if (isHopByHop(name, tokens)) continue;
    if (lower(name) == "content-length") {
      // The first decimal value wins; it is used only to answer HEAD.
      if (headLength.empty() && isDecimal(trim(value))) headLength = std::string(trim(value));
      continue;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  // HEAD is left out of this test, unlike in responseHasNoBody, because its answer may still state
  // a length.
  const bool noLength = (shape.status >= 100 && shape.status < 200) || shape.status == 204 ||
                        shape.status == 304;
  if (shape.headRequest) {
    // A HEAD answer with status 200 and a received length of 1234 keeps 1234, though bodySize may
    // be 0.
    if (!noLength && !headLength.empty()) out.emplace_back("Content-Length", headLength);
  } else if (!noLength) {
    out.emplace_back("Content-Length", std::to_string(bodySize));
  }
  return out;
}

}  // namespace brivvo::server
