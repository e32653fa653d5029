#include "protocol/header_block.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace brivvo::protocol {
namespace {

constexpr std::size_t kMaxNestingDepth = 10000;

}  // namespace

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
