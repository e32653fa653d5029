// Plays the tunnel service at full speed against the real brivvo client:
// keeps K requests in flight over the link against a fast local HTTP server
// and reports requests per second and p50/p99 latency through the client,
// next to the same local server loaded directly by the same load generator
// in the same run, plus the client's CPU time per request and its memory.
//
//   bench_http_forward [--seconds S] [--body BYTES] [--inflight K[,K...]]
//                      [--client PATH-TO-BRIVVO]
//
// Everything listens on 127.0.0.1; every load is bounded by --seconds.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "support/binaries.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace brivvo;

namespace {

// The brivvo under test: this build's, unless --client names another (an
// older build, to compare in one run).
std::string& clientBinary() {
  // Built on the first call and handed out by reference, so parse() can replace the path. The
  // replacement has to happen before TunnelRun forks, because the child reads it for execl.
  static std::string path = bench::brivvoBinary();
  return path;
}

struct Options {
  double seconds = 5;
  std::size_t bodySize = 100;
  std::vector<int> inflight = {1, 64, 1000};
};

// ---- a small, fast keep-alive HTTP server (its own thread) ----

class FastHttpServer {
 public:
  // Port 0 lets the kernel pick a free port, which port() reports. The accept coroutine is queued
  // before the thread starts; with no work queued, io_.run() would return at once and the thread
  // would end.
  explicit FastHttpServer(std::size_t bodySize)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    std::string body(bodySize, 'x');
    // The whole response is built once, so answering a request costs a single write and no
    // formatting.
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(bodySize) + "\r\n\r\n" + body;
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FastHttpServer() {
    // The accept loop never runs out of work, so only stop() makes run() return. The join must
    // finish before the members are destroyed, since the thread still uses them.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  // Reads request heads (and bodies by Content-Length) and answers each.
  awaitable<void> serve(tcp::socket socket) {
    // Kept across requests: a read may bring in more than one head, and what is left over belongs
    // to the next round.
    std::string buffer;
    for (;;) {
      // n counts the bytes up to and including the blank line, while the buffer may already hold
      // part of the body behind it.
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                     "\r\n\r\n", asio::as_tuple(use_awaitable));
      if (ec) co_return;
      std::size_t bodyLength = 0;
      std::string head = buffer.substr(0, n);
      // Header names are case-insensitive, so the search runs on a lowercased copy.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = head.find("content-length:"); at != std::string::npos) {
        // 15 is the length of "content-length:", and strtoul skips the space after it. Without the
        // header the length stays 0.
        bodyLength = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      }
      // Reads only what is missing: with an 80-byte head, a 100-byte body and 120 bytes buffered,
      // 60 more are fetched.
      if (buffer.size() < n + bodyLength) {
        auto [ec2, m] = co_await asio::async_read(
            socket, asio::dynamic_buffer(buffer),
            asio::transfer_exactly(n + bodyLength - buffer.size()), asio::as_tuple(use_awaitable));
        if (ec2) co_return;
      }
      // Removes exactly this request, so the next search starts at the next head.
      buffer.erase(0, n + bodyLength);
      auto [ec3, w] = co_await asio::async_write(socket, asio::buffer(response_),
                                                 asio::as_tuple(use_awaitable));
      if (ec3) co_return;
    }
  }

  // Declared first because the acceptor is built on it; members are destroyed in reverse, so the
  // context also outlives the acceptor.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string response_;
  std::thread thread_;
};

// One run's outcome. The number of latencies is also the number of finished requests, which rate()
// divides by the elapsed time.
struct Result {
  double seconds = 0;
  double cpuSeconds = 0;  // of the load generator's thread, direct runs only
  std::vector<double> latenciesUs;
  double rate() const { return latenciesUs.size() / seconds; }
  double percentile(double p) {
    if (latenciesUs.empty()) return 0;
    // Sorts in place, which loses the order of arrival; this is why the method is not const.
    std::sort(latenciesUs.begin(), latenciesUs.end());
    // With 200 samples, p = 0.99 gives index 198. The min keeps p = 1 on the last sample instead
    // of one past it.
    return latenciesUs[std::min(latenciesUs.size() - 1,
                                static_cast<std::size_t>(p * latenciesUs.size()))];
  }
};

// ---- direct load: K keep-alive connections, one request in flight each ----

