// SHA-256 digests and their comparison in constant time.

#include "util/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace brivvo {
namespace {

TEST(Sha256, KnownDigestAndComparison) {
  Sha256Digest abc = sha256("abc");
  std::string hex;
  for (auto byte : abc) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(sameDigest(abc, sha256("abc")));
  EXPECT_FALSE(sameDigest(abc, sha256("abd")));
}

}  // namespace
}  // namespace brivvo
