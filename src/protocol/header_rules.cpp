#include "protocol/header_rules.h"

#include <algorithm>

#include "util/ascii.h"

namespace brivvo::protocol {

bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool isCanonicalHeaderKey(std::string_view name) {
  if (!isToken(name)) return true;
  bool upper = true;
  for (const char c : name) {
    if (c != (upper ? asciiUpperChar(c) : asciiLowerChar(c))) return false;
    upper = c == '-';
  }
  return true;
}

std::string_view canonicalHeaderKeyIn(std::string_view name, std::vector<std::string>& recased) {
  if (isCanonicalHeaderKey(name)) return name;
  return recased.emplace_back(canonicalHeaderKey(name));
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (!isToken(name)) return key;
  bool upper = true;
  for (char& c : key) {
    c = upper ? asciiUpperChar(c) : asciiLowerChar(c);
    // Only '-' starts a new word, so "x-1ab" becomes "X-1ab": the digit uses up the upper-case
    // turn.
    upper = c == '-';
  }
  return key;
}

}  // namespace brivvo::protocol
