#pragma once
// The rules for HTTP header fields that cross the tunnel, one set for both
// ends: what a valid name and value are, and the canonical form of a name.
// Free of I/O.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brivvo::protocol {

namespace header_rules_detail {
constexpr std::array<bool, 256> tokenChars() {
  std::array<bool, 256> table{};
  for (unsigned c = '0'; c <= '9'; ++c) table[c] = true;
  for (unsigned c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
// Looked up for every byte of every header name of every exchange.
inline constexpr std::array<bool, 256> kTokenChars = tokenChars();
}  // namespace header_rules_detail

// An HTTP token character: ALPHA, DIGIT or one of !#$%&'*+-.^_`|~.
constexpr bool isTokenChar(char c) {
  return header_rules_detail::kTokenChars[static_cast<unsigned char>(c)];
}

// A non-empty run of token characters: a valid method or header name.
constexpr bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}
inline bool isValidHeaderName(std::string_view name) { return isToken(name); }

// No control byte but horizontal tab (so no CR, LF, NUL or DEL): a value that
// goes to a local server or to the public side can neither end its header
// line early nor carry bytes that parsers disagree about.
bool isValidHeaderValue(std::string_view value);

// "content-type" -> "Content-Type": when the name is a token, the first letter
// and each letter after '-' become upper case and all other letters lower
// case; any other name comes back unchanged.
std::string canonicalHeaderKey(std::string_view name);
// Whether canonicalHeaderKey gives the name back as it is.
bool isCanonicalHeaderKey(std::string_view name);
// The canonical form of `name` without a copy when it is one already; else a
// recased copy kept in `recased`, which the caller reserves for every name
// beforehand so that the views handed out never move.
std::string_view canonicalHeaderKeyIn(std::string_view name, std::vector<std::string>& recased);

}  // namespace brivvo::protocol
