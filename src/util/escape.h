#pragma once
// How one byte is written inside a double-quoted string of each text the
// project writes: a flag value quoted in an error message, a YAML
// double-quoted scalar, a JSON string. One table of the short escapes ("\n",
// "\t", ...) and which styles have them; any other byte that may not stand
// as it is gets the style's numeric form. Free of I/O.

#include <string>
#include <string_view>

namespace brivvo {

enum class QuoteStyle {
  flag,  // \" \\ \n \t \r, else \xHH for control bytes and DEL
  yaml,  // as flag, and \0 \a \b \v \f \e
  json,  // \" \\ \n \r \t, else \u00HH for control bytes and < > &
};

// Appends the byte's escape when it needs one; false (nothing appended) when
// it stands as it is. Bytes from 0x80 up are never escaped here.
bool appendEscaped(std::string& out, unsigned char byte, QuoteStyle style);

// The whole text in double quotes, escaped for the style.
std::string doubleQuoted(std::string_view text, QuoteStyle style);

}  // namespace brivvo
