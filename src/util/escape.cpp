/*
 * Writes text as double-quoted literals by looking each ASCII byte up in the style's table. The
 * JSON writer also checks UTF-8, while doubleQuoted copies bytes from 0x80 up unchecked.
 */
#include "util/escape.h"

#include "util/utf8.h"

namespace brivvo {

bool appendEscaped(std::string& out, unsigned char byte, QuoteStyle style) {
  if (byte >= 128) return false;
  const std::uint8_t how = escape_detail::kTables[static_cast<unsigned>(style)][byte];
  if (how == 0) return false;
  if (how != escape_detail::kNumeric) {
    // Table values are 1 + the index: a newline, at index 2, is stored as 3.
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

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of bytes that stand as they are goes in at once.
    std::size_t run = i;
    while (run < s.size() && standsAsIs(static_cast<unsigned char>(s[run]), QuoteStyle::json)) {
      ++run;
    }
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The run stopped at this byte, so it needs an escape and the result is sure to be true.
      appendEscaped(out, c, QuoteStyle::json);
      ++i;
      continue;
    }
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      // Skips one byte only, so a valid character right after a bad byte is kept.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escape them like '<'.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace brivvo
