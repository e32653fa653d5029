/*
 * Gives the tests one copy of the expected texts: cli_test.cpp compares them with the output of
 * the built program, parser_test.cpp with that of the command tree run in process. The root text
 * is a complete help page, while the other two hold just the usage part, to which a test adds a
 * description or an error message. Each text ends in one newline, and the tests add what follows
 * it.
 */
#pragma once
// The help and usage texts users see, byte for byte.

namespace brivvo::cmd::expected {

// Expected on stdout, with success, for a call without arguments as well as for the help options.
inline constexpr const char* kRootHelp =
    "Expose your localhost to the internet\n"
    "\n"
    "Usage:\n"
    "  brivvo [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  login       Save auth token\n"
    "  register    Generate a new auth token\n"
    "  tunnel      Start a tunnel\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for brivvo\n"
    "\n"
    "Use \"brivvo [command] --help\" for more information about a command.\n";

// Adjacent literals are joined, so an entry runs on until a literal ends in "\n". The descriptions
// start in one column, set by the longest entries (--allow-ip and --basic-auth with stringArray);
// a longer option would move them all. Entries are sorted by long name, which puts -h between
// --drain-timeout and --host-header.
inline constexpr const char* kTunnelUsage =
    "Usage:\n"
    "  brivvo tunnel [flags]\n"
    "\n"
    "Flags:\n"
    "      --allow-ip stringArray     Admit only visitors from this address or CIDR block "
    "(repeatable; IPv4 or IPv6)\n"
    "      --api-key string           API key to link tunnel to account\n"
    "      --basic-auth stringArray   Ask visitors for this user:password (repeatable); the "
    "service answers 401 to others\n"
    "      --deny-ip stringArray      Refuse visitors from this address or CIDR block (repeatable; "
    "wins over --allow-ip)\n"
    "      --dev                      Force dev mode (auto-detected for Next.js; use this flag for "
    "other dev servers)\n"
    "      --drain-timeout int        Seconds a pool's link stopped by Ctrl+C or SIGTERM lets its "
    "requests finish (default 30)\n"
    "  -h, --help                     help for tunnel\n"
    "      --host-header string       Rewrite Host header (use 'rewrite' to set to "
    "localhost:<port>)\n"
    "      --links int                Links to the service serving the tunnel together (1 to 16)\n"
    "      --log-format string        How log lines are written: text or json\n"
    "      --name string              Ask for this name: the URL <name>.<domain> (lower-case "
    "letters, digits, hyphens), the same at every start\n"
    "      --pool                     With --name: share the name with the other clients of this "
    "API key that give --pool; requests are spread over them, and Ctrl+C lets this one's finish "
    "first\n"
    "      --port int                 Local port to expose\n"
    "      --proxy-protocol           With --tcp: begin each local connection with a PROXY "
    "protocol v2 header naming the visitor\n"
    "      --reconnect                Keep the tunnel: dial the service again whenever the link is "
    "lost\n"
    "      --tcp                      Enable TCP forwarding (connects to TCP port on server)\n"
    "      --url string               Local URL to expose (e.g. http://localhost:8080)\n";

// Login has no options but help, so an error about its argument shows this short text.
inline constexpr const char* kLoginUsage =
    "Usage:\n"
    "  brivvo login <token> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for login\n";

}  // namespace brivvo::cmd::expected
