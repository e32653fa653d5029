#include "server/cluster/cluster.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <stdexcept>

#include "util/hex.h"
#include "util/log.h"

namespace brivvo::server {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

const std::string kNodePrefix = "brivvo:node:";
const std::string kEpochKey = "brivvo:epoch";
std::string nameKey(const std::string& name) { return "brivvo:name:" + name; }
std::string portKey(std::optional<std::uint16_t> port) {
  return port ? "brivvo:port:" + std::to_string(*port) : std::string();
}
std::string resumeKey(const std::string& digest) { return "brivvo:resume:" + digest; }
std::string projectKey(const std::string& digest) {
  return digest.empty() ? std::string() : "brivvo:project:" + digest;
}

// How long a route is trusted before it is looked up again: a live node's
// for a moment (a node that no longer has the tunnel says so, and the entry
// goes); an unclaimed name's for less, so a tunnel just registered on
// another node is found soon.
constexpr std::chrono::milliseconds kNodeRouteLife{2000};
constexpr std::chrono::milliseconds kNoRouteLife{300};
// Routes kept at most: every name a visitor makes up would be one more.
constexpr std::size_t kMaxCachedRoutes = 8192;

// A fresh claim: the name (and the port, unless this node reserved it) only
// where nothing is claimed; then the resume record and the project beside
// it, the project only where no tunnel has it (one that does keeps it, and
// a claim refused afterwards must not have taken it; renewals set it).
// KEYS: name, port or "", epoch counter, resume, project or "".
// ARGV: node id, claim ms, keep ms, resume record, name. Gives the epoch,
// -1 when the name is taken, -2 when the port is.
constexpr std::string_view kClaimScript = R"lua(
local id = ARGV[1]
if KEYS[2] ~= '' then
  local p = redis.call('GET', KEYS[2])
  if p and string.sub(p, 1, #id + 1) ~= id .. ' ' then return -2 end
end
if redis.call('EXISTS', KEYS[1]) == 1 then return -1 end
local e = redis.call('INCR', KEYS[3])
local v = id .. ' ' .. e
redis.call('SET', KEYS[1], v, 'PX', ARGV[2])
if KEYS[2] ~= '' then redis.call('SET', KEYS[2], v, 'PX', ARGV[2]) end
redis.call('SET', KEYS[4], ARGV[4], 'PX', ARGV[3])
if KEYS[5] ~= '' then redis.call('SET', KEYS[5], ARGV[5], 'PX', ARGV[3], 'NX') end
return e
)lua";

// Renewing, and taking over with a higher epoch: the claim is written
// unless a value with an epoch as high or higher stands there (another
// node's newer claim). Absent keys are written again (Redis lost them).
// KEYS: name, port or "", resume, project or "". ARGV: "<id> <epoch>",
// claim ms, keep ms, resume record, name. 1 kept, 0 lost.
constexpr std::string_view kRenewScript = R"lua(
local mine = tonumber(string.match(ARGV[1], ' (%d+)$'))
local function yields(key)
  if key == '' then return true end
  local v = redis.call('GET', key)
  if not v or v == ARGV[1] then return true end
  local theirs = tonumber(string.match(v, ' (%d+)$')) or 0
  return theirs < mine
end
if not yields(KEYS[1]) or not yields(KEYS[2]) then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
if KEYS[2] ~= '' then redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[2]) end
redis.call('SET', KEYS[3], ARGV[4], 'PX', ARGV[3])
if KEYS[4] ~= '' then redis.call('SET', KEYS[4], ARGV[5], 'PX', ARGV[3]) end
return 1
)lua";

// Letting a tunnel go: only what this node's claim still holds, and the
// project only while it names this tunnel. KEYS: name, port or "", resume,
// project or "". ARGV: "<id> <epoch>", name.
constexpr std::string_view kReleaseScript = R"lua(
local ours = redis.call('GET', KEYS[1]) == ARGV[1]
if ours then redis.call('DEL', KEYS[1], KEYS[3]) end
if KEYS[2] ~= '' and redis.call('GET', KEYS[2]) == ARGV[1] then redis.call('DEL', KEYS[2]) end
if ours and KEYS[4] ~= '' and redis.call('GET', KEYS[4]) == ARGV[2] then
  redis.call('DEL', KEYS[4])
