// The header-block reader: lenient by design, it never fails, however the
// block is malformed or deeply nested. (Names and values that a header line
// cannot carry are dropped later, by the forwarding rules.)

#include "protocol/header_block.h"

#include <string_view>

#include "fuzz_check.h"

using namespace brivvo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  const HeaderMap headers = readHeaderBlock(block);
  std::size_t bytes = 0;
  for (const auto& [name, values] : headers) {
    bytes += name.size();
    for (const auto& value : values) bytes += value.size();
  }
  FUZZ_CHECK(bytes <= size);
  // Within a bound of lines, what it reads is what the plain reader reads,
  // and never more lines than the bound.
  const auto bounded = readHeaderBlock(block, HeaderBound{size, 8});
  if (bounded.ok()) {
    FUZZ_CHECK(*bounded == headers);
    FUZZ_CHECK(headerLineCount(*bounded) <= 8);
  }
  return 0;
}
