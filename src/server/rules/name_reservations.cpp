#include "server/rules/name_reservations.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstring>

#include "protocol/json_writer.h"
#include "protocol/tunnel_name.h"
#include "util/hex.h"

namespace brivvo::server {

namespace json = boost::json;

void NameReservations::setFixed(const std::map<std::string, Sha256Digest, std::less<>>& names) {
  fixed_ = names;
  for (const auto& [name, key] : fixed_) used_.erase(name);
}

bool NameReservations::current(const Used& used, Seconds now) const {
  return now - used.lastUsed < static_cast<Seconds>(rules_.keep.count());
}

std::uint32_t NameReservations::keptBy(const Sha256Digest& key, Seconds now) const {
  std::uint32_t count = 0;
  for (const auto& [name, used] : used_) count += current(used, now) && sameDigest(used.key, key);
  return count;
}

std::optional<std::string> NameReservations::refusal(std::string_view name, const Sha256Digest& key,
                                                     Seconds now) const {
  const std::string quoted = "the name " + std::string(name);
  if (auto fixed = fixed_.find(name); fixed != fixed_.end()) {
    if (sameDigest(fixed->second, key)) return std::nullopt;
    return quoted + " is reserved for another API key";
  }
  if (auto used = used_.find(name); used != used_.end() && current(used->second, now)) {
    if (sameDigest(used->second.key, key)) return std::nullopt;
    return quoted + " is reserved for another API key";
  }
  if (keptBy(key, now) >= rules_.perKey) {
    return "this API key keeps " + std::to_string(rules_.perKey) +
           " names already, as many as it may; " + quoted + " was not reserved";
  }
  return std::nullopt;
}

std::optional<std::string> NameReservations::fixedRefusal(std::string_view name,
                                                          const Sha256Digest& key) const {
  auto fixed = fixed_.find(name);
  if (fixed == fixed_.end() || sameDigest(fixed->second, key)) return std::nullopt;
  return "the name " + std::string(name) + " is reserved for another API key";
}

bool NameReservations::fixedFor(std::string_view name, const Sha256Digest& key) const {
  auto fixed = fixed_.find(name);
  return fixed != fixed_.end() && sameDigest(fixed->second, key);
}

bool NameReservations::kept(std::string_view name, Seconds now) const {
  if (fixed_.count(name) > 0) return true;
  auto used = used_.find(name);
  return used != used_.end() && current(used->second, now);
}

bool NameReservations::use(std::string_view name, const Sha256Digest& key, Seconds now) {
  if (fixed_.count(name) > 0) return false;
  auto found = used_.find(name);
  if (found == used_.end()) {
    used_.emplace(std::string(name), Used{key, now});
    return true;
  }
  found->second = Used{key, now};
  return true;
}

bool NameReservations::prune(Seconds now) {
  return std::erase_if(used_, [&](const auto& entry) { return !current(entry.second, now); }) > 0;
}

std::string NameReservations::save() const {
  std::string out = "{\"names\":[";
  bool first = true;
  for (const auto& [name, used] : used_) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"key\":\"").append(hexOf(used.key)).append("\",\"last_used\":");
    out.append(std::to_string(used.lastUsed)).append(",\"name\":");
    protocol::appendJsonString(out, name);
    out.push_back('}');
  }
  out.append("],\"version\":1}\n");
  return out;
}

Expected<void> NameReservations::load(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return Error{"not JSON: " + ec.message()};
  const json::object* top = value.if_object();
  const json::value* names = top ? top->if_contains("names") : nullptr;
  if (!names || !names->is_array()) return Error{"no list of names"};
  std::map<std::string, Used, std::less<>> loaded;
  for (const json::value& entry : names->get_array()) {
    const json::object* fields = entry.if_object();
    if (!fields) continue;
    const json::value* name = fields->if_contains("name");
    const json::value* key = fields->if_contains("key");
    const json::value* lastUsed = fields->if_contains("last_used");
    if (!name || !name->is_string() || !key || !key->is_string() || !lastUsed ||
        !lastUsed->is_int64()) {
      continue;
    }
    const std::string_view nameText = name->get_string();
    std::optional<std::string> digest = unhex(key->get_string());
    if (protocol::tunnelNameFault(nameText) || !digest || digest->size() != 32) continue;
    Used used;
    std::memcpy(used.key.data(), digest->data(), used.key.size());
    used.lastUsed = lastUsed->get_int64();
    loaded.insert_or_assign(std::string(nameText), used);
  }
  used_ = std::move(loaded);
  for (const auto& [name, key] : fixed_) used_.erase(name);
  return {};
}

}  // namespace brivvo::server
