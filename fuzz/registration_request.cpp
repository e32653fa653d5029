// The service's reader of a link's first message, the registration. What it
// accepts has a project ID and a port in range.

#include "fuzz_check.h"
#include "server/rules/registration.h"

using namespace brivvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto registration = server::checkRegistration(protocol::ByteView(data, size));
  if (!registration) {
    FUZZ_CHECK(!registration.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(!registration->projectId.empty());
  FUZZ_CHECK(registration->localPort >= 1 && registration->localPort <= 65535);
  return 0;
}
