#include "util/log_queue.h"

namespace brivvo::log {

std::size_t LogQueue::push(std::string_view lines) {
  std::size_t dropped = 0;
  bool full = false;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::size_t size = end == std::string_view::npos ? lines.size() : end + 1;
    const std::string_view line = lines.substr(0, size);
    lines.remove_prefix(size);
    // Once one line does not fit, none after it in the same batch does
    // either: what is written stays in order, with the note where the gap is.
    if (full || heldBytes_ + line.size() > boundBytes_) {
      full = true;
      ++dropped;
      continue;
    }
    if (untold_ > 0) tellDrops();
    queued_.append(line);
    heldBytes_ += line.size();
  }
  droppedLines_ += dropped;
  untold_ += dropped;
  return dropped;
}

std::string LogQueue::take() {
  std::string out;
  out.swap(queued_);
  return out;
}

void LogQueue::written(std::size_t bytes) {
  heldBytes_ -= bytes < heldBytes_ ? bytes : heldBytes_;
  // The writer caught up: it says what it could not keep.
  if (queued_.empty() && untold_ > 0) tellDrops();
}

void LogQueue::tellDrops() {
  // The note may pass the bound by its own size: it is the one line that
  // must not be dropped.
  const std::string note = dropNote_(untold_);
  untold_ = 0;
  queued_.append(note);
  heldBytes_ += note.size();
}

}  // namespace brivvo::log
