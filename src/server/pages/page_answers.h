#pragma once
// What every page of the service answers with: the headers each carries,
// whole answers as HTML, JSON or bytes of a type, and the refusals several
// pages share. For the pages room's handlers only; they run on the service's
// one thread.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/pages/pages.h"
#include "server/pages/service_pages.h"

namespace brivvo::server {

class Service;

namespace pages_detail {

// Live figures and whatever carries a tunnel's data or a key's answer are
// never kept; the other pages and the assets may be, but are checked with
// the service before each use.
inline constexpr std::string_view kNoStore = "no-store";
inline constexpr std::string_view kRevalidate = "no-cache";

HeaderLines baseHeaders(std::string_view contentType, std::string_view cache);
// baseHeaders for text/html, with the pages' Content-Security-Policy and no
// framing.
HeaderLines htmlHeaders(std::string_view cache);

// A whole answer; its outcome counts the body's bytes.
boost::asio::awaitable<PageOutcome> answer(PageConnection& connection, int status,
                                           HeaderLines headers, std::string body);
boost::asio::awaitable<PageOutcome> html(PageConnection& connection, int status, std::string body,
                                         std::string_view cache = kRevalidate);
boost::asio::awaitable<PageOutcome> json(PageConnection& connection, int status, std::string body);
// {"error":message}; `message` must outlive the answer (a literal does).
boost::asio::awaitable<PageOutcome> jsonError(PageConnection& connection, int status,
                                              std::string_view message);
// 429 with Retry-After, as a page or as JSON.
boost::asio::awaitable<PageOutcome> tooManyGuesses(PageConnection& connection,
                                                   std::chrono::seconds wait, bool asHtml);
// 405 with Allow: `allow` ("GET, HEAD").
boost::asio::awaitable<PageOutcome> methodNotAllowed(PageConnection& connection, std::string allow);

bool isRead(const PageRequest& request);
// The query's "id" as a number; nothing when absent or not a number.
std::optional<std::uint64_t> exchangeId(const PageRequest& request);
ServiceView serviceView(const Service& service, const PageRequest& request);

}  // namespace pages_detail
}  // namespace brivvo::server
