// The dashboard's data as JSON: the tunnel, its exchanges and streams, the
// feed's snapshots and updates, an exchange's details with previews of its
// bodies, and the Server-Sent Events that carry them.

#include <algorithm>
#include <cstdio>
#include <utility>

#include "protocol/json_writer.h"
#include "server/pages/pages.h"
#include "server/record/body_decoding.h"
#include "server/rules/forward_rules.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace brivvo::server {
namespace {

// Builds one JSON object with members in ascending byte order of their names,
// as all JSON of the system is written; string values go through the one
// JSON string writer.
class JsonObject {
 public:
  JsonObject& text(std::string_view name, std::string_view value) {
    std::string json;
    protocol::appendJsonString(json, value);
    return raw(name, std::move(json));
  }
  JsonObject& number(std::string_view name, std::int64_t value) {
    return raw(name, std::to_string(value));
  }
  JsonObject& unsignedNumber(std::string_view name, std::uint64_t value) {
    return raw(name, std::to_string(value));
  }
  JsonObject& boolean(std::string_view name, bool value) {
    return raw(name, value ? "true" : "false");
  }
  JsonObject& raw(std::string_view name, std::string json) {
    members_.emplace_back(name, std::move(json));
    return *this;
  }
  std::string done() {
    std::stable_sort(members_.begin(), members_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (const auto& [name, json] : members_) {
      if (out.size() > 1) out.push_back(',');
      protocol::appendJsonString(out, name);
      out.push_back(':');
      out.append(json);
    }
    out.push_back('}');
    return out;
  }

 private:
  std::vector<std::pair<std::string_view, std::string>> members_;
};

std::string headerMapJson(const protocol::HeaderMap& headers) {
  return protocol::writeHeaderMap(headers);
}

}  // namespace

bool looksLikeText(protocol::ByteView bytes, bool cut) {
  const std::string_view text = protocol::asText(bytes);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) {
        return false;
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      // A character cut by the recording's limit is not a sign of binary.
      const std::size_t announced = (c & 0xE0) == 0xC0   ? 2
                                    : (c & 0xF0) == 0xE0 ? 3
                                    : (c & 0xF8) == 0xF0 ? 4
                                                         : 0;
      if (announced == 0 || i + announced <= text.size()) return false;
      for (std::size_t k = i + 1; k < text.size(); ++k) {
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) return false;
      }
      return cut;
    }
    // C1 controls (U+0080 to U+009F) are as unreadable as C0 ones.
    if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    i += length;
  }
  return true;
}

std::string hexDump(protocol::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve((bytes.size() / 16 + 1) * 78);
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%08zx  ", line);
    out.append(offset);
    std::size_t end = std::min(bytes.size(), line + 16);
    for (std::size_t i = line; i < line + 16; ++i) {
      if (i < end) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
        out.push_back(' ');
      } else {
        out.append("   ");
      }
      if (i == line + 7) out.push_back(' ');
    }
    out.append(" |");
    for (std::size_t i = line; i < end; ++i) {
      out.push_back(bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.');
    }
    out.append("|\n");
  }
  return out;
}

namespace {

// kind, shown and the text or hex of bytes, `cut` when more came after them.
JsonObject& previewMembers(JsonObject& out, protocol::ByteView bytes, bool cut) {
  if (bytes.empty() && !cut) return out.text("kind", "empty").unsignedNumber("shown", 0);
  if (looksLikeText(bytes, cut)) {
    return out.text("kind", "text")
        .unsignedNumber("shown", bytes.size())
        .text("text", protocol::asText(bytes));
  }
  protocol::ByteView shown(bytes.data(), std::min(bytes.size(), kHexPreviewBytes));
  return out.text("kind", "binary")
      .unsignedNumber("shown", shown.size())
      .text("hex", hexDump(shown));
}

}  // namespace

std::string bodyPreviewJson(const RecordedBody& body) {
  JsonObject out;
  out.unsignedNumber("size", body.size);
  if (body.size == 0) {
    return out.text("kind", "empty").unsignedNumber("shown", 0).done();
  }
  return previewMembers(out, body.head, !body.whole()).done();
}

