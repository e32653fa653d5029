#include "protocol/token_form.h"

namespace brivvo::protocol {
namespace {

// Hyphens stand after these many hexadecimal digits.
constexpr std::size_t kGroupEnds[] = {8, 12, 16, 20};

bool isHyphenPosition(std::size_t index) {
  // Positions in the text: 8, 13, 18, 23.
  for (std::size_t i = 0; i < std::size(kGroupEnds); ++i) {
    if (index == kGroupEnds[i] + i) return true;
  }
  return false;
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

// Checked by hand rather than with a regular expression: an end anchor there
// may match before a trailing line feed, which must not pass.
bool isTokenForm(std::string_view text) {
  if (text.size() != kTokenLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isHyphenPosition(i)) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace brivvo::protocol