end
return ours and 1 or 0
)lua";

// A reserved port goes only while it is still this node's reservation.
constexpr std::string_view kReleasePortScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)lua";

// A name an API key uses: reserved to it for `keep` from now, unless
// another key has it (-1), or the key keeps as many as it may already (-2).
// A key's names sit in a sorted set by their last use, so those past their
// time leave the count. KEYS: the name's reservation, the key's names.
// ARGV: key digest, now ms, keep ms, names a key may keep, name.
constexpr std::string_view kReserveNameScript = R"lua(
local owner = redis.call('GET', KEYS[1])
if owner and owner ~= ARGV[1] then return -1 end
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', tonumber(ARGV[2]) - tonumber(ARGV[3]))
if not owner and redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[4]) then return -2 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
redis.call('ZADD', KEYS[2], ARGV[2], ARGV[5])
redis.call('PEXPIRE', KEYS[2], ARGV[3])
return 1
)lua";

// The node holding a name: {id, address}, {id, ""} when that node's key
// has expired, nil when nobody claims it. KEYS: name. ARGV: node key prefix.
constexpr std::string_view kRouteScript = R"lua(
local v = redis.call('GET', KEYS[1])
if not v then return nil end
local id = string.match(v, '^(%S+) ')
if not id then return nil end
local address = redis.call('GET', ARGV[1] .. id)
return {id, address or ''}
)lua";

// After Redis came back empty, its epoch counter starts over: raised to
// the highest epoch this node holds, so a new claim never loses to an old
// one. KEYS: counter. ARGV: epoch.
constexpr std::string_view kRaiseEpochScript = R"lua(
local c = tonumber(redis.call('GET', KEYS[1]) or '0')
if c < tonumber(ARGV[1]) then redis.call('SET', KEYS[1], ARGV[1]) end
return 1
)lua";

