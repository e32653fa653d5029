// The local HTTP client's chunked body decoder, on bodies a local server
// chose: fed in pieces of sizes the input picks, it gives the same data, end
// and error as when fed everything at once, never takes more than it is
// given, and never gives more data than the chunks carried.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tunnel/local/chunked_decoder.h"

using namespace brivvo;

namespace {

struct Outcome {
  std::string data;
  bool end = false;
  std::optional<local::ChunkedError> error;
  std::size_t used = 0;
};

// Feeds `body` in pieces of `piece` bytes (all of it when 0), asking for at
// most `most` bytes of data a step.
Outcome decode(std::string_view body, std::size_t piece, std::size_t most) {
  local::ChunkedDecoder decoder;
  Outcome out;
  while (out.used < body.size() && !out.end && !out.error) {
    std::string_view input = body.substr(out.used, piece == 0 ? body.size() : piece);
    while (!input.empty() && !out.end && !out.error) {
      const local::ChunkedDecoder::Step step = decoder.feed(input, most);
      FUZZ_CHECK(step.used <= input.size());
      FUZZ_CHECK(step.data.size() <= most);
      FUZZ_CHECK(step.data.empty() ||
                 step.data.data() + step.data.size() == input.data() + step.used);
      FUZZ_CHECK(!step.data.empty() || step.end || step.error || step.used == input.size());
      out.data += step.data;
      out.used += step.used;
      input.remove_prefix(step.used);
      out.end = step.end;
      out.error = step.error;
    }
  }
  if (out.end || out.error) {
    const local::ChunkedDecoder::Step again = decoder.feed("1\r\nx\r\n");
    FUZZ_CHECK(again.used == 0 && again.data.empty());
    FUZZ_CHECK(again.end == out.end && again.error == out.error);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the rest is cut: the piece size and the most
  // data a step may give.
  const std::size_t piece = data[0] & 0x0f;
  const std::size_t most = 1 + (data[0] >> 4) * 3;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = decode(body, 0, SIZE_MAX);
  const Outcome cut = decode(body, piece, most);
  FUZZ_CHECK(whole.data == cut.data);
  FUZZ_CHECK(whole.end == cut.end);
  FUZZ_CHECK(whole.error == cut.error);
  FUZZ_CHECK(whole.used == cut.used);
  FUZZ_CHECK(whole.data.size() < body.size() || body.empty());
  return 0;
}
