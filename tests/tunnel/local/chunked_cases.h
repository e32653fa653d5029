/*
 * Builds a table of chunked bodies, each row pairing raw input with the data, outcome, error and
 * untaken bytes a decoder must report for it. Bodies that end come first, then bodies cut short,
 * then malformed ones. The rows at a length limit are sized from the decoder's own constants, so
 * they move with those limits. The unit test feeds each row in several splits, so an expected
 * value must not depend on how the bytes arrive.
 */
#pragma once
// Chunked bodies byte for byte and what the decoder makes of them: the unit
// test's table, and the fuzz target's seeds (fuzz/seeds.cpp).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/local/chunked_decoder.h"

namespace brivvo::local::chunkedtest {

// Rows fill this by position, so the order of the fields is part of the table. The defaults let a
// row for a body that ends stop after its data.
struct ChunkedCase {
  // kMore means the input ran out while the body had neither ended nor failed.
  enum Outcome { kEnds, kMore, kFails };
  std::string name;
  // A plain literal stops at its first NUL, so a row holding one must give the length:
  // "5;a\0b\r\nhello\r\n" is 14 bytes.
  std::string input;
  // A failing row lists what came out before the error: size 3 with "hello" gives "hel", then
  // kMissingCRLF.
  std::string data;  // the body's bytes given, in order
  Outcome outcome = kEnds;
  std::optional<ChunkedError> error = std::nullopt;  // with kFails
  // For example 12 when "HTTP/1.1 200" follows the body's last CRLF.
  std::size_t rest = 0;  // with kEnds: bytes after the body, left untaken
};

// Inline because more than one source file may include this header; each call builds a new table.
inline std::vector<ChunkedCase> chunkedCases() {
  using E = ChunkedError;
  using C = ChunkedCase;
  // The four bytes taken off are "5;" and CRLF, so the line end counts towards the limit and one
  // more 'x' gives kSizeLineTooLong.
  const std::string longExtension(ChunkedDecoder::kMaxSizeLine - 4, 'x');  // "5;" + it + CRLF
  // "X: " is three bytes and the two CRLFs are four, so the closing blank line counts too; one
  // more 'v' gives kTrailerTooLong.
  const std::string longValue(ChunkedDecoder::kMaxTrailerBytes - 7, 'v');  // "X: " + it + 2 CRLF
  return {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"no data at all", "0\r\n\r\n", ""},
      {"lower and upper hex", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n",
       "0123456789abcdefghijk"},
      {"leading zeros, more than sixteen digits",
       "0005\r\nhello\r\n000000000000000000001\r\n!\r\n00000000000000000000\r\n\r\n", "hello!"},
      {"extensions are skipped", "5;name=value\r\nhello\r\n1 ; q=\"a;b\"\t\r\n!\r\n0;last\r\n\r\n",
       "hello!"},
      {"blanks after the size", "5 \t\r\nhello\r\n0 \r\n\r\n", "hello"},
      {"trailer fields are skipped", "2\r\nhi\r\n0\r\nExpires: never\r\nX-Sum:\r\n\r\n", "hi"},
      {"a folded trailer line", "0\r\nX-A: 1\r\n  more\r\n\r\n", ""},
      {"lines ending in LF alone", "5\nhello\n0\nX: 1\n\n", "hello"},
      {"bytes after the body are left", "1\r\nx\r\n0\r\n\r\nHTTP/1.1 200", "x", C::kEnds,
       std::nullopt, 12},
      {"a size line as long as allowed", "5;" + longExtension + "\r\nhello\r\n0\r\n\r\n", "hello"},
      {"a trailer section as long as allowed", "0\r\nX: " + longValue + "\r\n\r\n", ""},
      {"the largest size", "ffffffffffffffff\r\nabc", "abc", C::kMore},
      {"cut in the data", "5\r\nhel", "hel", C::kMore},
      {"cut in the size line", "5;ext", "", C::kMore},
      {"cut in the trailers", "0\r\nX: 1\r\n", "", C::kMore},

      {"an empty size line", "\r\nhello\r\n", "", C::kFails, E::kBadSize},
      {"a blank before the size", " 5\r\nhello\r\n0\r\n\r\n", "", C::kFails, E::kBadSize},
      {"a sign", "+5\r\nhello\r\n", "", C::kFails, E::kBadSize},
      {"a 0x prefix", "0x5\r\nhello\r\n", "", C::kFails, E::kBadSizeLine},
      {"junk after the size", "5g\r\nhello\r\n", "", C::kFails, E::kBadSizeLine},
      {"junk after a blank", "5 5\r\nhello\r\n", "", C::kFails, E::kBadSizeLine},
      {"a CR without its LF", "5\rhello\r\n", "", C::kFails, E::kBadSizeLine},
      {"a control byte in an extension", std::string("5;a\0b\r\nhello\r\n", 14), "", C::kFails,
       E::kBadSizeLine},
      {"seventeen hex digits", "10000000000000000\r\n", "", C::kFails, E::kSizeOverflow},
      {"a size line one byte too long", "5;" + longExtension + "x\r\nhello\r\n", "", C::kFails,
       E::kSizeLineTooLong},
      {"no line end after the data", "5\r\nhelloX\r\n0\r\n\r\n", "hello", C::kFails,
       E::kMissingCRLF},
      {"two bytes before the LF", "5\r\nhelloXY\n0\r\n\r\n", "hello", C::kFails, E::kMissingCRLF},
      {"a doubled CR after the data", "5\r\nhello\r\r\n0\r\n\r\n", "hello", C::kFails,
       E::kMissingCRLF},
      {"the data longer than its size", "3\r\nhello\r\n0\r\n\r\n", "hel", C::kFails,
       E::kMissingCRLF},
      {"a trailer line that is no field", "0\r\ngarbage\r\n\r\n", "", C::kFails, E::kBadTrailer},
      {"a blank line that is not empty", "0\r\n  \r\n\r\n", "", C::kFails, E::kBadTrailer},
      {"a blank in a trailer name", "0\r\nX A: 1\r\n\r\n", "", C::kFails, E::kBadTrailer},
      {"a control byte in a trailer value", "0\r\nX: a\x01z\r\n\r\n", "", C::kFails,
       E::kBadTrailer},
      {"a CR without its LF in the trailers", "0\r\nX: 1\rY: 2\r\n\r\n", "", C::kFails,
       E::kBadTrailer},
      {"a trailer section one byte too long", "0\r\nX: " + longValue + "v\r\n\r\n", "", C::kFails,
       E::kTrailerTooLong},
  };
}

}  // namespace brivvo::local::chunkedtest
