#pragma once
// A tunnel's access rules against one public request: its address, its
// password, and the guesses its address has made.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "server/public/visitor_connection.h"
#include "server/rules/access.h"
#include "server/rules/guess_limiter.h"

namespace brivvo::server {

enum class AccessVerdict { pass, addressRefused, needsPassword, throttled };

// The Authorization header that matched is taken out: neither the client
// nor its dashboard ever sees the password.
AccessVerdict judgeAccess(const AccessRules& rules, const std::string& visitor,
                          boost::beast::http::request<boost::beast::http::empty_body>& head,
                          GuessLimiter& guesses);

// The answer to a request the rules refused: 403, 401 with the browser's
// password prompt, or 429 until the address may guess again.
template <class Stream>
boost::asio::awaitable<Handled> accessRefused(VisitorConnection<Stream>& connection,
                                              const PublicRequestFacts& request,
                                              AccessVerdict verdict, std::string tunnel);

}  // namespace brivvo::server
