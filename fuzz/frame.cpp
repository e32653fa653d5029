// The frame decoder: every link message goes through it first. A frame that
// decodes has a payload inside the message, of the length its header gives,
// and encodes back to the same bytes (the marker byte aside, which readers
// do not check). The same bytes as a WebSocket frame a client sent (the
// service's own reader): a head read whole lies within them, and its payload
// unmasks as byte by byte.

#include "protocol/frame.h"

#include <algorithm>

#include "net/masked_read.h"

#include "fuzz_check.h"

using namespace brivvo::protocol;

namespace {

void asMaskedFrame(const std::uint8_t* data, std::size_t size) {
  brivvo::net::MaskedHead head;
  boost::system::error_code error;
  const auto read = brivvo::net::readMaskedHead(data, size, head, error);
  FUZZ_CHECK((read == brivvo::net::HeadRead::invalid) == static_cast<bool>(error));
  if (read != brivvo::net::HeadRead::complete) return;
  FUZZ_CHECK(head.size >= 6 && head.size <= brivvo::net::kLongestFrameHead && head.size <= size);
  FUZZ_CHECK(!head.control() || (head.fin && head.length <= 125));
  // The payload there is, unmasked from any offset into its frame.
  const std::size_t n = size - head.size;
  const std::uint64_t offset = n > 0 ? data[head.size] : 0;
  Bytes out(n);
  brivvo::net::unmaskCopy(out.data(), data + head.size, n, head.key, offset);
  for (std::size_t i = 0; i < n; ++i) {
    FUZZ_CHECK(out[i] == (data[head.size + i] ^ head.key[(offset + i) % 4]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asMaskedFrame(data, size);
  const ByteView message(data, size);
  auto frame = decodeFrame(message);
  if (!frame) return 0;
  FUZZ_CHECK(frame->payload.data() >= data);
  FUZZ_CHECK(frame->payload.data() + frame->payload.size() <= data + size);
  FUZZ_CHECK(frame->payload.size() == getU32(data + 2));
  const Bytes again = encodeFrame(frame->type, frame->payload);
  FUZZ_CHECK(again.size() <= size);
  FUZZ_CHECK(std::equal(again.begin() + 1, again.end(), message.begin() + 1));
  return 0;
}
