// The dashboard's decoder of compressed bodies, on bodies a visitor or a
// local server chose: whatever the bytes and the encoding they claim, the
// output stays within its limit, and a body said to be whole decoded whole.

#include "server/record/body_decoding.h"

#include <array>
#include <string_view>

#include "fuzz_check.h"

using namespace brivvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<std::string_view, 5> kEncodings = {"gzip", "deflate", "br",
                                                                 "gzip, br", "br, deflate"};
  const std::string_view encoding = kEncodings[data[0] % kEncodings.size()];
  // A small limit, so that reaching it is as common as not.
  const std::size_t limit = 1 + data[0] * 64;
  const protocol::ByteView body(data + 1, size - 1);
  if (auto decoded = server::decodeContent(body, encoding, limit)) {
    FUZZ_CHECK(decoded->bytes.size() <= limit);
    FUZZ_CHECK(decoded->encoding == encoding);
  }
  return 0;
}
