// Streaming through the tunnel, end to end with the real brivvo-server and
// brivvo (which take the streaming extension up by default): answers reach
// the visitor as the local server writes them, bodies of any size cross
// with bounded memory at both ends, slow readers slow their writers instead
// of being cut, and a visitor that goes away stops the local server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/local_http_server.h"
#include "support/local_tcp_server.h"

namespace brivvo::servertest {
namespace {

using ::testing::HasSubstr;
using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using ::testing::Not;
using testing::RecordedRequest;
using Clock = std::chrono::steady_clock;

// An event every `gap`, each naming its number.
LocalHttpResponse eventStream(int events, std::chrono::milliseconds gap) {
  LocalHttpResponse response;
  response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  response.chunked = true;
  for (int i = 0; i < events; ++i) {
    response.parts.push_back({i == 0 ? std::chrono::milliseconds(0) : gap,
                              "event: tick\ndata: " + std::to_string(i) + "\n\n"});
  }
  return response;
}

// A visitor on a raw socket: sends a request, then reads, noting when each
// piece came.
class Visitor {
 public:
  Visitor(std::uint16_t port, const std::string& request) : fd_(connectTo(port)) {
    if (fd_ >= 0) (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    started_ = Clock::now();
  }
  ~Visitor() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return fd_ >= 0; }

  // Reads until `done` says so, the peer closes, or the wait is over.
  template <class Done>
  void readUntil(Done done, std::chrono::milliseconds wait, std::size_t most = 1 << 20) {
    const auto until = Clock::now() + wait;
    std::vector<char> buffer(std::min<std::size_t>(most, 1 << 20));
    while (fd_ >= 0 && !done(received_) && Clock::now() < until) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ended_ = true;
        return;
      }
      received_.append(buffer.data(), static_cast<std::size_t>(n));
      arrivals_.push_back({Clock::now() - started_, received_.size()});
    }
  }
  void readToEnd(std::chrono::milliseconds wait) {
    readUntil([](const std::string&) { return false; }, wait);
  }
  // When the first byte at or past `offset` arrived, since the request.
  std::chrono::milliseconds arrivalOf(std::size_t offset) const {
    for (const auto& [at, size] : arrivals_) {
      if (size > offset) return std::chrono::duration_cast<std::chrono::milliseconds>(at);
    }
    return std::chrono::milliseconds::max();
  }
  const std::string& received() const { return received_; }
  bool ended() const { return ended_; }

 private:
  int fd_;
  Clock::time_point started_;
  std::string received_;
  std::vector<std::pair<Clock::duration, std::size_t>> arrivals_;
  bool ended_ = false;
};

std::string getRequest(const std::string& url, const std::string& path,
                       const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + hostOf(url) + "\r\n" + extra + "\r\n";
}

TEST(Streaming, EventsReachTheVisitorAsTheLocalServerWritesThem) {
  ServiceProcess service;
  LocalHttpServer local([](const RecordedRequest&) { return eventStream(8, 250ms); });
  ClientProcess client(service, local.port());
  Visitor visitor(service.port(), getRequest(client.url(), "/events"));
  ASSERT_TRUE(visitor.connected());
  visitor.readUntil([](const std::string& got) { return got.find("\r\n0\r\n\r\n") != got.npos; },
                    20s);
  const std::string& got = visitor.received();
  ASSERT_THAT(got, HasSubstr("data: 7\n\n")) << got;
  EXPECT_THAT(got, HasSubstr("Content-Type: text/event-stream"));
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
  // The local server takes 1.75 s for all eight; whole, nothing would show
  // before it is done. Each event is there long before the next is written.
  const std::size_t first = got.find("data: 0");
  const std::size_t fourth = got.find("data: 3");
  EXPECT_LT(visitor.arrivalOf(first), 1000ms);
  EXPECT_LT(visitor.arrivalOf(fourth), 1600ms);
  EXPECT_GT(visitor.arrivalOf(got.find("data: 7")), 1500ms);
}

TEST(Streaming, ASlowAnswerHoldsBackNoOtherConnection) {
  ServiceProcess service;
  LocalHttpServer local([](const RecordedRequest& request) {
    LocalHttpResponse response;
    response.body = request.target;
    if (request.target == "/slow") response.delay = 3s;
    return response;
  });
  ClientProcess client(service, local.port());
  auto slow = startCurl(client.url() + "/slow");
  std::this_thread::sleep_for(300ms);  // the slow one is at the local server
  const auto started = Clock::now();
  auto fast = curl(client.url() + "/fast");
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(bodyOf(fast), "/fast");
  auto slowResult = slow->wait(20s);
  EXPECT_EQ(bodyOf(slowResult), "/slow");
}

