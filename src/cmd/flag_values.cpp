/*
 * Turns option text into integers and booleans, reporting failure as an Error and not by
 * exception. parseInteger strips the sign and picks the largest magnitude that sign allows,
 * parseMagnitude reads the base and digits within that limit, and the sign is applied last.
 * Underscores are skipped while reading and their placement is checked afterwards on the whole
 * text.
 */
#include "cmd/flag_values.h"

#include <limits>

#include "util/ascii.h"
#include "util/escape.h"

namespace brivvo::cmd {

namespace {

constexpr const char* kInvalidSyntax = "invalid syntax";
constexpr const char* kOutOfRange = "value out of range";

// Underscores must each sit between two digits, or between a base prefix and
// a digit.
bool underscoresWellPlaced(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  // Starting from '^' makes a leading underscore fail, since one is accepted only directly after
  // '0'. "1_000" passes; "_1", "1__0" and "1_" do not.
  char previous = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' &&
      (asciiLowerChar(text[1]) == 'b' || asciiLowerChar(text[1]) == 'o' ||
       asciiLowerChar(text[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_ff" through.
    previous = '0';
    hex = asciiLowerChar(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= '0' && c <= '9') || (hex && asciiLowerChar(c) >= 'a' && asciiLowerChar(c) <= 'f')) {
      previous = '0';
      continue;
    }
    if (c == '_') {
      if (previous != '0') return false;
      previous = '_';
      continue;
    }
    if (previous == '_') return false;
    previous = '!';
  }
  return previous != '_';
}

// The magnitude, at most `limit`.
Expected<std::uint64_t> parseMagnitude(std::string_view digits, std::string_view whole,
                                       std::uint64_t limit) {
  if (digits.empty()) return Error{kInvalidSyntax};
  unsigned base = 10;
  if (digits[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls to the octal case below,
    // where 'x' is refused as a digit.
    if (digits.size() >= 3 && asciiLowerChar(digits[1]) == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else if (digits.size() >= 3 && asciiLowerChar(digits[1]) == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (digits.size() >= 3 && asciiLowerChar(digits[1]) == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else {
      // A plain "0" also lands here: nothing remains after the removal, the loop does not run and
      // the value stays 0.
      base = 8;
      digits.remove_prefix(1);
    }
  }
  bool sawUnderscore = false;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned digit;
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (asciiLowerChar(c) >= 'a' && asciiLowerChar(c) <= 'z') {
      digit = static_cast<unsigned>(asciiLowerChar(c) - 'a' + 10);
    } else {
      return Error{kInvalidSyntax};
    }
    if (digit >= base) return Error{kInvalidSyntax};
    // Tested before multiplying so the arithmetic cannot wrap. With limit 9223372036854775807 and
    // value 922337203685477580, a next digit of 7 is accepted, while 8 lowers the bound to
    // 922337203685477579 and fails.
    if (value > (limit - digit) / base) return Error{kOutOfRange};
    value = value * base + digit;
  }
  if (sawUnderscore && !underscoresWellPlaced(whole)) return Error{kInvalidSyntax};
  return value;
}

}  // namespace

Expected<std::int64_t> parseInteger(std::string_view text) {
  if (text.empty()) return Error{kInvalidSyntax};
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive, so the limit depends on the sign. A
  // lone sign leaves no digits and is a syntax error.
  auto magnitude = parseMagnitude(digits, text, negative ? kMax + 1 : kMax);
  if (!magnitude) return magnitude.error();
  if (negative) {
    // -(2^63) has no positive counterpart; build it from -(2^63 - 1).
    if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
  }
  return static_cast<std::int64_t>(*magnitude);
}

// Spellings are compared exactly, so "tRUE", "yes" and empty text are refused.
Expected<bool> parseSwitch(std::string_view text) {
  for (std::string_view on : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == on) return true;
  }
  for (std::string_view off : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == off) return false;
  }
  return Error{kInvalidSyntax};
}

std::string quoted(std::string_view text) { return doubleQuoted(text, QuoteStyle::flag); }

}  // namespace brivvo::cmd
