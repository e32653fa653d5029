#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brivvo::servertest {
namespace {

constexpr auto kStartLimit = 10s;

// Debian's interpreter: it is the one python3-websockets is installed for.
constexpr const char* kPython = "/usr/bin/python3";

// The helper scripts beside these tests (named by the build, not by
// __FILE__, which a compiler cache may have made relative).
std::string scriptDir() { return BRIVVO_SERVER_TESTS_DIR; }

// Asio opens sockets without close-on-exec, so a child would inherit the
// test's own sockets and keep them open: a link the test closes would then
// stay up for as long as, say, a curl started earlier runs.
void keepDescriptorsFromChildren() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    if (fd <= 2) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::unique_ptr<Subprocess> spawn(const Subprocess::Options& options) {
  keepDescriptorsFromChildren();
  return std::make_unique<Subprocess>(options);
}

std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool picked = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) ::close(fd);
  if (!picked) throw std::runtime_error("cannot pick a free loopback port");
  return ntohs(address.sin_port);
}

std::vector<std::string> secretLeaks(const std::string& output, const SecretRules& rules) {
  std::vector<std::string> leaks;
  for (const auto& secret : rules.secrets) {
    if (!secret.empty() && output.find(secret) != std::string::npos) {
      leaks.push_back("a secret (\"" + secret.substr(0, 3) + "...\") appears in the output");
    }
  }
  static const std::regex kLongHex("[0-9a-fA-F]{64}");
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, kLongHex)) leaks.push_back("64 hex digits in: " + line);
    if (!rules.projectId.empty() && line.find(rules.projectId) != std::string::npos &&
        line.find("dashboard?token=") == std::string::npos) {
      leaks.push_back("the project ID outside a dashboard link in: " + line);
    }
  }
  return leaks;
}

namespace {

void expectNoSecrets(Subprocess& process, const SecretRules& rules, const char* who) {
  for (const auto& leak : secretLeaks(process.outSoFar() + "\n" + process.errSoFar(), rules)) {
    ADD_FAILURE() << who << ": " << leak;
  }
}

}  // namespace

ServiceProcess::ServiceProcess(std::vector<std::string> extraArgs)
    : ServiceProcess("127.0.0.1:0", std::move(extraArgs)) {}

ServiceProcess::ServiceProcess(const std::string& listen, std::vector<std::string> extraArgs) {
  for (std::size_t i = 0; i + 1 < extraArgs.size(); ++i) {
    if (extraArgs[i] != "--api-keys") continue;
    std::ifstream keys(extraArgs[i + 1]);
    for (std::string key; std::getline(keys, key);) {
      if (!key.empty() && key[0] != '#') secrets_.secrets.push_back(key);
    }
  }
  Subprocess::Options options;
  options.program = testsupport::brivvoServerBinary();
  options.args = {"--listen", listen};
  options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
  options.env = testsupport::minimalEnvironment("/nonexistent");
  process_ = spawn(options);
  auto line = process_->readLine(kStartLimit);
  std::smatch match;
  static const std::regex kListening(R"(listening on ([0-9.]+):(\d+),)");
  if (!line || !std::regex_search(*line, match, kListening)) {
    throw std::runtime_error("brivvo-server did not start: " + line.value_or("") +
                             process_->errSoFar());
  }
  host_ = match[1];
  port_ = static_cast<std::uint16_t>(std::stoi(match[2]));
}

ServiceProcess::~ServiceProcess() {
  process_->sendSignal(SIGTERM);
  (void)process_->wait(5s);
  expectNoSecrets(*process_, secrets_, "brivvo-server");
}

std::string ServiceProcess::log() {
  // Draining stdout also moves whatever stderr holds into the buffer.
  (void)process_->readLine(50ms);
  return process_->errSoFar();
}

