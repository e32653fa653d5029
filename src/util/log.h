#pragma once
// The diagnostics logger: one line per call on standard error, behind the
// local date and time ("2006/01/02 15:04:05 "). Safe from any thread; lines
// never interleave.
//
// LineBatch gives the same lines for a log written once per request: lines
// are gathered and written together, with one write, a few milliseconds
// after the first of them (sooner once many have gathered), and when the
// batch is flushed or destroyed.

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace brivvo::log {

// How lines are written: text ("<date> <time> <message>"), or one JSON
// object a line for log stacks: {"time":"<RFC 3339, UTC>","level":"info",
// "event":"log","message":"..."}. Set once at start, before any line.
enum class Format { text, json };
void SetFormat(Format format);
Format CurrentFormat();

// Writes "<date> <time> <message>\n" (or its JSON line) as one write.
void Printf(std::string_view message);

// The JSON line's opening: {"time":"...","level":"<level>","event":"<event>"
// (no closing brace).
std::string JsonLineStart(std::string_view level, std::string_view event);

// Not thread-safe: every call runs on the executor given.
class LineBatch {
 public:
  static constexpr std::chrono::milliseconds kDelay{5};
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  explicit LineBatch(boost::asio::any_io_executor executor, int fd = STDERR_FILENO);
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;
  ~LineBatch();

  // The line Printf would write, written later.
  void add(std::string_view message);
  // A whole line as it is (a JSON object), written later.
  void addLine(std::string_view line);
  // Writes what has gathered now.
  void flush();

 private:
  void scheduleFlush();

  int fd_;
  std::string pending_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
};

}  // namespace brivvo::log
