#pragma once
// The one JSON writer of the system: compact, members in ascending byte order
// of their names, '<' '>' '&' (and U+2028/U+2029) escaped so the text is safe
// inside HTML, invalid UTF-8 replaced by \ufffd. Everything that puts JSON on
// the wire goes through it.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/header_map.h"
#include "util/escape.h"

namespace brivvo::protocol {

// Appends s as a quoted JSON string.
using brivvo::appendJsonString;

// {"name":"value",...} with members sorted by name (byte order). Later
// duplicates of a name are dropped.
std::string writeStringObject(std::vector<std::pair<std::string, std::string>> members);

// {"Name":["v1","v2"],...}; an empty map is {}.
std::string writeHeaderMap(const HeaderMap& headers);
void appendHeaderMap(std::string& out, const HeaderMap& headers);

// The same object written straight from header lines, as they arrived or
// will be sent: names in canonical form, the values of names that differ
// only in case gathered in line order, names in ascending byte order.
using HeaderLine = std::pair<std::string_view, std::string_view>;
std::string writeHeaderLines(std::span<const HeaderLine> lines);
void appendHeaderLines(std::string& out, std::span<const HeaderLine> lines);

// {"error":"<message>"}: the error payload.
std::string writeErrorObject(std::string_view message);

}  // namespace brivvo::protocol