Result runDirect(std::uint16_t port, int inflight, double seconds) {
  // Every worker runs on the calling thread, so they share the result and the deadline without a
  // lock.
  asio::io_context io;
  Result result;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  // The coroutines reach their captures through this lambda object, so it has to stay alive until
  // io.run() returns.
  auto worker = [&]() -> awaitable<void> {
    tcp::socket socket(io);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_awaitable);
    socket.set_option(tcp::no_delay(true));
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nUser-Agent: bench\r\n\r\n";
    std::string buffer;
    // The deadline is checked only between requests. One already sent is still awaited and
    // counted, so a run lasts slightly longer than asked.
    while (Clock::now() < deadline) {
      auto start = Clock::now();
      co_await asio::async_write(socket, asio::buffer(request), use_awaitable);
      std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                      "\r\n\r\n", use_awaitable);
      std::size_t at = buffer.find("Content-Length: ");
      // Relies on the exact spelling FastHttpServer sends; 16 is the length of "Content-Length: "
      // with its space.
      std::size_t length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
      if (buffer.size() < n + length) {
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                  asio::transfer_exactly(n + length - buffer.size()),
                                  use_awaitable);
      }
      buffer.erase(0, n + length);
      result.latenciesUs.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  };
  // RUSAGE_THREAD counts the calling thread alone, which keeps the HTTP server's thread in this
  // same process out of the figure.
  auto threadCpu = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  };
  auto begin = Clock::now();
  double cpuBegin = threadCpu();
  for (int i = 0; i < inflight; ++i) asio::co_spawn(io, worker(), asio::detached);
  io.run();
  // The real elapsed time, including the connects and the requests that finish after the deadline,
  // so the rate matches the requests counted.
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  result.cpuSeconds = threadCpu() - cpuBegin;
  return result;
}

// ---- through the client ----

struct ProcessStats {
  // CPU time adds up over the life of the process, so the cost of one run is the difference of two
  // readings.
  double cpuSeconds = 0;
  long rssKiB = 0;
  long peakKiB = 0;
};

ProcessStats readStats(pid_t pid) {
  ProcessStats stats;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The process name stands in parentheses and may itself contain spaces or parentheses, so the
  // last one marks its end.
  auto close = text.rfind(')');
  // Skips the parenthesis and the space, which makes field 3 of the line, the state, index 0 here.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // utime and stime are fields 14 and 15 of the whole line (11 and 12 here).
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // User plus system time: at 100 ticks per second, 250 and 50 ticks make 3 seconds.
  stats.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 matches only at the start of the line. stol then skips the padding and
    // stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) stats.rssKiB = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) stats.peakKiB = std::stol(line.substr(6));
  }
  return stats;
}

