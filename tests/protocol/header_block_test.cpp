/*
 * Feeds JSON text to readHeaderBlock and compares the map of header names to value lists that
 * comes back. Called with a block alone, the reader returns a plain map, which is empty when the
 * block is malformed. Called with a HeaderBound as well, it returns a result holding either the
 * map or an error that says which limit was passed. The tables pin single rules, and the last test
 * compares the reader with a second implementation, readThroughATree, on generated blocks.
 */
#include "protocol/header_block.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace brivvo::protocol {
namespace {

// Two kinds of bad input end differently. A block that is malformed or is not an object gives an
// empty map, while a member whose value is not an array keeps its name with no values. Elements
// that are not strings keep their place as empty strings, so positions in the list still match the
// block.
TEST(ReadHeaderBlock, Table) {
  struct Case {
    const char* name;
    std::string block;
    HeaderMap expected;
  };
  const Case cases[] = {
      {"empty block", "", {}},
      {"cut off in the middle", R"({"Accept":["text/html"],"X-Id":["1)", {}},
      {"trailing garbage", R"({"A":["x"]} x)", {}},
      {"array", "[]", {}},
      {"string", R"("x")", {}},
      {"number", "1", {}},
      {"true", "true", {}},
      {"null", "null", {}},
      {"empty object", "{}", {}},
      {"whitespace around", " \n{ \"A\" : [ \"x\" ] }\t", {{"A", {"x"}}}},
      {"values in order", R"({"Accept":["a","b"],"X":[]})", {{"Accept", {"a", "b"}}, {"X", {}}}},
      {"string value", R"({"A":"x"})", {{"A", {}}}},
      {"null value", R"({"A":null})", {{"A", {}}}},
      {"object value", R"({"A":{"b":["c"]}})", {{"A", {}}}},
      {"non-string elements",
       R"({"A":["a",1,"b",null,["c"],{},true]})",
       {{"A", {"a", "", "b", "", "", "", ""}}}},
      {"later duplicate replaces",
       R"({"A":["1"],"B":["b"],"A":["2","3"]})",
       {{"A", {"2", "3"}}, {"B", {"b"}}}},
      {"duplicate with non-array", R"({"A":["1"],"A":5})", {{"A", {}}}},
      {"names exactly as written",
       R"({"x-FOO":["1"],"X-Foo":["2"],"host":["h"]})",
       {{"X-Foo", {"2"}}, {"host", {"h"}}, {"x-FOO", {"1"}}}},
      {"escapes decoded", R"({"A":["\u003c\"\n"]})", {{"A", {"<\"\n"}}}},
      {"escapes in names", R"({"X-\u0041b":["1"]})", {{"X-Ab", {"1"}}}},
      {"names and strings nested in elements pass by",
       R"({"A":[{"B":["x"],"k":"v"},"z",[["y"],"w"]],"C":["c"]})",
       {{"A", {"", "z", ""}}, {"C", {"c"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readHeaderBlock(c.block), c.expected);
  }
}

TEST(ReadHeaderBlock, KeepsInvalidUtf8Bytes) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so a strict JSON parser would reject this
  // block. The y after \xfe is no hex digit, so it ends the escape.
  std::string block = "{\"A\":[\"x\xff\xfey\"]}";
  EXPECT_EQ(readHeaderBlock(block), (HeaderMap{{"A", {"x\xff\xfey"}}}));
}

// Nesting inside a value only empties that value; nesting far beyond any
// real block counts as malformed instead of exhausting the stack.
TEST(ReadHeaderBlock, DeepNesting) {
  // Puts depth nested arrays inside the value list of A, so nested(1) is {"B":["b"],"A":[[]]}. B
  // stands first so that it has been read before the nesting starts.
  auto nested = [](int depth) {
    std::string block = R"({"B":["b"],"A":[)";
    block.append(depth, '[');
    block.append(depth, ']');
    return block + "]}";
  };
  // However deep it goes, the nest is a single element of A that is not a string, hence one empty
  // value.
  EXPECT_EQ(readHeaderBlock(nested(5000)), (HeaderMap{{"A", {""}}, {"B", {"b"}}}));
  // B was complete before the nesting became too deep, yet it is gone as well: a malformed block
  // yields nothing, not the part read so far.
  EXPECT_EQ(readHeaderBlock(nested(1000000)), HeaderMap{});
}

