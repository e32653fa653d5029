#pragma once
// A public WebSocket or TCP connection carried over a link as a stream, as
// the link's reader sees it. The link calls these from its reader, in frame
// order; none of them waits.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace brivvo::server {

class RelayedStream {
 public:
  virtual ~RelayedStream() = default;
  // WebSocket and TCP streams share one table of stream IDs; a frame of the
  // other kind for this ID is not for this stream.
  virtual bool isWebSocket() const = 0;
  // A data frame for this stream, handed to the stream's own writer. A
  // stream whose public side falls too far behind is ended here.
  virtual void fromClient(protocol::ByteView payload,
                          const std::shared_ptr<const protocol::Bytes>& owner) = 0;
  // The client ended the stream (its close frame, already decoded).
  virtual void closedByClient(std::uint16_t code, std::string_view reason) = 0;
  // The link is gone.
  virtual void linkEnded() = 0;
  // On a streaming link: the client granted the stream more credit.
  virtual void creditFromClient(std::uint32_t bytes) = 0;
  // The client reported that the local server did not open it (a
  // WebSocket's open report): told at once, so that the cause stands before
  // any frame after the report (the client's close) names another.
  virtual void openRefused(int /*status*/, std::string /*how*/) {}
};

}  // namespace brivvo::server