std::string decodedPreviewJson(const RecordedBody& body, std::string_view contentEncoding) {
  if (body.size == 0 || contentEncoding.empty()) return "null";
  auto decoded = decodeContent(body.head, contentEncoding, kRecordedBodyBytes);
  if (!decoded) return "null";
  const bool whole = decoded->complete && body.whole();
  JsonObject out;
  out.text("encoding", decoded->encoding).boolean("whole", whole);
  return previewMembers(out, decoded->bytes, !whole).done();
}

std::int64_t unixMillis(WallClock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

std::string tunnelJson(const TunnelRecord& record, WallClock::time_point now) {
  const TunnelFacts& facts = record.facts();
  const TunnelCounters& counters = record.counters();
  JsonObject out;
  out.text("name", facts.name)
      .text("publicUrl", facts.publicUrl)
      .number("localPort", facts.localPort)
      .text("access", facts.access)
      .raw("tcpPort", facts.tcpPort ? std::to_string(*facts.tcpPort) : "null")
      .number("registeredAt", unixMillis(facts.registered))
      .number("now", unixMillis(now))
      .text("state", record.online() ? "online" : "offline")
      .raw("offlineSince",
           record.offlineSince() ? std::to_string(unixMillis(*record.offlineSince())) : "null")
      .unsignedNumber("reconnects", record.reconnects())
      .raw("lastGapFrom",
           record.lastGap() ? std::to_string(unixMillis(record.lastGap()->from)) : "null")
      .raw("lastGapTo",
           record.lastGap() ? std::to_string(unixMillis(record.lastGap()->to)) : "null")
      .unsignedNumber("requests", counters.requests)
      .unsignedNumber("errors", counters.errors)
      .unsignedNumber("bytesIn", counters.bytesIn)
      .unsignedNumber("bytesOut", counters.bytesOut)
      .unsignedNumber("openWebSockets", counters.openWebSockets)
      .unsignedNumber("openTcp", counters.openTcp);
  std::string links = "[";
  for (const TunnelRecord::PoolLink& link : record.links()) {
    if (links.size() > 1) links.push_back(',');
    links += JsonObject()
                 .unsignedNumber("link", link.number)
                 .text("client", link.client)
                 .text("state", link.draining ? "draining" : "serving")
                 .unsignedNumber("requests", link.requests)
                 .done();
  }
  out.raw("links", links + "]");
  return out.done();
}

std::string streamJson(const StreamRecord& stream) {
  JsonObject out;
  out.unsignedNumber("id", stream.id)
      .text("kind", stream.webSocket ? "websocket" : "tcp")
      .number("openedAt", unixMillis(stream.opened))
      .raw("endedAt", stream.ended ? std::to_string(unixMillis(*stream.ended)) : "null")
      .text("path", stream.path)
      .text("peer", stream.peer)
      .number("status", stream.status)
      .unsignedNumber("messagesIn", stream.messagesIn)
      .unsignedNumber("bytesIn", stream.bytesIn)
      .unsignedNumber("messagesOut", stream.messagesOut)
      .unsignedNumber("bytesOut", stream.bytesOut)
      .text("end", stream.end)
      .unsignedNumber("omitted", stream.cutBytes);
  return out.done();
}

// What the record's budget left out of an exchange, or null when nothing.
std::string cutJson(const RecordCut& cut) {
  if (!cut.any()) return "null";
  return JsonObject()
      .unsignedNumber("headerBytes", cut.headerBytes)
      .unsignedNumber("textBytes", cut.textBytes)
      .unsignedNumber("bodyBytes", cut.bodyBytes)
      .unsignedNumber("events", cut.events)
      .done();
}

std::string exchangeSummaryJson(const RecordedExchange& exchange) {
  JsonObject out;
  out.unsignedNumber("id", exchange.id)
      .number("startedAt", unixMillis(exchange.started))
      .number("durationUs", exchange.duration.count())
      .text("method", exchange.method)
      .text("target", exchange.target)
      .number("status", exchange.status)
      .text("error", exchange.error)
      .unsignedNumber("sizeIn", exchange.requestBody.size)
      .unsignedNumber("sizeOut", exchange.responseBody.size)
      .unsignedNumber("replayOf", exchange.replayOf)
      .unsignedNumber("link", exchange.link)
      .boolean("replayable", exchange.replayable())
      .boolean("open", exchange.open)
      .unsignedNumber("events", exchange.eventCount)
      .raw("cut", cutJson(exchange.cut));
  return out.done();
}

std::string eventsJson(const RecordedExchange& exchange) {
  std::string out = "[";
  for (const StreamEvent& event : exchange.events) {
    if (out.size() > 1) out.push_back(',');
    out.append(JsonObject()
                   .number("atMs", event.at.count())
                   .text("name", event.name)
                   .text("data", event.data)
                   .done());
  }
  out.push_back(']');
  return out;
}

std::string feedJson(const TunnelRecord& record, std::uint64_t afterId, WallClock::time_point now,
                     std::size_t limit, std::uint64_t streamsAfter,
                     std::optional<std::uint64_t> changedAfter) {
  auto kept = record.since(afterId);
  const std::size_t first = kept.size() > limit ? kept.size() - limit : 0;
  std::string exchanges = "[";
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (exchanges.size() > 1) exchanges.push_back(',');
    exchanges.append(exchangeSummaryJson(*kept[i]));
  }
  exchanges.push_back(']');
  // Rows sent before that changed since: streamed answers as they grow.
  std::string changed = "[";
  if (changedAfter) {
    for (const RecordedExchange* exchange : record.changedAfter(*changedAfter)) {
      if (exchange->id > afterId) continue;
      if (changed.size() > 1) changed.push_back(',');
      changed.append(exchangeSummaryJson(*exchange));
    }
  }
  changed.push_back(']');
  const std::uint64_t newer = record.lastId() > afterId ? record.lastId() - afterId : 0;
  std::string streams = "[";
  for (const StreamRecord* stream : record.streamsChangedAfter(streamsAfter)) {
    if (streams.size() > 1) streams.push_back(',');
    streams.append(streamJson(*stream));
  }
  streams.push_back(']');
  return JsonObject()
      .raw("changed", std::move(changed))
      .raw("exchanges", std::move(exchanges))
      .raw("streams", std::move(streams))
      .unsignedNumber("skipped", newer - (kept.size() - first))
      .raw("tunnel", tunnelJson(record, now))
      .done();
}