ClientProcess::ClientProcess(const ServiceProcess& service, std::uint16_t localPort,
                             std::vector<std::string> extraArgs)
    : ClientProcess(service.address(), localPort, std::move(extraArgs)) {}

ClientProcess::ClientProcess(const std::string& serverAddress, std::uint16_t localPort,
                             std::vector<std::string> extraArgs,
                             testsupport::Environment extraEnv) {
  Subprocess::Options options;
  options.program = testsupport::brivvoBinary();
  options.args = {"tunnel", "--port", std::to_string(localPort)};
  options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
  options.env = testsupport::minimalEnvironment(home_.path());
  options.env["BRIVVO_SERVER"] = serverAddress;
  for (auto& [name, value] : extraEnv) options.env[name] = value;
  for (std::size_t i = 0; i + 1 < extraArgs.size(); ++i) {
    if (extraArgs[i] == "--api-key") secrets_.secrets.push_back(extraArgs[i + 1]);
  }
  // A proxy URL's password: "scheme://user:password@host".
  static const std::regex kProxyPassword("//[^:/@]+:([^@]+)@");
  for (const auto& [name, value] : extraEnv) {
    std::smatch password;
    if (name.find("PROXY") != std::string::npos &&
        std::regex_search(value, password, kProxyPassword)) {
      secrets_.secrets.push_back(password[1]);
    }
  }
  process_ = spawn(options);
  if (!process_->waitForOutput("Press Ctrl+C to stop", kStartLimit)) {
    throw std::runtime_error("brivvo tunnel did not start: " + process_->outSoFar() +
                             process_->errSoFar());
  }
  std::smatch match;
  const std::string out = process_->outSoFar();
  static const std::regex kUrl("Your URL: (\\S+)");
  static const std::regex kTcp("TCP Port: (\\d+)");
  if (std::regex_search(out, match, kUrl)) url_ = match[1];
  static const std::regex kToken("dashboard\\?token=(\\S+)");
  if (std::regex_search(out, match, kToken)) projectId_ = match[1];
  secrets_.projectId = projectId_;
  if (std::regex_search(out, match, kTcp))
    tcpPort_ = static_cast<std::uint16_t>(std::stoi(match[1]));
}

ClientProcess::~ClientProcess() {
  if (process_) {
    process_->sendSignal(SIGTERM);
    (void)process_->wait(5s);
    expectNoSecrets(*process_, secrets_, "brivvo tunnel");
  }
}

RedisProcess::RedisProcess() : port_(freeLoopbackPort()) { start(); }

RedisProcess::~RedisProcess() { stop(); }

void RedisProcess::start() {
  process_ = spawn({"/usr/bin/redis-server",
                    {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                     "--appendonly", "no"},
                    testsupport::minimalEnvironment("/nonexistent"),
                    ""});
  if (!process_->waitForOutput("Ready to accept connections", 10s)) {
    throw std::runtime_error("redis-server did not start: " + process_->outSoFar());
  }
}

std::string RedisProcess::command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"-h", "127.0.0.1", "-p", std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn({"/usr/bin/redis-cli", argv, testsupport::minimalEnvironment("/nonexistent"), ""})
      ->wait(20s)
      .out;
}

std::uint64_t RedisProcess::calls(const std::string& name) const {
  const std::string stats = command({"INFO", "commandstats"});
  const std::string key = "cmdstat_" + name + ":calls=";
  const auto at = stats.find(key);
  if (at == std::string::npos) return 0;
  return std::stoull(stats.substr(at + key.size()));
}

void RedisProcess::stop() {
  if (!process_) return;
  process_->sendSignal(SIGKILL);
  (void)process_->wait(5s);
  process_.reset();
}

std::string hostOf(const std::string& url) {
  auto start = url.find("://");
  std::string rest = start == std::string::npos ? url : url.substr(start + 3);
  return rest.substr(0, rest.find('/'));
}

