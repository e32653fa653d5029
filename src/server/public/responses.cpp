#include "server/public/responses.h"

namespace brivvo::server {

std::string reasonPhrase(int status) {
  namespace http = boost::beast::http;
  if (status == 508) return "Loop Detected";
  auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known != http::status::unknown) return std::string(http::obsolete_reason(known));
  switch (status / 100) {
    case 1:
      return "Informational";
    case 2:
      return "Success";
    case 3:
      return "Redirection";
    case 4:
      return "Client Error";
    case 5:
      return "Server Error";
    default:
      return "Unknown";
  }
}

}  // namespace brivvo::server
