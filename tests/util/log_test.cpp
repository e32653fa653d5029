// The logger's batches of lines, written together a moment later.

#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <regex>
#include <string>

namespace brivvo {
namespace {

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

}  // namespace
}  // namespace brivvo
