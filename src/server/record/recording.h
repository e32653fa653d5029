#pragma once
// What the service remembers of each tunnel for its dashboard: the latest
// exchanges in a bounded ring (bodies cut at a fixed size), counters, and
// whether the tunnel is online or since when it is offline; and the table of
// these records, found by the tunnel's project ID. Everything a record keeps
// is counted in bytes before it is kept, against the tunnel's budget and the
// service's. Free of I/O; owned by the service and touched only on its one
// thread.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/frame.h"
#include "protocol/header_map.h"
#include "server/record/event_stream.h"
#include "util/sha256.h"

namespace brivvo::server {

// The ring keeps the latest exchanges of a tunnel, and of each body its first
// bytes: enough to read what happened without one busy tunnel holding more
// than a bounded amount of memory.
inline constexpr std::size_t kRecordedExchanges = 500;
inline constexpr std::size_t kRecordedBodyBytes = 64 * 1024;
// The events of one event stream kept for the dashboard.
inline constexpr std::size_t kRecordedEvents = 500;
// The latest WebSocket and TCP streams, open or ended.
inline constexpr std::size_t kRecordedStreams = 200;
// Open dashboard feeds per tunnel.
inline constexpr std::size_t kMaxWatchers = 32;

// The bytes one tunnel's record may keep: header lists, body heads, events,
// texts and stream rows, each counted as the memory it holds (its strings'
// and vectors' capacity, its entries' own size) before it is kept. Past the
// tunnel's budget its oldest exchanges go first; a single exchange keeps at
// most its share, and what does not fit is left out and marked as cut.
//
// 8 MiB a tunnel keeps the whole ring of 500 for ordinary traffic (16 KiB an
// exchange) and still 32 of the largest; the share of 256 KiB holds both
// body heads (64 KiB each), both header lists (a share's eighth each) and
// texts, with room left over for an event stream's events.
struct RecordBudget {
  std::size_t tunnelBytes = 8 * 1024 * 1024;
  std::size_t exchangeBytes = 256 * 1024;
};
// The request target, an error text, a stream row's path and peer: each kept
// up to this many bytes.
inline constexpr std::size_t kRecordedTextBytes = 4 * 1024;
// How a stream ended ("closed by the local server (1000)"): counted when the
// row is added, so its end never needs room it might not find.
inline constexpr std::size_t kRecordedEndBytes = 256;
// All records of the service together, unless --max-recorded says otherwise:
// 32 tunnels (one API key's worth) at their whole budget. Past it the record
// that keeps the most gives up its oldest exchanges first.
inline constexpr std::uint64_t kDefaultMaxRecorded = 256ull * 1024 * 1024;

using WallClock = std::chrono::system_clock;

// A SHA-256 digest of a secret (a project ID, an API key). Records keep
// digests only, and every comparison of them takes the same time whatever
// the bytes, so neither a lookup's time nor a memory dump gives a secret away.
using SecretDigest = Sha256Digest;
inline SecretDigest digestSecret(std::string_view secret) { return sha256(secret); }

struct RecordedBody {
  protocol::Bytes head;    // the first kRecordedBodyBytes bytes at most, fewer when cut
  std::uint64_t size = 0;  // of the whole body
  bool whole() const { return head.size() == size; }
  // The next bytes of a body that passes in pieces.
  void append(protocol::ByteView piece) {
    size += piece.size();
    const std::size_t room = kRecordedBodyBytes - std::min(head.size(), kRecordedBodyBytes);
    const std::size_t kept = std::min(room, piece.size());
    head.insert(head.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(kept));
  }
};

// A copy of response headers as a record keeps them: names in order, at most
// `most` bytes as the budget counts them (the first value that does not fit
// whole cut, nothing after it); the bytes of names and values left out are
// added to `leftOut`. The link copies a response head this way, so a huge
// head is never copied whole.
protocol::HeaderMap recordHeaders(const protocol::HeaderMap& headers, std::size_t most,
                                  std::uint64_t& leftOut);
// The same of headers given up: kept as they are when they fit.
protocol::HeaderMap recordHeaders(protocol::HeaderMap&& headers, std::size_t most,
                                  std::uint64_t& leftOut);

// Keeps the body itself when it is small enough (no copy), else a copy of
// its first bytes.
RecordedBody recordBody(protocol::Bytes&& body);
RecordedBody recordBody(protocol::ByteView body);

// What a record's byte budget left out of one exchange, for the dashboard to
// mark it cut and say how much. A body's bytes past kRecordedBodyBytes and
// events past kRecordedEvents are not counted here: those limits hold for
// every exchange and the page says so on its own.
struct RecordCut {
  std::uint64_t headerBytes = 0;  // of header names and values, both lists
  std::uint64_t textBytes = 0;    // of the method, the target and the error
  std::uint64_t bodyBytes = 0;    // of either body's head
  std::uint64_t events = 0;       // of the first kRecordedEvents, those that found no room
  // Something of the request itself (its method, target, headers or body)
  // was left out, so it cannot be sent again as it was.
  bool request = false;
  bool any() const { return headerBytes > 0 || textBytes > 0 || bodyBytes > 0 || events > 0; }
};

// One forwarded request and what answered it.
struct RecordedExchange {
  std::uint64_t id = 0;  // 1, 2, ... per tunnel, in the order answers came
  WallClock::time_point started;
  std::chrono::microseconds duration{0};
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> requestHeaders;  // as forwarded to the client
  RecordedBody requestBody;
  int status = 0;     // what the public client was answered
  std::string error;  // why the tunnel gave no response of its own; empty when it did
  protocol::HeaderMap responseHeaders;
  RecordedBody responseBody;
  std::uint64_t replayOf = 0;  // the exchange this one replayed, 0 for public traffic
  std::uint32_t link = 0;      // the tunnel's link that served it (PoolLink::number)
  // An answer that streams is kept from its head on: open while its body
  // flows, with the events of an event stream as they come.
  bool open = false;
  std::vector<StreamEvent> events;  // the first kRecordedEvents, fewer when cut
  std::uint64_t eventCount = 0;
  std::uint64_t version = 0;  // the record's exchange version at its last change
  RecordCut cut;
  std::size_t keptBytes = 0;  // what the record counts for it

