#pragma once
// What a tunnel is set to do, apart from any one link: set by the command
// (and by tests) before the first link, read by every link. Only dev mode and
// the second look at the local server change later, on the tunnel's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/stream_inbox.h"
#include "net/websocket.h"
#include "tunnel/dev_mode.h"

namespace brivvo::tunnel {

// How long the link may carry nothing from the service before it is pinged;
// it is counted lost after twice as long.
inline constexpr std::chrono::milliseconds kDefaultKeepAlive{20'000};

// WebSocket and TCP streams open at once, at most: a service that opens more
// would otherwise exhaust the client's descriptors.
inline constexpr std::size_t kMaxOpenStreams = 8192;

// Requests read from the link and not yet answered, at most: far beyond
// what a browser or a test run keeps in flight through one tunnel. Past it,
// or past the response budget, a request is answered 503 at once in its
// turn: the reader never stops reading the link, so the tunnel's streams
// and the keep-alive go on behind a slow local server.
inline constexpr std::size_t kMaxOutstandingRequests = 1024;

// Bytes of local responses held at once, being read or waiting for their
// turn (see ResponseBudget).
inline constexpr std::uint64_t kResponseBudgetBytes = 128ull << 20;

struct TunnelSettings {
  std::int64_t localPort = 0;
  std::string serverURL;
  std::string apiKey;
  bool hostHeaderRewrite = false;
  bool tcpMode = false;
  // Who may use the public URL: the registration member "access" (empty:
  // anyone), and the kinds of rule in it, each of which the service must
  // say it enforces or the link is given up.
  std::string access;
  std::vector<std::string> accessKinds;
  // TCP streams begin with a PROXY protocol v2 header naming the visitor.
  bool proxyProtocol = false;
  // The name asked of the service (the extension "names"); empty for a
  // random one.
  std::string name;
  // The link serves its name beside other links of a pool (the extension
  // "pools").
  bool pool = false;
  // Drops browser security headers from forwarded requests; turned on later
  // when the second look finds a Next.js development server.
  bool devMode = false;
  // Set when the local server is to be looked at again once a page comes
  // back through the tunnel; told what was found. Used once.
  std::function<void(DevServer)> devReprobe;
  // A link that carries nothing from the service for this long is pinged;
  // for twice as long, it is counted lost. Zero: never.
  std::chrono::milliseconds keepAlive{kDefaultKeepAlive};

  // What tests may change.
  net::DialOptions dial;
  // How far one relayed stream may fall behind its local connection.
  std::size_t streamInboxBytes = net::kStreamInboxBytes;
  // Open streams at most (each holds a local connection); an open beyond it
  // is answered with a close at once.
  std::size_t maxStreams = kMaxOpenStreams;
  // Requests read and not yet answered, at most.
  std::size_t maxRequests = kMaxOutstandingRequests;
  // Bytes of responses held at once.
  std::uint64_t responseBudget = kResponseBudgetBytes;
  // One limit over each forwarded exchange, redirects and body included. On
  // a streaming link it covers the exchange up to the response's head; its
  // body may then take as long as it likes, but no read of it may wait
  // longer than this for bytes.
  std::chrono::milliseconds forwardTimeout{30'000};
  // Takes the streaming extension up when the service offers it.
  bool streaming = true;
  // Called in each request task before its request is forwarded; a test
  // throws from it to stand in for an unexpected failure.
  std::function<void(std::uint64_t seq)> beforeRequest;
  // Called once the blocking Run listens for SIGINT and SIGTERM.
  std::function<void()> onServing;
};

}  // namespace brivvo::tunnel
