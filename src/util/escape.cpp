#include "util/escape.h"

namespace brivvo {

bool appendEscaped(std::string& out, unsigned char byte, QuoteStyle style) {
  if (byte >= 128) return false;
  const std::uint8_t how = escape_detail::kTables[static_cast<unsigned>(style)][byte];
  if (how == 0) return false;
  if (how != escape_detail::kNumeric) {
    out += escape_detail::kShortEscapes[how - 1].text;
    return true;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += style == QuoteStyle::json ? "\\u00" : "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
  return true;
}

std::string doubleQuoted(std::string_view text, QuoteStyle style) {
  std::string out = "\"";
  for (char ch : text) {
    if (!appendEscaped(out, static_cast<unsigned char>(ch), style)) out += ch;
  }
  out += '"';
  return out;
}

}  // namespace brivvo
