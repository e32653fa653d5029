#include "server/public/access_check.h"

namespace brivvo::server {

namespace http = boost::beast::http;

AccessVerdict judgeAccess(const AccessRules& rules, const std::string& visitor,
                          http::request<http::empty_body>& head, GuessLimiter& guesses) {
  if (!addressAllowed(rules, visitor)) return AccessVerdict::addressRefused;
  const Credentials given = checkCredentials(rules, head[http::field::authorization]);
  if (given == Credentials::notNeeded) return AccessVerdict::pass;
  if (given == Credentials::missing) return AccessVerdict::needsPassword;
  const auto now = GuessLimiter::Clock::now();
  if (guesses.blocked(visitor, now)) return AccessVerdict::throttled;
  if (given == Credentials::wrong) {
    guesses.failed(visitor, now);
    return AccessVerdict::needsPassword;
  }
  head.erase(http::field::authorization);
  return AccessVerdict::pass;
}

template <class Stream>
boost::asio::awaitable<Handled> accessRefused(VisitorConnection<Stream>& connection,
                                              const PublicRequestFacts& request,
                                              AccessVerdict verdict, std::string tunnel) {
  Handled handled;
  if (verdict == AccessVerdict::addressRefused) {
    handled = co_await connection.page(
        request, makePage(403, "403 Forbidden\n\nThis tunnel does not admit your address.\n"));
  } else if (verdict == AccessVerdict::throttled) {
    const auto wait = connection.service->guesses().blocked(connection.info.peerAddress,
                                                            GuessLimiter::Clock::now());
    HeaderLines retry(1, {"Retry-After", std::to_string(wait ? wait->count() : 1)});
    handled = co_await connection.page(
        request,
        makePage(429, "429 Too Many Requests\n\nToo many wrong passwords; try again later.\n"),
        std::move(retry));
  } else {
    HeaderLines challenge(
        1, {"WWW-Authenticate", "Basic realm=\"" + tunnel + "\", charset=\"UTF-8\""});
    handled = co_await connection.page(
        request, makePage(401, "401 Unauthorized\n\nThis tunnel is protected by a password.\n"),
        std::move(challenge));
  }
  handled.tunnel = std::move(tunnel);
  co_return handled;
}

template boost::asio::awaitable<Handled> accessRefused(VisitorConnection<PlainStream>&,
                                                       const PublicRequestFacts&, AccessVerdict,
                                                       std::string);
template boost::asio::awaitable<Handled> accessRefused(VisitorConnection<TlsStream>&,
                                                       const PublicRequestFacts&, AccessVerdict,
                                                       std::string);

}  // namespace brivvo::server
