#include "tunnel/registration.h"

#include <boost/json/stream_parser.hpp>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "protocol/json_writer.h"
#include "util/hex.h"
#include "util/sha256.h"

namespace brivvo::tunnel {
namespace {

namespace json = boost::json;
using protocol::Bytes;
using protocol::ByteView;

// Callers must check is_number() first, because whatever is neither integer kind is read as a
// double. Fractions go toward zero, so -2.7 gives -2.
std::int64_t truncateToInt64(const json::value& number) {
  if (number.is_int64()) return number.get_int64();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (number.is_uint64()) {
    auto value = number.get_uint64();
    return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
  }
  // A double out of range has no truncation; clamp rather than overflow.
  double value = std::trunc(number.get_double());
  // NaN compares false with both bounds below and would otherwise reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  // The literal rounds to 2^63 as a double, one past kMax, so >= catches the first value the cast
  // could not hold.
  if (value >= 9223372036854775807.0) return kMax;
  if (value <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(value);
}

// The streaming offer, when this client can use it: the version it speaks, a
// window of at least one frame, and frames of a size it can carry.
std::optional<protocol::StreamingOffer> readStreamingOffer(const json::object& offer) {
  // A missing or non-numeric member reads as 0, which the lower bounds on max_frame and window
  // then reject.
  auto number = [&](std::string_view name) -> std::int64_t {
    const json::value* value = offer.if_contains(name);
    return value && value->is_number() ? truncateToInt64(*value) : 0;
  };
  const std::int64_t version = number("version");
  const std::int64_t window = number("window");
  const std::int64_t maxFrame = number("max_frame");
  if (version != protocol::kStreamingVersion) return std::nullopt;
  // Frames must be 1024 to 16777216 bytes, and the window must hold at least one: max_frame 65536
  // with window 32768 is refused. Negative values fail here too, before the casts to unsigned
  // below.
  if (maxFrame < 1024 || maxFrame > (1 << 24) || window < maxFrame ||
      window > protocol::kMaxWindow) {
    return std::nullopt;
  }
  protocol::StreamingOffer out;
  out.version = static_cast<std::uint32_t>(version);
  out.window = static_cast<std::uint32_t>(window);
  out.maxFrame = static_cast<std::uint32_t>(maxFrame);
  return out;
}

}  // namespace

Bytes registrationFrame(const std::string& projectID, std::int64_t localPort,
                        const std::string& apiKey, bool tcpMode, const std::string& resumeSecret,
                        const std::string& access, bool proxyProtocol, const std::string& name,
                        bool pool) {
  std::vector<std::pair<std::string, std::string>> members{
      {"project_id", projectID}, {"local_port", std::to_string(localPort)}};
  if (!apiKey.empty()) members.emplace_back("api_key", apiKey);
  if (tcpMode) members.emplace_back("tcp", "true");
  if (!resumeSecret.empty()) members.emplace_back("resume", resumeSecret);
  if (proxyProtocol) members.emplace_back("proxy_protocol", "true");
  if (!name.empty()) members.emplace_back("name", name);
  if (pool) members.emplace_back("pool", "true");
  std::string object = protocol::writeStringObject(std::move(members));
  if (!access.empty()) object.insert(1, "\"access\":" + access + ",");
  return protocol::encodeFrame(protocol::kFrameRegister, protocol::asBytes(object));
}

std::string accessMember(const std::vector<std::string>& credentials,
                         const std::vector<std::string>& allow,
                         const std::vector<std::string>& deny) {
  std::string out;
  // An empty out means no list has been written yet, so the first non-empty list opens the object
  // and later ones add a comma. With only deny set, the result starts with {"deny_ip":[ and no
  // stray comma appears.
  auto list = [&](std::string_view name, const std::vector<std::string>& values, bool digest) {
    if (values.empty()) return;
    out.append(out.empty() ? "{" : ",");
    out.append("\"").append(name).append("\":[");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      protocol::appendJsonString(out, digest ? hexOf(sha256(values[i])) : values[i]);
    }
    out.push_back(']');
  };
  list("allow_ip", allow, false);
  list("basic_auth", credentials, true);
  list("deny_ip", deny, false);
  if (!out.empty()) out.push_back('}');
  return out;
}

// Uses the same conditions and order as accessMember; a kind added to one must be added to the
// other, or the list no longer matches the rules sent.
std::vector<std::string> accessKinds(const std::vector<std::string>& credentials,
                                     const std::vector<std::string>& allow,
                                     const std::vector<std::string>& deny) {
  std::vector<std::string> kinds;
  if (!allow.empty()) kinds.emplace_back("allow_ip");
  if (!credentials.empty()) kinds.emplace_back("basic_auth");
  if (!deny.empty()) kinds.emplace_back("deny_ip");
  return kinds;
}

Expected<RegistrationReply> parseRegistrationReply(ByteView message) {
  if (message.empty()) return Error{"empty message"};
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value; what follows it
  // is ignored. finish() settles a value that only the end can complete (a
  // bare number) and reports one that is cut short.
  parser.write_some(reinterpret_cast<const char*>(message.data()), message.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return Error{"invalid JSON: " + ec.message()};
  json::value reply = parser.release();
  if (reply.is_null()) return RegistrationReply{};
  if (!reply.is_object()) return Error{"reply is not a JSON object"};
  const json::object& members = reply.get_object();
  RegistrationReply out;
  if (const json::value* url = members.if_contains("url"); url && url->is_string()) {
    out.publicURL = std::string(url->get_string());
  }
  if (const json::value* port = members.if_contains("tcp_port"); port && port->is_number()) {
    out.tcpPort = truncateToInt64(*port);
  }
  if (const json::value* offered = members.if_contains("extensions");
      offered && offered->is_object()) {
    const json::object& extensions = offered->get_object();
    if (const json::value* resume = extensions.if_contains("resume");
        resume && resume->is_string()) {
      out.resumeSecret = std::string(resume->get_string());
    }
    auto positive = [&](std::string_view name) -> std::uint64_t {
      const json::value* limit = extensions.if_contains(name);
      if (!limit || !limit->is_number()) return 0;
      const std::int64_t bytes = truncateToInt64(*limit);
      return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
    };
    out.responseLimit = positive("response_limit");
    out.requestLimit = positive("request_limit");
    out.wsHandshakeMs = positive("ws_handshake");
    if (const json::value* head = extensions.if_contains("response_head");
        head && head->is_object()) {
      for (auto [name, bound] : {std::pair{"bytes", &out.responseHead.bytes},
                                 std::pair{"lines", &out.responseHead.lines}}) {
        const json::value* value = head->get_object().if_contains(name);
        if (!value || !value->is_number()) continue;
        const std::int64_t number = truncateToInt64(*value);
        if (number > 0) *bound = static_cast<std::size_t>(number);
      }
    }
    out.proxyProtocol = positive("proxy_protocol") == 1;
    out.names = positive("names") == 1;
    out.pools = positive("pools") == 1;
    if (const json::value* access = extensions.if_contains("access"); access && access->is_array()) {
      for (const json::value& kind : access->get_array()) {
        if (kind.is_string()) out.accessKinds.emplace_back(kind.get_string());
      }
    }
    if (const json::value* streaming = extensions.if_contains("streaming");
        streaming && streaming->is_object()) {
      out.streaming = readStreamingOffer(streaming->get_object());
    }
  }
  return out;
}

// The comma depends on streaming having been written before; with neither extension the payload is
// {}.
Bytes takeUpFrame(bool wsHandshake, bool streaming) {
  std::string taken = "{";
  if (streaming) taken += "\"streaming\":" + std::to_string(protocol::kStreamingVersion);
  if (wsHandshake) taken += std::string(streaming ? "," : "") + "\"ws_handshake\":true";
  taken += "}";
  return protocol::encodeFrame(protocol::kFrameTakeUp, protocol::asBytes(taken));
}

}  // namespace brivvo::tunnel
