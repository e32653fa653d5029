// The real brivvo-server with nobody reading its standard error (a journal
// that stalled, `brivvo-server | slow-reader`): it goes on answering, drops
// the log lines its writer cannot hold, and says how many once the reader
// catches up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace brivvo::servertest {
namespace {

TEST(StalledLog, RequestsAreAnsweredWhileNobodyReadsTheLogAndTheDropsAreToldAfter) {
  // The harness reads the service's standard error only when asked: from
  // here on, nobody does.
  ServiceProcess service;
  // Each access line carries its request's 4 kB path: the pipe is full after
  // some 16 requests, the writer's queue after some 250 more.
  const std::string path = "/" + std::string(4000, 'p') + "/";
  constexpr int kRequests = 400;
  for (int i = 0; i < kRequests; ++i) {
    const std::string answer =
        rawExchange(service.port(),
                    "GET " + path + std::to_string(i) + " HTTP/1.1\r\nHost: " + service.domain() +
                        "\r\nConnection: close\r\n\r\n",
                    3s);
    ASSERT_THAT(answer, ::testing::StartsWith("HTTP/1.1 404")) << "request " << i;
  }

  // The reader drains: what the queue held comes out, then the count of the
  // lines that went.
  static const std::regex kNote(R"(log: (\d+) lines dropped: standard error was not read)");
  std::smatch note;
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    log = service.log();
  } while (!std::regex_search(log, note, kNote) && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(note.empty()) << log.substr(log.size() > 300 ? log.size() - 300 : 0);
  const std::size_t dropped = std::stoul(note[1]);
  EXPECT_GT(dropped, 0u);
  std::size_t logged = 0;
  for (std::size_t at = log.find("access - GET " + path); at != std::string::npos;
       at = log.find("access - GET " + path, at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged + dropped, static_cast<std::size_t>(kRequests));
  // Told after the lines it kept.
  EXPECT_EQ(log.find("access - GET " + path, note.position(0)), std::string::npos);
}

}  // namespace
}  // namespace brivvo::servertest
