/*
 * Builds whole log lines, as text or as JSON, and writes them to a descriptor under one
 * process-wide mutex. Printf makes its line in a local string and writes it before it returns.
 * LineBatch gathers lines in one string and hands them to the same writer from a timer, at a size
 * limit, on flush or on destruction. Both look at the shared format for each message; that
 * variable is read without the lock, so it has to be set before other threads log.
 */
#include "util/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "util/escape.h"

namespace brivvo::log {
namespace {

// The mutex keeps a short write from being split by another thread's line.
std::mutex& writeLock() {
  static std::mutex mu;
  return mu;
}

// Whole lines, in one write(2) where the system takes them at once, which
// keeps lines whole even between processes.
void writeAll(int fd, std::string_view text) {
  std::lock_guard lock(writeLock());
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w <= 0) break;
    // A write may take only part of the text, for example 4096 of 10000 bytes on a pipe; the loop
    // then goes on with the other 5904, still under the lock.
    p += w;
    left -= static_cast<std::size_t>(w);
  }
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

Format format = Format::text;

// Newlines at the end of the message go first, since the line gets its own after the brace:
// "done\n\n" is logged as "done".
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

// level and event are copied in without escaping, so they must hold nothing that JSON would need
// escaped, such as a quote or a backslash.
std::string JsonLineStart(std::string_view level, std::string_view event) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The part below a second: 1234567 ms since the epoch leaves 567, written as ".567Z".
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
  // The text stamp takes 20 characters, so 32 covers it; a JSON line opens with more and may make
  // the string grow.
  line.reserve(32 + message.size() + 1);
  if (format == Format::json) {
    appendJsonLine(line, message);
  } else {
    appendLine(line, message);
  }
  writeAll(STDERR_FILENO, line);
}

LineBatch::LineBatch(boost::asio::any_io_executor executor, int fd)
    : fd_(fd), timer_(std::move(executor)) {}

LineBatch::~LineBatch() { flush(); }

void LineBatch::add(std::string_view message) {
  if (format == Format::json) {
    appendJsonLine(pending_, message);
  } else {
    appendLine(pending_, message);
  }
  scheduleFlush();
}

void LineBatch::addLine(std::string_view line) {
  pending_.append(line);
  if (line.empty() || line.back() != '\n') pending_.push_back('\n');
  scheduleFlush();
}

void LineBatch::scheduleFlush() {
  if (pending_.size() >= kFlushBytes) {
    flush();
    return;
  }
  // A running timer is not pushed back by later lines, so the first one waits about kDelay and no
  // longer.
  if (armed_) return;
  armed_ = true;
  timer_.expires_after(kDelay);
  timer_.async_wait([this](boost::system::error_code ec) {
    // Destroying the timer ends the wait with an error; the handler must then return before it
    // touches members, as the batch may be gone.
    if (ec) return;
    armed_ = false;
    flush();
  });
}

void LineBatch::flush() {
  if (pending_.empty()) return;
  writeAll(fd_, pending_);
  pending_.clear();
  // A batch that grew large gives its memory back.
  if (pending_.capacity() > kFlushBytes * 2) pending_.shrink_to_fit();
}

}  // namespace brivvo::log