// Reads a response to a generated body from a raw socket, piece by piece:
// the head, then the body unchunked as it comes, each byte checked against
// the pattern, with no more kept than one read. Optionally slow.
class GeneratedDownload {
 public:
  GeneratedDownload(std::uint16_t port, const std::string& request) : fd_(connectTo(port)) {
    if (fd_ >= 0) (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~GeneratedDownload() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `bytes` of body have come (or the end, or the wait is
  // over), taking at most `rate` bytes a second when a rate is given.
  void read(std::uint64_t bytes, std::chrono::milliseconds wait, std::uint64_t rate = 0) {
    const auto started = Clock::now();
    const std::uint64_t from = body_;
    char buffer[64 * 1024];
    while (fd_ >= 0 && body_ < bytes && !ended_ && !lastChunk_ && Clock::now() < started + wait) {
      if (rate > 0) {
        const auto allowed = std::chrono::duration<double>(Clock::now() - started).count() * rate;
        if (static_cast<double>(body_ - from) >= allowed) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const std::size_t most =
          rate > 0 ? std::min<std::size_t>(sizeof buffer, 16 * 1024) : sizeof buffer;
      const ssize_t n = ::recv(fd_, buffer, most, 0);
      if (n <= 0) {
        ended_ = true;
        return;
      }
      take(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }

  std::uint64_t body() const { return body_; }
  bool intact() const { return intact_; }
  bool chunked() const { return chunked_; }
  bool sawLastChunk() const { return lastChunk_; }
  const std::string& head() const { return head_; }

 private:
  void take(std::string_view data) {
    if (!headDone_) {
      head_.append(data);
      const std::size_t end = head_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      headDone_ = true;
      chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos;
      std::string rest = head_.substr(end + 4);
      head_.resize(end + 4);
      data = {};
      pending_ = rest;
    } else {
      pending_.append(data);
    }
    if (!chunked_) {
      bodyBytes(pending_);
      pending_.clear();
      return;
    }
    for (;;) {
      if (chunkLeft_ > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, pending_.size()));
        bodyBytes(std::string_view(pending_).substr(0, n));
        pending_.erase(0, n);
        chunkLeft_ -= n;
        if (chunkLeft_ > 0) return;
        needLineEnd_ = true;
      }
      const std::size_t line = pending_.find("\r\n");
      if (line == std::string::npos) return;
      if (needLineEnd_) {
        intact_ = intact_ && line == 0;
        pending_.erase(0, 2);
        needLineEnd_ = false;
        continue;
      }
      const std::uint64_t size = std::stoull(pending_.substr(0, line), nullptr, 16);
      pending_.erase(0, line + 2);
      if (size == 0) {
        lastChunk_ = true;
        return;
      }
      chunkLeft_ = size;
    }
  }
  void bodyBytes(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (static_cast<unsigned char>(bytes[i]) != (body_ + i) % 251) intact_ = false;
    }
    body_ += bytes.size();
  }

  int fd_;
  std::string head_;
  std::string pending_;
  bool headDone_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  bool intact_ = true;
  bool needLineEnd_ = false;
  bool lastChunk_ = false;
  std::uint64_t chunkLeft_ = 0;
  std::uint64_t body_ = 0;
};

// 256 MiB with a length, and again in chunks: byte for byte, and neither end
// grows by more than a small part of it (whole, each would hold it all).
TEST(Streaming, ALargeDownloadCrossesWithBoundedMemory) {
  ServiceProcess service;
  constexpr std::uint64_t kSize = 256ull << 20;
  LocalHttpServer local([](const RecordedRequest& request) {
    LocalHttpResponse response;
    if (request.target == "/") return response;  // the client's look at start
    response.generated = kSize;
    response.chunked = request.target == "/chunked";
    return response;
  });
  ClientProcess client(service, local.port());
  const std::uint64_t clientBefore = residentBytes(client.process().pid());
  const std::uint64_t serviceBefore = residentBytes(service.process().pid());
  for (const char* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    GeneratedDownload download(service.port(), getRequest(client.url(), path));
    std::uint64_t clientPeak = 0, servicePeak = 0;
    while (download.body() < kSize) {
      const std::uint64_t before = download.body();
      download.read(std::min<std::uint64_t>(before + (16u << 20), kSize), 30s);
      clientPeak = std::max(clientPeak, residentBytes(client.process().pid()));
      servicePeak = std::max(servicePeak, residentBytes(service.process().pid()));
      if (download.body() == before) break;
    }
    if (download.chunked()) download.read(kSize + 1, 5s);
    EXPECT_EQ(download.body(), kSize);
    EXPECT_TRUE(download.intact());
    EXPECT_EQ(download.chunked(), std::string(path) == "/chunked") << download.head();
    if (download.chunked()) {
      EXPECT_TRUE(download.sawLastChunk());
      EXPECT_THAT(download.head(), Not(HasSubstr("Content-Length")));
    } else {
      EXPECT_THAT(download.head(), HasSubstr("Content-Length: 268435456"));
    }
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(clientPeak, clientBefore + (64u << 20));
    EXPECT_LT(servicePeak, serviceBefore + (64u << 20));
#else
    // The sanitizer's allocator keeps freed memory in quarantine (256 MiB),
    // so resident memory says nothing there; the bytes are checked above.
    (void)clientBefore, (void)serviceBefore, (void)clientPeak, (void)servicePeak;
#endif
  }
}

// A visitor that reads slowly slows the local server down (it is not cut,
// and nothing piles up), and one that goes away makes the client close the
// local connection.
TEST(Streaming, ASlowVisitorSlowsTheLocalServerAndAVanishedOneStopsIt) {
  ServiceProcess service;
  constexpr std::uint64_t kSize = 1ull << 30;
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  LocalHttpServer local([sent, ended](const RecordedRequest& request) {
    LocalHttpResponse response;
    // The client's look at the local server at start gets a page of its own.
    if (request.target != "/slow") return response;
    response.generated = kSize;
    response.sent = sent;
    response.ended = ended;
    return response;
  });
  ClientProcess client(service, local.port());
  GeneratedDownload download(service.port(), getRequest(client.url(), "/slow"));
  // 2 MiB a second for two seconds.
  download.read(kSize, 2s, 2u << 20);
  EXPECT_GT(download.body(), 1u << 20);
  // The local server is held back to what the visitor took plus what the
  // windows and socket buffers on the way hold: far from the gigabyte.
  const std::uint64_t ahead = sent->load() - download.body();
  EXPECT_LT(ahead, 64u << 20) << "sent " << sent->load() << ", read " << download.body();
  EXPECT_TRUE(download.intact());
  EXPECT_EQ(ended->load(), 0);

  // The visitor goes away mid-download: the local connection ends soon.
  download.close();
  const auto gone = Clock::now();
  while (ended->load() == 0 && Clock::now() - gone < 10s) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended->load(), 2) << "the local server was not cut off";
  EXPECT_LT(Clock::now() - gone, 3s);
}

// Uploads stream too: one of known length and one in chunks, each far
// larger than a frame (and than --max-body's default), arrive at the local
// server byte for byte and with their framing, the service holding a window
// at a time.
TEST(Streaming, UploadsOfAnySizeArriveWhole) {
  ServiceProcess service({"--max-body", "1GiB"});
  LocalHttpServer local([](const RecordedRequest& request) {
    LocalHttpResponse response;
    response.body = std::to_string(request.body.size()) + " " +
                    request.header("Content-Length").value_or("-") + " " +
                    request.header("Transfer-Encoding").value_or("-");
    return response;
  });
  ClientProcess client(service, local.port());
  std::string body(48u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  TempDir dir;
  const std::string file = dir.path() + "/upload";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  auto withLength = curl(client.url() + "/up", {"--data-binary", "@" + file});
  EXPECT_EQ(statusOf(withLength), 200);
  EXPECT_EQ(bodyOf(withLength),
            std::to_string(body.size()) + " " + std::to_string(body.size()) + " -");
  auto chunked =
      curl(client.url() + "/up", {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file});
  EXPECT_EQ(statusOf(chunked), 200);
  EXPECT_EQ(bodyOf(chunked), std::to_string(body.size()) + " - chunked");
  auto requests = local.requests();
  std::erase_if(requests, [](const RecordedRequest& request) { return request.target != "/up"; });
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_TRUE(request.body == body);
}

// Two visitors on one tunnel send 24 MiB each through an echoing local
// server; one reads nothing for its first seconds. Under credit the slow one
// holds its own flow back and is never cut (without credit it would be cut
// once 4 MiB behind), and the fast one is done while the slow one still
// sleeps.
TEST(Streaming, ASlowWebSocketConsumerIsNotCutAndTheFastOneKeepsItsSpeed) {
  ServiceProcess service;
  const std::uint16_t localPort = freeLoopbackPort();
  auto echo = startPython({"serve", std::to_string(localPort)});
  ASSERT_TRUE(echo->waitForOutput("ready", 10s)) << echo->errSoFar();
  ClientProcess client(service, localPort);
  const std::string url = "ws://" + hostOf(client.url()) + "/flood";
  // The sanitizer build moves bytes a few times slower: the slow visitor
  // sleeps long enough for the fast one to finish in either build.
#ifdef __SANITIZE_ADDRESS__
  constexpr double kPause = 20;
#else
  constexpr double kPause = 8;
#endif
  auto slow = startPython({"client", url, "flood:24:1048576:" + std::to_string(kPause)});
  auto fast = startPython({"client", url, "flood:24:1048576:0"});
  ASSERT_TRUE(fast->waitForOutput("flooded", 30s)) << fast->outSoFar() << fast->errSoFar();
  ASSERT_TRUE(slow->waitForOutput("flooded", 60s)) << slow->outSoFar() << slow->errSoFar();
  auto seconds = [](const std::string& out) {
    const std::size_t at = out.find("flooded 24 in ");
    return at == std::string::npos ? 1e9 : std::stod(out.substr(at + 14));
  };
  EXPECT_THAT(slow->outSoFar(), HasSubstr("flooded 24 in "));
  EXPECT_THAT(fast->outSoFar(), HasSubstr("flooded 24 in "));
  EXPECT_LT(seconds(fast->outSoFar()), kPause) << fast->outSoFar();
  // Not before its pause; right at its end (to the hundredth printed) when
  // everything it was sent already waited in the buffers along the way.
  EXPECT_GE(seconds(slow->outSoFar()), kPause) << slow->outSoFar();
}

// The same for TCP through the public port, with raw sockets: each visitor
// writes 24 MiB and reads its echo on a thread of its own.
TEST(Streaming, ASlowTcpConsumerIsNotCutAndTheFastOneKeepsItsSpeed) {
  ServiceProcess service;
  testing::LocalTcpServer local(testing::LocalTcpServer::Options{true});
  ClientProcess client(service, local.port(), {"--tcp"});
  ASSERT_TRUE(client.tcpPort());
  constexpr std::size_t kSize = 24u << 20;
  std::string payload(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>(i % 251);
  struct Peer {
    int fd = -1;
    std::size_t got = 0;
    bool intact = true;
    Clock::duration took{};
  };
  auto run = [&](Peer& visitor, std::chrono::milliseconds pause) {
    const auto started = Clock::now();
    std::thread writer([&] {
      std::size_t at = 0;
      while (at < kSize) {
        const ssize_t n = ::send(visitor.fd, payload.data() + at, std::min<std::size_t>(kSize - at, 1 << 16), MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    });
    std::this_thread::sleep_for(pause);
    std::vector<char> buffer(1 << 16);
    while (visitor.got < kSize && Clock::now() - started < 60s) {
      const ssize_t n = ::recv(visitor.fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != payload[visitor.got + i]) visitor.intact = false;
      }
      visitor.got += static_cast<std::size_t>(n);
    }
    visitor.took = Clock::now() - started;
    ::shutdown(visitor.fd, SHUT_RDWR);
    writer.join();
  };
  Peer slow, fast;
  slow.fd = connectTo(*client.tcpPort());
  ASSERT_TRUE(local.waitForConnections(1));
  fast.fd = connectTo(*client.tcpPort());
  ASSERT_TRUE(local.waitForConnections(2));
  std::thread slowRun([&] { run(slow, 5s); });
  run(fast, 0ms);
  slowRun.join();
  ::close(slow.fd);
  ::close(fast.fd);
  EXPECT_EQ(fast.got, kSize);
  EXPECT_EQ(slow.got, kSize);
  EXPECT_TRUE(fast.intact && slow.intact);
  EXPECT_LT(fast.took, 5s);
  EXPECT_GT(slow.took, 5s);
}

}  // namespace
}  // namespace brivvo::servertest
