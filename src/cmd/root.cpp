#include "cmd/root.h"

#include <cstdlib>
#include <exception>
#include <iostream>

#include "auth/auth.h"
#include "config/config.h"

namespace brivvo::cmd {

namespace {

// The token is shown but not stored; storing it is left to the login command.
std::unique_ptr<Command> newRegisterCommand() {
  auto command = std::make_unique<Command>("register", "Generate a new auth token");
  command->action = [](Command&, const std::vector<std::string>&,
                       Console& console) -> Expected<void> {
    std::string token = auth::GenerateToken();
    console.out << "Token generated:\n"
                << token << "\n\n"
                << "Save this token. Use 'brivvo login " << token << "' to set it.\n";
    // Resolved only now: reading the configuration may create its directory,
    // which should not happen before the token is shown.
    std::string server = getServerURL();
    console.out << "Or visit https://" << server << "/account to view your dashboard.\n";
    return {};
  };
  return command;
}

std::unique_ptr<Command> newLoginCommand() {
  auto command = std::make_unique<Command>("login <token>", "Save auth token");
  // The action reads args[0] without checking the size, so it depends on this rule.
  command->argsRule = exactArgs(1);
  command->action = [](Command&, const std::vector<std::string>& args,
                       Console& console) -> Expected<void> {
    const std::string& token = args[0];
    // The format is checked first so that a malformed token never reaches SaveToken.
    if (!auth::ValidateToken(token)) return Error{"invalid token format"};
    auto saved = auth::SaveToken(token);
    if (!saved) return saved.error().wrap("save token: ");
    console.out << "Token saved successfully.\n";
    return {};
  };
  return command;
}

std::unique_ptr<Command> newTunnelCommand() {
  auto options = std::make_shared<TunnelOptions>();
  auto command = std::make_unique<Command>("tunnel", "Start a tunnel");
  command->addFlag(Flag::makeInteger("port", &options->port, "Local port to expose"));
  command->addFlag(
      Flag::makeText("url", &options->url, "Local URL to expose (e.g. http://localhost:8080)"));
  command->addFlag(
      Flag::makeText("api-key", &options->apiKey, "API key to link tunnel to account"));
  command->addFlag(
      Flag::makeText("host-header", &options->hostHeader,
                     "Rewrite Host header (use 'rewrite' to set to localhost:<port>)"));
  command->addFlag(Flag::makeText(
      "name", &options->name,
      "Ask for this name: the URL <name>.<domain> (lower-case letters, digits, hyphens), the "
      "same at every start"));
  command->addFlag(Flag::makeSwitch(
      "pool", &options->pool,
      "With --name: share the name with the other clients of this API key that give --pool; "
      "requests are spread over them, and Ctrl+C lets this one's finish first"));
  command->addFlag(Flag::makeInteger("links", &options->links,
                                     "Links to the service serving the tunnel together (1 to 16)"));
  command->addFlag(Flag::makeInteger(
      "drain-timeout", &options->drainTimeout,
      "Seconds a pool's link stopped by Ctrl+C or SIGTERM lets its requests finish (default 30)"));
  command->addFlag(Flag::makeSwitch("tcp", &options->tcp,
                                    "Enable TCP forwarding (connects to TCP port on server)"));
  command->addFlag(
      Flag::makeSwitch("reconnect", &options->reconnect,
                       "Keep the tunnel: dial the service again whenever the link is lost"));
  command->addFlag(Flag::makeTextList(
      "basic-auth", &options->basicAuth,
      "Ask visitors for this user:password (repeatable); the service answers 401 to others"));
  command->addFlag(Flag::makeTextList(
      "allow-ip", &options->allowIp,
      "Admit only visitors from this address or CIDR block (repeatable; IPv4 or IPv6)"));
  command->addFlag(Flag::makeTextList(
      "deny-ip", &options->denyIp,
      "Refuse visitors from this address or CIDR block (repeatable; wins over --allow-ip)"));
  command->addFlag(Flag::makeSwitch(
      "proxy-protocol", &options->proxyProtocol,
      "With --tcp: begin each local connection with a PROXY protocol v2 header naming the visitor"));
  command->addFlag(Flag::makeText("log-format", &options->logFormat,
                                  "How log lines are written: text or json"));
  command->addFlag(Flag::makeSwitch(
      "dev", &options->dev,
      "Force dev mode (auto-detected for Next.js; use this flag for other dev servers)"));
  command->action = [options](Command&, const std::vector<std::string>&,
                              Console& console) -> Expected<void> {
    return runTunnel(*options, console.out);
  };
  return command;
}

}  // namespace

// The caller owns the whole tree through the returned pointer.
std::unique_ptr<Command> newRootCommand() {
  auto root = std::make_unique<Command>("brivvo", "Expose your localhost to the internet");
  root->addCommand(newRegisterCommand());
  root->addCommand(newLoginCommand());
  root->addCommand(newTunnelCommand());
  addDefaultCommands(*root);
  return root;
}

std::string getServerURL() {
  const char* fromEnvironment = std::getenv("BRIVVO_SERVER");
  // A variable that is set but empty counts as unset.
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  auto loaded = config::Load();
  // A configuration that fails to load is treated like one without an address: the default is used
  // and the load error is not reported. The order of the two tests matters, since a failed result
  // must not be dereferenced.
  if (!loaded || loaded->ServerURL.empty()) return config::kDefaultServerURL;
  return loaded->ServerURL;
}

int Execute(int argc, char** argv) {
  try {
    auto root = newRootCommand();
    // The program name is skipped. With argc 0 there is none to skip, and the range is empty
    // instead of starting past its end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Console console{std::cout, std::cerr};
    auto done = execute(*root, args, console);
    // Flushed before any error is printed, so the command's own output comes out ahead of the
    // message.
    std::cout.flush();
    // For example, runTunnel returns an empty Error after a lost link it has already logged:
    // nothing more is printed, but the status is still 1.
    if (!done) {
      // An empty message: the command has told the user already.
      if (!done.error().message.empty()) std::cerr << done.error().message << "\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    // Output written before the exception is pushed out first, ahead of the error line.
    std::cout.flush();
    std::cerr << "brivvo: internal error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace brivvo::cmd
