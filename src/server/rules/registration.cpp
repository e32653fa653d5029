/*
 * Turns the first bytes of a client's link into a checked Registration, decides whether its key
 * and its claim on a held tunnel are good, and writes the JSON answer. checkRegistration fills the
 * struct that refuseByApiKey and mayResume then read, so both rely on its checks having passed.
 * Neither of them does the other's work: mayResume matches the API key against the hold, not
 * against the key list. What registrationReply offers comes back, in part, through parseTakeUp.
 * Apart from the random source there is no shared state; the functions work on their arguments
 * alone.
 */
#include "server/rules/registration.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <stdexcept>

#include "protocol/json_writer.h"
#include "protocol/token_form.h"
#include "protocol/tunnel_name.h"
#include "util/ascii.h"
#include "util/hex.h"
#include "util/sha256.h"

namespace brivvo::server {
namespace {

namespace json = boost::json;

// The whole text must be the number: "80x" fails because parsing stops before the end, and a value
// too large for 64 bits fails through ec. A leading minus is read, so "-5" succeeds here and is
// left to the caller's range check. On false, out may already have been written.
bool parseSignedDecimal(std::string_view text, std::int64_t& out) {
  if (text.empty() || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Stops at the first fault and returns it, so a Registration comes out only when every known
// member has passed. Members may come in any order; what must be present is checked after the
// loop.
Expected<Registration> checkRegistration(protocol::ByteView message) {
  auto frame = protocol::decodeFrame(message);
  if (!frame) return Error{"registration is not a frame: " + frame.error().message};
  if (frame->type != protocol::kFrameRegister) {
    return Error{"the first frame must be a registration (type 0x01)"};
  }
  boost::system::error_code ec;
  json::value value = json::parse(protocol::asText(frame->payload), ec);
  if (ec) return Error{"registration is not valid JSON: " + ec.message()};
  if (!value.is_object()) return Error{"registration is not a JSON object"};

  Registration out;
  bool sawProject = false, sawPort = false;
  for (const auto& member : value.get_object()) {
    std::string_view key = member.key();
    if (key == "access") {
      // parseAccessRules takes text, so the parsed member is written out again for it. This branch
      // comes before the string check below because access is an object.
      auto rules = parseAccessRules(json::serialize(member.value()));
      if (!rules) return rules.error();
      if (rules->any()) out.access = std::move(*rules);
      continue;
    }
    // Unknown members are skipped before their type is looked at, so a newer client may send one
    // that is not a string and still register. A new member has to be added to this list as well
    // as to the chain below.
    if (key != "project_id" && key != "local_port" && key != "api_key" && key != "tcp" &&
        key != "resume" && key != "proxy_protocol" && key != "name" && key != "pool") {
      continue;
    }
    if (!member.value().is_string()) {
      return Error{"registration member \"" + std::string(key) + "\" must be a string"};
    }
    std::string_view text = member.value().get_string();
    if (key == "project_id") {
      if (!protocol::isTokenForm(text)) return Error{"project_id is not in token form"};
      out.projectId = std::string(text);
      sawProject = true;
    } else if (key == "local_port") {
      // "70000" and "-1" parse here and are refused by the range check after the loop, with the
      // message that fits them.
      if (!parseSignedDecimal(text, out.localPort)) {
        return Error{"local_port must be a decimal number"};
      }
      sawPort = true;
    } else if (key == "api_key") {
      out.apiKey = std::string(text);
    } else if (key == "resume") {
      out.resume = std::string(text);
    } else if (key == "name") {
      if (auto fault = protocol::tunnelNameFault(text)) {
        return Error{"the name asked for is not a valid name: " + *fault};
      }
      out.name = std::string(text);
    } else if (text == "true" || text == "false") {
      (key == "tcp" ? out.tcp : key == "pool" ? out.pool : out.proxyProtocol) = text == "true";
    } else {
      // Only tcp, pool and proxy_protocol get this far, and only the two exact words count: "1" or
      // "True" is refused.
      return Error{std::string(key) + " must be \"true\" or \"false\""};
    }
  }
  // Separate flags tell a member that was left out from one that was sent with a bad value, such
  // as a local_port of "0".
  if (!sawProject) return Error{"registration lacks project_id"};
  if (!sawPort) return Error{"registration lacks local_port"};
  // Shown on the tunnel's dashboard and in the log as the port served.
  if (out.localPort < 1 || out.localPort > 65535) {
    return Error{"local_port must be a port number (1 to 65535)"};
  }
  return out;
}

ApiKeys ApiKeys::parse(std::string_view fileText) {
  ApiKeys keys;
  while (!fileText.empty()) {
    auto end = fileText.find('\n');
    std::string_view line = trimSpace(fileText.substr(0, end));
    // The last line may lack a newline; the rest is then emptied, which ends the loop.
    fileText = end == std::string_view::npos ? std::string_view() : fileText.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view names;
    // The marker counts only after a blank, so a key that itself contains "names:" stays whole.
    // For "k1 names: shop, shop-api" the key becomes "k1" and names becomes " shop, shop-api". The
    // first marker that qualifies ends the search.
    for (std::size_t at = line.find("names:"); at != std::string_view::npos;
         at = line.find("names:", at + 1)) {
      if (at > 0 && (line[at - 1] == ' ' || line[at - 1] == '\t')) {
        names = line.substr(at + 6);
        line = trimSpace(line.substr(0, at));
        break;
      }
    }
    const Sha256Digest key = sha256(line);
    keys.digests_.push_back(key);
    while (!names.empty()) {
      const std::size_t gap = names.find_first_of(", \t");
      const std::string_view name = names.substr(0, gap);
      names = gap == std::string_view::npos ? std::string_view() : names.substr(gap + 1);
      // A comma followed by a blank yields an empty piece between the two separators, which is no
      // name.
      if (name.empty()) continue;
      if (protocol::tunnelNameFault(name)) {
        keys.badNames_.emplace_back(name);
      } else {
        // A name listed under two keys belongs to the later line.
        keys.names_.insert_or_assign(std::string(name), key);
      }
    }
  }
  return keys;
}

// Hashing the presented key first makes every comparison one of equal-sized digests, whatever the
// key's length. An empty list accepts nothing.
bool ApiKeys::allows(std::string_view key) const {
  const Sha256Digest presented = sha256(key);
  // Every listed key is compared, so the time taken does not tell which one
  // (or whether any) matched.
  int matched = 0;
  for (const Sha256Digest& listed : digests_) matched |= sameDigest(presented, listed);
  return matched != 0;
}

std::optional<std::string> refuseByApiKey(const ApiKeys* keys, const Registration& registration) {
  // A null list opens the gate, while a list that is present but empty refuses everyone.
  if (!keys) return std::nullopt;
  if (registration.apiKey.empty()) return "this service needs an API key (brivvo tunnel --api-key)";
  if (!keys->allows(registration.apiKey)) return "API key not accepted";
  return std::nullopt;
}

std::string makeTunnelName() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  // One draw of 16 bytes usually suffices, but rejected bytes can leave the name short, so the
  // loop draws again until it has 10 characters.
  while (name.size() < 10) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes");
    for (unsigned char byte : random) {
      std::string_view alphabet = name.empty() ? kLetters : kAlnum;
      // Rejection keeps every character equally likely: bytes past the last
      // whole multiple of the alphabet's size are thrown away.
      unsigned limit = 256 - 256 % alphabet.size();
      // For the 26 letters the limit is 234, for the 36 letters and digits 252. A byte of 240 is
      // thus thrown away for the first character, but later gives 240 % 36 = 24, which is "y".
      if (byte >= limit) continue;
      name.push_back(alphabet[byte % alphabet.size()]);
      if (name.size() == 10) break;
    }
  }
  return name;
}

std::string makeResumeSecret() { return randomHex(32); }

// The extensions are gathered in their own string first, so that the member can be left out when
// there are none. With only names offered and port 40001 the reply is
// {"extensions":{"names":1},"tcp_port":40001,"url":"..."}.
std::string registrationReply(std::string_view url, std::optional<std::uint16_t> tcpPort,
                              const ReplyExtensions& extensions) {
  std::string out = "{";
  std::string offered;
  // Appended as it stands, so kAccessKinds has to be valid JSON already.
  if (extensions.access) offered.append("\"access\":").append(kAccessKinds);
  if (extensions.names) {
    if (!offered.empty()) offered.push_back(',');
    offered.append("\"names\":1");
  }
  if (extensions.pools) {
    if (!offered.empty()) offered.push_back(',');
    offered.append("\"pools\":1");
  }
  if (extensions.proxyProtocol) {
    if (!offered.empty()) offered.push_back(',');
    offered.append("\"proxy_protocol\":1");
  }
  if (extensions.requestLimit > 0) {
    if (!offered.empty()) offered.push_back(',');
    offered.append("\"request_limit\":").append(std::to_string(extensions.requestLimit));
  }
  if (!extensions.resumeSecret.empty()) {
    if (!offered.empty()) offered.push_back(',');
    offered.append("\"resume\":");
    protocol::appendJsonString(offered, extensions.resumeSecret);
  }
  if (extensions.responseHead) {
    if (!offered.empty()) offered.push_back(',');
    offered.append("\"response_head\":{\"bytes\":")
        .append(std::to_string(extensions.responseHead->bytes))
        .append(",\"lines\":")
        .append(std::to_string(extensions.responseHead->lines))
        .append("}");
  }
  if (extensions.responseLimit > 0) {
    if (!offered.empty()) offered.push_back(',');
    offered.append("\"response_limit\":").append(std::to_string(extensions.responseLimit));
  }
  if (extensions.streaming) {
    if (!offered.empty()) offered.push_back(',');
    offered.append("\"streaming\":").append(protocol::streamingOfferJson(*extensions.streaming));
  }
  if (extensions.wsHandshakeMs > 0) {
    if (!offered.empty()) offered.push_back(',');
    offered.append("\"ws_handshake\":").append(std::to_string(extensions.wsHandshakeMs));
  }
  // The trailing comma here and after tcp_port is sound because url always follows.
  if (!offered.empty()) out.append("\"extensions\":{").append(offered).append("},");
  if (tcpPort) out.append("\"tcp_port\":").append(std::to_string(*tcpPort)).append(",");
  out.append("\"url\":");
  protocol::appendJsonString(out, url);
  out.push_back('}');
  return out;
}

bool mayResume(const ResumeHold& hold, const Registration& registration,
               std::chrono::steady_clock::time_point now, std::chrono::milliseconds keep) {
  // Without a secret there is nothing to resume, and the digest of an empty string is never
  // compared.
  if (registration.resume.empty()) return false;
  // A hold without offlineSince is live and does not expire; one offline for exactly keep has
  // expired.
  if (hold.offlineSince && now - *hold.offlineSince >= keep) return false;
  // Every comparison is made, so the time taken tells nothing about which
  // one failed.
  bool same = sameDigest(hold.projectId, sha256(registration.projectId));
  // &= evaluates its right side even when same is already false, which && would not.
  same &= sameDigest(hold.secret, sha256(registration.resume));
  const bool keyGiven = !registration.apiKey.empty();
  if (hold.apiKey && keyGiven) {
    same &= sameDigest(*hold.apiKey, sha256(registration.apiKey));
  } else {
    // Reached when at least one side has no key: it holds only if both have none, so a key can be
    // neither dropped nor added on resuming.
    same &= hold.apiKey.has_value() == keyGiven;
  }
  same &= hold.tcp == registration.tcp;
  return same;
}

TakeUp parseTakeUp(protocol::ByteView payload) {
  boost::json::parse_options options;
  // Bounds the nesting the parser follows; deeper text is a parse error and so takes up nothing.
  options.max_depth = 4;
  boost::system::error_code ec;
  const boost::json::value taken = boost::json::parse(protocol::asText(payload), ec, {}, options);
  if (ec || !taken.is_object()) return {};
  TakeUp out;
  const boost::json::value* ws = taken.get_object().if_contains("ws_handshake");
  // Only the JSON value true counts; a 1 or the string "true" leaves the extension off.
  out.wsHandshake = ws != nullptr && ws->is_bool() && ws->get_bool();
  const boost::json::value* streaming = taken.get_object().if_contains("streaming");
  // The parser may hold an integer as signed or unsigned, so both forms are compared. Another
  // version, a fraction or a boolean leaves streaming off without failing the rest.
  out.streaming =
      streaming != nullptr &&
      ((streaming->is_int64() && streaming->get_int64() == protocol::kStreamingVersion) ||
       (streaming->is_uint64() && streaming->get_uint64() == protocol::kStreamingVersion));
  return out;
}

}  // namespace brivvo::server
