// Plays the tunnel service and the local server against the real brivvo
// client and measures the stream relays:
//   (1) TCP throughput through the client in each direction, one stream and
//       several in parallel, next to a direct loopback TCP copy in the same run;
//   (2) WebSocket round trips of 100-byte messages against a local echo
//       server: messages per second, p50 and p99, on 1 and 100 streams;
//   (3) the client's resident memory with 1, 1,000 and 10,000 open idle TCP
//       streams, then samples while streams come and go for a minute.
//
//   bench_stream_relay [--seconds S] [--soak S] [--tcp-streams N,N]
//                      [--ws-streams N,N] [--idle N,N,N] [--client PATH-TO-BRIVVO]
//
// Everything listens on 127.0.0.1 and every load is bounded in time. The
// bench's own side runs on one thread; the client is a process of its own.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/buffered_read_teardown.h"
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
using protocol::Bytes;
using protocol::ByteView;

namespace {

constexpr auto kNoThrow = asio::as_tuple(use_awaitable);
constexpr std::size_t kChunk = 32768;  // what the service and the client move per frame

// The brivvo under test: this build's, unless --client names another (an
// older build, to compare in one run).
std::string& clientBinary() {
  static std::string path = bench::brivvoBinary();
  return path;
}

struct Options {
  double seconds = 5;
  double soakSeconds = 60;
  std::vector<int> tcpStreams = {1, 16};
  std::vector<int> wsStreams = {1, 100};
  std::vector<int> idleStreams = {1, 1000, 10000};
};

tcp::endpoint loopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }

// Escaped exceptions end the bench loudly instead of vanishing.
void failOnEscape(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench task failed: %s\n", error.what());
  }
  std::exit(1);
}

void spawn(asio::io_context& io, awaitable<void> task) {
  asio::co_spawn(io, std::move(task), failOnEscape);
}

// Wakes every coroutine waiting on it; each rechecks its own condition. No
// wake-up is lost: the condition is checked and the wait begun without a
// suspension in between, on the one thread.
class Signal {
 public:
  explicit Signal(asio::io_context& io) : timer_(io, Clock::time_point::max()) {}
  awaitable<void> wait() {
    timer_.expires_at(Clock::time_point::max());
    (void)co_await timer_.async_wait(kNoThrow);
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto toSeconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

awaitable<void> sleepFor(std::chrono::duration<double> duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<Clock::duration>(duration));
  co_await timer.async_wait(use_awaitable);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the client process ----

class ClientProcess {
 public:
  ClientProcess(std::uint16_t localPort, std::uint16_t servicePort) {
    char home[] = "/tmp/brivvo-bench-XXXXXX";
    if (!mkdtemp(home)) throw std::runtime_error("mkdtemp failed");
    home_ = home;
    std::string server = "127.0.0.1:" + std::to_string(servicePort);
    std::string port = std::to_string(localPort);
    pid_ = fork();
    if (pid_ == 0) {
      // A bench that dies takes its client with it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      setenv("HOME", home_.c_str(), 1);
      setenv("BRIVVO_SERVER", server.c_str(), 1);
      for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
        unsetenv(name);
      }
      int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      execl(clientBinary().c_str(), "brivvo", "tunnel", "--port", port.c_str(), "--tcp", nullptr);
      _exit(127);
    }
  }
  ~ClientProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  long rssKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  double cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  }

 private:
  std::string home_;
  pid_t pid_ = -1;
};

// ---- the service's end of the server link ----

// What the service has received, by kind.
struct Traffic {
  explicit Traffic(asio::io_context& io) : changed(io) {}
  std::uint64_t tcpBytes = 0;  // data bytes of frameTCPData
  std::size_t closes = 0;      // frameTCPClose and frameWSClose
  // WebSocket streams waiting for their echo.
  struct Waiter {
    explicit Waiter(asio::io_context& io) : arrived(io) {}
    Signal arrived;
    bool done = false;
  };
  std::unordered_map<std::uint32_t, Waiter*> echoWaiters;
  Signal changed;  // closes
};

