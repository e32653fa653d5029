// Streaming through the real brivvo-server and brivvo, against a local server
// and visitors of the bench's own on loopback:
//   (1) Server-Sent Events, one event every 20 ms carrying the time it was
//       written: the lag at the visitor (p50, p99, max) on one stream for a
//       minute, on 1,000 streams at once, and on one stream while a large
//       download crosses the same tunnel;
//   (2) a large download and a large upload through the tunnel next to the
//       same straight to the local server, with both processes' peak
//       resident memory while it runs.
//
//   bench_streaming [--sse-seconds S] [--sse-streams N] [--many-seconds S]
//                   [--download-gib G] [--upload-gib G] [--no-streaming]
//
// --no-streaming runs the service without the extension, for comparison.
// Everything listens on 127.0.0.1 and every load is bounded in count and
// time. The bench's local server and visitors run on threads of their own;
// the service and the client are processes of their own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/binaries.h"
#include "support/processes.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern char** environ;

namespace {

using brivvo::bench::binary;
using brivvo::bench::residentMiB;
using brivvo::bench::start;
using brivvo::bench::waitFor;

// Every await made with this hands back its error code as the first tuple element instead of
// throwing, so a coroutine can end quietly with co_return when its peer goes away.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kEventGap = 20ms;

// The steady clock's reading is comparable only within one machine; here the local server and the
// visitors share one process, so subtracting two readings gives a true lag.
std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- The local server ----
//
// GET /sse/<events>: an event every 20 ms, "data: <microseconds>"; chunked.
// GET /bytes/<n>: n bytes with their length. PUT or POST: reads the body
// (of any framing the tunnel gives it) and answers its size.

asio::awaitable<std::string> readHead(tcp::socket& socket, std::string& buffer) {
  // Searches the bytes already buffered before reading more, since one read may have brought a
  // head together with part of a body or the next request. Only the head is cut off; the rest
  // stays in `buffer` for the next reader. An empty string means the connection ended or failed,
  // which no real head can be mistaken for, as it holds at least the blank line.
  for (;;) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      co_return head;
    }
    char piece[8192];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), kNoThrow);
    if (ec) co_return std::string();
    buffer.append(piece, n);
  }
}

// Reads a request body to its end, by its length or in chunks, keeping
// none of it; gives its size.
class BodyDrain {
 public:
  BodyDrain(tcp::socket& socket, std::string& buffer) : socket_(socket), buffer_(buffer) {}

  // A Content-Length decides the framing when there is one; otherwise the body is read as chunks.
  // Either way the bytes after the body stay in the buffer, so the next readHead starts at a
  // request line. If the connection ends early, the result is what had arrived by then.
  asio::awaitable<std::uint64_t> run(const std::string& head) {
    std::smatch match;
    static const std::regex kLength("[Cc]ontent-[Ll]ength: *([0-9]+)");
    if (std::regex_search(head, match, kLength)) co_return co_await skip(std::stoull(match[1]));
    std::uint64_t total = 0;
    for (;;) {
      const bool haveLine = co_await line();
      if (!haveLine) co_return total;
      const std::size_t end = buffer_.find("\r\n");
      // The chunk size is hexadecimal, and parsing stops at the first character that is not a hex
      // digit: "1f4" gives 500.
      const std::uint64_t size = std::stoull(buffer_.substr(0, end), nullptr, 16);
      buffer_.erase(0, end + 2);
      // The last chunk is "0\r\n" followed by an empty line. Both must leave the buffer, or the
      // next request on this connection would begin with a stray line break.
      if (size == 0) {
        (void)co_await line();
        buffer_.erase(0, 2);
        co_return total;
      }
      total += co_await skip(size);
      (void)co_await skip(2);
    }
  }

 private:
  asio::awaitable<bool> more() {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(piece_), kNoThrow);
    if (ec) co_return false;
    buffer_.append(piece_.data(), n);
    co_return true;
  }
  // Waits until a whole line is buffered but does not consume it; the caller erases what it has
  // used.
  asio::awaitable<bool> line() {
    while (buffer_.find("\r\n") == std::string::npos) {
      const bool read = co_await more();
      if (!read) co_return false;
    }
    co_return true;
  }
  // Drops exactly `bytes` bytes, first from the buffer and then from the socket, never more, so
  // that anything following is kept. The result is smaller than asked only when the connection
  // ends first.
  asio::awaitable<std::uint64_t> skip(std::uint64_t bytes) {
    std::uint64_t skipped = 0;
    while (skipped < bytes) {
      if (buffer_.empty()) {
        const bool read = co_await more();
        if (!read) break;
      }
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes - skipped, buffer_.size()));
      buffer_.erase(0, take);
      skipped += take;
    }
    co_return skipped;
  }

  // Both references belong to the caller, whose coroutine frame must outlive the drain.
  tcp::socket& socket_;
  std::string& buffer_;
  std::vector<char> piece_ = std::vector<char>(1 << 16);
};

