/*
 * Rewrites header lines as messages cross the tunnel in either direction. For requests,
 * forwardedFields strips what belongs to one connection and adds the forwarding lines, among them
 * the Via entry that cameThroughUs looks for if the request comes back. For responses,
 * passableLines does the filtering shared by responseHeaderLines and streamedResponseHead, which
 * differ in where Content-Length comes from. plainResponseHead writes a list of lines out as text.
 * The HeaderView functions and firstValue return views, so the lines they were given must outlive
 * the result.
 */
#include "server/rules/forward_rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "protocol/header_rules.h"
#include "util/ascii.h"

namespace brivvo::server {
namespace {

// Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, while some numbers
// of twenty digits do not. The conversion in streamedResponseHead relies on this bound.
bool isDecimal(std::string_view text) {
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool isHopByHop(std::string_view name, const std::vector<std::string_view>& tokens) {
  for (std::string_view hop :
       {"connection", "keep-alive", "te", "trailer", "transfer-encoding", "upgrade"}) {
    if (equalsIgnoringCase(name, hop)) return true;
  }
  // The length test asks for something after the prefix, so a header named just "proxy-" is not
  // matched here.
  if (name.size() > 6 && equalsIgnoringCase(name.substr(0, 6), "proxy-")) return true;
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](std::string_view token) { return equalsIgnoringCase(name, token); });
}

// "Connection: close, X-Trace" yields "close" and "X-Trace". Repeated Connection lines add to the
// same list, and duplicates are harmless because the list is only searched.
std::vector<std::string_view> connectionTokens(const HeaderView& lines) {
  std::vector<std::string_view> tokens;
  for (const auto& [name, value] : lines) {
    if (!equalsIgnoringCase(name, "connection")) continue;
    forEachListElement(value, [&](std::string_view token) { tokens.push_back(token); });
  }
  return tokens;
}

bool cameThroughUs(const HeaderView& lines, std::string_view viaName) {
  bool found = false;
  for (const auto& [name, value] : lines) {
    if (!equalsIgnoringCase(name, "via")) continue;
    // Each element is "protocol received-by [comment]"; ours is the
    // received-by.
    forEachListElement(value, [&](std::string_view element) {
      auto blank = element.find_first_of(" \t");
      // This return leaves only the lambda: an element with no received-by part is skipped and the
      // next one is still examined.
      if (blank == std::string_view::npos) return;
      std::string_view receivedBy = trimBlanks(element.substr(blank + 1));
      // Cuts off a trailing comment: "1.1 example.com (proxy)" leaves "example.com" to compare.
      receivedBy = receivedBy.substr(0, receivedBy.find_first_of(" \t"));
      if (equalsIgnoringCase(receivedBy, viaName)) found = true;
    });
  }
  return found;
}

HeaderLines forwardedFields(const HeaderView& lines, const ForwardContext& context) {
  // Collected before the loop because a Connection line may come after the header it names.
  std::vector<std::string_view> tokens = connectionTokens(lines);
  HeaderLines headers;
  headers.reserve(lines.size() + 4);
  std::string forwardedFor;
  for (const auto& [name, value] : lines) {
    if (isHopByHop(name, tokens)) continue;
    // The incoming X-Forwarded-Proto and X-Forwarded-Host are dropped so that the application sees
    // one value of each, the one set below from the context.
    if (equalsIgnoringCase(name, "content-length") || equalsIgnoringCase(name, "expect") ||
        equalsIgnoringCase(name, "x-forwarded-proto") ||
        equalsIgnoringCase(name, "x-forwarded-host")) {
      continue;
    }
    if (equalsIgnoringCase(name, "x-forwarded-for")) {
      // The chain stays in one value: some applications read only the first
      // line of a repeated header.
      forEachListElement(value, [&](std::string_view hop) {
        if (!forwardedFor.empty()) forwardedFor.append(", ");
        forwardedFor.append(hop);
      });
      continue;
    }
    headers.emplace_back(name, value);
  }
  // The visitor's address always goes last. Received lines "a, b" and "c" from a visitor at d
  // become "a, b, c, d"; with none received the value is just "d".
  if (!forwardedFor.empty()) forwardedFor.append(", ");
  forwardedFor.append(context.clientAddress);
  headers.emplace_back("X-Forwarded-For", std::move(forwardedFor));
  headers.emplace_back("X-Forwarded-Proto", context.scheme);
  if (!context.host.empty()) headers.emplace_back("X-Forwarded-Host", context.host);
  // Via lines already received pass through the loop like other headers, so ours is added as a
  // further line and the earlier hops stay visible.
  headers.emplace_back("Via", "1.1 " + context.viaName);
  return headers;
}

HeaderView headerLinesOf(const HeaderLines& lines) {
  HeaderView views;
  views.reserve(lines.size());
  for (const auto& [name, value] : lines) views.emplace_back(name, value);
  return views;
}

std::string_view firstValue(const HeaderLines& lines, std::string_view name) {
  for (const auto& [lineName, value] : lines) {
    if (equalsIgnoringCase(lineName, name)) return value;
  }
  return {};
}

HeaderView headerLinesOf(const boost::beast::http::fields& fields) {
  HeaderView lines;
  lines.reserve(static_cast<std::size_t>(std::distance(fields.begin(), fields.end())));
  for (const auto& field : fields) {
    lines.emplace_back(std::string_view(field.name_string().data(), field.name_string().size()),
                       std::string_view(field.value().data(), field.value().size()));
  }
  return lines;
}

bool responseHasNoBody(const ResponseShape& shape) {
  return shape.headRequest || (shape.status >= 100 && shape.status < 200) || shape.status == 204 ||
         shape.status == 304;
}

// Copies the value attribute by attribute and leaves out each Domain that names another host. For
// the tunnel host "abc.example.com", "id=1; Domain=example.com; Path=/" becomes "id=1; Path=/",
// while "Domain=.abc.example.com" stays because one leading dot is ignored. A Domain without a
// value is dropped too.
std::string cookieForTunnel(std::string_view setCookie, std::string_view tunnelHost) {
  std::string kept;
  bool dropped = false;
  std::size_t start = 0;
  bool first = true;
  while (start <= setCookie.size()) {
    std::size_t end = setCookie.find(';', start);
    if (end == std::string_view::npos) end = setCookie.size();
    const std::string_view part = setCookie.substr(start, end - start);
    start = end + 1;
    const std::string_view trimmed = trimBlanks(part);
    const std::size_t equals = trimmed.find('=');
    const std::string_view name = trimBlanks(trimmed.substr(0, equals));
    // The first part is the cookie's own name and value, so a cookie that happens to be called
    // "domain" is not taken for the attribute.
    if (!first && equalsIgnoringCase(name, "domain")) {
      std::string_view domain = equals == std::string_view::npos
                                    ? std::string_view()
                                    : trimBlanks(trimmed.substr(equals + 1));
      if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
      if (!equalsIgnoringCase(domain, tunnelHost)) {
        dropped = true;
        // Skips the end test at the bottom of the loop. If this was the last part, `start` is now
        // past the size and the loop condition ends it.
        continue;
      }
    }
    // The separator is written before a part, not after, so dropping one leaves no doubled or
    // trailing semicolon.
    if (!first) kept.push_back(';');
    kept.append(part);
    first = false;
    if (end == setCookie.size()) break;
  }
  return dropped ? kept : std::string(setCookie);
}

namespace {

// The lines of a forwarded response that may reach the visitor: hop-by-hop
// headers, invalid names and values and the length dropped, cookies kept to
// the tunnel's host. `headLength` gets the Content-Length the response named.
HeaderLines passableLines(const protocol::HeaderMap& headers, const ResponseShape& shape,
                          std::string& headLength) {
  HeaderView received;
  received.reserve(headers.size());
  for (const auto& [name, values] : headers) {
    for (const auto& value : values) received.emplace_back(name, value);
  }
  std::vector<std::string_view> tokens = connectionTokens(received);

  HeaderLines out;
  out.reserve(received.size() + 1);
  for (const auto& [name, value] : received) {
    if (!protocol::isValidHeaderName(name) || !protocol::isValidHeaderValue(value)) continue;
    if (isHopByHop(name, tokens)) continue;
    if (equalsIgnoringCase(name, "content-length")) {
      // The first valid number wins and later ones are ignored. The line itself is never copied,
      // so the callers can add Content-Length without making a duplicate.
      if (headLength.empty() && isDecimal(trimBlanks(value))) headLength = trimBlanks(value);
      continue;
    }
    if (equalsIgnoringCase(name, "set-cookie")) {
      out.emplace_back(name, cookieForTunnel(value, shape.tunnelHost));
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

// Unlike responseHasNoBody this leaves HEAD out, since a HEAD response may still state a length.
bool statusHasNoLength(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

HeaderLines responseHeaderLines(const protocol::HeaderMap& headers, std::uint64_t bodySize,
                                const ResponseShape& shape) {
  std::string headLength;
  HeaderLines out = passableLines(headers, shape, headLength);
  const bool noLength = statusHasNoLength(shape.status);
  if (shape.headRequest) {
    // A HEAD answer has no body to measure, so `bodySize` is not used; if the response named no
    // length, none is sent.
    if (!noLength && !headLength.empty()) out.emplace_back("Content-Length", headLength);
  } else if (!noLength) {
    out.emplace_back("Content-Length", std::to_string(bodySize));
  }
  return out;
}

StreamedHead streamedResponseHead(const protocol::HeaderMap& headers, const ResponseShape& shape) {
  std::string headLength;
  StreamedHead head;
  head.lines = passableLines(headers, shape, headLength);
  // `length` stays empty here, which tells the caller that no Content-Length was written.
  if (statusHasNoLength(shape.status) || headLength.empty()) return head;
  head.lines.emplace_back("Content-Length", headLength);
  std::uint64_t length = 0;
  auto [end, ec] =
      std::from_chars(headLength.data(), headLength.data() + headLength.size(), length);
  if (ec == std::errc() && end == headLength.data() + headLength.size()) head.length = length;
  return head;
}

std::optional<std::string> plainResponseHead(int status, std::string_view reason,
                                             const HeaderLines& lines, bool keepAlive) {
  // Guarantees exactly three digits for the arithmetic below: 404 gives 404 / 100 = 4, 404 / 10 %
  // 10 = 0 and 404 % 10 = 4.
  if (status < 100 || status > 999) return std::nullopt;
  constexpr std::size_t kLongestLine = 65533;
  std::size_t length = 32 + reason.size();
  for (const auto& [name, value] : lines) {
    if (name.size() > kLongestLine || value.size() > kLongestLine ||
        equalsIgnoringCase(name, "Transfer-Encoding")) {
      return std::nullopt;
    }
    // The 4 is for the colon, the space and the line end. The sum only sizes the reservation; the
    // string can still grow.
    length += name.size() + value.size() + 4;
  }
  std::string head;
  head.reserve(length);
  head += "HTTP/1.1 ";
  head += static_cast<char>('0' + status / 100);
  head += static_cast<char>('0' + status / 10 % 10);
  head += static_cast<char>('0' + status % 10);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& [name, value] : lines) {
    // The received Connection lines are left out so that the "close" added after the loop is the
    // only one.
    if (!keepAlive && equalsIgnoringCase(name, "Connection")) continue;
    head += name;
    head += ": ";
    head += trimBlanks(value);
    head += "\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace brivvo::server