class ServiceLink {
 public:
  explicit ServiceLink(asio::io_context& io) : io_(io), acceptor_(io, loopback()), wake_(io) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Takes the client's link, reads its registration and answers it.
  awaitable<void> accept(Traffic& traffic) {
    tcp::socket socket = co_await acceptor_.async_accept(use_awaitable);
    socket.set_option(tcp::no_delay(true));
    // Read through a 64 KiB buffer, as the service does: the client's
    // messages come as 4 KiB fragments, each of which would otherwise cost
    // two reads.
    ws_.emplace(std::move(socket));
    ws_->next_layer().capacity(64 * 1024);
    ws_->next_layer().buffer().reserve(64 * 1024);
    ws_->read_message_max(0);
    ws_->auto_fragment(false);
    co_await ws_->async_accept(use_awaitable);
    beast::flat_buffer registration;
    co_await ws_->async_read(registration, use_awaitable);
    ws_->text(true);
    std::string reply = R"({"url":"http://bench.localhost","tcp_port":40001})";
    co_await ws_->async_write(asio::buffer(reply), use_awaitable);
    ws_->binary(true);
    spawn(io_, reader(traffic));
    spawn(io_, writer());
  }

  // Resumes once the frame is written, so senders feel the link's pace.
  awaitable<void> send(std::shared_ptr<const Bytes> frame) {
    // The frame goes in as an argument: GCC 12 destroys a coroutine
    // parameter's copy captured by value in this lambda twice.
    co_await asio::async_initiate<decltype(use_awaitable), void()>(
        [this](auto written, std::shared_ptr<const Bytes> queued) {
          queue_.push_back(Pending{std::move(queued), std::move(written)});
          wake_.notify();
        },
        use_awaitable, std::move(frame));
  }
  awaitable<void> send(Bytes frame) {
    co_await send(std::make_shared<const Bytes>(std::move(frame)));
  }

 private:
  struct Pending {
    std::shared_ptr<const Bytes> frame;
    asio::any_completion_handler<void()> written;
  };

  awaitable<void> writer() {
    for (;;) {
      while (queue_.empty()) co_await wake_.wait();
      Pending next = std::move(queue_.front());
      queue_.pop_front();
      auto [ec, n] = co_await ws_->async_write(asio::buffer(*next.frame), kNoThrow);
      if (ec) throw boost::system::system_error(ec, "service write");
      asio::post(io_, std::move(next.written));
    }
  }

  awaitable<void> reader(Traffic& traffic) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.consume(buffer.size());
      auto [ec, n] = co_await ws_->async_read(buffer, kNoThrow);
      if (ec) co_return;  // the client went away
      auto frame = protocol::decodeFrame(
          ByteView(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()));
      if (!frame || frame->payload.size() < 4) continue;
      std::uint32_t streamId = protocol::getU32(frame->payload.data());
      switch (frame->type) {
        case protocol::kFrameTCPData:
          traffic.tcpBytes += frame->payload.size() - 4;
          break;
        case protocol::kFrameWSData:
          if (auto waiter = traffic.echoWaiters.find(streamId);
              waiter != traffic.echoWaiters.end()) {
            waiter->second->done = true;
            waiter->second->arrived.notify();
          }
          break;
        case protocol::kFrameTCPClose:
        case protocol::kFrameWSClose:
          ++traffic.closes;
          traffic.changed.notify();
          break;
        default:
          break;
      }
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::optional<websocket::stream<beast::buffered_read_stream<tcp::socket, beast::flat_buffer>>>
      ws_;
  std::deque<Pending> queue_;
  Signal wake_;
};

// ---- the local servers ----

// An acceptor with its port taken but not yet listening: a connect to it is
// refused.
tcp::acceptor bound(asio::io_context& io) {
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(loopback());
  return acceptor;
}

// Bound at once but listening only once the client has registered, so the
// client's start-up probe of the local port is refused and never mistaken for
// a relayed stream. Hands out accepted connections in accept order, which is
// the order the streams were opened in: the client connects one at a time.
class LocalTcp {
 public:
  explicit LocalTcp(asio::io_context& io) : io_(io), acceptor_(bound(io)), arrived_(io) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void listen() {
    acceptor_.listen(4096);
    spawn(io_, acceptLoop());
  }
  awaitable<tcp::socket> next() {
    while (accepted_.empty()) co_await arrived_.wait();
    tcp::socket socket = std::move(accepted_.front());
    accepted_.pop_front();
    co_return socket;
  }

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      accepted_.push_back(std::move(socket));
      arrived_.notify();
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::deque<tcp::socket> accepted_;
  Signal arrived_;
};

