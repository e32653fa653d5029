// Soak: a long, bounded run of requests through brivvo-server + brivvo tunnel
// against a local server that misbehaves on purpose, checking every answer.
//
//   bench_soak [--build DIR] [--requests N] [--concurrency C] [--seed S]
//              [--time-limit SECONDS]
//              (defaults: 1000000 requests, 64 at a time, at most 3600 s)
//
// The local server (in this process, on 127.0.0.1) answers each request after
// a random delay of 0-50 ms with a body of a random size up to 1 MiB (sizes
// spread evenly over their orders of magnitude), or fails it: 1% of requests
// get their connection reset, 1% a 503. The path names all of it, so every
// answer can be checked on its own: its own body byte for byte, the 503 page
// of its own request, or the tunnel's 502 for a reset. Any other answer (a
// body of another request, a wrong status) counts as wrong; a request that
// gets no answer at all (a connection that fails or ends, a hang past 30 s)
// counts as lost. The resident memory of the client and the service is
// printed every 10 s: after warm-up it must stay flat.
//
// The whole run is bounded: past the time limit no request is sent any more,
// the ones in flight get their 30 s, and every request not answered by then
// counts as lost. The exit status is 0 only when all of them were answered
// as they should be.
//
// Everything listens on 127.0.0.1; both processes are stopped by PID at the
// end. The binaries are this build's, or DIR/src/brivvo and
// DIR/src/brivvo-server with --build DIR (another build folder, or copies laid
// out so), or the paths in BRIVVO_BINARY / BRIVVO_SERVER_BINARY.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/binaries.h"
#include "support/processes.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

extern char** environ;

namespace {

using brivvo::bench::binary;
using brivvo::bench::residentMiB;
using brivvo::bench::start;
using brivvo::bench::waitFor;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a failed connection is handled where it happens.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// ---- What each request asks for, and what must come back ----

enum class Fault { none, reset, unavailable };

// Everything that decides a request and its right answer. The visitor draws one, path() carries it
// to the local server, and both sides derive the expected body from the same values.
struct Ask {
  std::uint64_t id = 0;
  std::size_t size = 0;
  int delayMs = 0;
  Fault fault = Fault::none;

