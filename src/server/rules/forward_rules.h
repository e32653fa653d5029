#pragma once
// How a public request's headers become the header map of a request frame,
// and how a forwarded response's header map becomes the public response's
// header lines. Free of I/O.

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/header_map.h"

namespace brivvo::server {

// Header lines as they will be written, in order.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;
// Header lines as they arrived, viewed in the parser's own storage.
using HeaderView = std::vector<std::pair<std::string_view, std::string_view>>;

// Hop-by-hop headers describe one connection and never cross the tunnel:
// Connection and every header it names, Keep-Alive, Proxy-*, TE, Trailer,
// Transfer-Encoding and Upgrade. `connectionTokens` holds the names listed
// in the message's Connection headers.
bool isHopByHop(std::string_view name, const std::vector<std::string_view>& connectionTokens);

// The names listed in all Connection header lines (views into the lines).
std::vector<std::string_view> connectionTokens(const HeaderView& lines);

struct ForwardContext {
  std::string clientAddress;  // the public client's IP address
  std::string scheme;         // "http" or "https", as the public client used it
  std::string host;           // the request's Host
  std::string viaName;        // how this service names itself in Via: its domain
};

// True when a Via line already names this service: the request went out
// through one of our tunnels and came back in, and forwarding it again would
// loop for ever.
bool cameThroughUs(const HeaderView& lines, std::string_view viaName);

// The headers a request frame carries, as lines in arrival order until the
// frame codec writes them (names in canonical form, values of names
// differing only in case gathered in arrival order): hop-by-hop headers,
// Content-Length and Expect dropped (the body travels whole and the client's
// HTTP client frames it anew), Host kept, then X-Forwarded-For (the chain
// received plus the client's address, as one value), X-Forwarded-Proto,
// X-Forwarded-Host and our own Via added.
HeaderLines forwardedFields(const HeaderView& lines, const ForwardContext& context);

// Views of the lines of `fields` or `lines`, for the frame codec and the
// dashboard.
HeaderView headerLinesOf(const boost::beast::http::fields& fields);
HeaderView headerLinesOf(const HeaderLines& lines);

// The first value of a header looked up without regard to case; empty when
// no line names it.
std::string_view firstValue(const HeaderLines& lines, std::string_view name);

struct ResponseShape {
  int status = 200;
  bool headRequest = false;
  // The tunnel's own host name ("abc.example.com", no port): the only
  // domain its cookies may name.
  std::string_view tunnelHost;
};

// A Set-Cookie value as the public side may see it: a Domain attribute that
// names anything but the tunnel's own host (the base domain, "localhost",
// another tunnel) is dropped, so one tunnel cannot set cookies for the
// others or for the service's own pages; the cookie then belongs to the
// tunnel's host alone. Anything else is kept byte for byte.
std::string cookieForTunnel(std::string_view setCookie, std::string_view tunnelHost);

// True when the response carries no body on the wire: HEAD, 1xx, 204, 304.
bool responseHasNoBody(const ResponseShape& shape);

// The header lines of the public response for a forwarded one: hop-by-hop
// headers and names or values that are not valid HTTP dropped (a value with
// CR or LF would split the response), Content-Length set from the body
// (kept from the header map only for HEAD, where it describes the body that
// GET would give), nothing about the length for 1xx, 204 and 304; cookies
// kept to the tunnel's host (cookieForTunnel).
HeaderLines responseHeaderLines(const protocol::HeaderMap& headers, std::uint64_t bodySize,
                                const ResponseShape& shape);

// The same for a response whose body streams in: its Content-Length, when it
// named one (then also `length`), stands for the body to come; without one,
// the caller frames the body itself.
struct StreamedHead {
  HeaderLines lines;
  std::optional<std::uint64_t> length;
};
StreamedHead streamedResponseHead(const protocol::HeaderMap& headers, const ResponseShape& shape);

// A response's head as HTTP/1.1 writes it: the status line with `reason`,
// the lines in order (values without the spaces and tabs around them), and
// "Connection: close" in place of any Connection line when the connection
// ends after it. Nothing when the body would need framing of its own (a
// Transfer-Encoding line) or a line is longer than 64 KiB: those go the
// general way.
std::optional<std::string> plainResponseHead(int status, std::string_view reason,
                                             const HeaderLines& lines, bool keepAlive);

}  // namespace brivvo::server
