// The client's reader of the service's registration reply: any bytes a
// service (or something pretending to be one) sends first.

#include "tunnel/registration.h"

using namespace brivvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The sanitizers are the check here: no read out of bounds, no overflow
  // converting numbers, no leak.
  (void)tunnel::parseRegistrationReply(protocol::ByteView(data, size));
  return 0;
}
