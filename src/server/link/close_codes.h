#pragma once
// The WebSocket close codes and time limits of the service's closing
// handshakes, on links and on public WebSockets.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brivvo::server {

inline constexpr std::uint16_t kClosePolicy = 1008;    // registration refused
inline constexpr std::uint16_t kCloseProtocol = 1002;  // the client broke the protocol
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseInternalError = 1011;
inline constexpr std::uint16_t kCloseTryLater = 1013;

// How long a graceful close may take before the connection is cut; shorter
// when the whole service is stopping, so a peer that never answers the close
// delays the stop little.
inline constexpr std::chrono::milliseconds kCloseLimit{5000};
inline constexpr std::chrono::milliseconds kStopCloseLimit{1000};

// A valid close code to pass on to a public WebSocket: the client's own when
// it may be sent, else 1011; the reason cut to 123 bytes on a UTF-8 boundary.
std::uint16_t sendableCloseCode(std::uint16_t code);
std::string closeReason(std::string_view reason);

}  // namespace brivvo::server
