#pragma once
// Running the real brivvo-server, the real brivvo and real public clients
// (curl, python3-websockets, redis-cli) on loopback for the service's tests.
// Every process is a Subprocess: bounded waits, killed by PID when the test
// ends, also when it fails.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace brivvo::servertest {

using namespace std::chrono_literals;
using testsupport::ProcessResult;
using testsupport::Subprocess;
using testsupport::TempDir;

// Starts a child that inherits none of the test's sockets.
std::unique_ptr<Subprocess> spawn(const Subprocess::Options& options);

// A loopback port nothing listens on right now.
std::uint16_t freeLoopbackPort();

// What a process's output must never show: its secrets (API keys, proxy
// passwords), any 64-hex-digit run (a resume secret, a digest), and a
// project ID anywhere but a dashboard link. Every ServiceProcess and
// ClientProcess checks its whole output against this when it ends, so the
// end-to-end suite as a whole shows no secret in any log or output line.
struct SecretRules {
  std::vector<std::string> secrets;
  std::string projectId;  // allowed only on lines with "dashboard?token="
};
// Each leak, as a line saying what leaked where; empty when clean.
std::vector<std::string> secretLeaks(const std::string& output, const SecretRules& rules);

// brivvo-server on 127.0.0.1 at a port of its own choosing, or where
// `listen` says ("127.0.0.2:7800").
class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> extraArgs = {});
  ServiceProcess(const std::string& listen, std::vector<std::string> extraArgs);
  ~ServiceProcess();

  std::uint16_t port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  const std::string& host() const { return host_; }
  std::string domain() const { return "localhost:" + std::to_string(port_); }
  // Standard error so far (the log).
  std::string log();
  Subprocess& process() { return *process_; }

 private:
  std::unique_ptr<Subprocess> process_;
  std::string host_;
  std::uint16_t port_ = 0;
  SecretRules secrets_;
};

// brivvo tunnel against a service, until its banner is out.
class ClientProcess {
 public:
  ClientProcess(const ServiceProcess& service, std::uint16_t localPort,
                std::vector<std::string> extraArgs = {});
  // Against any address (a relay in front of the service), with more
  // environment.
  ClientProcess(const std::string& serverAddress, std::uint16_t localPort,
                std::vector<std::string> extraArgs, testsupport::Environment extraEnv = {});
  ~ClientProcess();

  const std::string& url() const { return url_; }  // http://<name>.localhost:<port>
  // The project ID, from the dashboard link of the banner.
  const std::string& projectId() const { return projectId_; }
  std::optional<std::uint16_t> tcpPort() const { return tcpPort_; }
  Subprocess& process() { return *process_; }

 private:
  TempDir home_;
  std::unique_ptr<Subprocess> process_;
  SecretRules secrets_;
  std::string url_;
  std::string projectId_;
  std::optional<std::uint16_t> tcpPort_;
};

// A redis-server on 127.0.0.1 at a free port, without persistence;
// stopped (and started again, empty) at will.
class RedisProcess {
 public:
  RedisProcess();
  ~RedisProcess();
  void start();
  void stop();
  std::uint16_t port() const { return port_; }
  // One command through redis-cli: its output.
  std::string command(const std::vector<std::string>& args) const;
  // How often Redis ran a command ("eval", "get"; those run by scripts
  // included), from INFO commandstats.
  std::uint64_t calls(const std::string& command) const;

 private:
  std::uint16_t port_;
  std::unique_ptr<Subprocess> process_;
};

// brivvo tunnel for a local port against a service address, run to its
// end (at most 20 s): a client the service refuses.
ProcessResult runClient(const std::string& serverAddress, std::uint16_t localPort,
                        std::vector<std::string> extraArgs);

// Sends `bytes` to address:port and reads until `want` bytes came (or the
// peer ended, or 5 s passed); "refused" when no connection could be made
// within 5 s.
std::string tcpExchange(const std::string& address, std::uint16_t port, const std::string& bytes,
                        std::size_t want);

// "http://abc.localhost:7800" -> "abc.localhost:7800".
std::string hostOf(const std::string& url);

// curl -sS with --resolve for the URL's host, so *.localhost reaches
// 127.0.0.1 whatever the resolver does; "-w" output and the body go to
// stdout. Runs to its end (at most 20 s).
ProcessResult curl(const std::string& url, std::vector<std::string> args = {});
// The same, started and left running.
std::unique_ptr<Subprocess> startCurl(const std::string& url, std::vector<std::string> args = {});
// The same through a given loopback address (one node of a cluster).
ProcessResult curlVia(const std::string& address, const std::string& url,
                      std::vector<std::string> args = {});
std::unique_ptr<Subprocess> startCurlVia(const std::string& address, const std::string& url,
                                         std::vector<std::string> args = {});
// "%{http_code}" after the body, on a line of its own.
int statusOf(const ProcessResult& result);
std::string bodyOf(const ProcessResult& result);

// The python3-websockets helper script, with these arguments.
std::unique_ptr<Subprocess> startPython(std::vector<std::string> args);
// Another python3 script of this folder, with these arguments.
std::unique_ptr<Subprocess> startScript(const std::string& script, std::vector<std::string> args);

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes (or the
// time limit passes).
std::string rawExchange(std::uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds limit = 10s);

// A connected loopback socket to the given port (reads time out after 5 s);
// -1 when refused.
int connectTo(std::uint16_t port, const std::string& host = "127.0.0.1");

// True once a connection to the port is refused, trying `attempts` times
// with `pause` between.
bool refusedWithin(std::uint16_t port, int attempts, std::chrono::milliseconds pause);

// The resident memory of a process, from /proc.
std::uint64_t residentBytes(int pid);

}  // namespace brivvo::servertest