std::vector<std::string> script(std::string_view body, std::vector<std::string> keys,
                                std::vector<std::string> args) {
  std::vector<std::string> command{"EVAL", std::string(body), std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace

std::string resumeRecordJson(const ResumeRecord& record) {
  json::object object;
  object["name"] = record.name;
  if (record.tcpPort) object["port"] = *record.tcpPort;
  object["project"] = record.projectDigest;
  object["key"] = record.apiKeyDigest;
  object["owner"] = record.owner;
  object["tcp"] = record.tcp;
  return json::serialize(object);
}

std::optional<ResumeRecord> parseResumeRecord(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const json::object& object = value.get_object();
  auto text_of = [&](std::string_view key) -> const json::string* {
    const json::value* field = object.if_contains(key);
    return field && field->is_string() ? &field->get_string() : nullptr;
  };
  ResumeRecord record;
  const json::string* name = text_of("name");
  const json::string* project = text_of("project");
  const json::string* key = text_of("key");
  const json::string* owner = text_of("owner");
  if (!name || !project || !key || !owner) return std::nullopt;
  record.name = std::string(*name);
  record.projectDigest = std::string(*project);
  record.apiKeyDigest = std::string(*key);
  record.owner = std::string(*owner);
  if (const json::value* port = object.if_contains("port")) {
    if (!port->is_int64() || port->get_int64() <= 0 || port->get_int64() > 65535) {
      return std::nullopt;
    }
    record.tcpPort = static_cast<std::uint16_t>(port->get_int64());
  }
  const json::value* tcp = object.if_contains("tcp");
  record.tcp = tcp && tcp->is_bool() && tcp->get_bool();
  return record;
}

Cluster::Cluster(asio::any_io_executor executor, ClusterSettings settings)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      nodeId_(randomHex(8)),
      redis_(std::make_shared<Redis>(executor_, settings_.redis)),
      routes_(kMaxCachedRoutes),
      tasks_(executor_) {
  redis_->onConnected([this]() { return connected(); });
  redis_->onLost([this]() {
    // The Redis that comes back may have lost its data, counter and all.
    epochRaised_ = false;
    reportDown();
  });
}

std::string Cluster::whyNoClaims() const {
  if (!redis_->up()) return redis_->lastError();
  return "the epoch counter in Redis is not raised yet";
}

void Cluster::start() {
  tasks_.spawn(redis_->maintain(), "redis connection");
  tasks_.spawn(heartbeat(), "cluster heartbeat");
}

void Cluster::stop() {
  tasks_.cancelAll();
  redis_->stop();
}

asio::awaitable<void> Cluster::leave() {
  if (redis_->up()) {
    const std::vector<std::string> forget{"DEL", kNodePrefix + nodeId_};
    (void)co_await redis_->command(forget, std::chrono::milliseconds(500));
  }
  claims_.clear();
  stop();
  co_await tasks_.wait();
}

asio::awaitable<Expected<bool>> Cluster::setNodeKey() {
  const std::vector<std::string> command{"SET", kNodePrefix + nodeId_, settings_.nodeAddress, "PX",
                                         std::to_string(settings_.nodeTtl.count())};
  auto set = co_await redis_->command(command);
  if (!set) co_return set.error();
  co_return true;
}

asio::awaitable<void> Cluster::connected() {
  co_await raiseEpoch();
  (void)co_await setNodeKey();
  if (reportedDown_) {
    log::Printf("cluster: Redis is reachable again; this node's " + std::to_string(claims_.size()) +
                " tunnels are claimed again");
    reportedDown_ = false;
  }
  co_await renewAll();
}

asio::awaitable<void> Cluster::raiseEpoch() {
  std::uint64_t highest = 0;
  for (const auto& [name, claim] : claims_) highest = std::max(highest, claim.epoch);
  if (highest > 0) {
    const std::vector<std::string> raise =
        script(kRaiseEpochScript, {kEpochKey}, {std::to_string(highest)});
    auto raised = co_await redis_->command(raise);
    if (!raised) {
      // Tried again at every heartbeat; said once until it works.
      if (!reportedRaise_) {
        log::Printf("cluster: the epoch counter in Redis cannot be raised (" +
                    raised.error().message + "); new tunnels wait until it is");
        reportedRaise_ = true;
      }
      co_return;
    }
  }
  if (reportedRaise_) {
    log::Printf("cluster: the epoch counter in Redis is raised; new tunnels are claimed again");
    reportedRaise_ = false;
  }
  // Only on the connection it was raised on: one lost meanwhile cleared it.
  if (redis_->up()) epochRaised_ = true;
}

void Cluster::reportDown() {
  if (reportedDown_) return;
  reportedDown_ = true;
  log::Printf("cluster: Redis is unavailable (" + redis_->lastError() +
              "); tunnels on this node keep serving, new registrations are refused");
}

asio::awaitable<void> Cluster::heartbeat() {
  asio::steady_timer tick(executor_);
  const auto beat = settings_.nodeTtl / 3;
  auto nextRenewal = std::chrono::steady_clock::now() + settings_.claimTtl / 3;
  for (;;) {
    tick.expires_after(beat);
    auto [ec] = co_await tick.async_wait(kNoThrow);
    if (ec) co_return;
    if (!redis_->up()) {
      reportDown();
      continue;
    }
    if (!epochRaised_) co_await raiseEpoch();
    (void)co_await setNodeKey();
    if (std::chrono::steady_clock::now() >= nextRenewal) {
      nextRenewal = std::chrono::steady_clock::now() + settings_.claimTtl / 3;
      co_await renewAll();
    }
  }
}

std::vector<std::string> Cluster::renewCommand(const Claim& claim) const {
  return script(
      kRenewScript,
      {nameKey(claim.name), portKey(claim.tcpPort), resumeKey(claim.resumeDigest),
       projectKey(claim.projectDigest)},
      {nodeId_ + " " + std::to_string(claim.epoch), std::to_string(settings_.claimTtl.count()),
       std::to_string(settings_.keepOffline.count()), resumeRecordJson(claim.record), claim.name});
}

asio::awaitable<bool> Cluster::renew(const Claim& claim) {
  const std::vector<std::string> command = renewCommand(claim);
  auto renewed = co_await redis_->command(command);
  // Only a clear "another node holds it" loses the claim; a failure to ask
  // is tried again at the next renewal.
  co_return !renewed || renewed->integer != 0;
}

asio::awaitable<void> Cluster::renewAll() {
  std::vector<Claim> held;
  held.reserve(claims_.size());
  for (const auto& [name, claim] : claims_) held.push_back(claim);
  for (const Claim& claim : held) {
    const bool kept = co_await renew(claim);
    if (kept) continue;
    auto found = claims_.find(claim.name);
    // Released or claimed anew meanwhile: not this claim's loss.
    if (found == claims_.end() || found->second.epoch != claim.epoch) continue;
    claims_.erase(found);
    log::Printf("cluster: tunnel " + claim.name + " is claimed by another node with a newer epoch");
    if (onLost) onLost(claim.name);
  }
}

asio::awaitable<Expected<bool>> Cluster::reservePort(std::uint16_t port) {
  // Down: the command says so.
  if (redis_->up() && !epochRaised_) co_return Error{whyNoClaims()};
  const std::vector<std::string> command{
      "SET", portKey(port), nodeId_ + " 0", "NX", "PX", std::to_string(settings_.claimTtl.count())};
  auto set = co_await redis_->command(command);
  if (!set) co_return set.error();
  co_return !set->isNil();
}

void Cluster::sendAndForget(std::vector<std::string> command, const char* what) {
  if (!redis_->up()) return;  // what it would have removed runs out by itself
  tasks_.spawn(
      [](std::shared_ptr<Redis> redis, std::vector<std::string> sent) -> asio::awaitable<void> {
        (void)co_await redis->command(sent);
      }(redis_, std::move(command)),
      what);
}

std::vector<std::string> Cluster::reserveCommand(const std::string& name,
                                                 const std::string& keyDigest,
                                                 const NameRules& rules) const {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto keep = std::chrono::duration_cast<std::chrono::milliseconds>(rules.keep).count();
  return script(
      kReserveNameScript, {"brivvo:reserved:" + name, "brivvo:names-of:" + keyDigest},
      {keyDigest, std::to_string(now), std::to_string(keep), std::to_string(rules.perKey), name});
}

asio::awaitable<Expected<Cluster::Reserved>> Cluster::reserveName(std::string name,
                                                                  std::string keyDigest,
                                                                  NameRules rules) {
  auto reserved = co_await redis_->command(reserveCommand(name, keyDigest, rules));
  if (!reserved) co_return reserved.error();
  if (reserved->type != RedisReply::Type::integer) {
    co_return Error{"an unexpected answer to a name's reservation"};
  }
  co_return reserved->integer == -1 ? Reserved::otherKey
  : reserved->integer == -2         ? Reserved::keyFull
                                    : Reserved::ours;
}

void Cluster::renewName(const std::string& name, const std::string& keyDigest,
                        const NameRules& rules) {
  sendAndForget(reserveCommand(name, keyDigest, rules), "name reservation");
}

void Cluster::releasePort(std::uint16_t port) {
  sendAndForget(script(kReleasePortScript, {portKey(port)}, {nodeId_ + " 0"}), "port release");
}

asio::awaitable<Expected<bool>> Cluster::claim(Claim claim) {
  // Down: the command says so.
  if (redis_->up() && !epochRaised_) co_return Error{whyNoClaims()};
  const std::vector<std::string> command = script(
      kClaimScript,
      {nameKey(claim.name), portKey(claim.tcpPort), kEpochKey, resumeKey(claim.resumeDigest),
       projectKey(claim.projectDigest)},
      {nodeId_, std::to_string(settings_.claimTtl.count()),
       std::to_string(settings_.keepOffline.count()), resumeRecordJson(claim.record), claim.name});
  auto claimed = co_await redis_->command(command);
  if (!claimed) co_return claimed.error();
  if (claimed->integer <= 0) co_return false;
  claim.epoch = static_cast<std::uint64_t>(claimed->integer);
  routes_.forget(claim.name);
  claims_.insert_or_assign(claim.name, std::move(claim));
  co_return true;
}

asio::awaitable<Expected<void>> Cluster::takeOver(Claim claim) {
  // Down: the command says so.
  if (redis_->up() && !epochRaised_) co_return Error{whyNoClaims()};
  const std::vector<std::string> next{"INCR", kEpochKey};
  auto epoch = co_await redis_->command(next);
  if (!epoch) co_return epoch.error();
  claim.epoch = static_cast<std::uint64_t>(epoch->integer);
  const std::vector<std::string> command = renewCommand(claim);
  auto taken = co_await redis_->command(command);
  if (!taken) co_return taken.error();
  if (taken->integer == 0) co_return Error{"another node holds the tunnel with a newer epoch"};
  routes_.forget(claim.name);
  claims_.insert_or_assign(claim.name, std::move(claim));
  co_return Expected<void>{};
}

void Cluster::release(const std::string& name) {
  auto found = claims_.find(name);
  if (found == claims_.end()) return;
  Claim claim = std::move(found->second);
  claims_.erase(found);
  routes_.forget(name);
  sendAndForget(script(kReleaseScript,
                       {nameKey(claim.name), portKey(claim.tcpPort), resumeKey(claim.resumeDigest),
                        projectKey(claim.projectDigest)},
                       {nodeId_ + " " + std::to_string(claim.epoch), claim.name}),
                "claim release");
}

std::optional<Cluster::Location> Cluster::cachedRoute(const std::string& name) {
  const Location* cached = routes_.find(name, std::chrono::steady_clock::now());
  if (!cached) return std::nullopt;
  return *cached;
}

asio::awaitable<Expected<Cluster::Location>> Cluster::route(const std::string& name) {
  if (std::optional<Location> cached = cachedRoute(name)) co_return *cached;
  auto found = co_await lookUp(nameKey(name));
  if (!found) co_return found.error();
  const Location route = *found;
  // A route to a node that is gone is never kept: it is asked again until
  // the tunnel is back.
  if (route.kind != Location::Kind::gone) {
    const auto life = route.kind == Location::Kind::node ? kNodeRouteLife : kNoRouteLife;
    const auto now = std::chrono::steady_clock::now();
    routes_.put(name, route, now + life, now);
  }
  co_return route;
}

asio::awaitable<Expected<Cluster::Location>> Cluster::lookUp(const std::string& key) {
  const std::vector<std::string> command = script(kRouteScript, {key}, {kNodePrefix});
  auto found = co_await redis_->command(command);
  if (!found) co_return found.error();
  Location route;
  if (found->type == RedisReply::Type::array && found->elements.size() == 2) {
    route.nodeId = found->elements[0].text;
    route.address = found->elements[1].text;
    route.kind = route.address.empty() ? Location::Kind::gone : Location::Kind::node;
  }
  co_return route;
}

asio::awaitable<Expected<Cluster::Location>> Cluster::routePort(std::uint16_t port) {
  co_return co_await lookUp(portKey(port));
}

asio::awaitable<Expected<std::map<std::uint16_t, std::string>>> Cluster::claimedPorts() {
  std::map<std::uint16_t, std::string> ports;
  std::string cursor = "0";
  const std::string prefix = "brivvo:port:";
  do {
    const std::vector<std::string> scan{"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"};
    auto page = co_await redis_->command(scan);
    if (!page) co_return page.error();
    if (page->type != RedisReply::Type::array || page->elements.size() != 2) {
      co_return Error{"Redis answered SCAN with something else"};
    }
    cursor = page->elements[0].text;
    std::vector<std::string> get{"MGET"};
    for (const RedisReply& key : page->elements[1].elements) get.push_back(key.text);
    if (get.size() == 1) continue;
    auto values = co_await redis_->command(get);
    if (!values) co_return values.error();
    for (std::size_t i = 1; i < get.size() && i - 1 < values->elements.size(); ++i) {
      const RedisReply& value = values->elements[i - 1];
      if (value.isNil()) continue;
      unsigned port = 0;
      const std::string digits = get[i].substr(prefix.size());
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (ec != std::errc() || port == 0 || port > 65535) continue;
      ports[static_cast<std::uint16_t>(port)] = value.text.substr(0, value.text.find(' '));
    }
  } while (cursor != "0");
  co_return ports;
}

asio::awaitable<std::optional<ResumeRecord>> Cluster::findResume(const std::string& secretDigest) {
  const std::vector<std::string> command{"GET", resumeKey(secretDigest)};
  auto found = co_await redis_->command(command);
  if (!found || found->isNil()) co_return std::nullopt;
  co_return parseResumeRecord(found->text);
}

asio::awaitable<std::optional<std::string>> Cluster::findProject(const std::string& digest) {
  const std::vector<std::string> command{"GET", projectKey(digest)};
  auto found = co_await redis_->command(command);
  if (!found || found->isNil()) co_return std::nullopt;
  co_return found->text;
}

}  // namespace brivvo::server
