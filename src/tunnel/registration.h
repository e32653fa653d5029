#pragma once
// The client's side of registering: the frame it sends and the reply it
// reads. Free of I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/header_block.h"
#include "protocol/streaming.h"
#include "util/expected.h"

namespace brivvo::tunnel {

// The registration frame: a frameRegister frame around the JSON object
// {"api_key"?, "local_port", "project_id", "resume"?, "tcp"?}, all values
// strings. "resume" goes only to a service that announced it.
// "access", when given, is an object (see accessMember), and
// "proxy_protocol":"true" asks for each TCP stream's visitor; both go to
// every service: one that does not know them ignores them, and its reply
// says so. "name" (the extension "names") asks for the tunnel's name, and
// goes to every service too: one that ignores it gives a random name and
// offers no "names", and the client gives the link up.
protocol::Bytes registrationFrame(const std::string& projectID, std::int64_t localPort,
                                  const std::string& apiKey, bool tcpMode,
                                  const std::string& resumeSecret = {},
                                  const std::string& access = {}, bool proxyProtocol = false,
                                  const std::string& name = {}, bool pool = false);

// Who may use the public URL, as the registration member "access":
// {"allow_ip":[...],"basic_auth":[...],"deny_ip":[...]}, each kind only when
// set. Passwords go as the SHA-256 digests of "user:password" (hex), so the
// service never holds one. Empty when no rule is set.
std::string accessMember(const std::vector<std::string>& credentials,
                         const std::vector<std::string>& allow,
                         const std::vector<std::string>& deny);
// The kinds of rule accessMember wrote ("allow_ip", "basic_auth", "deny_ip").
std::vector<std::string> accessKinds(const std::vector<std::string>& credentials,
                                     const std::vector<std::string>& allow,
                                     const std::vector<std::string>& deny);

struct RegistrationReply {
  std::string publicURL;     // empty when "url" is absent or not a string
  std::int64_t tcpPort = 0;  // "tcp_port" truncated toward zero; 0 when absent or not a number
  // Extensions the service announced in the member "extensions" (an object
  // of them), those this client knows: "resume", the secret the tunnel is
  // resumed with; empty when not offered.
  std::string resumeSecret;
  // "response_limit": the largest message the service accepts on the link
  // (so a response frame at most); 0 when not announced.
  std::uint64_t responseLimit = 0;
  // "request_limit": the largest message the service sends; 0 when not
  // announced.
  std::uint64_t requestLimit = 0;
  // "response_head": the largest response head the service accepts, header
  // block bytes and lines ({"bytes":N,"lines":N}); unbounded, each, when not
  // announced.
  protocol::HeaderBound responseHead;
  // "ws_handshake": the service waits this long (ms) for the report on a
  // WebSocket open; 0 when not offered.
  std::uint64_t wsHandshakeMs = 0;
  // "streaming": bodies in pieces under credit; nothing when not offered, or
  // offered in a version or with parameters this client cannot use.
  std::optional<protocol::StreamingOffer> streaming = std::nullopt;
  // "access": the kinds of access rule the service enforces; empty when not
  // offered.
  std::vector<std::string> accessKinds;
  // "proxy_protocol": TCP connect frames name the visitor when asked to.
  bool proxyProtocol = false;
  // "names": the service gives the name asked for, or refuses the link.
  bool names = false;
  // "pools": links may share a name, and drain.
  bool pools = false;
};

// The take-up frame for the extensions this client uses of those offered:
// {"streaming":1,"ws_handshake":true}, each member only when taken up
// ("streaming" names the version).
protocol::Bytes takeUpFrame(bool wsHandshake, bool streaming);

// Reads the first JSON value of the service's reply; bytes after it are
// ignored and null counts as an empty object. Fails on an empty message, on
// text that is not JSON and on a value other than an object.
Expected<RegistrationReply> parseRegistrationReply(protocol::ByteView message);

}  // namespace brivvo::tunnel
