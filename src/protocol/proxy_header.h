#pragma once
// The PROXY protocol version 2 header a TCP tunnel's client writes first on
// each local connection, so that a local server that reads it (nginx,
// HAProxy, Postfix, ...) learns the visitor's address and port. Free of I/O.

#include <optional>
#include <string_view>

#include "protocol/frame.h"

namespace brivvo::protocol {

// The header for a connection from the visitor as the service passes it on:
// "<src addr> <src port> <dst addr> <dst port>". IPv4 when both addresses
// are IPv4 (or IPv4-mapped), IPv6 otherwise. Nothing when the text cannot be
// read.
std::optional<Bytes> proxyHeaderV2(std::string_view visitor);

}  // namespace brivvo::protocol
