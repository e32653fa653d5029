#include "protocol/tunnel_name.h"

namespace brivvo::protocol {

std::optional<std::string> tunnelNameFault(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name.size() > 63) return "it is longer than 63 characters";
  for (char c : name) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (fits) continue;
    if (c >= 'A' && c <= 'Z') return "it has upper-case letters (names are lower case)";
    return "only lower-case letters, digits and hyphens may be in it";
  }
  if (name.front() == '-' || name.back() == '-') return "it begins or ends with a hyphen";
  return std::nullopt;
}

}  // namespace brivvo::protocol