std::string exchangeDetailJson(const RecordedExchange& exchange) {
  std::string summary = exchangeSummaryJson(exchange);
  std::string responseEncoding;
  for (const auto& [name, values] : exchange.responseHeaders) {
    if (!equalsIgnoringCase(name, "content-encoding")) continue;
    for (const auto& value : values) {
      if (!responseEncoding.empty()) responseEncoding.append(", ");
      responseEncoding.append(value);
    }
  }
  const std::string_view requestEncoding = firstValue(exchange.requestHeaders, "Content-Encoding");
  JsonObject out;
  out.raw("summary", std::move(summary))
      .raw("requestHeaders", protocol::writeHeaderLines(headerLinesOf(exchange.requestHeaders)))
      .raw("requestBody", bodyPreviewJson(exchange.requestBody))
      .raw("requestDecoded",
           decodedPreviewJson(exchange.requestBody,
                              std::string_view(requestEncoding.data(), requestEncoding.size())))
      .raw("responseHeaders", headerMapJson(exchange.responseHeaders))
      .raw("responseBody", bodyPreviewJson(exchange.responseBody))
      .raw("responseDecoded", decodedPreviewJson(exchange.responseBody, responseEncoding))
      .raw("responseEvents", eventsJson(exchange));
  return out.done();
}

std::string serverSentEvent(std::string_view event, std::string_view data) {
  std::string out = "event: ";
  out.append(event).append("\n");
  // A line break inside data would end the field; each line gets its own.
  std::size_t start = 0;
  while (start <= data.size()) {
    auto end = data.find_first_of("\r\n", start);
    std::string_view line =
        data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out.append("data: ").append(line).append("\n");
    if (end == std::string_view::npos) break;
    start = end + (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n' ? 2 : 1);
  }
  out.append("\n");
  return out;
}

}  // namespace brivvo::server
