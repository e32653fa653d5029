#pragma once
// How one byte is written inside a double-quoted string of each text the
// project writes: a flag value quoted in an error message, a YAML
// double-quoted scalar, a JSON string. One table of the short escapes ("\n",
// "\t", ...) and which styles have them; any other byte that may not stand
// as it is gets the style's numeric form. Free of I/O.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brivvo {

enum class QuoteStyle {
  flag,  // \" \\ \n \t \r, else \xHH for control bytes and DEL
  yaml,  // as flag, and \0 \a \b \v \f \e
  json,  // \" \\ \n \r \t, else \u00HH for control bytes and < > &
};

namespace escape_detail {

constexpr unsigned styleBit(QuoteStyle style) { return 1u << static_cast<unsigned>(style); }

struct ShortEscape {
  unsigned char byte;
  std::string_view text;
  unsigned styles;
};

// The one table: which short escapes each style has.
inline constexpr unsigned kEvery =
    styleBit(QuoteStyle::flag) | styleBit(QuoteStyle::yaml) | styleBit(QuoteStyle::json);
inline constexpr ShortEscape kShortEscapes[] = {
    {'"', "\\\"", kEvery},
    {'\\', "\\\\", kEvery},
    {'\n', "\\n", kEvery},
    {'\t', "\\t", kEvery},
    {'\r', "\\r", kEvery},
    {'\0', "\\0", styleBit(QuoteStyle::yaml)},
    {'\a', "\\a", styleBit(QuoteStyle::yaml)},
    {'\b', "\\b", styleBit(QuoteStyle::yaml)},
    {'\v', "\\v", styleBit(QuoteStyle::yaml)},
    {'\f', "\\f", styleBit(QuoteStyle::yaml)},
    {0x1B, "\\e", styleBit(QuoteStyle::yaml)},
};

// Every ASCII byte in one style, looked up in one step (JSON strings are on
// the path of every forwarded exchange): 0 stands as it is, kNumeric gets
// the style's numeric form, any other value is 1 + the short escape's place.
inline constexpr std::uint8_t kNumeric = 0xFF;
using StyleTable = std::array<std::uint8_t, 128>;

constexpr StyleTable tableFor(QuoteStyle style) {
  StyleTable table{};
  for (unsigned byte = 0; byte < 128; ++byte) {
    const bool control = byte < 0x20;
    if (style == QuoteStyle::json) {
      // < > & too, so the text can stand inside an HTML script.
      if (control || byte == '<' || byte == '>' || byte == '&') table[byte] = kNumeric;
    } else if (control || byte == 0x7F) {
      table[byte] = kNumeric;
    }
    for (std::size_t i = 0; i < std::size(kShortEscapes); ++i) {
      if (kShortEscapes[i].byte == byte && (kShortEscapes[i].styles & styleBit(style)) != 0) {
        table[byte] = static_cast<std::uint8_t>(i + 1);
      }
    }
  }
  return table;
}

inline constexpr StyleTable kTables[] = {tableFor(QuoteStyle::flag), tableFor(QuoteStyle::yaml),
                                         tableFor(QuoteStyle::json)};

}  // namespace escape_detail

// True for an ASCII byte that needs no escape in the style; bytes from 0x80
// up are the caller's (UTF-8) business.
inline bool standsAsIs(unsigned char byte, QuoteStyle style) {
  return byte < 128 && escape_detail::kTables[static_cast<unsigned>(style)][byte] == 0;
}

// Appends the byte's escape when it needs one; false (nothing appended) when
// it stands as it is. Bytes from 0x80 up are never escaped here.
bool appendEscaped(std::string& out, unsigned char byte, QuoteStyle style);

// The whole text in double quotes, escaped for the style.
std::string doubleQuoted(std::string_view text, QuoteStyle style);

// Appends s as a quoted JSON string, as the JSON writer (protocol/
// json_writer.h) writes every string: '<' '>' '&' and U+2028/U+2029
// escaped, invalid UTF-8 replaced by \ufffd.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace brivvo