  // Request 7 for 1024 bytes after 30 ms without a fault becomes "/s/7/1024/30/o". The letters and
  // the field order must match the pattern in parsePath().
  std::string path() const {
    const char kind = fault == Fault::reset ? 'r' : fault == Fault::unavailable ? 'u' : 'o';
    return "/s/" + std::to_string(id) + "/" + std::to_string(size) + "/" + std::to_string(delayMs) +
           "/" + kind;
  }
};

// Draws size, delay and fault in this order from the visitor's generator. Changing the order or
// adding a draw changes what a given seed produces.
Ask askFor(std::uint64_t id, std::mt19937_64& random) {
  Ask ask;
  ask.id = id;
  // Orders of magnitude evenly: as many bodies under 1 KiB as over 512 KiB.
  std::uniform_real_distribution<double> magnitude(0.0, 20.0);
  // An exponent of 10 gives 1024 bytes. The range from 0 up to, but not including, 20 gives sizes
  // from 1 to 1,048,575 bytes, so a body is never empty.
  ask.size = static_cast<std::size_t>(std::pow(2.0, magnitude(random)));
  // The remainder of 51 gives 0 to 50 inclusive.
  ask.delayMs = static_cast<int>(random() % 51);
  const auto roll = random() % 100;
  // Out of 100 equally likely rolls, 0 means a reset and 1 a 503, so each fault takes one percent.
  ask.fault = roll == 0 ? Fault::reset : roll == 1 ? Fault::unavailable : Fault::none;
  return ask;
}

std::optional<Ask> parsePath(std::string_view target) {
  // Static, so the pattern is compiled once and not for each request.
  static const std::regex kPath(R"(/s/(\d+)/(\d+)/(\d+)/([oru]))");
  std::match_results<std::string_view::const_iterator> match;
  // The whole target must match; anything else yields nullopt, which serveLocal() answers with a
  // 404.
  if (!std::regex_match(target.begin(), target.end(), match, kPath)) return std::nullopt;
  Ask ask;
  ask.id = std::stoull(match[1]);
  ask.size = std::stoull(match[2]);
  ask.delayMs = std::stoi(match[3]);
  const char kind = match[4].str()[0];
  ask.fault = kind == 'r' ? Fault::reset : kind == 'u' ? Fault::unavailable : Fault::none;
  return ask;
}

// The body of request `id`: its ID, then filler, cut to `size`.
const std::string& filler() {
  static const std::string bytes = [] {
    std::string text(1 << 20, '\0');
    // The letters repeat every 23 bytes. That shares no factor with a power of two, so a block
    // displaced by 4096 bytes, for example, is out of step by 2 letters and fails the comparison.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
  }();
  return bytes;
}

// Called by the local server to build the answer and by the visitor to check it. For ID 42, size
// 10 gives "id=42;abcd" and size 3 gives just "id=".
std::string bodyFor(const Ask& ask) {
  std::string body = "id=" + std::to_string(ask.id) + ";";
  if (body.size() >= ask.size) return body.substr(0, ask.size);
  // The filler is 1 MiB and append() takes no more than it holds, so sizes have to stay within
  // that, as askFor() ensures.
  body.append(filler(), 0, ask.size - body.size());
  return body;
}

std::string unavailableFor(const Ask& ask) { return "unavailable " + std::to_string(ask.id); }

// ---- The local server ----

asio::awaitable<void> serveLocal(tcp::socket socket) {
  // Lives as long as the connection, because a read may already take in bytes of the next request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> request;
    auto [ec, n] = co_await http::async_read(socket, buffer, request, kNoThrow);
    if (ec) co_return;
    auto ask = parsePath(request.target());
    // The timer suspends this connection only; the others go on being served on the same thread.
    // An unknown path is not delayed.
    asio::steady_timer delay(socket.get_executor(),
                             std::chrono::milliseconds(ask ? ask->delayMs : 0));
    co_await delay.async_wait(kNoThrow);
    if (ask && ask->fault == Fault::reset) {
      // Lingering with a timeout of zero makes close() send a TCP reset. A plain close would end
      // the connection in an orderly way, which is not the fault being tested.
      socket.set_option(asio::socket_base::linger(true, 0));
      socket.close();
      co_return;
    }
    http::response<http::string_body> response;
    response.version(11);
    // Mirrors the request's wish, so the header agrees with whether the loop below goes on or
    // ends.
    response.keep_alive(request.keep_alive());
    if (!ask) {
      response.result(http::status::not_found);
    } else if (ask->fault == Fault::unavailable) {
      response.result(http::status::service_unavailable);
      response.body() = unavailableFor(*ask);
    } else {
      response.result(http::status::ok);
      // Lets the visitor identify an answer whose body is too short to hold the ID.
      response.set("X-Id", std::to_string(ask->id));
      response.body() = bodyFor(*ask);
    }
    // Sets Content-Length from the body, so it must come after the body is filled in.
    response.prepare_payload();
    auto [writeError, written] = co_await http::async_write(socket, response, kNoThrow);
    if (writeError || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptLocal(tcp::acceptor& acceptor) {
  for (;;) {
    // Each connection gets its own coroutine, so a delayed answer does not hold up the next
    // accept. The acceptor is held by reference and must outlive this loop.
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serveLocal(std::move(socket)), asio::detached);
  }
}

// ---- The visitors ----

struct Tally {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> ok{0};
  std::atomic<std::uint64_t> unavailable{0};
  std::atomic<std::uint64_t> resetAs502{0};
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> bytes{0};
  // Only the first few failures are told in full; the counts say the rest.
  std::atomic<std::uint64_t> told{0};

  std::uint64_t answered() const { return ok + unavailable + resetAs502 + wrong; }
};

struct Run {
  std::uint16_t servicePort = 0;
  std::string host;  // the tunnel's Host
  std::uint64_t requests = 0;
  std::uint64_t seed = 1;
  // No request starts after this; the ones in flight still get their 30 s.
  std::chrono::steady_clock::time_point sendUntil;
  std::atomic<std::uint64_t> next{0};
  Tally tally;
};

void report(Run& run, std::atomic<std::uint64_t>& count, const Ask& ask, const std::string& what) {
  ++count;
  if (++run.tally.told <= 20)
    std::cerr << "request " << ask.id << " " << ask.path() << ": " << what << "\n";
}

asio::awaitable<void> visitor(Run& run, int index) {
  auto executor = co_await asio::this_coro::executor;
  std::mt19937_64 random(run.seed * 1000 + static_cast<std::uint64_t>(index));
  std::optional<beast::tcp_stream> stream;
  bool connected = false;
  beast::flat_buffer buffer;
  for (;;) {
    if (std::chrono::steady_clock::now() >= run.sendUntil) co_return;
    const std::uint64_t id = run.next++;
    if (id >= run.requests) co_return;
    const Ask ask = askFor(id, random);
    if (!connected) {
      stream.emplace(executor);
      stream->expires_after(30s);
      auto [connectError] = co_await stream->async_connect(
          tcp::endpoint(asio::ip::address_v4::loopback(), run.servicePort), kNoThrow);
      if (connectError) {
        report(run, run.tally.lost, ask, "connect: " + connectError.message());
        continue;
      }
      stream->socket().set_option(tcp::no_delay(true));
      buffer.clear();
      connected = true;
    }
    http::request<http::empty_body> request(http::verb::get, ask.path(), 11);
    request.set(http::field::host, run.host);
    ++run.tally.sent;
    stream->expires_after(30s);
    auto [writeError, w] = co_await http::async_write(*stream, request, kNoThrow);
    http::response_parser<http::string_body> parser;
    parser.body_limit(4 << 20);
    beast::error_code readError;
    if (!writeError) {
      auto [ec, r] = co_await http::async_read(*stream, buffer, parser, kNoThrow);
      readError = ec;
    }
    if (writeError || readError) {
      report(run, run.tally.lost, ask,
             "no answer: " + (writeError ? writeError : readError).message());
      connected = false;
      continue;
    }
    const auto& response = parser.get();
    run.tally.bytes += response.body().size();
    switch (ask.fault) {
      case Fault::none:
        if (response.result_int() == 200 && response["X-Id"] == std::to_string(ask.id) &&
            response.body() == bodyFor(ask)) {
          ++run.tally.ok;
        } else {
          report(run, run.tally.wrong, ask,
                 "status " + std::to_string(response.result_int()) + ", " +
                     std::to_string(response.body().size()) + " bytes");
        }
        break;
      case Fault::unavailable:
        if (response.result_int() == 503 && response.body() == unavailableFor(ask)) {
          ++run.tally.unavailable;
        } else {
          report(run, run.tally.wrong, ask,
                 "expected its 503, got " + std::to_string(response.result_int()));
        }
        break;
      case Fault::reset:
        if (response.result_int() == 502) {
          ++run.tally.resetAs502;
        } else {
          report(run, run.tally.wrong, ask,
                 "expected 502, got " + std::to_string(response.result_int()));
        }
        break;
    }
    if (!response.keep_alive()) connected = false;
  }
}

// ---- The run ----

struct Options {
  std::uint64_t requests = 1000000;
  int concurrency = 64;
  std::uint64_t seed = 1;
  double timeLimitSeconds = 3600;
  std::string serviceBinary;
  std::string clientBinary;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "bench_soak: %s\nusage: bench_soak [--build DIR] [--requests N] [--concurrency C] "
               "[--seed S] [--time-limit SECONDS]\n",
               why.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  options.serviceBinary = binary("BRIVVO_SERVER_BINARY", brivvo::bench::brivvoServerBinary());
  options.clientBinary = binary("BRIVVO_BINARY", brivvo::bench::brivvoBinary());
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 == argc) usage(flag + " needs a value");
    const std::string value = argv[i + 1];
    try {
      if (flag == "--requests") {
        options.requests = std::stoull(value);
      } else if (flag == "--concurrency") {
        options.concurrency = std::stoi(value);
      } else if (flag == "--seed") {
        options.seed = std::stoull(value);
      } else if (flag == "--time-limit") {
        options.timeLimitSeconds = std::stod(value);
      } else if (flag == "--build") {
        options.serviceBinary = value + "/src/brivvo-server";
        options.clientBinary = value + "/src/brivvo";
      } else {
        usage("unknown option " + flag);
      }
    } catch (const std::logic_error&) {
      usage(flag + " takes a number, not " + value);
    }
  }
  if (options.requests == 0 || options.concurrency <= 0 || options.timeLimitSeconds <= 0)
    usage("requests, concurrency and the time limit are positive");
  for (const auto& path : {options.serviceBinary, options.clientBinary}) {
    if (access(path.c_str(), X_OK) != 0) usage(path + " is not an executable");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Run run;
  run.requests = options.requests;
  run.seed = options.seed;

  asio::io_context localContext(1);
  tcp::acceptor acceptor(localContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t localPort = acceptor.local_endpoint().port();
  asio::co_spawn(localContext, acceptLocal(acceptor), asio::detached);
  std::thread localThread([&] { localContext.run(); });

  char dirTemplate[] = "/tmp/brivvo-soak-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  pid_t service = -1;
  pid_t client = -1;
  int status = 1;
  try {
    service = start({options.serviceBinary, "--listen", "127.0.0.1:0", "--quiet"},
                    dir + "/service.log", {});
    run.servicePort = static_cast<std::uint16_t>(
        std::stoi(waitFor(dir + "/service.log", std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))));
    client = start({options.clientBinary, "tunnel", "--port", std::to_string(localPort)},
                   dir + "/client.log",
                   {"HOME=" + dir, "BRIVVO_SERVER=127.0.0.1:" + std::to_string(run.servicePort)});
    const std::string url = waitFor(dir + "/client.log", std::regex(R"(Your URL: http://(\S+))"));
    run.host = url;

    std::printf("soak: %llu requests, %d at a time, none sent after %.0f s; RSS in MiB\n",
                static_cast<unsigned long long>(run.requests), options.concurrency,
                options.timeLimitSeconds);
    std::printf("service %s\nclient  %s\n", options.serviceBinary.c_str(),
                options.clientBinary.c_str());
    std::printf("%8s %10s %10s %10s %12s %12s\n", "seconds", "answered", "wrong", "lost",
                "client RSS", "service RSS");
    std::fflush(stdout);
    const auto started = std::chrono::steady_clock::now();
    run.sendUntil = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(options.timeLimitSeconds));
    asio::io_context visitors(1);
    for (int i = 0; i < options.concurrency; ++i)
      asio::co_spawn(visitors, visitor(run, i), asio::detached);
    // Set once every visitor has returned: all requests taken, or the time is up.
    std::atomic<bool> loadDone{false};
    std::thread load([&] {
      visitors.run();
      loadDone = true;
    });
    double clientPeakAfterWarmUp = 0, servicePeakAfterWarmUp = 0;
    double clientAtWarmUp = 0, serviceAtWarmUp = 0;
    bool warmedUp = false;
    for (int tick = 0;; ++tick) {
      for (int i = 0; i < 100 && !loadDone; ++i) std::this_thread::sleep_for(100ms);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const double clientRss = residentMiB(client);
      const double serviceRss = residentMiB(service);
      std::printf("%8.0f %10llu %10llu %10llu %12.1f %12.1f\n", seconds,
                  static_cast<unsigned long long>(run.tally.answered()),
                  static_cast<unsigned long long>(run.tally.wrong.load()),
                  static_cast<unsigned long long>(run.tally.lost.load()), clientRss, serviceRss);
      std::fflush(stdout);
      if (tick == 2) {
        clientAtWarmUp = clientRss;
        serviceAtWarmUp = serviceRss;
        warmedUp = true;
      }
      if (tick >= 2) {
        clientPeakAfterWarmUp = std::max(clientPeakAfterWarmUp, clientRss);
        servicePeakAfterWarmUp = std::max(servicePeakAfterWarmUp, serviceRss);
      }
      if (loadDone) break;
    }
    load.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Requests never taken because the time ran out got no answer either.
    const std::uint64_t unsent = run.requests - std::min(run.requests, run.next.load());
    const std::uint64_t lost = run.tally.lost + unsent;
    std::printf(
        "answered %llu of %llu in %.0f s (%.0f/s, %.1f GiB of bodies): %llu whole with their own "
        "body, %llu their own 503, %llu 502 for a reset connection\n",
        static_cast<unsigned long long>(run.tally.answered()),
        static_cast<unsigned long long>(run.requests), seconds, run.tally.answered() / seconds,
        run.tally.bytes / double(1ull << 30), static_cast<unsigned long long>(run.tally.ok.load()),
        static_cast<unsigned long long>(run.tally.unavailable.load()),
        static_cast<unsigned long long>(run.tally.resetAs502.load()));
    std::printf("%llu wrong, %llu lost (%llu without an answer, %llu not sent in the time limit)\n",
                static_cast<unsigned long long>(run.tally.wrong.load()),
                static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(run.tally.lost.load()),
                static_cast<unsigned long long>(unsent));
    if (warmedUp) {
      std::printf(
          "RSS after warm-up (at 20 s) -> peak: client %.1f -> %.1f MiB, service %.1f -> %.1f "
          "MiB\n",
          clientAtWarmUp, clientPeakAfterWarmUp, serviceAtWarmUp, servicePeakAfterWarmUp);
    } else {
      std::printf("RSS: the run ended before the warm-up (20 s), so no peak after it\n");
    }
    status = run.tally.wrong == 0 && lost == 0 && run.tally.answered() == run.requests ? 0 : 1;
    std::printf("%s\n", status == 0 ? "pass" : "FAIL");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "soak: %s\n", error.what());
  }
  for (pid_t pid : {client, service}) {
    if (pid <= 0) continue;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  localContext.stop();
  localThread.join();
  std::printf("logs in %s\n", dir.c_str());
  return status;
}