class LocalWsEcho {
 public:
  explicit LocalWsEcho(asio::io_context& io) : io_(io), acceptor_(bound(io)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void listen() {
    acceptor_.listen(4096);
    spawn(io_, acceptLoop());
  }

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      spawn(io_, echo(std::move(socket)));
    }
  }
  static awaitable<void> echo(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    auto [acceptError] = co_await ws.async_accept(kNoThrow);
    if (acceptError) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      buffer.consume(buffer.size());
      auto [readError, n] = co_await ws.async_read(buffer, kNoThrow);
      if (readError) co_return;
      ws.text(ws.got_text());
      auto [writeError, m] = co_await ws.async_write(buffer.data(), kNoThrow);
      if (writeError) co_return;
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
};

// ---- one client with its service and local server ----

template <class Local>
struct Setup {
  explicit Setup(asio::io_context& context)
      : io(context), traffic(context), link(context), local(context) {}
  awaitable<void> start() {
    client.emplace(local.port(), link.port());
    co_await link.accept(traffic);
    local.listen();
  }
  // Waits until the service has received `count` close frames in all.
  awaitable<void> closesReach(std::size_t count) {
    while (traffic.closes < count) co_await traffic.changed.wait();
  }

  asio::io_context& io;
  Traffic traffic;
  ServiceLink link;
  Local local;
  std::optional<ClientProcess> client;
  std::uint32_t nextStreamId = 1;
};

// Counts finished tasks and wakes whoever waits for all of them.
struct Countdown {
  explicit Countdown(asio::io_context& io) : changed(io) {}
  awaitable<void> until(int total) {
    while (finished < total) co_await changed.wait();
  }
  void done() {
    ++finished;
    changed.notify();
  }
  int finished = 0;
  Signal changed;
};

// ---- (1) TCP throughput ----

std::shared_ptr<const Bytes> chunk() {
  static auto bytes = std::make_shared<const Bytes>(kChunk, std::uint8_t{0x5A});
  return bytes;
}

awaitable<void> writeUntil(tcp::socket& socket, const bool& stop, Countdown& writers) {
  auto data = chunk();
  while (!stop) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*data), kNoThrow);
    if (ec) break;
  }
  writers.done();
}

awaitable<void> countReads(tcp::socket& socket, std::uint64_t& bytes, Countdown& readers) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    if (ec) break;
    bytes += n;
  }
  readers.done();
}

double mibPerSecond(std::uint64_t bytes, double elapsed) {
  return static_cast<double>(bytes) / elapsed / (1024.0 * 1024.0);
}

// A rate and who was busy for it: CPU time over the window, in cores.
struct Throughput {
  double mibps = 0;
  double clientCores = 0;
  double benchCores = 0;
  // Streams the client ended before the bench closed them. This stand-in
  // service sends without credit (the protocol without the streaming
  // extension), so a client whose local side reads slower than the bench
  // sends ends the stream at its inbox's bound, as it must; the figure then
  // counts only what came before.
  std::size_t endedEarly = 0;
};

// Samples CPU time at the start of a window.
struct CpuWindow {
  explicit CpuWindow(const ClientProcess* measured)
      : client(measured),
        clientStart(measured ? measured->cpuSeconds() : 0),
        benchStart(ownCpuSeconds()) {}
  Throughput finish(std::uint64_t bytes, double elapsed) const {
    Throughput result;
    result.mibps = mibPerSecond(bytes, elapsed);
    if (client) result.clientCores = (client->cpuSeconds() - clientStart) / elapsed;
    result.benchCores = (ownCpuSeconds() - benchStart) / elapsed;
    return result;
  }
  const ClientProcess* client;
  double clientStart;
  double benchStart;
};

