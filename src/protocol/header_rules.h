#pragma once
// The rules for HTTP header fields that cross the tunnel, one set for both
// ends: what a valid name and value are, and the canonical form of a name.
// Free of I/O.

#include <string>
#include <string_view>

namespace brivvo::protocol {

// An HTTP token character: ALPHA, DIGIT or one of !#$%&'*+-.^_`|~.
bool isTokenChar(char c);

// A non-empty run of token characters: a valid method or header name.
bool isToken(std::string_view text);
inline bool isValidHeaderName(std::string_view name) { return isToken(name); }

// No control byte but horizontal tab (so no CR, LF, NUL or DEL): a value that
// goes to a local server or to the public side can neither end its header
// line early nor carry bytes that parsers disagree about.
bool isValidHeaderValue(std::string_view value);

// "content-type" -> "Content-Type": when the name is a token, the first letter
// and each letter after '-' become upper case and all other letters lower
// case; any other name comes back unchanged.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace brivvo::protocol