// A block's length is checked before any of it is read, its lines as they
// are read: exactly at either bound passes, one past it fails.
TEST(ReadHeaderBlock, WithinABound) {
  const HeaderBound bound{64, 3};
  // {"A":["xx…"]} of exactly `size` bytes.
  auto ofSize = [](std::size_t size) {
    // The frame around the value is 10 bytes, so size 64 gets 54 x's. A size below 10 would wrap
    // the unsigned subtraction.
    return R"({"A":[")" + std::string(size - std::string_view(R"({"A":[""]})").size(), 'x') +
           R"("]})";
  };
  struct Case {
    const char* name;
    std::string block;
    const char* error;  // nothing when it is read
  };
  // Each array element is one line, and a name without elements is one line too. So
  // {"A":["1","2"],"B":[]} makes 2 + 1 = 3 lines and just passes.
  const Case cases[] = {
      {"exactly the bytes", ofSize(64), nullptr},
      {"a byte over", ofSize(65), "65 bytes of headers, at most 64"},
      // Parsed, it would be too many lines; its length refuses it first.
      {"over in both: refused unread",
       R"({"A":["1","2","3","4","5","6","7","8","9","10","11","12","13","14"]})",
       "68 bytes of headers, at most 64"},
      {"malformed and over", std::string(65, '['), "65 bytes of headers, at most 64"},
      {"exactly the lines: values, and a name without", R"({"A":["1","2"],"B":[]})", nullptr},
      {"a value past them", R"({"A":["1","2","3"],"B":[]})", "more than 3 header lines"},
      {"a name without values past them", R"({"A":["1","2"],"B":[],"C":[]})",
       "more than 3 header lines"},
      {"members that are not arrays count", R"({"A":["1","2"],"B":null,"C":5})",
       "more than 3 header lines"},
      {"elements that are not strings count", R"({"A":[1,{},["x","y"],"z"]})",
       "more than 3 header lines"},
      {"what nests deeper is one line", R"({"A":[["x","y","z","w"]],"B":["b"]})", nullptr},
      {"a name given again counts again", R"({"A":["1"],"A":["2"],"A":["3"],"A":["4"]})",
       "more than 3 header lines"},
      {"malformed within the bound: no headers", R"({"A":["1")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readHeaderBlock(c.block, bound);
    if (c.error) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().message;
    // Within the bound the two forms must agree. That includes the malformed block, which counts
    // as read and gives an empty map rather than an error.
    EXPECT_EQ(*read, readHeaderBlock(c.block));
  }
}

// The reader against the plain way of doing the same: parse a document
// tree, then copy it out. Blocks are made of pieces that hit every rule
// (duplicates, non-arrays, nesting, escapes, parts cut off).
HeaderMap readThroughATree(std::string_view block) {
  boost::json::parse_options options;
  // Boost.JSON stops at a depth of 32 by default; a higher limit keeps the tree from failing on
  // nesting that the reader accepts.
  options.max_depth = 10000;
  // Without this the parser would refuse byte sequences that the reader keeps as they are.
  options.allow_invalid_utf8 = true;
  boost::json::error_code ec;
  boost::json::value parsed =
      boost::json::parse(boost::json::string_view(block.data(), block.size()), ec, {}, options);
  HeaderMap headers;
  if (ec || !parsed.is_object()) return headers;
  for (const auto& member : parsed.get_object()) {
    // The name is entered before the array check, so a member that is not an array still appears,
    // with an empty list. Of members with equal names the parsed object holds only the last, so
    // values of an earlier one are never appended to.
    protocol::HeaderValues& values = headers[std::string(member.key())];
    if (!member.value().is_array()) continue;
    for (const auto& item : member.value().get_array()) {
      values.emplace_back(item.is_string() ? std::string(item.get_string()) : std::string());
    }
  }
  return headers;
}

TEST(ReadHeaderBlock, AgreesWithADocumentTreeOnMadeUpBlocks) {
  // "A" is listed twice to make duplicate names more frequent, and the escaped name must come out
  // as X-A.
  const std::vector<std::string> names = {R"("A")", R"("b")", R"("X-\u0041")", R"("")", R"("A")"};
  const std::vector<std::string> values = {
      R"(["x"])", R"([])", R"(["a","b\n"])", R"(null)", R"("s")", R"(7)", R"({"k":["v"]})",
      R"([1,"y",{"z":["q"]},[["w"]],true])", R"(["\ud83d\ude00"])", R"(["x\"y"])"};
  // A fixed seed gives the same sequence on every run, so a failing block can be produced again.
  std::uint32_t seed = 12345;
  auto next = [&](std::size_t bound) {
    seed = seed * 1664525u + 1013904223u;
    // Drops the low 8 bits, which repeat with short periods in a generator of this kind. The bound
    // must not be zero.
    return static_cast<std::size_t>(seed >> 8) % bound;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string block = "{";
    const std::size_t members = next(5);
    for (std::size_t m = 0; m < members; ++m) {
      if (m > 0) block += ",";
      block += names[next(names.size())] + ":" + values[next(values.size())];
    }
    block += "}";
    // Now and then cut short, or with something after the object.
    if (next(8) == 0) block.resize(next(block.size() + 1));
    // After a whole block, a space is still valid but a second object makes it malformed, and then
    // both sides must return an empty map.
    if (next(10) == 0) block += next(2) == 0 ? " " : " {}";
    ASSERT_EQ(readHeaderBlock(block), readThroughATree(block)) << block;
  }
}

}  // namespace
}  // namespace brivvo::protocol
