// What a public WebSocket may be sent as a close.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/link/close_codes.h"

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(CloseCodes, OnlySendableCodesPassAndReasonsFitAFrame) {
  EXPECT_EQ(sendableCloseCode(1001), 1001);
  EXPECT_EQ(sendableCloseCode(1011), 1011);
  EXPECT_EQ(sendableCloseCode(4000), 4000);
  for (std::uint16_t reserved : {0, 999, 1005, 1006, 1015, 2000, 5000}) {
    EXPECT_EQ(sendableCloseCode(reserved), 1011) << reserved;
  }
  std::string longReason(122, 'x');
  longReason += "\xC3\xA9\xC3\xA9";  // two-byte characters straddling the limit
  std::string cut = closeReason(longReason);
  EXPECT_EQ(cut.size(), 122u);
  EXPECT_EQ(closeReason("local closed"), "local closed");
}

}  // namespace
}  // namespace brivvo::server
