#pragma once
// The diagnostics logger: one line per call on standard error, behind the
// local date and time ("2006/01/02 15:04:05 "). Safe from any thread; lines
// never interleave.
//
// A program that must never wait on its log (the service: a stalled journal
// or a full pipe would stall every tunnel) starts a writer thread, and from
// then on lines are handed to it through a queue bounded in bytes; past the
// bound they are dropped and counted, and a line says how many once the
// reader has caught up. Without one (the client) each line is written at
// once, so it keeps its place among what the program prints on standard
// output.
//
// LineBatch gives the same lines for a log written once per request: lines
// are gathered and written together, with one write (or one wake of the
// writer thread), a few milliseconds after the first of them (sooner once
// many have gathered), and when the batch is flushed or destroyed.

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/deadline.h"

namespace brivvo::log {

// How lines are written: text ("<date> <time> <message>"), or one JSON
// object a line for log stacks: {"time":"<RFC 3339, UTC>","level":"info",
// "event":"log","message":"..."}. Set once at start, before any line.
enum class Format { text, json };
void SetFormat(Format format);
Format CurrentFormat();

// Writes "<date> <time> <message>\n" (or its JSON line) as one write, or
// hands it to the writer thread when one runs.
void Printf(std::string_view message);

// From here on standard error is written by a thread of its own, through a
// queue of at most `queueBytes`. Once, at start, after SetFormat.
void StartWriter(std::size_t queueBytes = 1 << 20);
// Writes what is queued, waiting at most `limit` for a slow reader, and ends
// the writer thread; later lines are written at once again. At exit, so that
// nothing logged before a clean stop is lost.
void StopWriter(std::chrono::milliseconds limit);
// The line that tells of `dropped` lines lost to a reader that fell behind.
std::string DroppedLinesNote(std::uint64_t dropped);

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
  // Hands a whole line on: queued for the writer thread when one writes to
  // this batch's descriptor, else gathered here.
  void take(std::string_view line);

  int fd_;
  std::string pending_;
  std::size_t unwoken_ = 0;  // bytes queued for the writer since its last wake
  boost::asio::any_io_executor executor_;
  // The flush a few milliseconds after the first line of a batch; it goes
  // with the batch, so a batch gone never flushes.
  std::optional<Deadline> flushLater_;
};

}  // namespace brivvo::log