// A loopback copy in this process: the yardstick for the relayed runs.
awaitable<Throughput> directCopy(asio::io_context& io, int streams, double window) {
  tcp::acceptor acceptor(io, loopback());
  acceptor.listen();
  std::vector<tcp::socket> senders;
  std::vector<tcp::socket> receivers;
  for (int i = 0; i < streams; ++i) {
    senders.emplace_back(io);
    co_await senders.back().async_connect(acceptor.local_endpoint(), use_awaitable);
    receivers.push_back(co_await acceptor.async_accept(use_awaitable));
  }
  bool stop = false;
  std::uint64_t bytes = 0;
  Countdown writers(io);
  Countdown readers(io);
  auto start = Clock::now();
  CpuWindow cpu(nullptr);
  for (int i = 0; i < streams; ++i) {
    spawn(io, writeUntil(senders[i], stop, writers));
    spawn(io, countReads(receivers[i], bytes, readers));
  }
  co_await sleepFor(std::chrono::duration<double>(window));
  Throughput result = cpu.finish(bytes, seconds(Clock::now() - start));
  stop = true;
  co_await writers.until(streams);
  for (auto& sender : senders) sender.shutdown(tcp::socket::shutdown_send);
  co_await readers.until(streams);
  co_return result;
}

awaitable<std::vector<std::pair<std::uint32_t, tcp::socket>>> openTcpStreams(Setup<LocalTcp>& s,
                                                                             int count) {
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(s.nextStreamId++);
    co_await s.link.send(protocol::encodeTCPConnectFrame(ids.back()));
  }
  std::vector<std::pair<std::uint32_t, tcp::socket>> streams;
  for (std::uint32_t id : ids) streams.emplace_back(id, co_await s.local.next());
  co_return streams;
}

// Closes the streams and waits for the client's close of each. A stream the
// client already ended has sent its close: `closesBefore` is the count from
// before the streams were opened.
awaitable<void> closeTcpStreams(Setup<LocalTcp>& s,
                                std::vector<std::pair<std::uint32_t, tcp::socket>>& streams,
                                std::size_t closesBefore) {
  for (auto& [id, socket] : streams) co_await s.link.send(protocol::encodeTCPCloseFrame(id));
  co_await s.closesReach(closesBefore + streams.size());
}

awaitable<void> sendUntil(ServiceLink& link, std::shared_ptr<const Bytes> frame, const bool& stop,
                          Countdown& senders) {
  while (!stop) co_await link.send(frame);
  senders.done();
}

// Service to local: the service sends full frames as fast as the link takes
// them; the local server counts what arrives.
awaitable<Throughput> serviceToLocal(Setup<LocalTcp>& s, int count, double window) {
  const std::size_t closesBefore = s.traffic.closes;
  auto streams = co_await openTcpStreams(s, count);
  std::uint64_t bytes = 0;
  bool stop = false;
  Countdown readers(s.io);
  Countdown senders(s.io);
  for (auto& [id, socket] : streams) spawn(s.io, countReads(socket, bytes, readers));
  auto start = Clock::now();
  CpuWindow cpu(&*s.client);
  for (auto& [id, socket] : streams) {
    auto frame = std::make_shared<const Bytes>(protocol::encodeTCPDataFrame(id, *chunk()));
    spawn(s.io, sendUntil(s.link, std::move(frame), stop, senders));
  }
  co_await sleepFor(std::chrono::duration<double>(window));
  Throughput result = cpu.finish(bytes, seconds(Clock::now() - start));
  stop = true;
  co_await senders.until(count);
  result.endedEarly = s.traffic.closes - closesBefore;
  co_await closeTcpStreams(s, streams, closesBefore);
  co_await readers.until(count);
  co_return result;
}

// Local to service: the local server writes as fast as the client reads;
// the service counts the data frames' bytes.
awaitable<Throughput> localToService(Setup<LocalTcp>& s, int count, double window) {
  const std::size_t closesBefore = s.traffic.closes;
  auto streams = co_await openTcpStreams(s, count);
  bool stop = false;
  Countdown writers(s.io);
  std::uint64_t before = s.traffic.tcpBytes;
  auto start = Clock::now();
  CpuWindow cpu(&*s.client);
  for (auto& [id, socket] : streams) spawn(s.io, writeUntil(socket, stop, writers));
  co_await sleepFor(std::chrono::duration<double>(window));
  Throughput result = cpu.finish(s.traffic.tcpBytes - before, seconds(Clock::now() - start));
  stop = true;
  result.endedEarly = s.traffic.closes - closesBefore;
  co_await closeTcpStreams(s, streams, closesBefore);
  co_await writers.until(count);
  co_return result;
}

// ---- (2) WebSocket round trips ----

struct RoundTrips {
  std::vector<double> micros;
  double elapsed = 0;
  double percentile(double p) {
    if (micros.empty()) return 0;
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))];
  }
};

