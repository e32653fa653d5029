#pragma once
// Writes that do not wait: what a plain socket takes at once, written with no
// trip through the scheduler. Mostly it takes everything; the caller writes
// the rest, if any, the usual way.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>

namespace brivvo::net {

// The descriptor of a connection that is a plain socket. A layer that changes
// the bytes on their way (TLS) has none.
inline int plainDescriptor(boost::asio::ip::tcp::socket& socket) { return socket.native_handle(); }
inline int plainDescriptor(boost::beast::tcp_stream& stream) {
  return stream.socket().native_handle();
}

// Writes the buffers, in order, as far as the socket takes them now; returns
// the bytes written: 0 when it takes nothing or fails (the write that follows
// tells why).
template <std::size_t N>
std::size_t sendWithoutWaiting(int descriptor,
                               const std::array<boost::asio::const_buffer, N>& buffers) {
  std::array<iovec, N> parts;
  for (std::size_t i = 0; i < N; ++i) {
    parts[i].iov_base = const_cast<void*>(buffers[i].data());
    parts[i].iov_len = buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = N;
  const ssize_t sent = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

// What is left of a head and a body once their first `sent` bytes are
// written.
inline std::array<boost::asio::const_buffer, 2> unsentOf(
    const std::array<boost::asio::const_buffer, 2>& parts, std::size_t sent) {
  const std::size_t fromFirst = sent < parts[0].size() ? sent : parts[0].size();
  return {parts[0] + fromFirst, parts[1] + (sent - fromFirst)};
}

}  // namespace brivvo::net
