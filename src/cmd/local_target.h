#pragma once
// Which local port the tunnel exposes, from --port and --url.

#include <cstdint>
#include <string_view>

#include "util/expected.h"

namespace brivvo::cmd {

// The port that --url names: its explicit port, else 80 for http and 443 for
// https. Only http(s) URLs whose host is localhost or a loopback address
// (127.0.0.0/8, ::1) are accepted: the tunnel always forwards to localhost, so
// any other host would silently expose something the user did not name.
Expected<std::int64_t> localPortFromURL(std::string_view url);

// --port when it is not 0, else the port of --url (which, when given, must be
// valid either way); the result lies in 1..65535.
Expected<std::int64_t> resolveLocalPort(std::int64_t port, std::string_view url);

}  // namespace brivvo::cmd
