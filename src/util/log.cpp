/*
 * Turns messages into stamped text or JSON lines and sends each to the writer thread if one serves
 * the target descriptor, or else straight to that descriptor. Printf does this line by line, while
 * LineBatch delays the write or the wake-up until a timer or a size limit triggers flush(). The
 * process-wide format and writer pointer are shared by both paths, so SetFormat and then
 * StartWriter come before any logging. After StopWriter the pointer stays set and the stopped
 * writer's push() writes directly.
 */
#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "util/escape.h"
#include "util/log_writer.h"

namespace brivvo::log {
namespace {

// The writer thread, once started: never destroyed, so a line from any
// thread late in the process's life still finds it (stopped, it writes at
// once).
std::atomic<LogWriter*> writer{nullptr};

LogWriter* writerFor(int fd) {
  LogWriter* running = writer.load(std::memory_order_acquire);
  return running && running->fd() == fd ? running : nullptr;
}

// Appends "<date> <time> <message>\n". The stamp is made once a second per
// thread: localtime_r is the dearest part of a short line.
void appendLine(std::string& out, std::string_view message) {
  thread_local std::time_t stampedAt = -1;
  thread_local char stamp[32];
  thread_local std::size_t stampSize = 0;
  const std::time_t now = std::time(nullptr);
  if (now != stampedAt) {
    std::tm local{};
    localtime_r(&now, &local);
    stampSize = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    stampedAt = now;
  }
  out.append(stamp, stampSize);
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

// A plain variable read without a lock by every logging thread, so it must be set before those
// threads log.
Format format = Format::text;

void appendJsonLine(std::string& out, std::string_view message) {
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out += JsonLineStart("info", "log");
  out += ",\"message\":";
  appendJsonString(out, message);
  out += "}\n";
}

}  // namespace

void SetFormat(Format chosen) { format = chosen; }
Format CurrentFormat() { return format; }

// Level and event are copied in unescaped, so callers must pass text that needs no JSON escaping.
std::string JsonLineStart(std::string_view level, std::string_view event) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // Taken from the same instant as the seconds, so the two agree: 1700000000042 ms leaves 42,
  // written ".042Z".
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[40];
  const std::size_t size = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = "{\"time\":\"";
  out.append(stamp, size);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  out.append(fraction);
  out += "\",\"level\":\"";
  out.append(level);
  out += "\",\"event\":\"";
  out.append(event);
  out += "\"";
  return out;
}

void Printf(std::string_view message) {
  std::string line;
  line.reserve(32 + message.size() + 1);
  if (format == Format::json) {
    appendJsonLine(line, message);
  } else {
    appendLine(line, message);
  }
  if (LogWriter* running = writerFor(STDERR_FILENO)) {
    (void)running->push(line);
    return;
  }
  writeAll(STDERR_FILENO, line);
}

// LogQueue calls this while the writer's mutex is held, so it must not log: Printf would try to
// take that mutex again.
std::string DroppedLinesNote(std::uint64_t dropped) {
  const std::string message = "log: " + std::to_string(dropped) +
                              (dropped == 1 ? " line" : " lines") +
                              " dropped: standard error was not read fast enough";
  std::string line;
  if (format == Format::json) {
    line = JsonLineStart("warn", "log");
    line += ",\"message\":";
    appendJsonString(line, message);
    line += ",\"dropped\":" + std::to_string(dropped) + "}\n";
  } else {
    appendLine(line, message);
  }
  return line;
}

void StartWriter(std::size_t queueBytes) {
  // A second call keeps the first writer and its bound.
  if (writer.load()) return;
  writer.store(new LogWriter(STDERR_FILENO, queueBytes, DroppedLinesNote),
               std::memory_order_release);
}

void StopWriter(std::chrono::milliseconds limit) {
  if (LogWriter* running = writer.load()) running->stop(limit);
}

LineBatch::LineBatch(boost::asio::any_io_executor executor, int fd)
    : fd_(fd), executor_(std::move(executor)) {}

LineBatch::~LineBatch() { flush(); }

void LineBatch::add(std::string_view message) {
  thread_local std::string line;
  line.clear();
  if (format == Format::json) {
    appendJsonLine(line, message);
  } else {
    appendLine(line, message);
  }
  take(line);
}

void LineBatch::addLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    take(line);
    return;
  }
  thread_local std::string whole;
  whole.assign(line);
  whole.push_back('\n');
  take(whole);
}

void LineBatch::take(std::string_view line) {
  if (LogWriter* running = writerFor(fd_)) {
    // Queued at once, in order with every other line of the process; the
    // writer is woken once for the batch.
    (void)running->push(line, /*wake=*/false);
    // Dropped lines count too; the sum only decides when to flush.
    unwoken_ += line.size();
  } else {
    pending_.append(line);
  }
  scheduleFlush();
}

void LineBatch::scheduleFlush() {
  if (pending_.size() + unwoken_ >= kFlushBytes) {
    flush();
    return;
  }
  // Later lines do not restart the timer, so a steady stream cannot put the flush off.
  if (flushLater_) return;
  flushLater_.emplace(executor_, kDelay, [this] {
    // Clearing it lets the next line arm a new timer. Destroying the Deadline inside its own
    // callback works because expire() has moved the callback into a local and the wait handler
    // still holds the state.
    flushLater_.reset();
    flush();
  });
}

// A flush forced by size leaves the timer armed, so lines added afterwards may go out sooner than
// kDelay.
void LineBatch::flush() {
  if (unwoken_ > 0) {
    unwoken_ = 0;
    if (LogWriter* running = writerFor(fd_)) running->wake();
  }
  if (pending_.empty()) return;
  writeAll(fd_, pending_);
  pending_.clear();
  // A batch that grew large gives its memory back.
  if (pending_.capacity() > kFlushBytes * 2) pending_.shrink_to_fit();
}

}  // namespace brivvo::log
