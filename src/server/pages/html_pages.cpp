// The service's own HTML pages: the landing page, the account page and the
// plain message pages, sharing one head and frame. Everything from outside
// is escaped.

#include <ctime>
#include <string>
#include <vector>

#include "server/pages/pages.h"

namespace brivvo::server {
namespace {

void appendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

const char* kPageHead =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n"
    "<link rel=\"stylesheet\" href=\"/assets/brivvo.css\">\n"
    "<link rel=\"icon\" href=\"/assets/icon.svg\" type=\"image/svg+xml\">\n";

std::string pageStart(std::string_view title) {
  std::string out = kPageHead;
  out.append("<title>").append(htmlEscape(title)).append("</title>\n</head>\n");
  out.append(
      "<body class=\"page\">\n<header class=\"bar\"><a class=\"brand\" href=\"/\">brivvo"
      "</a><nav><a href=\"/account\">Account</a></nav></header>\n<main class=\"prose\">\n");
  return out;
}

std::string pageEnd() { return "</main>\n</body>\n</html>\n"; }

// The command that starts a tunnel against this service.
std::string connectCommand(const ServiceView& service) {
  std::string command = "BRIVVO_SERVER=" + service.domain + " brivvo tunnel --port 3000";
  if (service.apiKeys) command += " --api-key <your key>";
  return command;
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string utcTime(WallClock::time_point when) {
  std::time_t seconds = WallClock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::string out = std::to_string(parts.tm_year + 1900);
  out.push_back('-');
  appendTwoDigits(out, parts.tm_mon + 1);
  out.push_back('-');
  appendTwoDigits(out, parts.tm_mday);
  out.push_back(' ');
  appendTwoDigits(out, parts.tm_hour);
  out.push_back(':');
  appendTwoDigits(out, parts.tm_min);
  out.push_back(':');
  appendTwoDigits(out, parts.tm_sec);
  out.append(" UTC");
  return out;
}

std::string messagePage(std::string_view title, std::string_view message) {
  std::string out = pageStart(title);
  out.append("<h1>").append(htmlEscape(title)).append("</h1>\n<p>");
  out.append(htmlEscape(message)).append("</p>\n");
  out.append(pageEnd());
  return out;
}

std::string landingPage(const ServiceView& service) {
  std::string out = pageStart("brivvo tunnel service");
  out.append("<h1>A tunnel service for brivvo</h1>\n");
  out.append(
      "<p>This service gives a program on your own machine (an HTTP server, a WebSocket "
      "endpoint or a TCP service on a local port) a public address. <code>brivvo tunnel</code> "
      "keeps one link to the service; whatever reaches the public URL it prints is carried "
      "over that link to your local port.</p>\n");
  out.append("<h2>Connect</h2>\n<pre class=\"command\">");
  out.append(htmlEscape(connectCommand(service))).append("</pre>\n");
  out.append(
      "<p>The banner shows your public URL and a dashboard link where every request that "
      "passes through the tunnel appears as it happens.");
  if (service.apiKeys) out.append(" This service asks for an API key from its operators.");
  out.append("</p>\n");
  out.append("<p class=\"live\"><span id=\"live-count\">");
  out.append(std::to_string(service.liveTunnels));
  out.append(service.liveTunnels == 1 ? "</span> tunnel is live now.</p>\n"
                                      : "</span> tunnels are live now.</p>\n");
  out.append("<p><a href=\"/account\">Tokens, keys and your dashboards</a></p>\n");
  out.append(pageEnd());
  return out;
}

std::string accountPage(const ServiceView& service, AccountResult result,
                        const std::vector<AccountTunnel>& tunnels) {
  std::string out = pageStart("Account · brivvo");
  out.append("<h1>Your account</h1>\n");
  out.append(
      "<h2>Tokens</h2>\n"
      "<p><code>brivvo register</code> makes a fresh auth token and stores it in "
      "<code>~/.brivvo/config.yaml</code>; <code>brivvo login &lt;token&gt;</code> stores a "
      "token you already have, say on a second machine.</p>\n"
      "<p>Every run of <code>brivvo tunnel</code> also makes a project ID of its own. The "
      "dashboard link in its banner carries that ID: it is the only key to the dashboard, so "
      "share it only with people who may see the tunnel's traffic. The link keeps working "
      "for a while after the tunnel stops, so you can read what happened.</p>\n");
  out.append("<h2>Start a tunnel against this service</h2>\n<pre class=\"command\">");
  out.append(htmlEscape(connectCommand(service))).append("</pre>\n");
  out.append(
      "<p>Set <code>BRIVVO_SERVER</code> once in your shell, or <code>server_url</code> in "
      "<code>~/.brivvo/config.yaml</code>.</p>\n");

  if (!service.apiKeys) {
    out.append(
        "<p>This service takes registrations without an API key; the dashboard link in each "
        "tunnel's banner is the way to its page.</p>\n");
    out.append(pageEnd());
    return out;
  }

  out.append("<h2>Your live tunnels</h2>\n");
  if (result == AccountResult::refused) {
    out.append(
        "<p class=\"notice\" id=\"account-error\">That is not one of this service's API "
        "keys.</p>\n");
  }
  if (result == AccountResult::listed) {
    if (tunnels.empty()) {
      out.append("<p id=\"no-tunnels\">No live tunnel is registered with this key.</p>\n");
    } else {
      out.append(
          "<table id=\"tunnels\"><thead><tr><th>Tunnel</th><th>Public URL</th>"
          "<th>Local port</th><th>Since</th><th>Dashboard</th></tr></thead><tbody>\n");
      for (const auto& tunnel : tunnels) {
        out.append("<tr><td>").append(htmlEscape(tunnel.name)).append("</td><td><a href=\"");
        out.append(htmlEscape(tunnel.publicUrl)).append("\" rel=\"noreferrer\">");
        out.append(htmlEscape(tunnel.publicUrl)).append("</a></td><td>");
        out.append(std::to_string(tunnel.localPort)).append("</td><td>");
        out.append(htmlEscape(utcTime(tunnel.registered))).append("</td><td><a href=\"");
        out.append(htmlEscape(tunnel.dashboardPath)).append("\">dashboard</a></td></tr>\n");
      }
      out.append("</tbody></table>\n");
    }
  }
  out.append(
      "<form method=\"post\" action=\"/account\" class=\"key-form\" autocomplete=\"off\">\n"
      "<label for=\"api_key\">API key</label>\n"
      "<input type=\"password\" id=\"api_key\" name=\"api_key\" required>\n"
      "<button type=\"submit\">Show my tunnels</button>\n</form>\n"
      "<p class=\"hint\">The key is sent in the body of a POST, never in an address.</p>\n");
  out.append(pageEnd());
  return out;
}

}  // namespace brivvo::server
