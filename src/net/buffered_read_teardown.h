#pragma once
// A WebSocket over a read buffer (beast::buffered_read_stream) closes the
// connection beneath the buffer. Beast finds these by argument-dependent
// lookup, so they live in its namespace.

#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

namespace boost::beast {

template <class Stream, class Buffer>
void teardown(role_type role, buffered_read_stream<Stream, Buffer>& stream,
              system::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Stream, class Buffer, class Handler>
void async_teardown(role_type role, buffered_read_stream<Stream, Buffer>& stream,
                    Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace boost::beast
