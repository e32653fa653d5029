#include "util/escape.h"

namespace brivvo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr unsigned kFlag = 1u << static_cast<unsigned>(QuoteStyle::flag);
constexpr unsigned kYaml = 1u << static_cast<unsigned>(QuoteStyle::yaml);
constexpr unsigned kJson = 1u << static_cast<unsigned>(QuoteStyle::json);

struct ShortEscape {
  unsigned char byte;
  std::string_view text;
  unsigned styles;
};

constexpr ShortEscape kShortEscapes[] = {
    {'"', "\\\"", kFlag | kYaml | kJson}, {'\\', "\\\\", kFlag | kYaml | kJson},
    {'\n', "\\n", kFlag | kYaml | kJson}, {'\t', "\\t", kFlag | kYaml | kJson},
    {'\r', "\\r", kFlag | kYaml | kJson}, {'\0', "\\0", kYaml},
    {'\a', "\\a", kYaml},                 {'\b', "\\b", kYaml},
    {'\v', "\\v", kYaml},                 {'\f', "\\f", kYaml},
    {0x1B, "\\e", kYaml},
};

}  // namespace

bool appendEscaped(std::string& out, unsigned char byte, QuoteStyle style) {
  const unsigned bit = 1u << static_cast<unsigned>(style);
  for (const ShortEscape& escape : kShortEscapes) {
    if (escape.byte == byte && (escape.styles & bit) != 0) {
      out += escape.text;
      return true;
    }
  }
  const bool control = byte < 0x20;
  if (style == QuoteStyle::json) {
    // < > & too, so the text can stand inside an HTML script.
    if (!control && byte != '<' && byte != '>' && byte != '&') return false;
    out += "\\u00";
  } else {
    if (!control && byte != 0x7F) return false;
    out += "\\x";
  }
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
