// The parsers of command-line values: the client's integers and switches,
// the service's sizes, durations, addresses and port ranges. The first byte
// picks the parser.

#include <string_view>

#include "cmd/flag_values.h"
#include "fuzz_check.h"
#include "server/rules/options.h"

using namespace brivvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto value = cmd::parseInteger(text)) {
        // Plain decimal text of the value reads back as the value.
        auto again = cmd::parseInteger(std::to_string(*value));
        FUZZ_CHECK(again.ok() && *again == *value);
      }
      return 0;
    case 1:
      (void)cmd::parseSwitch(text);
      (void)cmd::quoted(text);
      return 0;
    case 2:
      if (auto bytes = server::parseByteSize(text)) FUZZ_CHECK(*bytes > 0);
      return 0;
    case 3:
      if (auto duration = server::parseDuration(text)) FUZZ_CHECK(duration->count() > 0);
      return 0;
    case 4:
      (void)server::parseHostPort(text);
      return 0;
    default:
      if (auto range = server::parsePortRange(text)) {
        FUZZ_CHECK(range->first >= 1 && range->first <= range->last);
      }
      return 0;
  }
}
