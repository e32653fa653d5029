#pragma once
// Server-Sent Events as the dashboard shows them: a reader fed the bytes of
// a text/event-stream body as they pass, giving each event whole (its name,
// its data lines joined, when it came). Bounded: a line longer than the
// limit is cut, and the caller keeps no more events than it wants. Free of
// I/O.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brivvo::server {

struct StreamEvent {
  std::chrono::milliseconds at{0};  // since the response's head
  std::string name;                 // "message" when the event names none
  std::string data;
};

class EventStreamReader {
 public:
  // Each field is kept up to this many bytes; the rest of a longer line is
  // dropped.
  static constexpr std::size_t kFieldLimit = 4096;

  // The events completed by `bytes`, stamped `at`.
  std::vector<StreamEvent> feed(std::string_view bytes, std::chrono::milliseconds at) {
    std::vector<StreamEvent> done;
    for (char c : bytes) {
      if (c == '\r') {
        endLine(done, at);
        sawCarriageReturn_ = true;
        continue;
      }
      if (c == '\n') {
        // "\r\n" is one line end.
        if (!sawCarriageReturn_) endLine(done, at);
        sawCarriageReturn_ = false;
        continue;
      }
      sawCarriageReturn_ = false;
      if (line_.size() < kFieldLimit) line_.push_back(c);
    }
    return done;
  }

 private:
  void endLine(std::vector<StreamEvent>& done, std::chrono::milliseconds at) {
    if (line_.empty()) {
      // A blank line dispatches the event, if it has data.
      if (hasData_) {
        StreamEvent event;
        event.at = at;
        event.name = name_.empty() ? "message" : name_;
        event.data = std::move(data_);
        done.push_back(std::move(event));
      }
      name_.clear();
      data_.clear();
      hasData_ = false;
      return;
    }
    std::string_view line = line_;
    if (line.front() != ':') {
      const std::size_t colon = line.find(':');
      std::string_view field = line.substr(0, colon);
      std::string_view value =
          colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (field == "event") {
        name_ = std::string(value);
      } else if (field == "data") {
        if (hasData_) data_.push_back('\n');
        const std::size_t room = kFieldLimit - std::min(data_.size(), kFieldLimit);
        data_.append(value.substr(0, room));
        hasData_ = true;
      }
    }
    line_.clear();
  }

  std::string line_;
  std::string name_;
  std::string data_;
  bool hasData_ = false;
  bool sawCarriageReturn_ = false;
};

}  // namespace brivvo::server
