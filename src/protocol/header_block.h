#pragma once
// The lenient reader of a header block: the JSON object of string arrays that
// carries a request's or a response's headers across the tunnel. Free of I/O.

#include <string_view>

#include "protocol/header_map.h"

namespace brivvo::protocol {

// Reads a header block leniently; no fault in it is an error:
//  - not well-formed JSON (empty included), or not an object: no headers;
//  - a member whose value is not an array (null included): the name with no
//    values;
//  - an array element that is not a string: an empty value in its place;
//  - a name given twice: the later member replaces the earlier one.
// Names are kept exactly as written. Bytes that are not valid UTF-8 inside
// strings are kept as they are, so a header reaches the local server with the
// bytes the public client sent.
HeaderMap readHeaderBlock(std::string_view block);

}  // namespace brivvo::protocol
