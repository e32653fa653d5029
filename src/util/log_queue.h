#pragma once
// The lines waiting for the log's writer thread, bounded in bytes. A line is
// counted before it is queued and stays counted until the writer has written
// it, so a reader that stalls (a full pipe, a journal that stopped reading)
// costs at most the bound. Past the bound lines are dropped and counted, and
// the first line queued after them (or, when none comes, the moment the queue
// empties) is a note of how many went. Free of I/O and not thread-safe: the
// writer's lock guards it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brivvo::log {

class LogQueue {
 public:
  // `dropNote` makes the whole line ("...\n") that tells of that many
  // dropped lines.
  using DropNote = std::function<std::string(std::uint64_t dropped)>;

  LogQueue(std::size_t boundBytes, DropNote dropNote)
      : boundBytes_(boundBytes), dropNote_(std::move(dropNote)) {}

  // Queues the whole lines of `lines` ("a\nb\n") in order while they fit;
  // from the first that does not, the rest are dropped. Returns how many
  // were dropped.
  std::size_t push(std::string_view lines);
  // Everything queued, for the writer; its bytes stay counted until
  // written() says they are out.
  std::string take();
  // The writer is done with `bytes` of what it took (written or given up).
  void written(std::size_t bytes);

  bool empty() const { return queued_.empty(); }
  // Queued and taken but not yet written.
  std::size_t heldBytes() const { return heldBytes_; }
  std::uint64_t droppedLines() const { return droppedLines_; }

 private:
  void tellDrops();

  std::size_t boundBytes_;
  DropNote dropNote_;
  std::string queued_;
  std::size_t heldBytes_ = 0;
  std::uint64_t droppedLines_ = 0;
  std::uint64_t untold_ = 0;  // dropped since the last note
};

}  // namespace brivvo::log
