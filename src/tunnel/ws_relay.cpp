// WebSocket stream relay: placeholder that drops stream frames until the
// relay lands.
#include "protocol/payloads.h"
#include "tunnel/tunnel_impl.h"

namespace brivvo::tunnel {

using boost::asio::awaitable;
using protocol::ByteView;

awaitable<void> Tunnel::Impl::handleWSConnect(ByteView) { co_return; }
awaitable<void> Tunnel::Impl::handleWSData(ByteView) { co_return; }
awaitable<void> Tunnel::Impl::handleWSClose(ByteView) { co_return; }

awaitable<void> Tunnel::Impl::sendWSData(std::uint32_t streamID, std::uint8_t kind, ByteView data) {
  co_await send(protocol::encodeWSDataFrame(streamID, kind, data));
}

awaitable<void> Tunnel::Impl::sendWSClose(std::uint32_t streamID, std::uint16_t code,
                                          std::string_view reason) {
  co_await send(protocol::encodeWSCloseFrame(streamID, code, reason));
}

}  // namespace brivvo::tunnel
