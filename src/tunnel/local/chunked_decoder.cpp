/*
 * Undoes HTTP/1.1 chunked transfer coding as a state machine, so the input may be cut between
 * calls at any byte. The caller passes bytes to feed, which walks the framing one byte at a time
 * and returns as soon as it has a piece of body data, the end or an error. All progress lives in
 * the state and its counters, so the caller drops the used bytes and feeds the rest again. Size
 * lines, the line ends after data and the trailer section each have their own handler, and all
 * three report errors through feed.
 */
#include "tunnel/local/chunked_decoder.h"

#include <algorithm>

#include "protocol/header_rules.h"

namespace brivvo::local {

namespace {

// The value of a hex digit, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A byte no line of the framing may carry: a control byte other than a tab.
bool isControl(char c) {
  // Where char is signed, a byte from 0x80 up would be negative and pass for a control byte
  // without this cast.
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

}  // namespace

std::string_view describe(ChunkedError error) {
  // With no default case, a compiler that checks switches over enums can point out an error kind
  // that has no text here.
  switch (error) {
    case ChunkedError::kBadSize:
      return "malformed chunked encoding: no chunk size";
    case ChunkedError::kSizeOverflow:
      return "malformed chunked encoding: chunk size too large";
    case ChunkedError::kBadSizeLine:
      return "malformed chunked encoding: invalid byte in chunk size line";
    case ChunkedError::kSizeLineTooLong:
      return "malformed chunked encoding: chunk size line too long";
    case ChunkedError::kMissingCRLF:
      return "malformed chunked encoding: no CRLF after chunk data";
    case ChunkedError::kBadTrailer:
      return "malformed chunked encoding: invalid trailer field";
    case ChunkedError::kTrailerTooLong:
      return "malformed chunked encoding: trailer section too long";
  }
  return "malformed chunked encoding";
}

void ChunkedDecoder::sizeLineEnded() {
  lineBytes_ = 0;
  anyDigit_ = false;
  // A chunk of size zero is the last one and carries no data, so State::kData is entered only with
  // left_ above zero.
  state_ = left_ == 0 ? State::kTrailerStart : State::kData;
}

// Keeps the error, so later calls to feed repeat it and take no more input. The step's used count
// includes the offending byte.
ChunkedDecoder::Step ChunkedDecoder::fail(Step step, ChunkedError error) {
  state_ = State::kFailed;
  error_ = error;
  step.error = error;
  return step;
}

// Gives at most one piece of data a call, as a view into the input. For "5\r\nhello\r\n0\r\n\r\n"
// the first call uses 8 bytes and gives "hello"; the second uses the other 7 and reports the end.
// Bytes after the end are not counted as used.
ChunkedDecoder::Step ChunkedDecoder::feed(std::string_view input, std::size_t most) {
  Step step;
  if (state_ == State::kEnded) {
    step.end = true;
    return step;
  }
  if (state_ == State::kFailed) {
    step.error = error_;
    return step;
  }
  // A piece of no bytes would be no progress.
  most = std::max<std::size_t>(most, 1);
  std::size_t at = 0;
  while (at < input.size()) {
    if (state_ == State::kData) return takeData(input, at, most);
    const char c = input[at++];
    step.used = at;
    if (const std::optional<ChunkedError> error = takeFramingByte(c)) return fail(step, *error);
    if (state_ == State::kEnded) {
      step.end = true;
      return step;
    }
  }
  return step;
}

ChunkedDecoder::Step ChunkedDecoder::takeData(std::string_view input, std::size_t at,
                                              std::size_t most) {
  // At least 1, since the loop in feed leaves input to take and both other bounds are above zero.
  // With 5 bytes left and a most of 2, a call gives 2 and the state stays kData with 3 left.
  const auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>({left_, std::uint64_t{input.size() - at}, most}));
  Step step;
  step.data = input.substr(at, n);
  step.used = at + n;
  left_ -= n;
  if (left_ == 0) state_ = State::kDataCR;
  return step;
}

std::optional<ChunkedError> ChunkedDecoder::takeFramingByte(char c) {
  switch (state_) {
    case State::kSize:
    case State::kAfterSize:
    case State::kExtension:
    case State::kSizeLF:
      return takeSizeLineByte(c);
    case State::kDataCR:
    case State::kDataLF:
      return takeDataEndByte(c);
    case State::kTrailerStart:
    case State::kTrailerName:
    case State::kTrailerValue:
    case State::kTrailerLF:
    case State::kLastLF:
      return takeTrailerByte(c);
    case State::kData:
    case State::kEnded:
    case State::kFailed:
      break;
  }
  return std::nullopt;
}

std::optional<ChunkedError> ChunkedDecoder::takeSizeLineByte(char c) {
  // Counts the whole line, extension and line end included, and starts again with each chunk.
  if (++lineBytes_ > kMaxSizeLine) return ChunkedError::kSizeLineTooLong;
  switch (state_) {
    case State::kSize:
      if (const int digit = hexValue(c); digit >= 0) {
        // A shift by four would push set bits out of the top. Leading zeros pass here, and only
        // the line limit bounds them.
        if (left_ > (UINT64_MAX >> 4)) return ChunkedError::kSizeOverflow;
        // left_ is zero when a size line starts, as takeData has counted it down. "1A" gives 1,
        // then 1 * 16 + 10 = 26.
        left_ = left_ << 4 | static_cast<std::uint64_t>(digit);
        anyDigit_ = true;
        break;
      }
      if (!anyDigit_) return ChunkedError::kBadSize;
      state_ = State::kAfterSize;
      // The byte that ended the digits has yet to be judged, so it goes through the next case at
      // once.
      [[fallthrough]];
    case State::kAfterSize:
      if (isBlank(c)) break;
      if (c == ';') {
        state_ = State::kExtension;
      } else if (c == '\r') {
        state_ = State::kSizeLF;
      } else if (c == '\n') {
        sizeLineEnded();
      } else {
        return ChunkedError::kBadSizeLine;
      }
      break;
    case State::kExtension:
      if (c == '\r') {
        state_ = State::kSizeLF;
      } else if (c == '\n') {
        sizeLineEnded();
      } else if (isControl(c)) {
        return ChunkedError::kBadSizeLine;
      }
      break;
    case State::kSizeLF:
      if (c != '\n') return ChunkedError::kBadSizeLine;
      sizeLineEnded();
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<ChunkedError> ChunkedDecoder::takeDataEndByte(char c) {
  if (state_ == State::kDataCR && c == '\r') {
    state_ = State::kDataLF;
    return std::nullopt;
  }
  // The LF after the CR, or a bare LF in place of both.
  if (c != '\n') return ChunkedError::kMissingCRLF;
  state_ = State::kSize;
  return std::nullopt;
}

std::optional<ChunkedError> ChunkedDecoder::takeTrailerByte(char c) {
  // Never reset between lines, so the limit covers the whole section, its closing empty line
  // included.
  if (++trailerBytes_ > kMaxTrailerBytes) return ChunkedError::kTrailerTooLong;
  switch (state_) {
    case State::kTrailerStart:
      if (c == '\r') {
        state_ = State::kLastLF;
      } else if (c == '\n') {
        state_ = State::kEnded;
      } else if (isBlank(c) && anyField_) {
        state_ = State::kTrailerValue;  // a folded line goes on the field before it
      } else if (protocol::isTokenChar(c)) {
        state_ = State::kTrailerName;
      } else {
        return ChunkedError::kBadTrailer;
      }
      break;
    case State::kTrailerName:
      if (c == ':') {
        state_ = State::kTrailerValue;
        anyField_ = true;
      } else if (!protocol::isTokenChar(c)) {
        return ChunkedError::kBadTrailer;
      }
      break;
    case State::kTrailerValue:
      if (c == '\r') {
        state_ = State::kTrailerLF;
      } else if (c == '\n') {
        state_ = State::kTrailerStart;
      } else if (isControl(c)) {
        return ChunkedError::kBadTrailer;
      }
      break;
    case State::kTrailerLF:
      if (c != '\n') return ChunkedError::kBadTrailer;
      state_ = State::kTrailerStart;
      break;
    case State::kLastLF:
      if (c != '\n') return ChunkedError::kBadTrailer;
      state_ = State::kEnded;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace brivvo::local
