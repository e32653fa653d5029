/*
 * Checks the text, address, digest and logging helpers against fixed expected results. The tests
 * share no state and can run in any order; where there are many inputs, a table pairs each with
 * its result and one loop compares them. The log test instead sends real output through a pipe,
 * reads it back with a small helper, and depends on the order of adding, running the event loop
 * and destroying the batch.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <regex>
#include <string>
#include <utility>

#include "util/ascii.h"
#include "util/escape.h"
#include "util/host_port.h"
#include "util/log.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace brivvo {
namespace {

TEST(Ascii, CaseAndBlanksIgnoreTheLocaleAndNonAscii) {
  EXPECT_EQ(asciiLower("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
  EXPECT_TRUE(equalsIgnoringCase("Upgrade", "uPGRADE"));
  EXPECT_FALSE(equalsIgnoringCase("Upgrade", "Upgrades"));
  // 0xC9 and 0xE9 are one letter in Latin-1, never equal here.
  EXPECT_FALSE(equalsIgnoringCase("\xc9", "\xe9"));
  EXPECT_TRUE(startsWithIgnoringCase("Proxy-Authorization", "proxy-"));
  EXPECT_EQ(trimBlanks(" \t value \t"), "value");
  // Carriage return and line feed are not blanks to trimBlanks, which takes off spaces and tabs;
  // trimSpace strips them too.
  EXPECT_EQ(trimBlanks("\r\nvalue\r\n"), "\r\nvalue\r\n");
  EXPECT_EQ(trimSpace("\r\n\v\f value\t\r\n"), "value");
  EXPECT_EQ(trimSpace(" \t "), "");
}

TEST(Escape, OneTableForEveryQuotedText) {
  const std::string every = std::string("\"\\\n\t\r") + std::string(1, '\0') + "\a\b\v\f\x1b\x01\x7f<&>\xc3\xa9z";
  struct Case {
    QuoteStyle style;
    const char* quoted;
  };
  // Raw strings hold the escapes as backslash text; the ordinary literals between them hold real
  // bytes, such as the 0x7f that JSON leaves unescaped.
  const Case cases[] = {
      {QuoteStyle::flag,
       R"("\"\\\n\t\r\x00\x07\x08\x0b\x0c\x1b\x01\x7f<&>)" "\xc3\xa9" R"(z")"},
      {QuoteStyle::yaml,
       R"("\"\\\n\t\r\0\a\b\v\f\e\x01\x7f<&>)" "\xc3\xa9" R"(z")"},
      {QuoteStyle::json,
       R"("\"\\\n\t\r\u0000\u0007\u0008\u000b\u000c\u001b\u0001)" "\x7f" R"(\u003c\u0026\u003e)"
       "\xc3\xa9" R"(z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    EXPECT_EQ(doubleQuoted(every, c.style), c.quoted);
  }
}

TEST(Utf8, RemoveInvalidKeepsEveryValidSequence) {
  // The literal is split after \xff because a hex escape takes every hex digit that follows, b
  // included. The NUL row gives its length, 3 + 1 + 4 = 8, or the string would end at "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "ab"},
      {"__NEXT\x80\x81_RSC", "__NEXT_RSC"},
      {"\xc3", ""},  // cut short at the end
      {"\xe2\x82"
       "x",
       "x"},                     // cut short before an ASCII byte
      {"\xc0\xaf", ""},          // overlong form
      {"\xe0\x80\xaf", ""},      // overlong three-byte form
      {"\xed\xa0\x80", ""},      // surrogate
      {"\xf4\x90\x80\x80", ""},  // above U+10FFFF
      {"\xf5\x80\x80\x80", ""},  // lead byte never valid
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // highest valid forms
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
      {"\x80\xc3\xa9\x80", "\xc3\xa9"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(removeInvalidUtf8(input), want) << input;
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(isValidUtf8("caf\xc3"));
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));
  EXPECT_EQ(utf8SequenceLength("a\xe2\x82\xac", 1), 3u);
  EXPECT_EQ(utf8SequenceLength("a", 1), 0u) << "past the end";
}

TEST(HostPort, Split) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::string_view port;
    bool hasPort;
    bool wellFormed;
  };
  // A colon with nothing after it still sets hasPort, which an empty port alone can't show.
  const Case cases[] = {
      {"example.com", "example.com", "", false, true},
      {"example.com:8080", "example.com", "8080", true, true},
      {"example.com:", "example.com", "", true, true},
      {"127.0.0.1:7800", "127.0.0.1", "7800", true, true},
      {"[::1]", "::1", "", false, true},
      {"[::1]:443", "::1", "443", true, true},
      {"::1", "::1", "", false, true},  // IPv6 without brackets has no port
      {"[::1", "::1", "", false, false},
      {"[::1]x", "::1", "", false, false},
      {"", "", "", false, true},
  };
  for (const auto& c : cases) {
    auto split = splitHostPort(c.text);
    EXPECT_EQ(split.host, c.host) << c.text;
    EXPECT_EQ(split.port, c.port) << c.text;
    EXPECT_EQ(split.hasPort, c.hasPort) << c.text;
    EXPECT_EQ(split.wellFormed, c.wellFormed) << c.text;
  }
}

TEST(Sha256, KnownDigestAndComparison) {
  Sha256Digest abc = sha256("abc");
  std::string hex;
  for (auto byte : abc) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High four bits first: 0xba gives 11, then 10, so "ba".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(sameDigest(abc, sha256("abc")));
  EXPECT_FALSE(sameDigest(abc, sha256("abd")));
}

// What a pipe holds now, without waiting.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // On an empty non-blocking pipe read returns -1, which ends the loop. A blocking descriptor
    // would hang here while the write end is open.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(LineBatch, GathersLinesAndWritesThemTogetherLater) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  // Room for everything written below, so no write is cut short.
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 0);
  {
    // Declared before the batch so that it is destroyed after it, as the batch is given its
    // executor.
    boost::asio::io_context ioc;
    log::LineBatch batch(ioc.get_executor(), fds[1]);
    batch.add("GET / 200");
    batch.add("POST /form 303\n");
    EXPECT_EQ(drain(fds[0]), "") << "nothing is written at once";
    // The delayed write happens only while the context runs, so the delay must be under one second
    // for the text to arrive.
    ioc.run_for(std::chrono::seconds(1));
    const std::string written = drain(fds[0]);
    // One newline ends each line whether or not the caller gave one; regex_match must cover the
    // whole text, so a doubled newline fails.
    const std::regex twoLines(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d GET / 200\n)"
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d POST /form 303\n)");
    EXPECT_TRUE(std::regex_match(written, twoLines)) << written;

    // Many lines go out before the delay; what is left goes when the batch
    // does.
    const std::string line(1000, 'x');
    // The context is not run here, so add itself must write. The count rounds up: were the limit
    // 2500, i would take 0, 1 and 2, giving 3000 bytes before time stamps.
    for (std::size_t i = 0; i * line.size() < log::LineBatch::kFlushBytes; ++i) batch.add(line);
    EXPECT_GE(drain(fds[0]).size(), log::LineBatch::kFlushBytes);
    batch.add("last");
  }
  // Read after the inner scope, whose end destroys the batch and so writes what it still held; the
  // leading space is the one after the time stamp.
  EXPECT_NE(drain(fds[0]).find(" last\n"), std::string::npos);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace brivvo
