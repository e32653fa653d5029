#include "auth/auth.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "config/config.h"

namespace brivvo::auth {

namespace {

// Hyphens stand after these many hexadecimal digits.
constexpr std::size_t kGroupEnds[] = {8, 12, 16, 20};
constexpr std::size_t kTokenLength = 36;

bool isHyphenPosition(std::size_t index) {
  // Positions in the text: 8, 13, 18, 23.
  for (std::size_t i = 0; i < std::size(kGroupEnds); ++i) {
    if (index == kGroupEnds[i] + i) return true;
  }
  return false;
}

[[noreturn]] void failNoRandomness(int err) {
  std::fprintf(stderr, "brivvo: cannot read random bytes for a token: %s\n",
               std::error_code(err, std::generic_category()).message().c_str());
  std::exit(1);
}

}  // namespace

std::string formatToken(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(kTokenLength);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::size_t end : kGroupEnds) {
      if (i * 2 == end) token += '-';
    }
    token += kHex[bytes[i] >> 4];
    token += kHex[bytes[i] & 0xF];
  }
  return token;
}

std::string GenerateToken() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Blocks only until the kernel's pool is first initialised, never after.
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      failNoRandomness(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  return formatToken(bytes);
}

// Checked by hand rather than with a regular expression: an end anchor there
// may match before a trailing line feed, which must not pass.
bool ValidateToken(std::string_view token) {
  if (token.size() != kTokenLength) return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (isHyphenPosition(i)) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Expected<void> SaveToken(const std::string& token) {
  auto loaded = config::Load();
  if (!loaded) return loaded.error();
  loaded->Token = token;
  return config::Save(*loaded);
}

}  // namespace brivvo::auth
