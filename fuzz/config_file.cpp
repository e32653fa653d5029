// The configuration file loader: any text a user (or another program) left
// in ~/.brivvo/config.yaml. What it reads writes back to text that reads the
// same.

#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"

using namespace brivvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loaded = config::decodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!loaded) return 0;
  auto again = config::decodeConfig(config::encodeConfig(*loaded));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *loaded);
  return 0;
}
