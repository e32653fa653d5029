#pragma once
// Header names and values as they cross the tunnel: the lenient reader of a
// header block (a JSON object of string arrays) and the HTTP header-name
// rules shared by the forwarder and the tunnel service. Free of I/O.

#include <string>
#include <string_view>

#include "protocol/header_map.h"

namespace brivvo::protocol {

// An HTTP token character: ALPHA, DIGIT or one of !#$%&'*+-.^_`|~.
bool isTokenChar(char c);

// A header name is a non-empty run of token characters.
bool isValidHeaderName(std::string_view name);

// A header value may hold any byte except CR, LF and NUL, which would let a
// value end the header line early.
bool isValidHeaderValue(std::string_view value);

// "content-type" -> "Content-Type": when every character is a token
// character, the first letter and each letter after '-' become upper case and
// all other letters lower case; any other name comes back unchanged.
std::string canonicalHeaderKey(std::string_view name);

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