namespace {

Subprocess::Options curlOptions(const std::string& url, std::vector<std::string> args,
                                const std::string& via = "127.0.0.1") {
  std::string host = hostOf(url);
  auto colon = host.rfind(':');
  std::string port = colon == std::string::npos ? "80" : host.substr(colon + 1);
  std::string name = host.substr(0, colon);
  Subprocess::Options options;
  options.program = "/usr/bin/curl";
  options.args = {"-sS", "--resolve", name + ":" + port + ":" + via, "-w", "\n%{http_code}"};
  // 15 s unless the caller gives a limit of its own.
  if (std::find(args.begin(), args.end(), "--max-time") == args.end()) {
    options.args.insert(options.args.end(), {"--max-time", "15"});
  }
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.args.push_back(url);
  options.env = testsupport::minimalEnvironment("/nonexistent");
  return options;
}

}  // namespace

ProcessResult curl(const std::string& url, std::vector<std::string> args) {
  return spawn(curlOptions(url, std::move(args)))->wait(20s);
}

std::unique_ptr<Subprocess> startCurl(const std::string& url, std::vector<std::string> args) {
  return spawn(curlOptions(url, std::move(args)));
}

ProcessResult curlVia(const std::string& address, const std::string& url,
                      std::vector<std::string> args) {
  return spawn(curlOptions(url, std::move(args), address))->wait(20s);
}

std::unique_ptr<Subprocess> startCurlVia(const std::string& address, const std::string& url,
                                         std::vector<std::string> args) {
  return spawn(curlOptions(url, std::move(args), address));
}

int statusOf(const ProcessResult& result) {
  auto newline = result.out.rfind('\n');
  if (newline == std::string::npos) return -1;
  try {
    return std::stoi(result.out.substr(newline + 1));
  } catch (...) {
    return -1;
  }
}

std::string bodyOf(const ProcessResult& result) {
  auto newline = result.out.rfind('\n');
  return newline == std::string::npos ? result.out : result.out.substr(0, newline);
}

std::unique_ptr<Subprocess> startPython(std::vector<std::string> args) {
  Subprocess::Options options;
  options.program = kPython;
  options.args = {scriptDir() + "/ws_peer.py"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = testsupport::minimalEnvironment("/nonexistent");
  return spawn(options);
}

ProcessResult runClient(const std::string& serverAddress, std::uint16_t localPort,
                        std::vector<std::string> extraArgs) {
  TempDir home;
  Subprocess::Options options;
  options.args = {"tunnel", "--port", std::to_string(localPort)};
  options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
  options.env = testsupport::minimalEnvironment(home.path());
  options.env["BRIVVO_SERVER"] = serverAddress;
  return spawn(options)->wait(20s);
}

std::string tcpExchange(const std::string& address, std::uint16_t port, const std::string& bytes,
                        std::size_t want) {
  int fd = -1;
  // A node opens the public TCP ports of the other nodes' tunnels within a
  // second of their claim.
  for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) {
    fd = connectTo(port, address);
    if (fd < 0) std::this_thread::sleep_for(100ms);
  }
  if (fd < 0) return "refused";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[65536];
  while (got.size() < want) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

std::unique_ptr<Subprocess> startScript(const std::string& script, std::vector<std::string> args) {
  Subprocess::Options options;
  options.program = kPython;
  options.args = {scriptDir() + "/" + script};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = testsupport::minimalEnvironment("/nonexistent");
  return spawn(options);
}

std::string rawExchange(std::uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

// A connected loopback socket to the given port; -1 when refused.
int connectTo(std::uint16_t port, const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// True once a connection to the port is refused, trying `attempts` times
// with `pause` between.
bool refusedWithin(std::uint16_t port, int attempts, std::chrono::milliseconds pause) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    int probe = connectTo(port);
    if (probe < 0) return true;
    ::close(probe);
    std::this_thread::sleep_for(pause);
  }
  return false;
}

std::uint64_t residentBytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace brivvo::servertest
