#include "server/cluster/node_link.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <vector>

#include "util/hex.h"
#include "util/host_port.h"

namespace brivvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kGreetingLimit{5};
constexpr std::size_t kMaxGreetingLine = 512;
constexpr std::string_view kHello = "BRIVVO-NODE 1 ";
// An HMAC-SHA256 in hex.
constexpr std::size_t kProofDigits = 64;

std::string proof(const std::string& secret, std::string_view nonce, const NodeGreeting& greeting) {
  std::string message(nonce);
  for (const std::string* part : {&greeting.tunnel, &greeting.scheme, &greeting.visitor}) {
    message += '\n';
    message += *part;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  return hexOf(std::span<const std::uint8_t>(mac, length));
}

// One line, without its CRLF; nothing on a timeout, a line too long, or
// bytes after it (neither side sends more before it is answered).
asio::awaitable<std::optional<std::string>> readLine(beast::tcp_stream& stream) {
  std::string line;
  stream.expires_after(kGreetingLimit);
  auto [ec, length] = co_await asio::async_read_until(
      stream, asio::dynamic_buffer(line, kMaxGreetingLine), "\r\n", kNoThrow);
  if (ec || length != line.size()) co_return std::nullopt;
  line.resize(length - 2);
  co_return line;
}

asio::awaitable<bool> writeLine(beast::tcp_stream& stream, const std::string& line) {
  stream.expires_after(kGreetingLimit);
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(line), kNoThrow);
  co_return !ec;
}

bool plainToken(std::string_view token) {
  if (token.empty() || token.size() > 128) return false;
  for (char c : token) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

asio::awaitable<Expected<std::unique_ptr<NodeConnection>>> dialNode(
    const asio::any_io_executor& executor, const std::string& address, const std::string& secret,
    const NodeGreeting& greeting) {
  const HostAndPort split = splitHostPort(address);
  tcp::resolver resolver(executor);
  auto [resolveError, found] = co_await resolver.async_resolve(
      std::string(split.host), std::string(split.port), tcp::resolver::numeric_service, kNoThrow);
  if (resolveError) co_return Error{"node " + address + ": " + resolveError.message()};
  auto connection = std::make_unique<NodeConnection>();
  connection->tunnel = greeting.tunnel;
  connection->address = address;
  connection->stream = std::make_unique<beast::tcp_stream>(executor);
  beast::tcp_stream& stream = *connection->stream;
  stream.expires_after(kGreetingLimit);
  auto [connectError, endpoint] = co_await stream.async_connect(found, kNoThrow);
  if (connectError) co_return Error{"node " + address + ": " + connectError.message()};
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  std::optional<std::string> hello = co_await readLine(stream);
  if (!hello || hello->substr(0, kHello.size()) != kHello) {
    co_return Error{"node " + address + " did not greet as a node"};
  }
  const std::string nonce = hello->substr(kHello.size());
  const std::string line = proof(secret, nonce, greeting) + " " + greeting.tunnel + " " +
                           greeting.scheme + " " + greeting.visitor + "\r\n";
  const bool sent = co_await writeLine(stream, line);
  if (!sent) co_return Error{"node " + address + " went away during its greeting"};
  std::optional<std::string> answer = co_await readLine(stream);
  if (!answer) co_return Error{"node " + address + " refused the greeting"};
  if (*answer == "LIVE") {
    connection->answer = NodeAnswer::live;
  } else if (*answer == "HELD") {
    connection->answer = NodeAnswer::held;
  } else if (*answer == "NOT-HERE") {
    connection->answer = NodeAnswer::notHere;
  } else {
    co_return Error{"node " + address + " answered its greeting with something else"};
  }
  stream.expires_never();
  co_return std::move(connection);
}

std::optional<GreetingLine> parseGreetingLine(std::string_view line) {
  // "<proof> <tunnel> <scheme> <visitor>", one space between parts.
  std::string_view rest = line;
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    auto space = rest.find(' ');
    parts[i] = i == 3 ? rest : rest.substr(0, space);
    if (i < 3) {
      if (space == std::string_view::npos) return std::nullopt;
      rest = rest.substr(space + 1);
    }
  }
  for (std::string_view part : parts) {
    if (!plainToken(part)) return std::nullopt;
  }
  if (parts[0].size() != kProofDigits) return std::nullopt;
  GreetingLine parsed{
      std::string(parts[0]),
      NodeGreeting{std::string(parts[1]), std::string(parts[2]), std::string(parts[3])}};
  const std::string& scheme = parsed.greeting.scheme;
  if (scheme != "http" && scheme != "https" && scheme != "tcp") return std::nullopt;
  return parsed;
}

asio::awaitable<std::optional<NodeGreeting>> readGreeting(beast::tcp_stream& stream,
                                                          const std::string& secret) {
  const std::string nonce = randomHex(16);
  const std::string hello = std::string(kHello) + nonce + "\r\n";
  const bool sent = co_await writeLine(stream, hello);
  if (!sent) co_return std::nullopt;
  std::optional<std::string> line = co_await readLine(stream);
  if (!line) co_return std::nullopt;
  std::optional<GreetingLine> parsed = parseGreetingLine(*line);
  if (!parsed) co_return std::nullopt;
  const std::string expected = proof(secret, nonce, parsed->greeting);
  if (parsed->proof.size() != expected.size() ||
      CRYPTO_memcmp(parsed->proof.data(), expected.data(), expected.size()) != 0) {
    co_return std::nullopt;
  }
  stream.expires_never();
  co_return std::move(parsed->greeting);
}

asio::awaitable<bool> answerGreeting(beast::tcp_stream& stream, NodeAnswer answer) {
  const std::string line = answer == NodeAnswer::live   ? "LIVE\r\n"
                           : answer == NodeAnswer::held ? "HELD\r\n"
                                                        : "NOT-HERE\r\n";
  const bool sent = co_await writeLine(stream, line);
  stream.expires_never();
  co_return sent;
}

std::string tcpPortTunnel(std::uint16_t port) { return "tcp:" + std::to_string(port); }

std::optional<std::uint16_t> tcpPortOf(std::string_view tunnel) {
  constexpr std::string_view kPrefix = "tcp:";
  if (tunnel.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = tunnel.substr(kPrefix.size());
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

asio::awaitable<void> pumpHalf(tcp::socket& from, tcp::socket& to) {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto [readError, read] = co_await from.async_read_some(asio::buffer(chunk), kNoThrow);
    if (readError == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (readError) break;
    auto [writeError, written] =
        co_await asio::async_write(to, asio::buffer(chunk.data(), read), kNoThrow);
    if (writeError) break;
  }
  // Broken off: both sides end, so the other direction stops waiting too.
  boost::system::error_code ignored;
  from.close(ignored);
  to.close(ignored);
}

}  // namespace

asio::awaitable<void> spliceSockets(tcp::socket& a, tcp::socket& b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pumpHalf(a, b) && pumpHalf(b, a));
}

}  // namespace brivvo::server
