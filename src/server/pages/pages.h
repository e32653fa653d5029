#pragma once
// The service's own pages as text: the landing and account pages, the
// dashboard's JSON, previews of recorded bodies, and the small parsers the
// pages need (query, form, Origin). Free of I/O. Defined by what they serve:
// html_pages.cpp, dashboard_json.cpp and request_text.cpp.
//
// Everything that came from the public side or from a client (paths, header
// names and values, bodies) reaches a page only as JSON string values or as
// HTML-escaped text; the dashboard's script puts it into the page with
// textContent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/record/recording.h"
#include "server/rules/hosts.h"

namespace brivvo::server {

// The pages' assets: the files in assets/ beside this header, compiled in by
// the build byte for byte. No framework and no build step of their own: what
// is there is what the browser runs. The dashboard's markup holds no data:
// its script fetches everything, so the page itself never carries the token.
extern const std::string_view kDashboardHtml;
extern const std::string_view kDashboardScript;
extern const std::string_view kStylesheet;
extern const std::string_view kIcon;  // SVG

// Scripts only from the service itself, and none inline; no frames, no
// plugins, forms only to the service.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// & < > " ' as character references.
std::string htmlEscape(std::string_view text);

// %XX decoded; with plusIsSpace (forms) '+' is a blank. A bad escape is kept
// as it stands.
std::string percentDecode(std::string_view text, bool plusIsSpace);
// The first value of `name` in a query string ("a=1&b=2") or a form body,
// decoded. Nothing when the name is absent.
std::optional<std::string> queryValue(std::string_view target, std::string_view name);
std::optional<std::string> formValue(std::string_view body, std::string_view name);

// True when an Origin header names this service's own origin: the scheme the
// page was served with and either the base domain or, when the request named
// the service by its address, that address. A port equal to the scheme's
// default counts as absent; host names compare without regard to case. An
// absent or "null" Origin is never the service's own.
bool isOwnOrigin(std::string_view origin, std::string_view scheme, std::string_view domain,
                 std::string_view requestHost);

// How a recorded body is shown: as text when it is UTF-8 without control
// characters other than tab, CR, LF and FF (a character cut at the recorded
// end does not count), else as its size and a hex dump of its first bytes.
inline constexpr std::size_t kHexPreviewBytes = 4096;
bool looksLikeText(protocol::ByteView bytes, bool cut);
// "00000000  de ad be ef ...  |....|" lines, 16 bytes each.
std::string hexDump(protocol::ByteView bytes);
// {"kind":"text"|"binary"|"empty","shown":N,"size":N,"text"|"hex":...}
std::string bodyPreviewJson(const RecordedBody& body);
// The body decoded by its Content-Encoding, at most kRecordedBodyBytes of it:
// {"encoding":...,"whole":bool,"kind":...,"shown":N,"text"|"hex":...}, where
// "whole" means the entire body was recorded and decoded; "null" when the
// body has no encoding this service decodes, or is not what it claims.
std::string decodedPreviewJson(const RecordedBody& body, std::string_view contentEncoding);

// The dashboard's data. A summary's "cut" is null, or what the record's
// budget left out of the exchange: {"bodyBytes":N,"events":N,
// "headerBytes":N,"textBytes":N}; a stream row's "omitted" counts the bytes
// of its path and peer the budget left out.
std::string tunnelJson(const TunnelRecord& record, WallClock::time_point now);
std::string exchangeSummaryJson(const RecordedExchange& exchange);
std::string streamJson(const StreamRecord& stream);
// {"changed":[...],"exchanges":[summaries after afterId, oldest first],
// "skipped":N,"streams":[...],"tunnel":{...}}: at most `limit` summaries,
// the newest; "skipped" counts those after afterId left out (by the limit,
// or gone from the ring already); "changed" the summaries up to afterId
// that changed after the exchange version `changedAfter` (a streamed
// answer's growth and end; none without it); "streams" the kept stream rows
// changed after the stream version `streamsAfter` (all of them for 0), in
// the order they opened.
std::string feedJson(const TunnelRecord& record, std::uint64_t afterId, WallClock::time_point now,
                     std::size_t limit = kRecordedExchanges, std::uint64_t streamsAfter = 0,
                     std::optional<std::uint64_t> changedAfter = std::nullopt);
std::string exchangeDetailJson(const RecordedExchange& exchange);
// One Server-Sent Event; data lines split at line breaks.
std::string serverSentEvent(std::string_view event, std::string_view data);

// The landing page: what the service is, the command that connects to it,
// how many tunnels are live.
struct ServiceView {
  std::string domain;  // "localhost:7800"
  std::string scheme;  // the pages' own scheme
  bool apiKeys = false;
  std::size_t liveTunnels = 0;
};
std::string landingPage(const ServiceView& service);

// The account page: how tokens work and how to start a tunnel; with API keys
// a form (POST) that lists the live tunnels registered with a key.
struct AccountTunnel {
  std::string name;
  std::string publicUrl;
  std::int64_t localPort = 0;
  WallClock::time_point registered;
  std::string dashboardPath;  // "/dashboard?token=..."
};
enum class AccountResult { form, listed, refused };
std::string accountPage(const ServiceView& service, AccountResult result,
                        const std::vector<AccountTunnel>& tunnels);

// A plain page for errors: a title and one paragraph, both escaped.
std::string messagePage(std::string_view title, std::string_view message);

// "2024-05-01 12:00:00 UTC".
std::string utcTime(WallClock::time_point when);
// Milliseconds since the Unix epoch.
std::int64_t unixMillis(WallClock::time_point when);

}  // namespace brivvo::server
