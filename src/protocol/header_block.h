#pragma once
// The lenient reader of a header block: the JSON object of string arrays that
// carries a request's or a response's headers across the tunnel. Free of I/O.

#include <cstddef>
#include <limits>
#include <string_view>

#include "protocol/header_map.h"
#include "util/expected.h"

namespace brivvo::protocol {

// How large a header block a reader takes in: its bytes (the JSON text), and
// its lines, one for each value and one for a name with none, as the lines of
// an HTTP head would be. Unbounded unless set.
struct HeaderBound {
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
  std::size_t lines = std::numeric_limits<std::size_t>::max();
};

// The lines a header map is written as, counted as the bounded reader counts
// the block written from it.
std::size_t headerLineCount(const HeaderMap& headers);

// Whether a head of `bytes` and `lines` is within the bound; the error says
// which part is over it: "300000 bytes of headers, at most 262144", "1200
// header lines, at most 1000".
Expected<void> checkHeaderBound(std::size_t bytes, std::size_t lines, const HeaderBound& bound);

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

// The same within a bound: a block longer than `bound.bytes` is refused before
// a byte of it is read, and one with more lines than `bound.lines` as soon as
// the line past them is read, so neither the work nor the memory goes beyond
// what the bound allows, whatever the block holds. The error says which part
// was over ("more than 1000 header lines").
Expected<HeaderMap> readHeaderBlock(std::string_view block, const HeaderBound& bound);

}  // namespace brivvo::protocol