awaitable<void> echoRounds(Setup<LocalWsEcho>& s, std::uint32_t id, Clock::time_point until,
                           std::vector<double>* micros, Countdown& done) {
  Traffic::Waiter waiter(s.io);
  s.traffic.echoWaiters[id] = &waiter;
  auto frame = std::make_shared<const Bytes>(
      protocol::encodeWSDataFrame(id, protocol::kWSKindBinary, Bytes(100, 0x42)));
  do {
    waiter.done = false;
    auto start = Clock::now();
    co_await s.link.send(frame);
    while (!waiter.done) co_await waiter.arrived.wait();
    if (micros) {
      micros->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  } while (Clock::now() < until);
  s.traffic.echoWaiters.erase(id);
  done.done();
}

awaitable<RoundTrips> webSocketEcho(Setup<LocalWsEcho>& s, int count, double window) {
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(s.nextStreamId++);
    co_await s.link.send(*protocol::encodeWSConnectFrame(ids.back(), "/echo"));
  }
  // One round each first, so the timed rounds find every stream open.
  Countdown warm(s.io);
  for (auto id : ids) spawn(s.io, echoRounds(s, id, Clock::time_point::min(), nullptr, warm));
  co_await warm.until(count);

  RoundTrips result;
  Countdown timed(s.io);
  auto start = Clock::now();
  auto until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(window));
  for (auto id : ids) spawn(s.io, echoRounds(s, id, until, &result.micros, timed));
  co_await timed.until(count);
  result.elapsed = seconds(Clock::now() - start);

  std::size_t expected = s.traffic.closes + ids.size();
  for (auto id : ids) co_await s.link.send(protocol::encodeWSCloseFrame(id));
  co_await s.closesReach(expected);
  co_return result;
}

// ---- (3) memory ----

awaitable<void> settle(Setup<LocalTcp>& s,
                       std::vector<std::pair<std::uint32_t, tcp::socket>>& streams) {
  // Frames are handled in order: once the newest stream has relayed a byte,
  // every stream before it is open and its pump running.
  auto& [id, socket] = streams.back();
  co_await s.link.send(protocol::encodeTCPDataFrame(id, protocol::asBytes("x")));
  char byte = 0;
  co_await asio::async_read(socket, asio::buffer(&byte, 1), use_awaitable);
  co_await sleepFor(std::chrono::milliseconds(300));
}

// Streams come and go with a little data each way, while the idle ones stay.
awaitable<void> churn(Setup<LocalTcp>& s, int batch) {
  const std::size_t closesBefore = s.traffic.closes;
  auto streams = co_await openTcpStreams(s, batch);
  Bytes data(4096, 0x33);
  std::uint64_t expected = s.traffic.tcpBytes + static_cast<std::uint64_t>(batch) * data.size();
  for (auto& [id, socket] : streams) {
    co_await s.link.send(protocol::encodeTCPDataFrame(id, data));
  }
  for (auto& [id, socket] : streams) {
    Bytes received(data.size());
    co_await asio::async_read(socket, asio::buffer(received), use_awaitable);
    co_await asio::async_write(socket, asio::buffer(data), use_awaitable);
  }
  while (s.traffic.tcpBytes < expected) co_await sleepFor(std::chrono::milliseconds(1));
  co_await closeTcpStreams(s, streams, closesBefore);
}

// ---- the run ----

