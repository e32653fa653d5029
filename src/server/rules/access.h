#pragma once
// Who may use a tunnel's public URL: the rules its client sets at
// registration (the link extension "access") and the checks every public
// request, WebSocket and TCP connection passes before anything reaches the
// client. Free of I/O. Passwords are never held: only the SHA-256 digests of
// "user:password" the client sends.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/address_block.h"
#include "util/expected.h"
#include "util/sha256.h"

namespace brivvo::server {

using protocol::AddressBlock;
using protocol::parseAddressBlock;
using protocol::parseVisitorAddress;

struct AccessRules {
  std::vector<Sha256Digest> passwords;  // digests of "user:password"
  std::vector<AddressBlock> allow;      // when any: only these
  std::vector<AddressBlock> deny;       // never these, allowed or not

  bool any() const { return !passwords.empty() || !allow.empty() || !deny.empty(); }
  // What the dashboard says of the tunnel: "open", or "protected" with what
  // protects it. Names no password and no address.
  std::string summary() const;
  bool operator==(const AccessRules&) const = default;
};

// Rules of each kind a registration may carry, at most: enough for any
// team's office and VPN ranges, small enough that every check stays cheap.
inline constexpr std::size_t kMaxAccessRules = 64;

// The registration member "access": {"basic_auth":["<64 hex digits>",...],
// "allow_ip":["CIDR",...],"deny_ip":["CIDR",...]}, each member optional.
// Members of other names are ignored (the reply names the kinds enforced, and
// a client refuses to go on when one it set is missing). The error names the
// member, never a value.
Expected<AccessRules> parseAccessRules(std::string_view json);

// The kinds this service enforces, as the reply's extension announces them.
inline constexpr std::string_view kAccessKinds = R"(["allow_ip","basic_auth","deny_ip"])";

// What the rules say of one visitor address: allowed, or refused (403).
// An address that cannot be read is refused when there is any address rule.
bool addressAllowed(const AccessRules& rules, std::string_view visitor);

// What the rules say of one request's Authorization header.
enum class Credentials {
  notNeeded,  // no password is set
  missing,    // none given, or not Basic
  wrong,      // Basic, and no password matches
  right,
};
Credentials checkCredentials(const AccessRules& rules, std::string_view authorization);

}  // namespace brivvo::server
