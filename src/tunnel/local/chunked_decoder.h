#pragma once
// The framing of a chunked response body, taken off as the body's bytes
// arrive: fed what the connection has read, it gives the body's data, its
// end, or why the framing is broken. Free of I/O. It holds none of the bytes
// it is fed: size lines and the trailer section are read a byte at a time,
// only their length counted against a bound, so a peer that never ends a
// line costs nothing beyond the bound and the caller never has to keep a
// line whole. One decoder for one body, used by the task reading that body.
//
// What it takes: a size in hex (either case, any number of leading zeros),
// blanks after it, extensions after ';' (not read, but free of control
// bytes), the line's end; the data and the CRLF after it; after the last
// chunk, trailer fields (not passed on) up to a blank line. A line may end
// in LF alone, as the client's head reader allows, but a CR must be followed
// by its LF.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brivvo::local {

enum class ChunkedError {
  kBadSize,          // no hex digit where the size goes
  kSizeOverflow,     // a size beyond 64 bits
  kBadSizeLine,      // something after the size that is not a blank, an extension or the end
  kSizeLineTooLong,  // a size line (extensions included) past kMaxSizeLine
  kMissingCRLF,      // the chunk's data is not followed by its line end
  kBadTrailer,       // a trailer line that is not a field
  kTrailerTooLong,   // the trailer section past kMaxTrailerBytes
};

// "malformed chunked encoding: " and what was wrong.
std::string_view describe(ChunkedError error);

class ChunkedDecoder {
 public:
  // A size line, its line end included; the longest the client ever took.
  static constexpr std::size_t kMaxSizeLine = 4096;
  // The trailer section, its blank line included; as much as a response's
  // head.
  static constexpr std::size_t kMaxTrailerBytes = 256 * 1024;

  struct Step {
    std::size_t used = 0;   // bytes of the input taken: framing, and `data`
    std::string_view data;  // the body's bytes among them, a view into the input
    bool end = false;       // the body's last byte has been taken
    std::optional<ChunkedError> error;
  };

  // Takes bytes from the front of `input` until it has a piece of data (at
  // most `most` bytes), the body's end or an error, or the input runs out.
  // The framing before a piece is taken with it, so a step that gives no
  // data, no end and no error has used all of `input`. Once the end or an
  // error has come, every later call gives it again and takes nothing.
  Step feed(std::string_view input, std::size_t most = SIZE_MAX);

  // The data bytes of the current chunk still to come; 0 between chunks.
  std::uint64_t dataLeft() const { return state_ == State::kData ? left_ : 0; }
  bool ended() const { return state_ == State::kEnded; }

 private:
  enum class State {
    kSize,       // the size's digits
    kAfterSize,  // blanks after the size
    kExtension,  // after a ';', to the line's end
    kSizeLF,     // a CR of the size line was taken
    kData,
    kDataCR,        // the data's CR
    kDataLF,        // the data's LF, after its CR
    kTrailerStart,  // the start of a trailer line, or the blank one
    kTrailerName,
    kTrailerValue,
    kTrailerLF,  // a CR of a field was taken
    kLastLF,     // a CR of the blank line was taken
    kEnded,
    kFailed,
  };

  // Up to `most` bytes of the chunk's data from `input`, past the `at`
  // bytes of framing already taken.
  Step takeData(std::string_view input, std::size_t at, std::size_t most);
  // One byte of framing, taken by the line it belongs to; an error breaks
  // the framing there.
  std::optional<ChunkedError> takeFramingByte(char c);
  // A byte of a size line: the digits, blanks after them, an extension,
  // the line's end. Counted against kMaxSizeLine.
  std::optional<ChunkedError> takeSizeLineByte(char c);
  // A byte of the line end after a chunk's data.
  std::optional<ChunkedError> takeDataEndByte(char c);
  // A byte of the trailer section: field lines, then the blank line that
  // ends the body. Counted against kMaxTrailerBytes.
  std::optional<ChunkedError> takeTrailerByte(char c);
  // The size line is over: data follows, or the trailer section.
  void sizeLineEnded();
  Step fail(Step step, ChunkedError error);

  State state_ = State::kSize;
  std::uint64_t left_ = 0;  // the size being read, then the data left of the chunk
  bool anyDigit_ = false;
  std::size_t lineBytes_ = 0;     // of the size line so far
  std::size_t trailerBytes_ = 0;  // of the trailer section so far
  bool anyField_ = false;         // a trailer field came, so a blank-led line continues it
  ChunkedError error_ = ChunkedError::kBadSize;
};

}  // namespace brivvo::local
