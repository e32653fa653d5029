#include "protocol/header_block.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace brivvo::protocol {
namespace {

constexpr std::size_t kMaxNestingDepth = 10000;

}  // namespace

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string key(name);
  for (char c : name) {
    if (!isTokenChar(c)) return key;
  }
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return key;
}

HeaderMap readHeaderBlock(std::string_view block) {
  // The parser recurses once per nesting level. Real header blocks nest two
  // levels deep; 10000 levels keep a hostile block well under 1 MiB of stack,
  // and a deeper one counts as malformed. The monotonic resource lets the
  // tree go without a recursive walk over it.
  boost::json::parse_options options;
  options.max_depth = kMaxNestingDepth;
  options.allow_invalid_utf8 = true;
  boost::json::monotonic_resource arena;
  boost::json::error_code ec;
  boost::json::value parsed =
      boost::json::parse(boost::json::string_view(block.data(), block.size()), ec, &arena, options);

  HeaderMap headers;
  if (ec || !parsed.is_object()) return headers;
  // The parsed object already holds the later of two equal names.
  for (const auto& member : parsed.get_object()) {
    std::vector<std::string>& values = headers[std::string(member.key())];
    if (!member.value().is_array()) continue;
    const boost::json::array& items = member.value().get_array();
    values.reserve(items.size());
    for (const auto& item : items) {
      if (item.is_string()) {
        const boost::json::string& text = item.get_string();
        values.emplace_back(text.data(), text.size());
      } else {
        values.emplace_back();
      }
    }
  }
  return headers;
}

}  // namespace brivvo::protocol
