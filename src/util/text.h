#pragma once
// Small text helpers shared across layers.

#include <string>
#include <string_view>

namespace brivvo {

// ASCII lower case; other bytes are left as they are, whatever the locale.
inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace brivvo
