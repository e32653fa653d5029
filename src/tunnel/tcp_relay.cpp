// TCP stream relay: placeholder that drops stream frames until the relay
// lands.
#include "protocol/payloads.h"
#include "tunnel/tunnel_impl.h"

namespace brivvo::tunnel {

using boost::asio::awaitable;
using protocol::ByteView;

awaitable<void> Tunnel::Impl::handleTCPConnect(ByteView) { co_return; }
awaitable<void> Tunnel::Impl::handleTCPData(ByteView) { co_return; }
awaitable<void> Tunnel::Impl::handleTCPClose(ByteView) { co_return; }

awaitable<void> Tunnel::Impl::sendTCPData(std::uint32_t streamID, ByteView data) {
  co_await send(protocol::encodeTCPDataFrame(streamID, data));
}

awaitable<void> Tunnel::Impl::sendTCPClose(std::uint32_t streamID) {
  co_await send(protocol::encodeTCPCloseFrame(streamID));
}

}  // namespace brivvo::tunnel