  // A replay sends exactly what was forwarded, so it needs all of it.
  bool replayable() const { return requestBody.whole() && !cut.request; }
};

// One public WebSocket or TCP connection relayed as a stream, as the
// dashboard lists it. "In" is what the visitor sent towards the local
// server, "out" what came back.
struct StreamRecord {
  std::uint64_t id = 0;  // 1, 2, ... per tunnel, in the order they opened
  bool webSocket = true;
  WallClock::time_point opened;
  std::optional<WallClock::time_point> ended;
  std::string path;  // a WebSocket's request target; empty for TCP
  std::string peer;  // the visitor's address
  int status = 0;  // a WebSocket's answer: 101, the local refusal, 502; 0 while opening and for TCP
  std::uint64_t messagesIn = 0;  // WebSocket messages, or TCP reads
  std::uint64_t bytesIn = 0;
  std::uint64_t messagesOut = 0;
  std::uint64_t bytesOut = 0;
  std::string end;             // how it ended; empty while open
  std::uint64_t version = 0;   // the record's stream version at its last change
  std::uint64_t cutBytes = 0;  // of its path and peer, left out by the budget
  std::size_t keptBytes = 0;   // what the record counts for it
};

struct TunnelCounters {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;    // requests the tunnel gave no response to, and 5xx answers
  std::uint64_t bytesIn = 0;   // public side to the tunnel: request bodies, stream data
  std::uint64_t bytesOut = 0;  // the tunnel to the public side
  std::uint64_t openWebSockets = 0;
  std::uint64_t openTcp = 0;
};

// Told when a record changes; an open dashboard feed.
class RecordWatcher {
 public:
  virtual ~RecordWatcher() = default;
  virtual void recordChanged() = 0;
};

struct TunnelFacts {
  std::string name;
  std::string publicUrl;
  std::int64_t localPort = 0;
  std::optional<std::uint16_t> tcpPort;
  // Secret. Kept for the account page, which shows a key's holder the
  // dashboard links of its tunnels; looked up only by its digest.
  std::string projectId;
  SecretDigest projectIdDigest{};
  std::optional<SecretDigest> apiKey;  // digest of the key it registered with
  WallClock::time_point registered;
  // Who may use the public URL, in words ("open", "protected (password)").
  std::string access = "open";
};

class TunnelRecord;

// The bytes all records of the service keep, under one bound, so that many
// tunnels cannot add up without limit. Past it the record that keeps the most
// gives up its oldest first, so one busy tunnel pays for its own traffic and a
// quiet one keeps its history. Shared by the table and its records; touched
// only on the service's thread.
class RecordPool {
 public:
  explicit RecordPool(std::uint64_t totalBytes) : totalBytes_(totalBytes) {}
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  std::uint64_t totalBytes() const { return totalBytes_; }
  std::uint64_t usedBytes() const { return usedBytes_; }
  // A smaller bound takes effect at once: the largest records give up their
  // oldest until all fit.
  void setTotalBytes(std::uint64_t totalBytes);

 private:
  friend class TunnelRecord;
  // Drops the oldest of the records that keep the most (never `keep` of
  // `asking`) until `want` more bytes fit or nothing more can go; returns
  // the bytes that fit now.
  std::uint64_t makeRoom(std::uint64_t want, const TunnelRecord* asking,
                         const RecordedExchange* keep);

