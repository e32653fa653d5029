#pragma once
// A client's registration as the service reads and answers it: the checks on
// the registration frame, the API-key gate, the tunnel's name and the reply.
// Free of I/O. Neither the project ID nor the API key may ever be logged.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"
#include "protocol/streaming.h"
#include "server/rules/access.h"
#include "util/expected.h"
#include "util/sha256.h"

namespace brivvo::server {

struct Registration {
  std::string projectId;  // token form; secret
  std::int64_t localPort = 0;
  std::string apiKey;  // empty when none was sent; secret
  bool tcp = false;
  // The resume secret of a tunnel this client had: the extension "resume"
  // of the reply. Empty on a first registration; secret.
  std::string resume;
  // The extension "access": who may use the public URL. Nothing when the
  // client set no rules.
  std::optional<AccessRules> access;
  // The extension "proxy_protocol": TCP connect frames name the visitor.
  bool proxyProtocol = false;
  // The extension "names": the name the client asks for (a valid DNS
  // label); empty for a random one.
  std::string name;
  // The extension "pools": the link serves its name beside the pool's other
  // links (of the same API key, or of the same client).
  bool pool = false;
};

// Reads the first message of a link: one frame of type 0x01 whose payload is
// a JSON object of strings with "project_id" (token form), "local_port"
// (decimal digits of a port, 1 to 65535), and optionally "api_key", "tcp"
// ("true" or "false") and "resume" (a resume secret, see below), and
// "access", an object (see parseAccessRules), and "name" (a name the
// client asks for, see protocol/tunnel_name.h). Other members are ignored. The error says what is
// wrong in words fit for the client, without echoing any value.
Expected<Registration> checkRegistration(protocol::ByteView message);

// The keys a client may register with. Keys are kept only as SHA-256 digests
// and compared in constant time, so neither the time taken nor a crash dump
// gives a key away.
class ApiKeys {
 public:
  // One key a line; surrounding blanks and a CR are trimmed; empty lines and
  // lines beginning with '#' are skipped.
  static ApiKeys parse(std::string_view fileText);

  // A line may also give the key names of its own for good:
  //   <key> names: shop, shop-api
  // (the names after "names:", separated by commas or blanks). Names that
  // are not valid are left out and listed in badNames().
  bool allows(std::string_view key) const;
  std::size_t size() const { return digests_.size(); }
  const std::map<std::string, Sha256Digest, std::less<>>& names() const { return names_; }
  const std::vector<std::string>& badNames() const { return badNames_; }

 private:
  std::vector<Sha256Digest> digests_;
  std::map<std::string, Sha256Digest, std::less<>> names_;
  std::vector<std::string> badNames_;
};

// The reason a registration is refused by the key gate, or nothing when it
// passes. With no key list every registration passes.
std::optional<std::string> refuseByApiKey(const ApiKeys* keys, const Registration& registration);

// A fresh random label for a tunnel: 10 characters, a lower-case letter then
// lower-case letters and digits, from the operating system's strong random
// source.
std::string makeTunnelName();

// A fresh secret a client resumes its tunnel with: 32 bytes from the
// operating system's strong random source, as 64 hex digits.
std::string makeResumeSecret();

// What the service offers a link beyond the basic protocol; empty or zero
// is not offered.
struct ReplyExtensions {
  std::string resumeSecret;         // "resume": the secret the tunnel is resumed with
  std::uint64_t responseLimit = 0;  // "response_limit": the largest message it accepts
  std::uint64_t requestLimit = 0;   // "request_limit": the largest message it sends
  // "ws_handshake": WebSocket opens wait this many ms for the client's report.
  std::uint32_t wsHandshakeMs = 0;
  // "streaming": bodies in pieces under credit, with these parameters.
  std::optional<protocol::StreamingOffer> streaming = std::nullopt;
  // "access": the kinds of access rule enforced (kAccessKinds).
  bool access = false;
  // "proxy_protocol": TCP connect frames name the visitor when asked to.
  bool proxyProtocol = false;
  // "response_head": the largest response head it accepts, in header block
  // bytes and lines.
  std::optional<protocol::HeaderBound> responseHead = std::nullopt;
  // "names": a client may ask for its tunnel's name.
  bool names = false;
  // "pools": several links may serve one name, and a link may drain.
  bool pools = false;
};

// {"extensions":{"request_limit":N,"resume":"...","response_limit":N},
// "tcp_port":N,"url":"..."}:
// "tcp_port" only when a port was given, "extensions" only when there is one
// to announce. Written by the project's JSON writer. A client takes up only
// the extensions it knows; one built without any ignores the member.
std::string registrationReply(std::string_view url, std::optional<std::uint16_t> tcpPort,
                              const ReplyExtensions& extensions = {});

// The take-up frame a client sends right after the reply: a JSON object
// naming the extensions it uses, "ws_handshake":true and "streaming":<the
// version taken up>. Anything else, malformed text included, takes up
// nothing.
struct TakeUp {
  bool wsHandshake = false;
  bool streaming = false;
};
TakeUp parseTakeUp(protocol::ByteView payload);

// Whether a registration may have the tunnel held for a resume secret: the
// same project ID, the right secret, the same API key (or none on both
// sides), the same mode, and the hold not yet expired (the tunnel is live,
// or offline for less than `keep`). Digests are compared in constant time.
struct ResumeHold {
  Sha256Digest projectId{};
  Sha256Digest secret{};
  std::optional<Sha256Digest> apiKey;
  bool tcp = false;
  std::optional<std::chrono::steady_clock::time_point> offlineSince;
};
bool mayResume(const ResumeHold& hold, const Registration& registration,
               std::chrono::steady_clock::time_point now, std::chrono::milliseconds keep);

}  // namespace brivvo::server