class TunnelRun {
 public:
  // Starts the client and plays the service's side of the handshake with blocking calls, so the
  // link is ready for frames once the constructor returns. The acceptor is already listening
  // before the fork, so the client can connect at once.
  TunnelRun(std::uint16_t localPort)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    char home[] = "/tmp/brivvo-bench-XXXXXX";
    home_ = mkdtemp(home);
    std::string server = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    pid_ = fork();
    if (pid_ == 0) {
      // Set in the child only: the client gets an empty home directory and this acceptor as its
      // server, while the bench's own environment stays as it was.
      setenv("HOME", home_.c_str(), 1);
      setenv("BRIVVO_SERVER", server.c_str(), 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      // Keeps the client's output out of the result table; its stderr still shows.
      dup2(devnull, STDOUT_FILENO);
      std::string port = std::to_string(localPort);
      execl(clientBinary().c_str(), "brivvo", "tunnel", "--port", port.c_str(), nullptr);
      // Reached only if execl fails. _exit leaves without flushing the stdio buffers copied from
      // the parent.
      _exit(127);
    }
    socket_.emplace(acceptor_.accept());
    ws_.emplace(std::move(*socket_));
    ws_->accept();
    beast::flat_buffer registration;
    // The registration must be taken off the link before the reply, but its content is not looked
    // at.
    ws_->read(registration);
    ws_->text(true);
    ws_->write(asio::buffer(std::string(R"({"url":"http://bench.localhost"})")));
    // The registration reply is text; the frames that run() sends after it are binary messages.
    ws_->binary(true);
    ws_->next_layer().set_option(tcp::no_delay(true));
  }
  ~TunnelRun() {
    // Waiting for the exit reaps the process and makes sure it is gone before its home directory
    // is deleted.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::string cleanup = "rm -rf " + home_;
    [[maybe_unused]] int rc = std::system(cleanup.c_str());
  }
  pid_t pid() const { return pid_; }

  // Keeps `inflight` requests outstanding for `seconds`; samples the
  // client's memory once a second.
  Result run(int inflight, double seconds, std::vector<long>* rssSamples) {
    Result result;
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    // Start time of each request still unanswered, by ID. Its size is the number in flight.
    std::map<std::uint64_t, Clock::time_point> started;
    std::uint64_t nextId = 1;
    auto frameFor = [&](std::uint64_t id) {
      return *protocol::encodeRequestFrame(id, "GET", "/",
                                           protocol::HeaderMap{{"User-Agent", {"bench"}}}, {});
    };
    auto begin = Clock::now();
    auto lastSample = begin;
    for (int i = 0; i < inflight; ++i) {
      started[nextId] = Clock::now();
      // The ID is advanced here, after the line above used it as the key. The frame is a
      // temporary, which is enough because the write blocks until it is sent.
      ws_->write(asio::buffer(frameFor(nextId++)));
    }
    beast::flat_buffer buffer;
    // After the deadline nothing new is sent and the loop drains the rest. IDs start at 1 again in
    // the next run, so a leftover answer would be taken for one of its requests.
    while (!started.empty()) {
      buffer.clear();
      ws_->read(buffer);
      auto bytes = static_cast<const std::uint8_t*>(buffer.data().data());
      auto frame = protocol::decodeFrame({bytes, buffer.size()});
      if (!frame || frame->type != protocol::kFrameResponse) {
        std::fprintf(stderr, "unexpected frame type %d\n", frame ? frame->type : -1);
        std::exit(1);
      }
      // A response frame's payload begins with the ID of the request it answers; answers may come
      // in any order.
      std::uint64_t id = protocol::getU64(frame->payload.data());
      auto it = started.find(id);
      auto now = Clock::now();
      result.latenciesUs.push_back(
          std::chrono::duration<double, std::micro>(now - it->second).count());
      started.erase(it);
      // Each answer triggers one new request, which holds the number in flight at K. Its clock
      // starts at the answer's arrival, so encoding and sending count towards its latency.
      if (now < deadline) {
        started[nextId] = now;
        ws_->write(asio::buffer(frameFor(nextId++)));
      }
      // Checked only when an answer arrives, so samples lie a little over a second apart. A null
      // pointer turns sampling off.
      if (rssSamples && now - lastSample > std::chrono::seconds(1)) {
        rssSamples->push_back(readStats(pid_).rssKiB);
        lastSample = now;
      }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return result;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Empty until the client has connected; the constructor then moves the socket on into ws_.
  std::optional<tcp::socket> socket_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  std::string home_;
  pid_t pid_ = -1;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--seconds")
      options.seconds = std::stod(value);
    else if (name == "--client")
      clientBinary() = value;
    else if (name == "--body")
      options.bodySize = std::stoul(value);
    else if (name == "--inflight") {
      // A given list replaces the defaults instead of adding to them: "1,8" runs K = 1 and K = 8
      // only.
      options.inflight.clear();
      std::istringstream list(value);
      std::string k;
      while (std::getline(list, k, ',')) options.inflight.push_back(std::stoi(k));
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  // A write to a closed connection then returns an error instead of ending the process. Ignored
  // signals stay ignored across exec, so the client starts with this setting too.
  signal(SIGPIPE, SIG_IGN);
  // Created before the tunnel, which needs its port, and destroyed after it, so the client is
  // stopped while its local server still runs.
  FastHttpServer server(options.bodySize);
  TunnelRun tunnel(server.port());
  std::printf("body %zu bytes, %.1f s per run, client pid %d\n", options.bodySize, options.seconds,
              static_cast<int>(tunnel.pid()));
  // "gen us/req" is the direct load generator's own CPU time per request: one
  // side of one loopback HTTP exchange, the floor of what each of the
  // client's two legs (link and local server) costs on this machine.
  std::printf("%6s %12s %12s %8s %10s %10s %10s %10s %12s %12s\n", "K", "direct/s", "tunnel/s",
              "ratio", "d.p50us", "t.p50us", "d.p99us", "t.p99us", "cpu us/req", "gen us/req");
  for (int k : options.inflight) {
    // The two loads run one after the other, so neither takes CPU time from the other.
    Result direct = runDirect(server.port(), k, options.seconds);
    ProcessStats before = readStats(tunnel.pid());
    Result through = tunnel.run(k, options.seconds, nullptr);
    ProcessStats after = readStats(tunnel.pid());
    // Going from 2.0 to 3.5 CPU seconds over 100,000 requests gives 15 us per request.
    double cpuPerRequest = (after.cpuSeconds - before.cpuSeconds) * 1e6 /
                           static_cast<double>(through.latenciesUs.size());
    double generatorPerRequest =
        direct.cpuSeconds * 1e6 / static_cast<double>(direct.latenciesUs.size());
    std::printf("%6d %12.0f %12.0f %7.1f%% %10.0f %10.0f %10.0f %10.0f %12.1f %12.1f\n", k,
                direct.rate(), through.rate(), 100.0 * through.rate() / direct.rate(),
                direct.percentile(0.5), through.percentile(0.5), direct.percentile(0.99),
                through.percentile(0.99), cpuPerRequest, generatorPerRequest);
    std::fflush(stdout);
  }
  // The peak covers the client's whole life so far, across every K above.
  ProcessStats stats = readStats(tunnel.pid());
  std::printf("client memory: rss %ld KiB, peak %ld KiB\n", stats.rssKiB, stats.peakKiB);
  // Optional extra run at a fixed 64 in flight, and the only one that collects memory samples.
  if (const char* soak = std::getenv("BENCH_SOAK_SECONDS")) {
    std::vector<long> samples;
    tunnel.run(64, std::stod(soak), &samples);
    std::printf("soak rss KiB each second:");
    for (long s : samples) std::printf(" %ld", s);
    std::printf("\n");
  }
  return 0;
}
