/*
 * Undoes a body's content codings one at a time, each step's output being the next step's input.
 * The zlib and brotli decoders work alike: they fill a fixed chunk, copy out what still fits under
 * the limit, and stop at the end of the data, the limit or an error. A step that stops early but
 * has output is kept and marked incomplete; one that fails with no output gives nothing.
 */
#include "server/record/body_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <array>
#include <vector>

#include "util/ascii.h"

namespace brivvo::server {
namespace {

struct Step {
  protocol::Bytes bytes;
  bool complete = false;
};

enum class Wrapper { gzip, zlib, raw };

std::optional<Step> inflateBody(protocol::ByteView in, Wrapper wrapper, std::size_t limit) {
  z_stream stream{};
  // zlib reads the wrapper from this number: with MAX_WBITS at 15, 31 expects gzip, 15 a zlib
  // header, and -15 bare deflate data.
  const int windowBits = wrapper == Wrapper::gzip   ? 16 + MAX_WBITS
                         : wrapper == Wrapper::zlib ? MAX_WBITS
                                                    : -MAX_WBITS;
  if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(in.data());
  stream.avail_in = static_cast<uInt>(in.size());
  Step out;
  std::array<unsigned char, 16384> chunk;
  bool failed = false;
  while (out.bytes.size() < limit) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    const int rc = ::inflate(&stream, Z_NO_FLUSH);
    const std::size_t made = chunk.size() - stream.avail_out;
    const std::size_t room = limit - out.bytes.size();
    // With a limit of 20000 the first full chunk adds 16384 bytes; a second full one finds room
    // for 3616, which are copied before the loop stops as incomplete.
    out.bytes.insert(out.bytes.end(), chunk.data(), chunk.data() + std::min(made, room));
    if (made > room) break;  // the limit: not complete
    if (rc == Z_STREAM_END) {
      // Gzip allows members one after another.
      if (wrapper == Wrapper::gzip && stream.avail_in > 0) {
        // The reset leaves the input position alone, so decoding goes on with the next member and
        // its output is appended.
        inflateReset(&stream);
        continue;
      }
      out.complete = true;
      break;
    }
    // Input that runs out can still end in Z_OK; it is the next call, unable to make progress,
    // that reports Z_BUF_ERROR. This is no failure, so even an empty input gives an empty,
    // incomplete step.
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;  // cut short: as far as it went
    if (rc != Z_OK) {
      failed = true;
      break;
    }
  }
  inflateEnd(&stream);
  // Nothing useful from data that is not this encoding at all.
  if (failed && out.bytes.empty()) return std::nullopt;
  return out;
}

std::optional<Step> decodeBrotli(protocol::ByteView in, std::size_t limit) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::size_t availableIn = in.size();
  const std::uint8_t* nextIn = in.data();
  Step out;
  std::array<std::uint8_t, 16384> chunk;
  bool failed = false;
  while (out.bytes.size() < limit) {
    std::size_t availableOut = chunk.size();
    std::uint8_t* nextOut = chunk.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    const std::size_t made = chunk.size() - availableOut;
    const std::size_t room = limit - out.bytes.size();
    out.bytes.insert(out.bytes.end(), chunk.data(), chunk.data() + std::min(made, room));
    if (made > room) break;  // the limit: not complete
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      out.complete = true;
      break;
    }
    // The call moves the input position itself. The one result not handled here, a need for more
    // output, goes round again with an emptied chunk.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      failed = true;
      break;
    }
  }
  BrotliDecoderDestroyInstance(state);
  if (failed && out.bytes.empty()) return std::nullopt;
  return out;
}

std::optional<Step> decodeOne(protocol::ByteView in, std::string_view encoding, std::size_t limit) {
  if (encoding == "gzip" || encoding == "x-gzip") return inflateBody(in, Wrapper::gzip, limit);
  if (encoding == "br") return decodeBrotli(in, limit);
  if (encoding == "deflate") {
    // Meant with a zlib wrapper, but sent bare by some servers.
    if (auto wrapped = inflateBody(in, Wrapper::zlib, limit)) return wrapped;
    // Reached only if the zlib attempt failed before its first byte, as it does when the header
    // check rejects bare data. Once that attempt has output, its result stands.
    return inflateBody(in, Wrapper::raw, limit);
  }
  return std::nullopt;
}

}  // namespace

std::optional<DecodedBody> decodeContent(protocol::ByteView body, std::string_view contentEncoding,
                                         std::size_t limit) {
  std::vector<std::string> codings;
  forEachListElement(contentEncoding, [&](std::string_view element) {
    std::string coding = asciiLower(element);
    if (coding != "identity") codings.push_back(std::move(coding));
  });
  // A body encoded more than twice is not worth a guess.
  if (codings.empty() || codings.size() > 2) return std::nullopt;

  DecodedBody out;
  out.encoding = std::string(trimBlanks(contentEncoding));
  out.complete = true;
  protocol::ByteView input = body;
  // Codings are listed in the order they were applied, so "gzip, br" is undone as br, then gzip.
  // The limit holds for the middle result too, and one step cut short leaves the whole incomplete.
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    auto step = decodeOne(input, *coding, limit);
    if (!step) return std::nullopt;
    out.complete = out.complete && step->complete;
    // The input may be a view of the old bytes, so they are replaced only after the step has read
    // them, and the view is then set anew.
    out.bytes = std::move(step->bytes);
    input = out.bytes;
  }
  return out;
}

}  // namespace brivvo::server
