#pragma once
// HTTP rules that need no socket (the field rules are protocol/header_rules.h):
// the Host check, the redirect method rule and the wording of a
// failed send. Shared by the HTTP client and the request forwarder.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/header_map.h"

namespace brivvo::net {

// host[:port]: a registered name or IPv4 address of URI host characters, or
// a bracketed IP literal, optionally followed by a colon and decimal digits.
bool isValidHostHeader(std::string_view host);

// A URL (or a reference to one) as it goes on the wire: in the path and the
// query, every byte that may not stand there (space, '"', '<', '>', '\\', '^',
// '`', '{', '|', '}', '[', ']', bytes above 0x7F) is percent-encoded and
// existing escapes are kept; a fragment is cut off, as it is never sent. The
// scheme and authority are left alone, and so are control bytes, which keep
// the URL invalid.
std::string escapeRequestURL(std::string_view url);

// The same for a request target alone (a path and query, as a request line
// carries it): the whole of it is path and query, even when it begins with
// "//".
std::string escapeRequestTarget(std::string_view target);

bool hasControlByte(std::string_view text);

// An escaped URL of the plainest kind, "http://host[:port]" and a target of
// valid path and query bytes (no userinfo, no IP literal, no fragment, no
// lone '%'), split without a URI parser, which reads it to the same parts:
// the client's own forwarded requests all look like this. Nothing for any
// other URL.
struct PlainHttpUrl {
  std::string_view hostAndPort;  // as written
  std::string_view host;
  std::string_view port;          // empty when the URL names none
  std::string_view pathAndQuery;  // may be empty or begin with '?'
};
std::optional<PlainHttpUrl> splitPlainHttpUrl(std::string_view url);

// The first value of a header looked up without regard to case; empty when
// the header is missing or has no values.
std::string_view firstHeaderValue(const protocol::HeaderMap& headers, std::string_view name);

// `Get "http://localhost:3000/": connection refused`: the method with every
// letter after the first lowered ("Get" when empty), the URL in quotes, the
// cause.
std::string describeSendFailure(std::string_view method, std::string_view url,
                                std::string_view cause);

struct RedirectStep {
  std::string method;
  bool keepBody = false;
};

// How a response status is followed: nullopt when the status is not a
// redirect. 301/302/303 turn any method but GET and HEAD into GET without a
// body; 307/308 repeat the method and the body.
std::optional<RedirectStep> redirectStep(int status, std::string_view method);

}  // namespace brivvo::net
