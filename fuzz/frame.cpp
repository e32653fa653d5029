// The frame decoder: every link message goes through it first. A frame that
// decodes has a payload inside the message, of the length its header gives,
// and encodes back to the same bytes (the marker byte aside, which readers
// do not check).

#include "protocol/frame.h"

#include <algorithm>

#include "fuzz_check.h"

using namespace brivvo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