  std::uint64_t totalBytes_;
  std::uint64_t usedBytes_ = 0;
  std::vector<TunnelRecord*> records_;  // registered for their life
};

// One tunnel's record. The link adds to it; dashboard feeds watch it.
class TunnelRecord {
 public:
  // Without a pool only the tunnel's own budget bounds it.
  explicit TunnelRecord(TunnelFacts facts, RecordBudget budget = {},
                        std::shared_ptr<RecordPool> pool = nullptr);
  TunnelRecord(const TunnelRecord&) = delete;
  TunnelRecord& operator=(const TunnelRecord&) = delete;
  ~TunnelRecord();

  const TunnelFacts& facts() const { return facts_; }
  const TunnelCounters& counters() const { return counters_; }
  bool online() const { return !offlineSince_; }
  std::optional<WallClock::time_point> offlineSince() const { return offlineSince_; }
  // The table forgot it (offline for too long); feeds close.
  bool dropped() const { return dropped_; }

  // Gives the exchange the next ID, keeps it (dropping the oldest beyond the
  // ring's size or the budget, cutting what does not fit), counts it, and
  // returns the ID.
  std::uint64_t add(RecordedExchange exchange);
  // An exchange whose answer's body streams: kept (and counted) from its
  // head on, open until finish(); its body and events grow as they pass,
  // within its share of the budget.
  // Changes to an exchange already dropped from the ring are ignored.
  std::uint64_t begin(RecordedExchange exchange);
  void streamed(std::uint64_t id, protocol::ByteView piece, std::vector<StreamEvent> events);
  void finish(std::uint64_t id, std::string error, std::chrono::microseconds duration);
  // Exchanges changed since `version` (a streamed one's growth, its end)
  // among those sent before, oldest first.
  std::vector<const RecordedExchange*> changedAfter(std::uint64_t version) const;
  std::uint64_t exchangeVersion() const { return exchangeVersion_; }
  const RecordedExchange* find(std::uint64_t id) const;
  // The kept exchanges with IDs above `afterId`, oldest first.
  std::vector<const RecordedExchange*> since(std::uint64_t afterId) const;
  std::uint64_t lastId() const { return nextId_ - 1; }
  std::size_t size() const { return ring_.size(); }
  // What the record keeps, as its budget counts it.
  std::size_t keptBytes() const { return keptBytes_; }
  const RecordBudget& budget() const { return budget_; }

  void streamOpened(bool webSocket);
  void streamClosed(bool webSocket);
  // Stream data, counted in bytes each way; feeds are not woken for it, the
  // next change or heartbeat carries the counters.
  void countStreamBytes(std::uint64_t in, std::uint64_t out) {
    counters_.bytesIn += in;
    counters_.bytesOut += out;
  }
  // Stream rows. Each change gives the row the record's next stream version,
  // so a feed sends only the rows changed since its last update; changes to
  // a row already dropped from the ring are ignored.
  std::uint64_t addStream(StreamRecord stream);
  void streamAnswered(std::uint64_t id, int status);
  void streamTraffic(std::uint64_t id, bool fromVisitor, std::uint64_t bytes);
  void streamEnded(std::uint64_t id, std::string how, WallClock::time_point when);
  const StreamRecord* findStream(std::uint64_t id) const;
  // The kept rows changed after `version`, in the order they opened.
  std::vector<const StreamRecord*> streamsChangedAfter(std::uint64_t version) const;
  std::uint64_t streamVersion() const { return streamVersion_; }

  // The links serving the tunnel, for its dashboard: a pool has several.
  struct PoolLink {
    std::uint32_t number = 0;  // 1, 2, ... per tunnel, in the order they joined
    std::string client;        // the address the link came from
    bool draining = false;
    std::uint64_t requests = 0;  // exchanges it served, as recorded
  };
  // A link joins (the first at registration); the next number is given.
  std::uint32_t linkJoined(std::string client);
  void linkDraining(std::uint32_t number);
  void linkLeft(std::uint32_t number);
  const std::vector<PoolLink>& links() const { return links_; }

  void wentOffline(WallClock::time_point when);
  // Its client came back on a new link (a resume): online again, and the
  // gap is remembered.
  void cameBack(WallClock::time_point when);
  struct Gap {
    WallClock::time_point from, to;
  };
  std::uint64_t reconnects() const { return reconnects_; }
  std::optional<Gap> lastGap() const { return lastGap_; }
  // Forgotten by the table: what it kept is given back, and feeds close.
  void drop();

  // False when the record has as many watchers as it takes.
  bool watch(RecordWatcher* watcher);
  void unwatch(RecordWatcher* watcher);
  std::size_t watcherCount() const { return watchers_.size(); }

 private:
  friend class RecordPool;
  void changed();