// Serves one connection, request after request, until a read or write fails. The socket is taken
// by value, so the coroutine frame owns it and returning closes it.
asio::awaitable<void> serveLocal(tcp::socket socket) {
  // Without this, small events could be held back to be merged with later ones, and that delay
  // would show up as lag.
  socket.set_option(tcp::no_delay(true));
  std::string buffer;
  for (;;) {
    const std::string head = co_await readHead(socket, buffer);
    if (head.empty()) co_return;
    // The target lies between the first two spaces. In "GET /sse/50 HTTP/1.1" they are at 3 and
    // 11, so 11 - 3 - 1 = 7 characters are taken from position 4: "/sse/50".
    const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) -
                                                                   head.find(' ') - 1);
    if (head.starts_with("PUT") || head.starts_with("POST")) {
      BodyDrain drain(socket, buffer);
      const std::uint64_t got = co_await drain.run(head);
      const std::string body = std::to_string(got);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), kNoThrow);
      if (ec) co_return;
      continue;
    }
    if (target.starts_with("/sse/")) {
      const int events = std::stoi(target.substr(5));
      static constexpr std::string_view kHead =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
          "Transfer-Encoding: chunked\r\n\r\n";
      auto [headError, headSent] = co_await asio::async_write(socket, asio::buffer(kHead), kNoThrow);
      if (headError) co_return;
      asio::steady_timer tick(socket.get_executor());
      auto next = Clock::now();
      for (int i = 0; i < events; ++i) {
        // Deadlines advance from the previous deadline and not from the current time, so slow
        // writes do not stretch the stream. After a delay the overdue events go out back to back
        // until the schedule is caught up.
        next += kEventGap;
        tick.expires_at(next);
        co_await tick.async_wait(kNoThrow);
        // The time is taken after the wait and just before the write, so a timer that fires late
        // does not count as lag.
        const std::string event = "data: " + std::to_string(nowMicros()) + "\n\n";
        char size[16];
        // Each event is a chunk of its own, with its size in hex. A ten-digit time makes 6 + 10 +
        // 2 = 18 bytes, written as "12".
        std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        const std::string chunk = size + event + "\r\n";
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), kNoThrow);
        if (ec) co_return;
      }
      // The closing empty chunk ends the response without closing the connection, so another
      // request can follow.
      static constexpr std::string_view kLast = "0\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kLast), kNoThrow);
      if (ec) co_return;
      continue;
    }
    // /bytes/<n>
    const std::uint64_t size = target.starts_with("/bytes/") ? std::stoull(target.substr(7)) : 0;
    // Any target other than the two known ones ends up here with size 0 and gets an empty 200
    // answer.
    const std::string answerHead =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    auto [headError, headSent] =
        co_await asio::async_write(socket, asio::buffer(answerHead), kNoThrow);
    if (headError) co_return;
    // The same 256 KiB block is sent over and over, so memory use does not grow with the size of
    // the download.
    std::vector<char> piece(1 << 18, 'b');
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      auto [ec, written] = co_await asio::async_write(socket, asio::buffer(piece.data(), n), kNoThrow);
      if (ec) co_return;
      left -= n;
    }
  }
}

// Each connection runs as its own coroutine on the acceptor's executor. One thread runs that
// context, so connections take turns and need no locks. The acceptor is held by reference and must
// outlive the loop, which ends at the first accept error.
asio::awaitable<void> acceptLocal(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serveLocal(std::move(socket)), asio::detached);
  }
}

// ---- Visitors ----

struct Lags {
  // Appended to without a lock: all readers that share one Lags must run on the same thread, as
  // they do in eventStreams.
  std::vector<double> millis;
  std::atomic<std::uint64_t> streamsLive{0};

