// The logger's batches of lines, written together a moment later; the
// bounded queue in front of the writer thread; the writer with a reader that
// stalls.

#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

#include "util/log_queue.h"
#include "util/log_writer.h"

namespace brivvo {
namespace {

using namespace std::chrono_literals;

// What a pipe holds now, without waiting.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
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
    boost::asio::io_context ioc;
    log::LineBatch batch(ioc.get_executor(), fds[1]);
    batch.add("GET / 200");
    batch.add("POST /form 303\n");
    EXPECT_EQ(drain(fds[0]), "") << "nothing is written at once";
    ioc.run_for(std::chrono::seconds(1));
    const std::string written = drain(fds[0]);
    const std::regex twoLines(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d GET / 200\n)"
                              R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d POST /form 303\n)");
    EXPECT_TRUE(std::regex_match(written, twoLines)) << written;

    // Many lines go out before the delay; what is left goes when the batch
    // does.
    const std::string line(1000, 'x');
    for (std::size_t i = 0; i * line.size() < log::LineBatch::kFlushBytes; ++i) batch.add(line);
    EXPECT_GE(drain(fds[0]).size(), log::LineBatch::kFlushBytes);
    batch.add("last");
  }
  EXPECT_NE(drain(fds[0]).find(" last\n"), std::string::npos);
  ::close(fds[0]);
  ::close(fds[1]);
}

std::string noteOf(std::uint64_t dropped) { return "dropped " + std::to_string(dropped) + "\n"; }

// Step by step: bytes are counted from the push until the writer says they
// are written, past the bound lines are dropped (the rest of a batch with
// them), and the note of how many comes before the next line that is kept,
// or as soon as the writer has caught up.
TEST(LogQueue, BoundsWhatItHoldsAndTellsWhatItDropped) {
  log::LogQueue queue(20, noteOf);
  EXPECT_EQ(queue.push("aaaa\nbbbb\n"), 0u);
  EXPECT_EQ(queue.take(), "aaaa\nbbbb\n");
  EXPECT_EQ(queue.heldBytes(), 10u);                   // taken, not yet written
  EXPECT_EQ(queue.push("cccc\ndddd\neeee\nf\n"), 2u);  // to 20 bytes exactly; the rest goes
  EXPECT_EQ(queue.push("gg\n"), 1u);
  EXPECT_EQ(queue.heldBytes(), 20u);
  queue.written(10);
  EXPECT_EQ(queue.heldBytes(), 10u);
  EXPECT_EQ(queue.push("hh\n"), 0u);
  EXPECT_EQ(queue.push(std::string(21, 'i') + "\n"), 1u);  // never fits
  EXPECT_EQ(queue.take(), "cccc\ndddd\ndropped 3\nhh\n");
  EXPECT_EQ(queue.heldBytes(), 23u);  // the note passes the bound by its own size
  EXPECT_TRUE(queue.empty());
  queue.written(23);
  EXPECT_EQ(queue.take(), "dropped 1\n");  // caught up: told without waiting for a line
  queue.written(10);
  EXPECT_EQ(queue.heldBytes(), 0u);
  EXPECT_TRUE(queue.take().empty());
  EXPECT_EQ(queue.droppedLines(), 4u);
}

// Reads until what came ends with `suffix`, or the time is up.
std::string readUntil(int fd, const std::string& suffix, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (!out.ends_with(suffix) && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Nobody reads the pipe: pushes go on at once, what passes the queue's bound
// is dropped and counted, and once the reader drains, every kept line comes
// out whole and in order, then the note. A reader stalled for good does not
// hold up the stop past its limit.
TEST(LogWriter, AStalledReaderCostsDroppedLinesNotAWait) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  constexpr std::size_t kBound = 16 * 1024;
  constexpr int kLines = 1000;
  {
    log::LogWriter writer(fds[1], kBound, noteOf);
    std::size_t dropped = 0;
    for (int i = 0; i < kLines; ++i) {
      dropped += writer.push("line " + std::to_string(i) + " " + std::string(90, 'x') + "\n");
      ASSERT_LE(writer.heldBytes(), kBound);
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, static_cast<std::size_t>(kLines));
    EXPECT_EQ(writer.droppedLines(), dropped);

    const std::string out = readUntil(fds[0], noteOf(dropped), 10s);
    ASSERT_TRUE(out.ends_with(noteOf(dropped)))
        << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    std::istringstream lines(out.substr(0, out.size() - noteOf(dropped).size()));
    int previous = -1;
    std::size_t kept = 0;
    for (std::string line; std::getline(lines, line);) {
      int number = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "line %d ", &number), 1) << line;
      EXPECT_EQ(line.size(), line.find(' ', 5) + 1 + 90) << line;  // whole
      EXPECT_GT(number, previous);
      previous = number;
      ++kept;
    }
    EXPECT_EQ(kept + dropped, static_cast<std::size_t>(kLines));

    for (int i = 0; i < kLines; ++i) writer.push(std::string(99, 'y') + "\n");
    const auto stopping = std::chrono::steady_clock::now();
    writer.stop(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace brivvo
