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
// a member's array; anything nested deeper is read and passed over. Stops
// the parser at the line past `maxLines`, before that line is kept.
class HeaderBlockHandler {
 public:
  explicit HeaderBlockHandler(std::size_t maxLines) : maxLines_(maxLines) {}

  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  HeaderMap headers;
  bool notAnObject = false;
  bool tooManyLines = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    // At depth 0: the block itself.
    if (depth_ > 0 && !valueBegins(ec)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (depth_ == 1) {
      values_.clear();
    } else if (!valueBegins(ec)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code& ec) {
    --depth_;
    if (depth_ == 1) {
      // A name with no values is a line of its own.
      if (values_.empty() && !countLine(ec)) return false;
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
  bool on_string(json::string_view last, std::size_t, error_code& ec) {
    if (depth_ == 2) {
      if (!countLine(ec)) return false;
      values_.emplace_back(std::move(pending_)).append(last.data(), last.size());
      pending_.clear();
      return true;
    }
    return valueBegins(ec);
  }

  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, error_code& ec) { return valueBegins(ec); }
  bool on_uint64(std::uint64_t, json::string_view, error_code& ec) { return valueBegins(ec); }
  bool on_double(double, json::string_view, error_code& ec) { return valueBegins(ec); }
  bool on_bool(bool, error_code& ec) { return valueBegins(ec); }
  bool on_null(error_code& ec) { return valueBegins(ec); }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  // A value that is not a member's array begins at the current depth: the
  // whole block when it is not an object, a member without values, or an
  // element that is not a string (an empty value in its place). False when
  // that line is one too many.
  bool valueBegins(error_code& ec) {
    if (depth_ == 0) {
      notAnObject = true;
    } else if (depth_ == 1) {
      if (!countLine(ec)) return false;
      headers.try_emplace(headers.end(), key_)->second.clear();
    } else if (depth_ == 2) {
      if (!countLine(ec)) return false;
      values_.emplace_back();
    }
    return true;
  }

  bool countLine(error_code& ec) {
    if (++lines_ <= maxLines_) return true;
    tooManyLines = true;
    ec = json::error::exception;
    return false;
  }

  std::size_t maxLines_;
  std::size_t lines_ = 0;
  std::size_t depth_ = 0;
  std::string key_;
  std::string pending_;
  HeaderValues values_;
};

}  // namespace

std::size_t headerLineCount(const HeaderMap& headers) {
  std::size_t lines = 0;
  for (const auto& [name, values] : headers) lines += values.empty() ? 1 : values.size();
  return lines;
}

Expected<void> checkHeaderBound(std::size_t bytes, std::size_t lines, const HeaderBound& bound) {
  if (bytes > bound.bytes) {
    return Error{std::to_string(bytes) + " bytes of headers, at most " +
                 std::to_string(bound.bytes)};
  }
  if (lines > bound.lines) {
    return Error{std::to_string(lines) + " header lines, at most " + std::to_string(bound.lines)};
  }
  return {};
}

HeaderMap readHeaderBlock(std::string_view block) {
  Expected<HeaderMap> read = readHeaderBlock(block, HeaderBound{});
  return read ? std::move(*read) : HeaderMap{};
}

Expected<HeaderMap> readHeaderBlock(std::string_view block, const HeaderBound& bound) {
  // Its length alone refuses a block too long: none of it is parsed.
  if (auto within = checkHeaderBound(block.size(), 0, bound); !within) return within.error();
  // The parser recurses once per nesting level. Real header blocks nest two
  // levels deep; 10000 levels keep a hostile block well under 1 MiB of stack,
  // and a deeper one counts as malformed.
  json::parse_options options;
  options.max_depth = kMaxNestingDepth;
  options.allow_invalid_utf8 = true;
  json::basic_parser<HeaderBlockHandler> parser(options, bound.lines);
  error_code ec;
  const std::size_t used = parser.write_some(false, block.data(), block.size(), ec);
  HeaderBlockHandler& read = parser.handler();
  if (read.tooManyLines) {
    return Error{"more than " + std::to_string(bound.lines) + " header lines"};
  }
  if (ec || used < block.size() || read.notAnObject) return HeaderMap{};
  return std::move(read.headers);
}

}  // namespace brivvo::protocol