  // Sorts the samples in place, so it is meant for after the streams have ended. The index is
  // rounded down: with 3,000 samples, 0.99 gives 2969.01 and so element 2969, while 1.0 gives the
  // last one, the maximum. Without samples the result is 0.
  double percentile(double p) {
    if (millis.empty()) return 0;
    std::sort(millis.begin(), millis.end());
    return millis[static_cast<std::size_t>(p * static_cast<double>(millis.size() - 1))];
  }
};

// Reads one event stream, noting each event's lag behind its writing.
asio::awaitable<void> readEvents(std::uint16_t port, std::string host, int events, Lags& lags) {
  // The host comes in by value because the coroutine runs after the call that created it; `lags`
  // is a reference and must outlive the run. A stream that cannot connect or send adds no samples
  // and is not counted as live.
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connectError] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow);
  if (connectError) co_return;
  const std::string request = "GET /sse/" + std::to_string(events) +
                              " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  auto [writeError, n] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
  if (writeError) co_return;
  std::string text;
  int seen = 0;
  char piece[16384];
  while (seen < events) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(piece), kNoThrow);
    if (ec) break;
    text.append(piece, got);
    // Chunk framing aside, every event is "data: <micros>\n\n".
    for (std::size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ")) {
      // An event cut off by the end of a read stays in `text` until the rest arrives.
      const std::size_t end = text.find("\n\n", at);
      if (end == std::string::npos) break;
      const std::int64_t written = std::stoll(text.substr(at + 6, end - at - 6));
      lags.millis.push_back(static_cast<double>(nowMicros() - written) / 1000.0);
      ++seen;
      // Erasing from the start also drops the response head or chunk framing that stood before the
      // event, so the text stays short.
      text.erase(0, end + 2);
    }
  }
  // A stream counts as live once it has seen nine tenths of its events, rounded down: 225 of 250.
  // A few missing at the end do not disqualify it.
  if (seen >= events * 9 / 10) ++lags.streamsLive;
}

struct Processes {
  // A negative pid means not started; the cleanup at the end of main skips it.
  pid_t service = -1;
  pid_t client = -1;
  std::uint16_t servicePort = 0;
  // Taken from the URL the client prints. Visitors connect to loopback and send this name only in
  // the Host header.
  std::string host;
};


// Runs `streams` event streams of `events` each on the visitors' thread and
// gives their lags.
void eventStreams(const Processes& p, int streams, int events, Lags& lags) {
  // The context is private to this call and run on the calling thread. run() returns once every
  // stream has finished, so afterwards the caller may read `lags` without synchronisation.
  asio::io_context visitors(1);
  for (int i = 0; i < streams; ++i) {
    asio::co_spawn(visitors, readEvents(p.servicePort, p.host, events, lags), asio::detached);
  }
  visitors.run();
}

// A transfer of `bytes` through `port` (with `host`): a download, or an
// upload of generated bytes; MiB/s, and the peak memory of the watched
// processes meanwhile.
struct Transfer {
  double mibps = 0;
  // Both peaks stay 0 when no processes are watched.
  double clientPeak = 0;
  double servicePeak = 0;
  // Whether the full size arrived: for an upload by the size the server answers, for a download by
  // the bytes counted here.
  bool whole = false;
};