awaitable<void> run(asio::io_context& io, Options options) {
  std::printf("window %.1f s per run\n", options.seconds);
  {
    Setup<LocalTcp> s(io);
    co_await s.start();
    std::printf(
        "\n(1) TCP throughput, MiB/s (CPU busy in cores: client/bench)\n"
        "%8s %16s %26s %26s\n",
        "streams", "direct copy", "service->local  ratio", "local->service  ratio");
    auto cores = [](const Throughput& t) {
      char text[32];
      std::snprintf(text, sizeof text, "(%.2f/%.2f)", t.clientCores, t.benchCores);
      return std::string(text);
    };
    for (int count : options.tcpStreams) {
      Throughput direct = co_await directCopy(io, count, options.seconds);
      Throughput down = co_await serviceToLocal(s, count, options.seconds);
      Throughput up = co_await localToService(s, count, options.seconds);
      std::printf("%8d %6.0f %9s %6.0f %4.0f%% %13s %6.0f %4.0f%% %13s\n", count, direct.mibps,
                  cores(direct).c_str(), down.mibps, 100 * down.mibps / direct.mibps,
                  cores(down).c_str(), up.mibps, 100 * up.mibps / direct.mibps, cores(up).c_str());
      if (down.endedEarly + up.endedEarly > 0) {
        std::printf(
            "%8s the client ended %zu of %d streams early (%zu one way, %zu the other):\n"
            "%8s this service sends without credit, so those figures are partial\n",
            "", down.endedEarly + up.endedEarly, 2 * count, down.endedEarly, up.endedEarly, "");
      }
      std::fflush(stdout);
    }
  }
  {
    Setup<LocalWsEcho> s(io);
    co_await s.start();
    std::printf("\n(2) WebSocket echo, 100-byte messages\n%8s %12s %10s %10s\n", "streams",
                "messages/s", "p50 us", "p99 us");
    for (int count : options.wsStreams) {
      RoundTrips trips = co_await webSocketEcho(s, count, options.seconds);
      std::printf("%8d %12.0f %10.0f %10.0f\n", count,
                  static_cast<double>(trips.micros.size()) / trips.elapsed, trips.percentile(0.5),
                  trips.percentile(0.99));
      std::fflush(stdout);
    }
  }
  {
    Setup<LocalTcp> s(io);
    co_await s.start();
    co_await sleepFor(std::chrono::milliseconds(300));
    const long base = s.client->rssKiB();
    std::printf("\n(3) client memory with open idle TCP streams\n%8s %10s %14s\n", "streams",
                "rss KiB", "KiB/stream");
    std::printf("%8d %10ld %14s\n", 0, base, "-");
    std::vector<std::pair<std::uint32_t, tcp::socket>> idle;
    for (int count : options.idleStreams) {
      auto more = co_await openTcpStreams(s, count - static_cast<int>(idle.size()));
      for (auto& stream : more) idle.push_back(std::move(stream));
      co_await settle(s, idle);
      long rss = s.client->rssKiB();
      std::printf("%8d %10ld %14.1f\n", count, rss,
                  static_cast<double>(rss - base) / static_cast<double>(count));
      std::fflush(stdout);
    }
    if (options.soakSeconds > 0) {
      std::printf(
          "\nsoak: %zu idle streams stay open while batches of 100 streams open,\n"
          "carry 4 KiB each way and close, for %.0f s\n",
          idle.size(), options.soakSeconds);
      std::printf("rss KiB every 5 s:");
      auto start = Clock::now();
      auto nextSample = start;
      std::vector<long> samples;
      int batches = 0;
      double cpuBefore = s.client->cpuSeconds();
      while (Clock::now() - start < std::chrono::duration<double>(options.soakSeconds)) {
        if (Clock::now() >= nextSample) {
          samples.push_back(s.client->rssKiB());
          std::printf(" %ld", samples.back());
          std::fflush(stdout);
          nextSample += std::chrono::seconds(5);
        }
        co_await churn(s, 100);
        ++batches;
      }
      samples.push_back(s.client->rssKiB());
      std::printf(" %ld\n", samples.back());
      // The first samples include the heap's growth to its working size.
      long settled = samples[std::min<std::size_t>(2, samples.size() - 1)];
      std::printf("%d batches (%d streams), client cpu %.1f s; growth after 10 s: %ld KiB\n",
                  batches, batches * 100, s.client->cpuSeconds() - cpuBefore,
                  samples.back() - settled);
    }
  }
}

std::vector<int> parseList(const std::string& text) {
  std::vector<int> values;
  std::istringstream list(text);
  for (std::string item; std::getline(list, item, ',');) values.push_back(std::stoi(item));
  return values;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--seconds") {
      options.seconds = std::stod(value);
    } else if (name == "--client") {
      clientBinary() = value;
    } else if (name == "--soak") {
      options.soakSeconds = std::stod(value);
    } else if (name == "--tcp-streams") {
      options.tcpStreams = parseList(value);
    } else if (name == "--ws-streams") {
      options.wsStreams = parseList(value);
    } else if (name == "--idle") {
      options.idleStreams = parseList(value);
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
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Thousands of idle streams need as many descriptors here and in the
  // client, which inherits the limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, run(io, options), [&](std::exception_ptr failure) {
    failOnEscape(failure);
    finished = true;
    io.stop();
  });
  io.run();
  return finished ? 0 : 1;
}