  // The budget's bookkeeping. room() makes space for up to `want` more
  // bytes, the oldest going first (never `keep`), and says how many fit;
  // charge() counts what was then kept.
  std::size_t room(std::size_t want, const RecordedExchange* keep);
  void charge(std::size_t bytes, std::size_t& owner);
  void release(std::size_t bytes);
  // The oldest exchange (unless it is `keep`), else the oldest stream row.
  bool dropOldest(const RecordedExchange* keep);
  // What dropOldest could give up, `keep` aside.
  std::size_t droppableBytes(const RecordedExchange* keep) const;
  // Cuts an exchange to `most` bytes, its head before its bodies; returns
  // what it then holds.
  std::size_t fit(RecordedExchange& exchange, std::size_t most) const;

  TunnelFacts facts_;
  std::vector<PoolLink> links_;
  std::uint32_t nextLink_ = 1;
  RecordBudget budget_;
  std::shared_ptr<RecordPool> pool_;
  std::size_t keptBytes_ = 0;
  std::size_t streamBytes_ = 0;  // the part of keptBytes_ in stream rows
  TunnelCounters counters_;
  std::deque<RecordedExchange> ring_;
  std::uint64_t nextId_ = 1;
  std::uint64_t exchangeVersion_ = 0;
  RecordedExchange* exchangeRow(std::uint64_t id);
  StreamRecord* streamRow(std::uint64_t id);
  void streamChanged(StreamRecord& row);
  std::deque<StreamRecord> streams_;
  std::uint64_t nextStreamId_ = 1;
  std::uint64_t streamVersion_ = 0;
  std::optional<WallClock::time_point> offlineSince_;
  std::uint64_t reconnects_ = 0;
  std::optional<Gap> lastGap_;
  bool dropped_ = false;
  std::vector<RecordWatcher*> watchers_;
};

// A stream's row as the stream relaying it keeps it up to date; it does
// nothing for a tunnel without a record. The row is ended once, by the first
// cause given (or, if none was, when the handle goes).
class StreamRow {
 public:
  StreamRow() = default;
  StreamRow(std::shared_ptr<TunnelRecord> record, StreamRecord stream);
  StreamRow(const StreamRow&) = delete;
  StreamRow& operator=(const StreamRow&) = delete;
  ~StreamRow() { end("ended"); }

  void answered(int status) {
    if (record_) record_->streamAnswered(id_, status);
  }
  void fromVisitor(std::uint64_t bytes) {
    if (record_) record_->streamTraffic(id_, true, bytes);
  }
  void toVisitor(std::uint64_t bytes) {
    if (record_) record_->streamTraffic(id_, false, bytes);
  }
  void end(std::string_view how);
  bool ended() const { return ended_; }

 private:
  std::shared_ptr<TunnelRecord> record_;
  std::uint64_t id_ = 0;
  bool ended_ = false;
};

// The records of live tunnels and of those offline for less than the time
// they are kept.
class TunnelRecords {
 public:
  explicit TunnelRecords(std::chrono::milliseconds keepOffline,
                         std::uint64_t maxRecorded = kDefaultMaxRecorded, RecordBudget budget = {})
      : keepOffline_(keepOffline),
        budget_(budget),
        pool_(std::make_shared<RecordPool>(maxRecorded)) {}

  std::shared_ptr<TunnelRecord> add(TunnelFacts facts, WallClock::time_point now);
  // The record whose project ID this is, the newest when several registered
  // with it. Every record's digest is compared, in constant time each.
  std::shared_ptr<TunnelRecord> findByProjectId(std::string_view projectId,
                                                WallClock::time_point now);
  // The live tunnels registered with this API key, oldest first.
  std::vector<std::shared_ptr<TunnelRecord>> liveWithApiKey(std::string_view apiKey) const;
  // Forgets records offline for longer than they are kept.
  void prune(WallClock::time_point now);
  std::size_t size() const { return records_.size(); }
  // The bound on what all records keep together (--max-recorded), and what
  // they keep now.
  void setMaxRecorded(std::uint64_t bytes) { pool_->setTotalBytes(bytes); }
  const RecordPool& pool() const { return *pool_; }

 private:
  std::chrono::milliseconds keepOffline_;
  RecordBudget budget_;
  std::shared_ptr<RecordPool> pool_;
  std::vector<std::shared_ptr<TunnelRecord>> records_;
};

// The bytes of stream data in a WebSocket or TCP data frame, 0 for any other
// frame, so the link can count what it relays without decoding it. A frame
// on its way out may carry its data as a second part, `followingBytes` long,
// after a head that holds the IDs alone.
std::uint64_t streamDataBytes(protocol::ByteView frame, std::size_t followingBytes = 0);
std::uint64_t streamPayloadDataBytes(std::uint8_t type, protocol::ByteView payload);

}  // namespace brivvo::server
