// The service's pages as text: escaping, query and form values, the Origin
// check of replays, how recorded bodies are previewed, the dashboard's JSON
// and events, and the Prometheus exposition.

#include "server/pages/pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/record/metrics.h"

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(PageText, HtmlEscapeAndDecoding) {
  // Both kinds of quotes are escaped too, so the result can stand inside an attribute value as
  // well as between tags.
  EXPECT_EQ(htmlEscape("<script>alert('x')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");

  struct Case {
    std::string_view target;
    std::string_view name;
    // Absent and empty are told apart: "token=" gives an empty string, a target without the name
    // gives nullopt.
    std::optional<std::string> value;
  };
  // A name must match whole, so tokens=x does not answer for token. A value is percent-decoded,
  // a%2Fb to a/b, and ends before a '#'.
  const Case cases[] = {
      {"/dashboard?token=abc-1", "token", "abc-1"},
      {"/d?id=3&token=a%2Fb", "token", "a/b"},
      {"/d?token=a+b", "token", "a+b"},  // '+' is a blank only in forms
      {"/d?token=", "token", ""},
      {"/d?tokens=x", "token", std::nullopt},
      {"/d", "token", std::nullopt},
      {"/d?token=%zz", "token", "%zz"},  // a bad escape stays as it is
      {"/d?token=1#frag", "token", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.target, c.name), c.value) << c.target;

  // The form is split at the bare '&' before anything is decoded: "k+1%26%3D" becomes "k 1&=".
  // Decoding first would turn %26 into a separator and cut the value to "k 1".
  EXPECT_EQ(formValue("api_key=k+1%26%3D&x=2", "api_key"), "k 1&=");
  EXPECT_EQ(formValue("x=2", "api_key"), std::nullopt);
}

TEST(PageText, ReplaysOnlyFromTheServicesOwnOrigin) {
  struct Case {
    std::string_view origin;
    std::string_view scheme;
    std::string_view domain;
    std::string_view host;
    bool own;
  };
  // Case in the host does not matter, and port 443 equals no port for https, whichever side spells
  // it out. The host "x" in those rows shows that the match comes from the domain alone. A
  // tunnel's own subdomain is a foreign origin, since its pages come from someone's local server.
  // A trailing slash or a user part is refused, as a browser's Origin has neither.
  const Case cases[] = {
      {"http://localhost:7800", "http", "localhost:7800", "localhost:7800", true},
      {"http://LocalHost:7800", "http", "localhost:7800", "localhost:7800", true},
      {"https://tunnels.example.com", "https", "tunnels.example.com", "tunnels.example.com", true},
      {"https://tunnels.example.com:443", "https", "tunnels.example.com", "x", true},
      {"https://tunnels.example.com", "https", "tunnels.example.com:443", "x", true},
      {"http://tunnels.example.com", "https", "tunnels.example.com", "x", false},  // scheme
      {"http://localhost:7801", "http", "localhost:7800", "localhost:7800", false},
      {"http://abc.localhost:7800", "http", "localhost:7800", "localhost:7800", false},
      {"http://evil.example", "http", "localhost:7800", "localhost:7800", false},
      {"http://localhost:7800.evil.example", "http", "localhost:7800", "localhost:7800", false},
      {"http://localhost:7800/", "http", "localhost:7800", "localhost:7800", false},
      {"http://user@localhost:7800", "http", "localhost:7800", "localhost:7800", false},
      {"null", "http", "localhost:7800", "localhost:7800", false},
      {"", "http", "localhost:7800", "localhost:7800", false},
      // Reached by its address: that address is the service's own origin too,
      // but a name in Host is not (a rebound name would match itself).
      {"http://127.0.0.1:7800", "http", "localhost:7800", "127.0.0.1:7800", true},
      {"http://[::1]:7800", "http", "localhost:7800", "[::1]:7800", true},
      {"http://evil.example:7800", "http", "localhost:7800", "evil.example:7800", false},
      {"http://127.0.0.1:7801", "http", "localhost:7800", "127.0.0.1:7800", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOwnOrigin(c.origin, c.scheme, c.domain, c.host), c.own)
        << c.origin << " " << c.scheme << " " << c.domain << " " << c.host;
  }
  // The host may carry a port, and IPv6 stands in brackets. The whole host must be an address:
  // 127.0.0.1.nip.example only begins like one and is a name that its owner can point anywhere.
  EXPECT_TRUE(isAddressHost("127.0.0.1"));
  EXPECT_TRUE(isAddressHost("127.0.0.1:7800"));
  EXPECT_TRUE(isAddressHost("[::1]:7800"));
  EXPECT_FALSE(isAddressHost("localhost:7800"));
  EXPECT_FALSE(isAddressHost("127.0.0.1.nip.example"));
  EXPECT_FALSE(isAddressHost(""));
}

// Copies by the view's length, so a NUL inside is kept if the caller gave the size explicitly.
protocol::Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(BodyPreview, TextAsTextBinaryAsHex) {
  struct Case {
    std::string_view bytes;
    // True when the recording stopped before the body's end, which excuses an unfinished UTF-8
    // character there and nothing else.
    bool cut;
    bool text;
  };
  // Text means strictly valid UTF-8 without control characters other than tab, CR and LF. E2 82
  // begins the three-byte euro sign E2 82 AC. C0 AF is a slash spelled in two bytes and ED A0 80
  // is half of a surrogate pair, both forbidden in UTF-8. C2 85 is well formed but stands for the
  // control character U+0085, so it fails like the bell.
  const Case cases[] = {
      {"plain text\r\n\twith tabs", false, true},
      {"{\"json\":true}", false, true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", false, true},
      {"cut in the middle of \xE2\x82", true, true},    // the recording cut the euro sign
      {"cut in the middle of \xE2\x82", false, false},  // whole, so simply broken
      {"bell\a", false, false},
      {"\xFF\xD8\xFF\xE0 jpeg", false, false},
      {"overlong \xC0\xAF", false, false},
      {"surrogate \xED\xA0\x80", false, false},
      {"c1 control \xC2\x85", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeText(protocol::asBytes(c.bytes), c.cut), c.text) << c.bytes;
  }
  // Sized explicitly, as it holds a NUL.
  EXPECT_EQ(looksLikeText(protocol::asBytes(std::string_view("nul\0byte", 8)), false), false);

  // Sixteen bytes make a row, with a wider gap after the eighth. The 20 bytes here need a second
  // row at offset 0x10 with four bytes, padded so that the text column lines up. Bytes that cannot
  // be printed become dots there.
  EXPECT_EQ(hexDump(bytesOf(std::string_view("ABCDEFGHIJKLMNOP\x00\x01\xFFq", 20))),
            "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
            "00000010  00 01 ff 71                                       |...q|\n");

  EXPECT_EQ(bodyPreviewJson(recordBody(protocol::Bytes{})),
            R"({"kind":"empty","shown":0,"size":0})");
  // "shown" and "size" count bytes of the body, not of its escaped form: <b>hi</b> is 9 although
  // its JSON text is longer.
  EXPECT_EQ(bodyPreviewJson(recordBody(bytesOf("<b>hi</b>"))),
            R"({"kind":"text","shown":9,"size":9,"text":"\u003cb\u003ehi\u003c/b\u003e"})");
  EXPECT_EQ(bodyPreviewJson(recordBody(protocol::Bytes{0x00, 0xFF})),
            R"({"hex":"00000000  00 ff                                             |..|\n",)"
            R"("kind":"binary","shown":2,"size":2})");

  // A large binary body: its whole size, a hex dump of its first bytes only.
  std::string preview = bodyPreviewJson(recordBody(protocol::Bytes(200'000, 0x00)));
  // The 4096 bytes shown make 256 rows of the dump, while "size" still tells the length of the
  // whole body.
  EXPECT_THAT(preview, HasSubstr(R"("shown":4096,"size":200000)"));
}

TEST(DashboardJson, SummariesFeedsAndDetails) {
  TunnelFacts facts;
  facts.name = "abc";
  facts.publicUrl = "http://abc.localhost:7800";
  facts.localPort = 3000;
  facts.registered = WallClock::time_point(1'700'000'000'000ms);
  TunnelRecord record(facts);

  RecordedExchange exchange;
  // JSON gives points in time as milliseconds since the epoch, here 1700000001500, but the
  // duration in microseconds.
  exchange.started = WallClock::time_point(1'700'000'001'500ms);
  exchange.duration = 1234us;
  exchange.method = "GET";
  exchange.target = "/<script>alert(1)</script>";
  // Target and header value both carry markup, to be found escaped in the summary and the detail
  // below.
  exchange.requestHeaders = {{"Accept", "*/*"}, {"X-Evil", "\"><img src=x onerror=alert(1)>"}};
  exchange.status = 200;
  exchange.responseBody = recordBody(bytesOf("ok"));
  // The record numbers exchanges from 1 in the order they are added, which is why find(1) gets
  // this one.
  record.add(std::move(exchange));

  // The whole text is compared, so a field added or renamed must be changed here too. Keys stand
  // in byte order, with capitals before small letters: replayOf comes before replayable.
  EXPECT_EQ(exchangeSummaryJson(*record.find(1)),
            R"({"cut":null,"durationUs":1234,"error":"","events":0,"id":1,"link":0,"method":"GET",)"
            R"("open":false,)"
            R"("replayOf":0,"replayable":true,"sizeIn":0,"sizeOut":2,"startedAt":1700000001500,)"
            R"("status":200,)"
            R"("target":"/\u003cscript\u003ealert(1)\u003c/script\u003e"})");

  // The time is handed in rather than read from the clock, which keeps "now" in the expected text
  // fixed.
  const auto now = WallClock::time_point(1'700'000'002'000ms);
  EXPECT_EQ(
      tunnelJson(record, now),
      R"({"access":"open","bytesIn":0,"bytesOut":2,"errors":0,"lastGapFrom":null,"lastGapTo":null,"links":[],)"
      R"("localPort":3000,"name":"abc","now":1700000002000,)"
      R"("offlineSince":null,"openTcp":0,"openWebSockets":0,)"
      R"("publicUrl":"http://abc.localhost:7800","reconnects":0,"registeredAt":1700000000000,)"
      R"("requests":1,"state":"online","tcpPort":null})");
  // The second argument is the newest exchange ID the reader already has: 0 asks for all of them,
  // and 1, further down, leaves none to send.
  EXPECT_THAT(feedJson(record, 0, now),
              HasSubstr(R"({"changed":[],"exchanges":[{"cut":null,"durationUs":1234,)"));
  {
    // A client that lost its link and came back: the gap shows.
    TunnelRecord resumed(facts);
    // The gap's two ends stay in the record after the return, while offlineSince goes back to
    // null. A page that was not watching can so still show the 250 ms outage.
    resumed.wentOffline(WallClock::time_point(1'700'000'001'000ms));
    resumed.cameBack(WallClock::time_point(1'700'000'001'250ms));
    const std::string json = tunnelJson(resumed, now);
    EXPECT_THAT(json, HasSubstr(R"("lastGapFrom":1700000001000,"lastGapTo":1700000001250,)"));
    EXPECT_THAT(json, HasSubstr(R"("offlineSince":null,)"));
    EXPECT_THAT(json, HasSubstr(R"("reconnects":1,)"));
    EXPECT_THAT(json, HasSubstr(R"("state":"online")"));
  }
  EXPECT_THAT(feedJson(record, 1, now),
              HasSubstr(R"({"changed":[],"exchanges":[],"skipped":0,"streams":[],"tunnel":{)"));

  // A busy tunnel: an update carries only the newest, and says how many it
  // left out.
  for (int i = 0; i < 9; ++i) record.add(RecordedExchange{});
  // The record now holds IDs 1 to 10. A reader that has 3 lacks the seven from 4 to 10; with a
  // limit of 2 it gets 9 and 10, and "skipped" is 5.
  std::string limited = feedJson(record, 3, now, 2);
  EXPECT_THAT(limited, HasSubstr(R"("id":9,)"));
  EXPECT_THAT(limited, HasSubstr(R"("id":10,)"));
  EXPECT_THAT(limited, Not(HasSubstr(R"("id":8,)")));
  EXPECT_THAT(limited, HasSubstr(R"("skipped":5,)"));

  // Header values are arrays in the detail, since a header may occur more than once in a message.
  std::string detail = exchangeDetailJson(*record.find(1));
  EXPECT_THAT(detail,
              HasSubstr(R"("requestHeaders":{"Accept":["*/*"],"X-Evil":["\"\u003e\u003cimg)"));
  EXPECT_THAT(detail,
              HasSubstr(R"("responseBody":{"kind":"text","shown":2,"size":2,"text":"ok"})"));
  EXPECT_THAT(detail, Not(HasSubstr("<")));  // nothing that could open a tag, anywhere
}

// An exchange the record had to cut: its summary says so and how much, the
// detail shows what was kept, and it cannot be replayed.
TEST(DashboardJson, ACutExchangeIsMarkedWithWhatWasLeftOut) {
  TunnelRecord record(TunnelFacts{});
  RecordedExchange exchange;
  exchange.method = "GET";
  exchange.target = "/big-head";
  exchange.status = 200;
  // The values alone come to 64 times 1024 bytes, 64 KiB, more than the record keeps of one
  // exchange's headers. Those at the front stay: X-Big-0 is in the detail, X-Big-63 is not.
  for (int i = 0; i < 64; ++i) {
    exchange.requestHeaders.emplace_back("X-Big-" + std::to_string(i), std::string(1024, 'h'));
  }
  record.add(std::move(exchange));
  // An exchange that fits, to show that its neighbour's cut does not mark it: its "cut" is null.
  record.add(RecordedExchange{});

  const std::string cut = exchangeSummaryJson(*record.find(1));
  // The pattern asks only for a headerBytes of two digits or more, so the record's exact limit can
  // change without breaking this test. Body, events and text lost nothing.
  EXPECT_THAT(cut, ::testing::ContainsRegex(
                       R"(^\{"cut":\{"bodyBytes":0,"events":0,"headerBytes":[1-9][0-9]+,)"
                       R"("textBytes":0\},)"));
  EXPECT_THAT(cut, HasSubstr(R"("replayable":false,)"));
  EXPECT_THAT(exchangeSummaryJson(*record.find(2)), HasSubstr(R"("cut":null,)"));
  const std::string detail = exchangeDetailJson(*record.find(1));
  EXPECT_THAT(detail, HasSubstr(R"("X-Big-0":[")"));
  EXPECT_THAT(detail, Not(HasSubstr(R"("X-Big-63")")));
}

TEST(DashboardJson, StreamRowsInTheFeed) {
  auto record = std::make_shared<TunnelRecord>(TunnelFacts{});
  StreamRecord hmr;
  hmr.opened = WallClock::time_point(1'700'000'001'000ms);
  hmr.path = "/?token=<x>";
  hmr.peer = "127.0.0.1";
  // A StreamRow enters its stream in the record and passes on later changes, so the checks below
  // read the record and not the rows. IDs count from 1 here too.
  StreamRow socket(record, hmr);
  socket.answered(101);
  // One call is one message: bytesOut grows by 42 and messagesOut by 1.
  socket.toVisitor(42);
  StreamRecord tcp;
  // A StreamRecord is a WebSocket unless told otherwise, as the first one shows: it never sets
  // this and comes out as "websocket".
  tcp.webSocket = false;
  tcp.opened = hmr.opened;
  tcp.peer = "127.0.0.1";
  StreamRow raw(record, tcp);
  // Ended before the first feed is made, yet the snapshot still lists it: a closed stream stays in
  // the record.
  raw.end("closed by the visitor");

  EXPECT_EQ(streamJson(*record->findStream(1)),
            R"({"bytesIn":0,"bytesOut":42,"end":"","endedAt":null,"id":1,"kind":"websocket",)"
            R"("messagesIn":0,"messagesOut":1,"omitted":0,"openedAt":1700000001000,)"
            R"("path":"/?token=\u003cx\u003e","peer":"127.0.0.1","status":101})");
  const auto now = WallClock::now();
  const std::string snapshot = feedJson(*record, 0, now);
  EXPECT_THAT(snapshot, HasSubstr(R"("streams":[{"bytesIn":0,"bytesOut":42,)"));
  EXPECT_THAT(snapshot, HasSubstr(R"("kind":"tcp",)"));
  // An update after the socket's last change carries only what changed since.
  const std::uint64_t sent = record->streamVersion();
  // The last argument is the stream version the reader has seen. Nothing has changed since it was
  // taken, so even with exchange ID 0 no stream is sent.
  EXPECT_THAT(feedJson(*record, 0, now, kRecordedExchanges, sent), HasSubstr(R"("streams":[],)"));
  // Ending the socket is the one change after that version, so the next update holds its row and
  // leaves out the TCP one.
  socket.end("closed by the local server (1001)");
  const std::string update = feedJson(*record, 0, now, kRecordedExchanges, sent);
  // The raw string needs the delimiter j because the expected text itself contains a closing
  // bracket followed by a quote. Only the first digit of endedAt is checked, as end() is given no
  // time to set it by.
  EXPECT_THAT(update, HasSubstr(R"j("end":"closed by the local server (1001)","endedAt":1)j"));
  EXPECT_THAT(update, Not(HasSubstr(R"("kind":"tcp")")));
}

TEST(DashboardJson, CompressedBodiesAlsoDecodedAndMarked) {
  // "hello, dashboard" gzip-compressed.
  const protocol::Bytes gzip = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                                0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x48,
                                0x49, 0x2c, 0xce, 0x48, 0xca, 0x4f, 0x2c, 0x4a, 0x01,
                                0x00, 0xbb, 0xd9, 0xb1, 0xc6, 0x10, 0x00, 0x00, 0x00};
  RecordedExchange exchange;
  exchange.method = "GET";
  exchange.target = "/";
  exchange.status = 200;
  // This header decides whether and how the body is decoded. The request has none, so its
  // requestDecoded is null.
  exchange.responseHeaders["Content-Encoding"] = {"gzip"};
  exchange.responseBody = recordBody(protocol::Bytes(gzip));
  const std::string detail = exchangeDetailJson(exchange);
  // What was sent stays available as hex; the decoded text is marked with
  // its encoding and whether it is the whole body.
  EXPECT_THAT(detail, HasSubstr(R"("responseBody":{"hex":"00000000  1f 8b)"));
  // Here "shown" counts decoded bytes, the 16 of "hello, dashboard", and not the compressed ones.
  EXPECT_THAT(detail, HasSubstr(R"("responseDecoded":{"encoding":"gzip","kind":"text","shown":16,)"
                                R"("text":"hello, dashboard","whole":true})"));
  EXPECT_THAT(detail, HasSubstr(R"("requestDecoded":null)"));

  // Cut by the recording: decoded as far as it goes, and not whole.
  RecordedBody cut = recordBody(protocol::Bytes(gzip.begin(), gzip.begin() + 20));
  // A size above the 20 bytes kept is what marks a body as cut by the recording.
  cut.size = 1000;
  EXPECT_THAT(decodedPreviewJson(cut, "gzip"), HasSubstr(R"("whole":false)"));
  // A header that lies, or an encoding not decoded here: the raw view only.
  EXPECT_EQ(decodedPreviewJson(recordBody(bytesOf("not gzip")), "gzip"), "null");
  EXPECT_EQ(decodedPreviewJson(recordBody(protocol::Bytes(gzip)), "zstd"), "null");
  EXPECT_EQ(decodedPreviewJson(recordBody(protocol::Bytes(gzip)), ""), "null");
}

TEST(DashboardJson, ServerSentEventsKeepEachLineInData) {
  EXPECT_EQ(serverSentEvent("update", R"({"a":1})"), "event: update\ndata: {\"a\":1}\n\n");
  // Each line needs its own "data: ", because a blank line ends an event and a line without a
  // field name would be lost. LF, CRLF and a lone CR all break a line, and CRLF counts once: no
  // empty line appears between two and three.
  EXPECT_EQ(serverSentEvent("x", "one\ntwo\r\nthree\rfour"),
            "event: x\ndata: one\ndata: two\ndata: three\ndata: four\n\n");
}

TEST(ServicePages, LandingAndAccountPagesEscapeAndShowNoNames) {
  // The last value is the number of live tunnels, which the landing page shows in live-count.
  ServiceView view{"localhost:7800", "http", false, 2};
  std::string landing = landingPage(view);
  EXPECT_THAT(landing, HasSubstr("BRIVVO_SERVER=localhost:7800 brivvo tunnel --port 3000"));
  EXPECT_THAT(landing, HasSubstr("<span id=\"live-count\">2</span> tunnels are live"));

  std::string open = accountPage(view, AccountResult::form, {});
  EXPECT_THAT(open, HasSubstr("brivvo register"));
  EXPECT_THAT(open, HasSubstr("brivvo login &lt;token&gt;"));
  EXPECT_THAT(open, Not(HasSubstr("<form")));  // no keys on this service, nothing to ask

  view.apiKeys = true;
  // The form appears only once the service has API keys. A refused key and a key without tunnels
  // get different elements, so the visitor can tell them apart.
  EXPECT_THAT(accountPage(view, AccountResult::form, {}),
              HasSubstr("<form method=\"post\" action=\"/account\""));
  EXPECT_THAT(accountPage(view, AccountResult::refused, {}), HasSubstr("id=\"account-error\""));
  EXPECT_THAT(accountPage(view, AccountResult::listed, {}), HasSubstr("id=\"no-tunnels\""));

  // URL and dashboard path hold quotes, brackets and an ampersand, to show that both are escaped
  // as they enter the page. Time zero gives a date that is known without a clock.
  AccountTunnel tunnel{"abc", "http://abc.localhost:7800\"><b>", 3000, WallClock::time_point(0s),
                       "/dashboard?token=t&x=<y>"};
  std::string listed = accountPage(view, AccountResult::listed, {tunnel});
  // In the link '&' becomes &amp;, which the browser turns back, so the address followed is the
  // one given.
  EXPECT_THAT(listed, HasSubstr("<a href=\"/dashboard?token=t&amp;x=&lt;y&gt;\">dashboard</a>"));
  EXPECT_THAT(listed, HasSubstr("http://abc.localhost:7800&quot;&gt;&lt;b&gt;"));
  EXPECT_THAT(listed, HasSubstr("1970-01-01 00:00:00 UTC"));

  // messagePage escapes its text itself, so callers hand over a request's path as it came;
  // escaping it beforehand would show the entities to the reader.
  EXPECT_THAT(messagePage("Oops <1>", "path /<x>"), HasSubstr("<p>path /&lt;x&gt;</p>"));
}

}  // namespace
}  // namespace brivvo::server
