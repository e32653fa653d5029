/*
 * Turns a client's access JSON into rules, then judges visitors by them. parseAccessRules fills
 * the three lists once and stops at the first bad entry, so a caller gets complete rules or an
 * error. addressAllowed and checkCredentials are independent checks that only read those rules,
 * and each lets everybody by when its own lists are empty.
 */
#include "server/rules/access.h"

#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "util/ascii.h"
#include "util/hex.h"

namespace brivvo::server {
namespace {

namespace json = boost::json;
using Address16 = std::array<std::uint8_t, 16>;

// The strings returned are views into `object`, which must outlive them. An absent member gives an
// empty list, the same as an empty array.
Expected<std::vector<std::string_view>> stringsOf(const json::object& object,
                                                  std::string_view name) {
  std::vector<std::string_view> out;
  const json::value* member = object.if_contains(name);
  if (!member) return out;
  if (!member->is_array())
    return Error{"access member \"" + std::string(name) + "\" must be a list"};
  const json::array& items = member->get_array();
  if (items.size() > kMaxAccessRules) {
    return Error{"access member \"" + std::string(name) + "\" has more than " +
                 std::to_string(kMaxAccessRules) + " entries"};
  }
  for (const json::value& item : items) {
    if (!item.is_string()) {
      return Error{"access member \"" + std::string(name) + "\" must hold strings"};
    }
    out.push_back(item.get_string());
  }
  return out;
}

// Standard base64 with padding, as browsers send Basic credentials.
std::optional<std::string> decodeBase64(std::string_view text) {
  // Padded base64 comes in groups of four characters. The upper bound also keeps the size within
  // the int that EVP_DecodeBlock takes.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = 0;
  // "YTo=" decodes to 3 bytes, of which one is padding, so the 2 bytes "a:" remain. Left in, the
  // zero byte would change the digest.
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

bool anyContains(const std::vector<AddressBlock>& blocks, const Address16& address) {
  for (const AddressBlock& block : blocks) {
    if (block.contains(address)) return true;
  }
  return false;
}

}  // namespace

std::string AccessRules::summary() const {
  // With both kinds of rule set this reads "protected (password, address rules)".
  if (!any()) return "open";
  std::string out = "protected (";
  if (!passwords.empty()) out += "password";
  if (!allow.empty() || !deny.empty()) {
    if (!passwords.empty()) out += ", ";
    out += "address rules";
  }
  return out + ")";
}

Expected<AccessRules> parseAccessRules(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad syntax through `ec` instead of throwing. `value` owns the
  // text that the views from stringsOf point into, so it has to live until the end of the
  // function.
  const json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return Error{"access must be a JSON object"};
  const json::object& object = value.get_object();
  AccessRules rules;
  auto passwords = stringsOf(object, "basic_auth");
  if (!passwords) return passwords.error();
  for (std::string_view hex : *passwords) {
    std::optional<std::string> digest = unhex(hex);
    // The size must be checked before the copy below, which writes as many bytes as were decoded
    // into a fixed array of 32.
    if (!digest || digest->size() != 32) {
      return Error{"access member \"basic_auth\" must hold SHA-256 digests (64 hex digits)"};
    }
    Sha256Digest bytes{};
    std::copy(digest->begin(), digest->end(), bytes.begin());
    rules.passwords.push_back(bytes);
  }
  for (auto [name, into] :
       {std::pair{"allow_ip", &rules.allow}, std::pair{"deny_ip", &rules.deny}}) {
    auto blocks = stringsOf(object, name);
    if (!blocks) return blocks.error();
    for (std::string_view block : *blocks) {
      auto parsed = parseAddressBlock(block);
      if (!parsed)
        return Error{"access member \"" + std::string(name) + "\": " + parsed.error().message};
      into->push_back(*parsed);
    }
  }
  return rules;
}

// Deny is looked at before allow, so an address in both lists is refused. With only deny rules,
// every readable address outside them is allowed; with any allow rule, an address must also match
// one.
bool addressAllowed(const AccessRules& rules, std::string_view visitor) {
  if (rules.allow.empty() && rules.deny.empty()) return true;
  const std::optional<Address16> address = parseVisitorAddress(visitor);
  if (!address) return false;
  if (anyContains(rules.deny, *address)) return false;
  return rules.allow.empty() || anyContains(rules.allow, *address);
}

Credentials checkCredentials(const AccessRules& rules, std::string_view authorization) {
  if (rules.passwords.empty()) return Credentials::notNeeded;
  authorization = trimSpace(authorization);
  constexpr std::string_view kBasic = "basic ";
  // The header was trimmed first, so "Basic" followed by blanks alone is shorter than the prefix
  // and counts as missing, not wrong.
  if (authorization.size() <= kBasic.size() || !startsWithIgnoringCase(authorization, kBasic)) {
    return Credentials::missing;
  }
  const std::optional<std::string> pair =
      decodeBase64(trimSpace(authorization.substr(kBasic.size())));
  if (!pair) return Credentials::wrong;
  // The digest covers the whole decoded "user:password", the same text the stored digests were
  // made from, so user and password are never split.
  const Sha256Digest presented = sha256(*pair);
  // Every password is compared, so the time taken does not tell which one
  // (or whether any) matched.
  int matched = 0;
  for (const Sha256Digest& set : rules.passwords) matched |= sameDigest(presented, set);
  return matched != 0 ? Credentials::right : Credentials::wrong;
}

}  // namespace brivvo::server
