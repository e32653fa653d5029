/*
 * Checks the JSON writers against exact text, because encoded lengths and byte comparisons depend
 * on it. String escaping comes first, since keys and values of the object, header and error
 * writers are quoted the same way. Objects come out without spaces and with keys in byte order,
 * whatever order the input had.
 */
#include "protocol/json_writer.h"

#include <gtest/gtest.h>

namespace brivvo::protocol {
namespace {

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
      {"bad\xFF"
       "end",
       R"("bad\ufffdend")"},
      {"cut\xE2\x9C", R"("cut\ufffd\ufffd")"},
      {"overlong\xC0\xAF", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xED\xA0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonObject, SortedCompactByteOrder) {
  EXPECT_EQ(writeStringObject({{"project_id", "p"}, {"local_port", "3000"}}),
            R"({"local_port":"3000","project_id":"p"})");
  // Byte order puts "B" (0x42) before "api_key" (0x61).
  EXPECT_EQ(writeStringObject({{"tcp", "true"}, {"api_key", "k"}, {"b", "1"}, {"B", "2"}}),
            R"({"B":"2","api_key":"k","b":"1","tcp":"true"})");
  EXPECT_EQ(writeStringObject({}), "{}");
}

TEST(JsonHeaderMap, Shapes) {
  EXPECT_EQ(writeHeaderMap({}), "{}");
  // A name with no values keeps its key and gets an empty array.
  HeaderMap headers{{"X-B", {"1", "2"}}, {"Content-Type", {"text/html"}}, {"a-lower", {}}};
  EXPECT_EQ(writeHeaderMap(headers),
            R"({"Content-Type":["text/html"],"X-B":["1","2"],"a-lower":[]})");
}

TEST(JsonHeaderLines, CanonicalGatheredSortedLikeTheMap) {
  // Names are made canonical before grouping, so "x-b" and "X-B" share one key with values in
  // arrival order.
  const std::vector<HeaderLine> lines{
      {"x-b", "1"}, {"Accept", "a"}, {"X-B", "2"}, {"ACCEPT", "b"}, {"bad name", "<&>"}};
  EXPECT_EQ(writeHeaderLines(lines),
            R"({"Accept":["a","b"],"X-B":["1","2"],"bad name":["\u003c\u0026\u003e"]})");
  EXPECT_EQ(writeHeaderLines(lines),
            writeHeaderMap({{"Accept", {"a", "b"}}, {"X-B", {"1", "2"}}, {"bad name", {"<&>"}}}));
  EXPECT_EQ(writeHeaderLines({}), "{}");
}

TEST(JsonError, Object) {
  EXPECT_EQ(writeErrorObject("parse request: payload too short"),
            R"({"error":"parse request: payload too short"})");
  EXPECT_EQ(writeErrorObject("a<b"), R"({"error":"a\u003cb"})");
}

}  // namespace
}  // namespace brivvo::protocol