// Blocks until the transfer ends. `stop` is looked at only in a download, between two reads, so it
// takes effect once the current read returns.
Transfer transfer(std::uint16_t port, const std::string& host, std::uint64_t bytes, bool upload,
                  const Processes* watched, const std::atomic<bool>* stop = nullptr) {
  Transfer result;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done && watched) {
      // Only the watcher writes the peaks, and they are read after it is joined. Memory is sampled
      // every 100 ms, so a shorter spike can go unseen.
      result.clientPeak = std::max(result.clientPeak, residentMiB(watched->client));
      result.servicePeak = std::max(result.servicePeak, residentMiB(watched->service));
      std::this_thread::sleep_for(100ms);
    }
  });
  asio::io_context io(1);
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // The clock starts once connected, so the rate leaves out connection setup.
  const auto started = Clock::now();
  std::uint64_t moved = 0;
  std::vector<char> piece(1 << 18, 'u');
  if (upload) {
    const std::string head = "PUT /up HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    for (std::uint64_t left = bytes; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      asio::write(socket, asio::buffer(piece.data(), n));
      left -= n;
    }
    std::string answer;
    boost::system::error_code ec;
    // An upload is timed until the server's answer is in, not just until the last write, which may
    // only have filled socket buffers. The loop waits for the head plus as many body bytes as the
    // size has digits: 10 for 1073741824.
    while (answer.find("\r\n\r\n") == std::string::npos ||
           answer.size() < answer.find("\r\n\r\n") + 4 + std::to_string(bytes).size()) {
      const std::size_t n = socket.read_some(asio::buffer(piece), ec);
      if (ec) break;
      answer.append(piece.data(), n);
    }
    moved = bytes;
    result.whole = answer.find("\r\n\r\n" + std::to_string(bytes)) != std::string::npos;
  } else {
    const std::string request = "GET /bytes/" + std::to_string(bytes) +
                                " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::uint64_t total = 0;
    std::uint64_t headBytes = 0;
    std::string head;
    boost::system::error_code ec;
    // `total` counts the head too, so the end is known only once the head's length is. A 41-byte
    // head before 1,000 bytes ends the loop at 1,041. Until then headBytes is 0, which keeps the
    // loop going.
    while ((headBytes == 0 || total < headBytes + bytes) && !(stop && *stop)) {
      const std::size_t n = socket.read_some(asio::buffer(piece), ec);
      if (ec) break;
      if (headBytes == 0) {
        // Only the beginning of each read is kept for the head search, so body data that comes
        // with it is not copied in bulk.
        head.append(piece.data(), std::min<std::size_t>(n, 4096));
        const std::size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) headBytes = end + 4;
      }
      total += n;
    }
    moved = total > headBytes ? total - headBytes : 0;
    result.whole = moved == bytes;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  result.mibps = static_cast<double>(moved) / (1 << 20) / seconds;
  // Must be set before the join, or the watcher would never leave its loop. The time is already
  // taken, so the watcher's last sleep does not lower the rate.
  done = true;
  watcher.join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  double sseSeconds = 60;
  int sseStreams = 1000;
  double manySeconds = 20;
  double downloadGib = 1;
  double uploadGib = 1;
  bool streaming = true;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Steps `i` past the number, so it is not looked at as a flag. A flag at the very end without
    // a number yields 0.
    auto value = [&] { return i + 1 < argc ? std::stod(argv[++i]) : 0.0; };
    if (flag == "--sse-seconds") sseSeconds = value();
    if (flag == "--sse-streams") sseStreams = static_cast<int>(value());
    if (flag == "--many-seconds") manySeconds = value();
    if (flag == "--download-gib") downloadGib = value();
    if (flag == "--upload-gib") uploadGib = value();
    if (flag == "--no-streaming") streaming = false;
  }

  asio::io_context localContext(1);
  // Port 0 lets the system pick a free one. The socket is listening from here on, so the client
  // can be given the port at once.
  tcp::acceptor acceptor(localContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t localPort = acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns immediately on a context without work;
  // the pending accept then keeps it running.
  asio::co_spawn(localContext, acceptLocal(acceptor), asio::detached);
  std::thread localThread([&] { localContext.run(); });

  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char dirTemplate[] = "/tmp/brivvo-streaming-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  Processes p;
  std::vector<std::string> serviceArgs{
      binary("BRIVVO_SERVER_BINARY", brivvo::bench::brivvoServerBinary()), "--listen",
      "127.0.0.1:0", "--quiet", "--max-body", "64GiB", "--request-timeout", "120s",
      // Every visitor of the bench comes from 127.0.0.1.
      "--max-connections-per-address", "4096"};
  if (!streaming) serviceArgs.push_back("--no-streaming");
  p.service = start(serviceArgs, dir + "/service.log", {});
  int status = 1;
  // The order is fixed: the client needs the service's port, and visitors need the host name the
  // client prints. An exception in here still reaches the cleanup below, with the exit status left
  // at 1.
  try {
    p.servicePort = static_cast<std::uint16_t>(
        std::stoi(waitFor(dir + "/service.log", std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))));
    p.client = start({binary("BRIVVO_BINARY", brivvo::bench::brivvoBinary()), "tunnel", "--port",
                      std::to_string(localPort)},
                     dir + "/client.log",
                     {"HOME=" + dir, "BRIVVO_SERVER=127.0.0.1:" + std::to_string(p.servicePort)});
    p.host = waitFor(dir + "/client.log", std::regex(R"(Your URL: http://(\S+))"));
    std::printf("streaming bench (%s): lags in ms at the visitor, behind the local server's writing\n",
                streaming ? "the streaming extension" : "without streaming");

    // 60 s at one event per 20 ms makes 3,000 events.
    const int events = static_cast<int>(sseSeconds * 1000 / kEventGap.count());
    {
      // Each measurement has its own Lags, so samples from one do not blur the percentiles of the
      // next.
      Lags lags;
      eventStreams(p, 1, events, lags);
      std::printf("%-44s %6zu events  p50 %7.1f  p99 %7.1f  max %7.1f\n",
                  ("one event stream, an event / 20 ms, " + std::to_string(int(sseSeconds)) + " s")
                      .c_str(),
                  lags.millis.size(), lags.percentile(0.5), lags.percentile(0.99),
                  lags.percentile(1.0));
    }
    {
      Lags lags;
      const int manyEvents = static_cast<int>(manySeconds * 1000 / kEventGap.count());
      eventStreams(p, sseStreams, manyEvents, lags);
      std::printf("%-44s %6zu events  p50 %7.1f  p99 %7.1f  max %7.1f  live %llu/%d\n",
                  (std::to_string(sseStreams) + " event streams at once, " +
                   std::to_string(int(manySeconds)) + " s")
                      .c_str(),
                  lags.millis.size(), lags.percentile(0.5), lags.percentile(0.99),
                  lags.percentile(1.0), static_cast<unsigned long long>(lags.streamsLive.load()),
                  sseStreams);
    }
    // Fractions work too: 0.5 GiB becomes 536,870,912 bytes.
    const auto downloadBytes = static_cast<std::uint64_t>(downloadGib * (1ull << 30));
    const auto uploadBytes = static_cast<std::uint64_t>(uploadGib * (1ull << 30));
    {
      // One stream while a download runs on the same tunnel all along.
      Lags lags;
      std::atomic<bool> stop{false};
      // The 64 GiB asked for is only an upper bound, meant to outlast the event stream; `stop`
      // cuts the download short.
      std::thread bulk([&] {
        (void)transfer(p.servicePort, p.host, 64ull << 30, false, nullptr, &stop);
      });
      // Gives the download time to get going before the first event is measured.
      std::this_thread::sleep_for(500ms);
      // 250 events take about 5 s.
      eventStreams(p, 1, 250, lags);
      stop = true;
      bulk.join();
      std::printf("%-44s %6zu events  p50 %7.1f  p99 %7.1f  max %7.1f\n",
                  "one event stream beside a download", lags.millis.size(), lags.percentile(0.5),
                  lags.percentile(0.99), lags.percentile(1.0));
    }
    std::printf("\n%-10s %8s %12s %12s %8s %14s %14s\n", "transfer", "GiB", "direct MiB/s",
                "tunnel MiB/s", "ratio", "client peak MiB", "service peak MiB");
    // The direct and the tunnel run follow one another, so they do not compete for the machine.
    // Memory is watched only in the tunnel run, and a ratio of 0.50x means the tunnel moved data
    // at half the direct speed.
    for (bool upload : {false, true}) {
      const std::uint64_t bytes = upload ? uploadBytes : downloadBytes;
      const Transfer direct = transfer(localPort, "127.0.0.1", bytes, upload, nullptr);
      const Transfer tunnel = transfer(p.servicePort, p.host, bytes, upload, &p);
      std::printf("%-10s %8.2f %12.0f %12.0f %7.2fx %14.1f %14.1f%s\n",
                  upload ? "upload" : "download", static_cast<double>(bytes) / (1ull << 30),
                  direct.mibps, tunnel.mibps, tunnel.mibps / direct.mibps, tunnel.clientPeak,
                  tunnel.servicePeak, tunnel.whole ? "" : "  (not whole!)");
    }
    status = 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "streaming bench: %s\n", error.what());
  }
  for (pid_t pid : {p.client, p.service}) {
    // This check matters: kill with -1 would signal every process the user is allowed to signal.
    if (pid <= 0) continue;
    kill(pid, SIGTERM);
    // Waits for the client to exit before the service is told to stop, and reaps each so that no
    // zombie is left.
    waitpid(pid, nullptr, 0);
  }
  // The pending accept would keep run() going forever, so the context is stopped first. The thread
  // must be joined before main returns, since it uses main's locals.
  localContext.stop();
  localThread.join();
  std::printf("logs in %s\n", dir.c_str());
  return status;
}
