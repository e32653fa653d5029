#include "protocol/header_block.h"

#include <boost/json/basic_parser_impl.hpp>
#include <utility>

namespace brivvo::protocol {
namespace {

namespace json = boost::json;
using json::error_code;

constexpr std::size_t kMaxNestingDepth = 10000;

// Builds the header map as the parser reads the block, with no document
// tree in between. Depth 1 is the object's members, depth 2 the elements of
// a member's array; anything nested deeper is read and passed over.
class HeaderBlockHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  HeaderMap headers;
  bool notAnObject = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (depth_ > 0) valueBegins();  // at depth 0: the block itself
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    if (depth_ == 1) {
      values_.clear();
    } else {
      valueBegins();
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    if (depth_ == 1) {
      // Writers keep names in ascending order, so a member nearly always
      // goes at the end; a name given again replaces what came before.
      auto placed = headers.try_emplace(headers.end(), std::move(key_));
      placed->second = std::move(values_);
      values_.clear();
    }
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, error_code&) {
    if (depth_ == 1) pending_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view last, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.assign(pending_).append(last.data(), last.size());
      pending_.clear();
    }
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, error_code&) {
    if (depth_ == 2) pending_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view last, std::size_t, error_code&) {
    if (depth_ == 2) {
      values_.emplace_back(std::move(pending_)).append(last.data(), last.size());
      pending_.clear();
      return true;
    }
    valueBegins();
    return true;
  }

  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, error_code&) { return scalar(); }
  bool on_double(double, json::string_view, error_code&) { return scalar(); }
  bool on_bool(bool, error_code&) { return scalar(); }
  bool on_null(error_code&) { return scalar(); }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  bool scalar() {
    valueBegins();
    return true;
  }

  // A value that is not a member's array begins at the current depth: the
  // whole block when it is not an object, a member without values, or an
  // element that is not a string (an empty value in its place).
  void valueBegins() {
    if (depth_ == 0) {
      notAnObject = true;
    } else if (depth_ == 1) {
      headers.try_emplace(headers.end(), key_)->second.clear();
    } else if (depth_ == 2) {
      values_.emplace_back();
    }
  }

  std::size_t depth_ = 0;
  std::string key_;
  std::string pending_;
  HeaderValues values_;
};

}  // namespace

HeaderMap readHeaderBlock(std::string_view block) {
  // The parser recurses once per nesting level. Real header blocks nest two
  // levels deep; 10000 levels keep a hostile block well under 1 MiB of stack,
  // and a deeper one counts as malformed.
  json::parse_options options;
  options.max_depth = kMaxNestingDepth;
  options.allow_invalid_utf8 = true;
  json::basic_parser<HeaderBlockHandler> parser(options);
  error_code ec;
  const std::size_t used = parser.write_some(false, block.data(), block.size(), ec);
  HeaderBlockHandler& read = parser.handler();
  if (ec || used < block.size() || read.notAnObject) return {};
  return std::move(read.headers);
}

}  // namespace brivvo::protocol
