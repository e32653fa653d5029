#include "server/pages/page_answers.h"

#include <charconv>

#include "protocol/json_writer.h"
#include "server/registry/service.h"

namespace brivvo::server::pages_detail {

namespace asio = boost::asio;

HeaderLines baseHeaders(std::string_view contentType, std::string_view cache) {
  HeaderLines lines;
  lines.emplace_back("Content-Type", std::string(contentType));
  lines.emplace_back("Cache-Control", std::string(cache));
  lines.emplace_back("X-Content-Type-Options", "nosniff");
  // Links from the service's pages lead to public URLs; the page's address
  // (a dashboard's carries its token) must not travel with them.
  lines.emplace_back("Referrer-Policy", "no-referrer");
  return lines;
}

HeaderLines htmlHeaders(std::string_view cache) {
  HeaderLines lines = baseHeaders("text/html; charset=utf-8", cache);
  lines.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  lines.emplace_back("X-Frame-Options", "DENY");
  return lines;
}

// The coroutines below hand their arguments on as copies, never moved into
// the co_await expression: GCC 12 destroys a coroutine argument moved in
// from a local twice.

asio::awaitable<PageOutcome> answer(PageConnection& connection, int status, HeaderLines headers,
                                    std::string body) {
  const std::uint64_t size = body.size();
  const bool written = co_await connection.respond(status, headers, body);
  co_return PageOutcome{status, size, written};
}

asio::awaitable<PageOutcome> html(PageConnection& connection, int status, std::string body,
                                  std::string_view cache) {
  const HeaderLines headers = htmlHeaders(cache);
  co_return co_await answer(connection, status, headers, body);
}

asio::awaitable<PageOutcome> json(PageConnection& connection, int status, std::string body) {
  const HeaderLines headers = baseHeaders("application/json; charset=utf-8", kNoStore);
  co_return co_await answer(connection, status, headers, body);
}

asio::awaitable<PageOutcome> jsonError(PageConnection& connection, int status,
                                       std::string_view message) {
  co_return co_await json(connection, status, protocol::writeErrorObject(message));
}

// Too many wrong secrets from this address: nothing is checked until the
// Retry-After has passed.
asio::awaitable<PageOutcome> tooManyGuesses(PageConnection& connection, std::chrono::seconds wait,
                                            bool asHtml) {
  HeaderLines headers =
      asHtml ? htmlHeaders(kNoStore) : baseHeaders("application/json; charset=utf-8", kNoStore);
  headers.emplace_back("Retry-After", std::to_string(wait.count()));
  const std::string text = "Too many attempts with a wrong key or token; try again in " +
                           std::to_string(wait.count()) + " s.";
  const std::string body =
      asHtml ? messagePage("429 Too Many Requests", text) : protocol::writeErrorObject(text);
  co_return co_await answer(connection, 429, headers, body);
}

asio::awaitable<PageOutcome> methodNotAllowed(PageConnection& connection, std::string allow) {
  HeaderLines headers = htmlHeaders(kRevalidate);
  headers.emplace_back("Allow", allow);
  const std::string body =
      messagePage("405 Method Not Allowed", "This page answers only " + allow + ".");
  co_return co_await answer(connection, 405, headers, body);
}

bool isRead(const PageRequest& request) {
  return request.method == "GET" || request.method == "HEAD";
}

std::optional<std::uint64_t> exchangeId(const PageRequest& request) {
  auto text = queryValue(request.target, "id");
  std::uint64_t id = 0;
  if (!text || text->empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return id;
}

ServiceView serviceView(const Service& service, const PageRequest& request) {
  return ServiceView{service.domain(), request.scheme, service.apiKeys() != nullptr,
                     service.tunnelCount()};
}

}  // namespace brivvo::server::pages_detail
