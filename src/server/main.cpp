// brivvo-server: parses the command line, starts the service, and runs it
// until SIGINT or SIGTERM.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "server/node.h"
#include "server/rules/options.h"
#include "util/deadline.h"
#include "util/escape.h"
#include "util/log.h"
#include "util/log_writer.h"
#include "util/memory.h"
#include "util/report_escaped.h"

namespace {

using brivvo::server::ApiKeys;

std::optional<ApiKeys> loadApiKeys(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("--api-keys: cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return ApiKeys::parse(text.str());
}

// Reads the settings again; a mistake in them keeps the running ones.
void reload(brivvo::server::Node& server, const std::vector<std::string>& args,
            std::chrono::milliseconds& stopGrace) {
  auto commandLine = brivvo::server::parseCommandLine(args);
  if (!commandLine || !std::holds_alternative<brivvo::server::ServerOptions>(*commandLine)) {
    brivvo::log::Printf("reload failed, settings unchanged: " +
                        (commandLine ? std::string("no settings") : commandLine.error().message));
    return;
  }
  const auto& options = std::get<brivvo::server::ServerOptions>(*commandLine);
  std::optional<ApiKeys> apiKeys;
  try {
    apiKeys = loadApiKeys(options.apiKeysFile);
  } catch (const std::exception& error) {
    brivvo::log::Printf(std::string("reload failed, settings unchanged: ") + error.what());
    return;
  }
  const std::size_t keys = apiKeys ? apiKeys->size() : 0;
  const std::vector<std::string> waiting = server.reload(options, std::move(apiKeys));
  stopGrace = options.stopGrace;
  brivvo::log::Printf("reloaded: " +
                      (options.apiKeysFile.empty() ? std::string("no API keys needed")
                                                   : std::to_string(keys) + " API keys") +
                      "; limits, caps and throttling applied");
  if (!waiting.empty()) {
    std::string names;
    for (const std::string& name : waiting) names += (names.empty() ? "--" : ", --") + name;
    brivvo::log::Printf("reload: " + names + " changed and take effect only at a restart");
  }
}

// "brivvo-server listening on <address>, tunnels at <scheme>://<name>.<domain>";
// in JSON a line like every other (under systemd standard output reaches the
// same journal as the log), with the same sentence as its message, so a
// script that looks for "listening on <address>," finds it in either format,
// and the facts as members of their own.
std::string listeningLine(const brivvo::server::Node& server, bool json) {
  const std::string address = server.listenAddress();
  const std::string scheme = server.publicScheme();
  const std::string domain = server.domain();
  const std::string sentence =
      "brivvo-server listening on " + address + ", tunnels at " + scheme + "://<name>." + domain;
  if (!json) return sentence;
  std::string line = brivvo::log::JsonLineStart("info", "listening");
  auto member = [&](std::string_view name, std::string_view value) {
    line.append(",\"").append(name).append("\":");
    brivvo::appendJsonString(line, value);
  };
  member("message", sentence);
  member("address", address);
  member("domain", domain);
  member("scheme", scheme);
  line += "}";
  return line;
}

int run(const std::vector<std::string>& args) {
  auto commandLine = brivvo::server::parseCommandLine(args);
  if (!commandLine) {
    std::cerr << "brivvo-server: " << commandLine.error().message << "\n"
              << "Run brivvo-server --help for the options.\n";
    return 2;
  }
  if (auto* help = std::get_if<brivvo::server::ShowHelp>(&*commandLine)) {
    std::cout << help->text;
    return 0;
  }
  auto options = std::get<brivvo::server::ServerOptions>(std::move(*commandLine));
  const bool json = options.logFormat == "json";
  if (json) brivvo::log::SetFormat(brivvo::log::Format::json);
  // The service's one thread never waits on its log: a thread of its own
  // writes standard error, and a reader that stalls costs dropped lines, not
  // stalled tunnels. It goes last, after everything that logs, writing what
  // is left (for a while at most: a reader stalled for good must not hold
  // up the exit).
  brivvo::log::StartWriter();
  struct StopLogWriter {
    ~StopLogWriter() { brivvo::log::StopWriter(brivvo::log::LogWriter::kStopWait); }
  } stopLogWriter;
  std::optional<ApiKeys> apiKeys = loadApiKeys(options.apiKeysFile);

  boost::asio::io_context ioc(1);
  brivvo::server::Node server(ioc, options, std::move(apiKeys));
  server.start();

  // SIGHUP reads the command line's settings again (its --config file and
  // --api-keys file included) and applies what can change while links live.
  std::chrono::milliseconds stopGrace = options.stopGrace;
  boost::asio::signal_set reloadSignal(ioc, SIGHUP);
  std::function<void()> awaitReload = [&] {
    reloadSignal.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      reload(server, args, stopGrace);
      awaitReload();
    });
  };
  awaitReload();

  boost::asio::signal_set stopSignals(ioc, SIGINT, SIGTERM);
  std::optional<brivvo::Deadline> lastResort;
  stopSignals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    brivvo::log::Printf("stopping");
    // No new connections; requests in flight get the grace to finish, then
    // every link is closed with a close frame, so clients learn at once.
    // Links get a moment for their close frames, bounded each. Should
    // anything still hang on, the service stops all the same.
    boost::asio::co_spawn(
        ioc,
        [](brivvo::server::Node& stopping,
           std::optional<brivvo::Deadline>& fallback) -> boost::asio::awaitable<void> {
          co_await stopping.stopGracefully();
          fallback.reset();
        }(server, lastResort),
        brivvo::ReportEscaped{"stop"});
    reloadSignal.cancel();
    lastResort.emplace(ioc.get_executor(), stopGrace + std::chrono::seconds(10), [&ioc] {
      brivvo::log::Printf("stopping: some connections did not end in time");
      ioc.stop();
    });
  });

  // The first line of standard output says where the service is, so scripts
  // and tests that asked for port 0 learn the port.
  std::cout << listeningLine(server, json) << std::endl;
  if (options.apiKeysFile.empty()) {
    brivvo::log::Printf("no --api-keys: any client may register");
  }
  ioc.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A public client or link that goes away mid-write must not kill the
  // service.
  std::signal(SIGPIPE, SIG_IGN);
  brivvo::returnLargeBuffersAtOnce();
  try {
    return run(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& error) {
    std::cerr << "brivvo-server: " << error.what() << "\n";
    return 1;
  }
}
