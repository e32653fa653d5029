#pragma once
// What WebSocket and TCP streams share on the client: the handling of their
// open, data and close frames on the reader, and the tasks that carry a
// stream once its local connection is open. Each kind adds only how its
// local end is dialled (ws_relay.cpp, tcp_relay.cpp) and how its end is told
// (StreamKind below).
//
// The tables need no lock: every task runs on the one thread of the tunnel's
// io_context, and a table operation contains no co_await, so nothing can come
// between a lookup and the insertion or removal that follows it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/stream_pumps.h"
#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "tunnel/link.h"
#include "tunnel/relays.h"

namespace brivvo::tunnel {

// The stream's end as the service hears it.
inline boost::asio::awaitable<Expected<void>> sendWSClose(Link& link, std::uint32_t streamID,
                                                          std::uint16_t code,
                                                          std::string_view reason) {
  co_return co_await link.send(
      net::inFlow(protocol::encodeWSCloseFrame(streamID, code, reason), net::streamFlow(streamID)));
}

inline boost::asio::awaitable<Expected<void>> sendTCPClose(Link& link, std::uint32_t streamID) {
  co_return co_await link.send(
      net::inFlow(protocol::encodeTCPCloseFrame(streamID), net::streamFlow(streamID)));
}

template <class Relay>
struct StreamKind;

template <>
struct StreamKind<wsRelay> {
  static constexpr const char* kTask = "websocket stream";
  static constexpr protocol::FlowKind kFlow = protocol::FlowKind::webSocket;
  static auto& table(Link& link) { return link.wsConns; }
  // The answer to an open refused at once: the client holds too many streams.
  static protocol::Bytes refusal(std::uint32_t streamID) {
    return protocol::encodeWSCloseFrame(streamID, kTryAgainLater, "too many open streams");
  }
  static boost::asio::awaitable<Expected<void>> sendClose(Link& link, std::uint32_t streamID,
                                                          std::uint16_t code, std::string reason) {
    co_return co_await sendWSClose(link, streamID, code, reason);
  }
  static constexpr std::uint16_t kTryAgainLater = 1013;
};

template <>
struct StreamKind<tcpRelay> {
  static constexpr const char* kTask = "tcp stream";
  static constexpr protocol::FlowKind kFlow = protocol::FlowKind::tcp;
  static auto& table(Link& link) { return link.tcpConns; }
  static protocol::Bytes refusal(std::uint32_t streamID) {
    return protocol::encodeTCPCloseFrame(streamID);
  }
  // A TCP stream's close carries no code and no reason.
  static boost::asio::awaitable<Expected<void>> sendClose(Link& link, std::uint32_t streamID,
                                                          std::uint16_t, std::string) {
    co_return co_await sendTCPClose(link, streamID);
  }
};

// An open frame: the new stream's record, or nothing when the client holds
// as many streams as it may (the service hears so at once). An open for an
// ID still in use means the service has given the earlier stream up; its
// connection must not leak.
template <class Relay>
std::shared_ptr<Relay> openStream(Link& link, std::uint32_t streamID) {
  auto& table = StreamKind<Relay>::table(link);
  if (auto earlier = table.find(streamID); earlier != table.end()) {
    earlier->second->superseded = true;
    earlier->second->stop();
    table.erase(earlier);
  }
  if (link.openStreams() >= link.settings().maxStreams) {
    (void)link.post(net::inFlow(StreamKind<Relay>::refusal(streamID), net::streamFlow(streamID)));
    return nullptr;
  }
  std::shared_ptr<Relay> relay =
      link.streaming() ? std::make_shared<Relay>(link.context().get_executor(), *link.streaming(),
                                                 &link.windowBudget())
                       : std::make_shared<Relay>(link.context().get_executor(),
                                                 link.settings().streamInboxBytes);
  table.insert_or_assign(streamID, relay);
  return relay;
}

// What a stream under credit does once bytes have reached its local
// connection: grants them to the service again when the window says so.
template <class Relay>
struct GrantWritten {
  Link& link;
  std::uint32_t streamID;
  Relay& relay;
  void operator()(std::size_t bytes) const {
    if (relay.flow) grant(relay.flow->window.consumed(bytes, net::ReceiveWindow::Clock::now()));
  }
  void grant(std::uint32_t bytes) const {
    if (bytes > 0 && !relay.superseded && !relay.stopped) {
      (void)link.post(protocol::encodeWindowFrame(StreamKind<Relay>::kFlow, streamID, bytes));
    }
  }
};

// A drain task: writes what the inbox holds in order and ends when it is
// empty. Once the service's close has been reached, or a write fails, the
// local connection is cut; nothing is sent from here: the pump's read fails
// and the pump sends the stream's one close frame.
template <class Relay>
boost::asio::awaitable<void> drainStream(Link& link, std::uint32_t streamID,
                                         std::shared_ptr<Relay> relay) {
  const bool written = co_await net::writeHeld(relay->inbox, *relay->conn,
                                               GrantWritten<Relay>{link, streamID, *relay});
  relay->draining = false;
  if (!written || relay->inbox.finished()) {
    relay->inbox.abort();
    relay->conn->cut();
  }
}

// A data frame's bytes for the stream's inbox. Frames after the service's
// close are dropped; a stream too far behind ends here, while the link and
// every other stream go on.
template <class Relay>
void streamData(Link& link, std::uint32_t streamID, net::StreamInbox::Chunk chunk) {
  auto& table = StreamKind<Relay>::table(link);
  auto entry = table.find(streamID);
  if (entry == table.end()) return;
  Relay& relay = *entry->second;
  if (relay.inbox.finished()) return;
  if (relay.flow && !relay.flow->window.received(chunk.data.size(), Relay::kWholeMessages)) {
    relay.failure = std::string(kStreamOverran);
    relay.stop();
    return;
  }
  if (!relay.inbox.push(std::move(chunk))) {
    relay.failure = std::string(kStreamFellBehind);
    relay.stop();
    return;
  }
  if (relay.startDrain()) {
    link.spawn(drainStream(link, streamID, entry->second), StreamKind<Relay>::kTask);
  }
}

// The service closed the stream: what came before the close is still
// written, then the local connection ends.
template <class Relay>
void streamClosed(Link& link, std::uint32_t streamID) {
  auto& table = StreamKind<Relay>::table(link);
  auto entry = table.find(streamID);
  if (entry == table.end()) return;
  std::shared_ptr<Relay> relay = std::move(entry->second);
  table.erase(entry);
  relay->inbox.finish();
  if (relay->startDrain()) link.spawn(drainStream(link, streamID, relay), StreamKind<Relay>::kTask);
}

// The stream's end as the service hears it, sent once. The entry goes first,
// so the stream is gone from the table by the time the service can see its
// end; a newer stream under the same ID keeps its entry.
template <class Relay>
boost::asio::awaitable<void> finishStream(Link& link, std::uint32_t streamID,
                                          std::shared_ptr<Relay> relay, std::uint16_t code,
                                          std::string reason) {
  auto& table = StreamKind<Relay>::table(link);
  auto entry = table.find(streamID);
  if (entry != table.end() && entry->second == relay) table.erase(entry);
  relay->stop();
  if (relay->superseded || relay->closeSent) co_return;
  relay->closeSent = true;
  if (relay->failure) {
    code = protocol::kWSCloseInternalError;
    reason = *relay->failure;
  }
  (void)co_await StreamKind<Relay>::sendClose(link, streamID, code, reason);
}

// Reads the local connection into data frames until it ends; the service
// then hears "going away" (a WebSocket's own code and reason from the local
// server are not passed on).
template <class Relay>
boost::asio::awaitable<void> pumpStream(Link& link, std::uint32_t streamID,
                                        std::shared_ptr<Relay> relay) {
  (void)co_await net::pumpToLink(*relay->conn, streamID, link,
                                 relay->flow ? &relay->flow->credit : nullptr);
  co_await finishStream(link, streamID, relay, protocol::kWSCloseGoingAway,
                        std::string(protocol::kWSLocalClosedReason));
}

// The stream's local connection (relay->conn) has just opened: its pump
// starts, and what arrived during the dial is written now; later frames
// start a drain task of their own. A failed write is not reported: the
// stream ends when its pump's read fails.
template <class Relay>
boost::asio::awaitable<void> carryStream(Link& link, std::uint32_t streamID,
                                         std::shared_ptr<Relay> relay) {
  link.spawn(pumpStream(link, streamID, relay), StreamKind<Relay>::kTask);
  if (relay->startDrain()) co_await drainStream(link, streamID, relay);
}

// The service granted the stream more credit.
template <class Relay>
void streamCredit(Link& link, std::uint32_t streamID, std::uint32_t bytes) {
  auto& table = StreamKind<Relay>::table(link);
  auto entry = table.find(streamID);
  if (entry != table.end() && entry->second->flow) entry->second->flow->credit.grant(bytes);
}

// Stops every open stream of the kind and empties its table.
template <class Relay>
void stopAll(Link& link) {
  auto& table = StreamKind<Relay>::table(link);
  auto streams = std::move(table);
  table.clear();
  for (auto& [streamID, relay] : streams) relay->stop();
}

}  // namespace brivvo::tunnel
