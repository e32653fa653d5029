#include "protocol/header_block.h"

#include <gtest/gtest.h>

#include <string>

namespace brivvo::protocol {
namespace {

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readHeaderBlock(c.block), c.expected);
  }
}

TEST(ReadHeaderBlock, KeepsInvalidUtf8Bytes) {
  std::string block = "{\"A\":[\"x\xff\xfey\"]}";
  EXPECT_EQ(readHeaderBlock(block), (HeaderMap{{"A", {"x\xff\xfey"}}}));
}

// Nesting inside a value only empties that value; nesting far beyond any
// real block counts as malformed instead of exhausting the stack.
TEST(ReadHeaderBlock, DeepNesting) {
  auto nested = [](int depth) {
    std::string block = R"({"B":["b"],"A":[)";
    block.append(depth, '[');
    block.append(depth, ']');
    return block + "]}";
  };
  EXPECT_EQ(readHeaderBlock(nested(5000)), (HeaderMap{{"A", {""}}, {"B", {"b"}}}));
  EXPECT_EQ(readHeaderBlock(nested(1000000)), HeaderMap{});
}

}  // namespace
}  // namespace brivvo::protocol
