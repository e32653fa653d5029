// The service's route classifier, behind the HTTP parser that every public
// request goes through: a request head as a visitor may send it.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz_check.h"
#include "server/rules/routes.h"

using namespace brivvo;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (!ec && !parser.is_header_done() && used < size) {
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (n == 0) break;
    used += n;
  }
  if (ec || !parser.is_header_done()) return 0;
  for (std::string_view domain : {"localhost:7800", "tunnels.example.com"}) {
    const server::Route route = server::classifyRequest(parser.get(), domain);
    const bool forTunnel = route.kind == server::RouteKind::tunnelHttp ||
                           route.kind == server::RouteKind::tunnelWebSocket ||
                           route.kind == server::RouteKind::tunnelLoop;
    FUZZ_CHECK(forTunnel != route.tunnelName.empty());
    FUZZ_CHECK(route.tunnelName.find_first_of(".:/") == std::string::npos);
    // Only the service's own pages have a page kind.
    FUZZ_CHECK(route.page == server::PageKind::none || route.kind == server::RouteKind::page);
  }
  return 0;
}
