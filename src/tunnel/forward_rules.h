#pragma once
// How a request from the service becomes a request to the local server: the
// URL, which header block members are copied and under what name, and the
// Host. Free of I/O; used by the request tasks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/header_map.h"

namespace brivvo::tunnel {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// The target the local server gets for the public request's target, the
// same for an HTTP request and for a WebSocket stream's upgrade: as it came,
// but with every byte that may not stand in a target escaped (a space, a
// brace, '|', '[', raw UTF-8: browsers send some of these as they are, and
// other clients any of them) and no fragment. Escapes already there stay as
// they are, and so do control bytes, which leave the URL invalid.
std::string localTarget(std::string_view publicTarget);

// "http://localhost:<port>" and the path's local target.
std::string localURL(std::int64_t localPort, std::string_view path);

// Why a path cannot follow the port in the URL: a path that is not empty and
// does not begin with "/" would change the authority instead. Nothing when
// the path is fine.
std::optional<std::string> pathFault(std::string_view path);

// The block's members to send, one line per value under the canonical name.
// Host is never copied; in dev mode Origin, Referer and Sec-Fetch-* are
// dropped too. Members that fold to one name stand together, each member's
// values in their order.
HeaderLines forwardedHeaders(const protocol::HeaderMap& block, bool devMode);

// The Host to send: localhost:<port> when rewriting; else the first value of
// the member named exactly "Host" when not empty; else localhost:<port>.
std::string forwardedHost(const protocol::HeaderMap& block, std::int64_t localPort,
                          bool hostHeaderRewrite);

// A redirect's Location as the public client must follow it: one that names
// the local server itself (http to localhost, 127.0.0.1 or [::1] at the local
// port) moves to the tunnel's public URL with its path, query and fragment;
// any other, and any Location when the public URL is unknown, stays as it is.
std::string publicLocation(std::string_view location, std::int64_t localPort,
                           std::string_view publicURL);

}  // namespace brivvo::tunnel
