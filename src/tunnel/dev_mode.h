#pragma once
// The development-server probe's parts, open to tests: the probe with a
// chosen time limit, what it found, and the text rules it applies to the page.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brivvo::tunnel {

inline constexpr std::chrono::milliseconds kDevProbeTimeout{3000};
inline constexpr std::size_t kDevProbeBodyLimit = 0x10000;

enum class DevServer {
  none,     // nothing recognised (or nothing answered)
  nextDev,  // Next.js in development: dev-mode header handling applies
  vite,     // Vite's development server (its client script on the page)
};

struct DevProbe {
  bool answered = false;  // the local server answered within the time limit
  DevServer server = DevServer::none;
};

// Asks http://localhost:<port>/ as DetectDevMode does, on the caller's
// context, without blocking it.
boost::asio::awaitable<DevProbe> probeDevServer(boost::asio::io_context& io, std::int64_t localPort,
                                                std::chrono::milliseconds timeout);

// The same on a context of its own, for the command before the tunnel runs.
DevProbe ProbeDevServer(std::int64_t localPort,
                        std::chrono::milliseconds timeout = kDevProbeTimeout);

// DetectDevMode with its time limit given (the public one uses 3 s).
bool DetectDevMode(std::int64_t localPort, std::chrono::milliseconds timeout);

// Whether a page (already valid UTF-8) carries a development marker: also in
// the escaped form pages built by Turbopack carry inside their scripts.
bool hasDevMarker(std::string_view page);

// Whether a page loads Vite's development client.
bool hasViteClient(std::string_view page);

}  // namespace brivvo::tunnel
