#include "server/record/recording.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace brivvo::server {

RecordedBody recordBody(protocol::Bytes&& body) {
  RecordedBody out;
  out.size = body.size();
  if (body.size() <= kRecordedBodyBytes) {
    out.head = std::move(body);
  } else {
    out.head.assign(body.begin(), body.begin() + kRecordedBodyBytes);
  }
  return out;
}

RecordedBody recordBody(protocol::ByteView body) {
  RecordedBody out;
  out.size = body.size();
  out.head.assign(body.begin(), body.begin() + std::min(body.size(), kRecordedBodyBytes));
  return out;
}

// ---- What a record holds, in bytes ----

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The heap bytes a string holds beyond its own object: none while its text
// fits inside it.
std::size_t heldBytes(const std::string& text) {
  static const std::size_t kInline = std::string().capacity();
  return text.capacity() > kInline ? text.capacity() + 1 : 0;
}

// What an exact copy of a text of `size` bytes holds.
std::size_t copiedBytes(std::size_t size) {
  static const std::size_t kInline = std::string().capacity();
  return size > kInline ? size + 1 : 0;
}

// Spare capacity given back, so that what a string is counted for is what
// its text needs.
void tighten(std::string& text) {
  if (text.capacity() > text.size()) text.shrink_to_fit();
}

// Cuts a string to hold at most `most` heap bytes; the bytes cut go to
// `leftOut`.
void cutText(std::string& text, std::size_t most, std::uint64_t& leftOut) {
  tighten(text);
  if (heldBytes(text) <= most) return;
  const std::size_t keep = most > 0 ? most - 1 : 0;  // the heap block holds a terminator too
  leftOut += text.size() - keep;
  text.resize(keep);
  text.shrink_to_fit();
}

void spend(std::size_t& left, std::size_t bytes) { left -= std::min(left, bytes); }

std::size_t lineBytes(const std::pair<std::string, std::string>& line) {
  return sizeof(line) + heldBytes(line.first) + heldBytes(line.second);
}

std::size_t headerListBytes(const HeaderList& lines) {
  std::size_t bytes = (lines.capacity() - lines.size()) * sizeof(HeaderList::value_type);
  for (const auto& line : lines) bytes += lineBytes(line);
  return bytes;
}

// Lines whole while they fit in `most` bytes, the first that does not with
// its value cut to what is left, none after it.
void cutHeaderList(HeaderList& lines, std::size_t most, std::uint64_t& leftOut) {
  std::size_t used = 0;
  std::size_t kept = 0;
  for (; kept < lines.size(); ++kept) {
    auto& [name, value] = lines[kept];
    tighten(name);
    tighten(value);
    const std::size_t bytes = lineBytes(lines[kept]);
    if (used + bytes <= most) {
      used += bytes;
      continue;
    }
    const std::size_t named = sizeof(lines[kept]) + heldBytes(name);
    if (used + named < most) {
      cutText(value, most - used - named, leftOut);
      ++kept;
    }
    break;
  }
  for (std::size_t i = kept; i < lines.size(); ++i) {
    leftOut += lines[i].first.size() + lines[i].second.size();
  }
  lines.resize(kept);
  lines.shrink_to_fit();
}

// A map node: the name, its values and the tree's links.
constexpr std::size_t kHeaderNodeBytes =
    sizeof(protocol::HeaderMap::value_type) + 4 * sizeof(void*);

// The values of one name; the first is kept inside the node, more take an
// array of their own.
std::size_t valueSlotsBytes(std::size_t capacity) {
  return capacity > 1 ? capacity * sizeof(std::string) : 0;
}

std::size_t headerMapBytes(const protocol::HeaderMap& headers) {
  std::size_t bytes = 0;
  for (const auto& [name, values] : headers) {
    bytes += kHeaderNodeBytes + heldBytes(name) + valueSlotsBytes(values.capacity());
    for (const auto& value : values) bytes += heldBytes(value);
  }
  return bytes;
}

std::size_t eventBytes(const StreamEvent& event) {
  return heldBytes(event.name) + heldBytes(event.data);
}

std::size_t exchangeBytes(const RecordedExchange& exchange) {
  std::size_t bytes =
      sizeof(RecordedExchange) + heldBytes(exchange.method) + heldBytes(exchange.target) +
      heldBytes(exchange.error) + headerListBytes(exchange.requestHeaders) +
      headerMapBytes(exchange.responseHeaders) + exchange.requestBody.head.capacity() +
      exchange.responseBody.head.capacity() + exchange.events.capacity() * sizeof(StreamEvent);
  for (const StreamEvent& event : exchange.events) bytes += eventBytes(event);
  return bytes;
}

void cutBody(RecordedBody& body, std::size_t most, std::uint64_t& leftOut) {
  if (body.head.size() > most) {
    leftOut += body.head.size() - most;
    body.head.resize(most);
  }
  if (body.head.capacity() > body.head.size()) body.head.shrink_to_fit();
}

std::size_t streamRowBytes(const StreamRecord& row) {
  // Its end is counted from the start, so ending it never needs room.
  return sizeof(StreamRecord) + kRecordedEndBytes + heldBytes(row.path) + heldBytes(row.peer);
}

}  // namespace

protocol::HeaderMap recordHeaders(const protocol::HeaderMap& headers, std::size_t most,
                                  std::uint64_t& leftOut) {
  protocol::HeaderMap kept;
  std::size_t used = 0;
  bool full = false;
  auto leaveOut = [&](const std::string& name, const protocol::HeaderValues& values,
                      std::size_t from) {
    if (from == 0) leftOut += name.size();
    for (std::size_t i = from; i < values.size(); ++i) leftOut += values[i].size();
  };
  for (const auto& [name, values] : headers) {
    if (full) {
      leaveOut(name, values, 0);
      continue;
    }
    const std::size_t named = kHeaderNodeBytes + copiedBytes(name.size());
    std::size_t count = 0;
    std::size_t valueBytes = 0;
    for (const auto& value : values) {
      const std::size_t next = copiedBytes(value.size());
      if (used + named + valueSlotsBytes(count + 1) + valueBytes + next > most) break;
      valueBytes += next;
      ++count;
    }
    // The first value that does not fit whole keeps what room is left, and
    // nothing after it is kept.
    const bool partial = count < values.size();
    std::size_t rest = 0;
    if (partial) {
      const std::size_t base = used + named + valueSlotsBytes(count + 1) + valueBytes;
      rest = base < most ? most - base : 0;
    }
    if (count == 0 && rest == 0) {
      full = true;
      leaveOut(name, values, 0);
      continue;
    }
    protocol::HeaderValues keptValues;
    keptValues.reserve(count + (partial ? 1 : 0));
    for (std::size_t i = 0; i < count; ++i) keptValues.emplace_back(values[i]);
    if (partial) {
      std::string start(values[count]);
      cutText(start, rest, leftOut);
      keptValues.push_back(std::move(start));
      leaveOut(name, values, count + 1);
      full = true;
    }
    std::string keptName(name);
    used += kHeaderNodeBytes + heldBytes(keptName) + valueSlotsBytes(keptValues.capacity());
    for (const auto& value : keptValues) used += heldBytes(value);
    kept.emplace(std::move(keptName), std::move(keptValues));
  }
  return kept;
}

protocol::HeaderMap recordHeaders(protocol::HeaderMap&& headers, std::size_t most,
                                  std::uint64_t& leftOut) {
  if (headerMapBytes(headers) <= most) return std::move(headers);
  return recordHeaders(std::as_const(headers), most, leftOut);
}

// ---- RecordPool ----

void RecordPool::setTotalBytes(std::uint64_t totalBytes) {
  totalBytes_ = totalBytes;
  (void)makeRoom(0, nullptr, nullptr);
}

std::uint64_t RecordPool::makeRoom(std::uint64_t want, const TunnelRecord* asking,
                                   const RecordedExchange* keep) {
  while (usedBytes_ + want > totalBytes_) {
    // The record that keeps the most gives up its oldest, until it is no
    // longer the largest: one look over all records for several drops.
    TunnelRecord* largest = nullptr;
    std::size_t most = 0;
    std::size_t second = 0;
    for (TunnelRecord* record : records_) {
      const std::size_t bytes = record->droppableBytes(record == asking ? keep : nullptr);
      if (bytes > most) {
        second = most;
        most = bytes;
        largest = record;
      } else if (bytes > second) {
        second = bytes;
      }
    }
    if (!largest) break;
    const RecordedExchange* spared = largest == asking ? keep : nullptr;
    if (!largest->dropOldest(spared)) break;
    while (usedBytes_ + want > totalBytes_ && largest->droppableBytes(spared) > second &&
           largest->dropOldest(spared)) {
    }
  }
  return usedBytes_ < totalBytes_ ? totalBytes_ - usedBytes_ : 0;
}

// ---- TunnelRecord ----

TunnelRecord::TunnelRecord(TunnelFacts facts, RecordBudget budget, std::shared_ptr<RecordPool> pool)
    : facts_(std::move(facts)), budget_(budget), pool_(std::move(pool)) {
  if (pool_) pool_->records_.push_back(this);
}

TunnelRecord::~TunnelRecord() {
  if (!pool_) return;
  pool_->usedBytes_ -= keptBytes_;
  auto& records = pool_->records_;
  records.erase(std::remove(records.begin(), records.end(), this), records.end());
}

std::size_t TunnelRecord::room(std::size_t want, const RecordedExchange* keep) {
  while (keptBytes_ + want > budget_.tunnelBytes && dropOldest(keep)) {
  }
  std::size_t fits = budget_.tunnelBytes > keptBytes_ ? budget_.tunnelBytes - keptBytes_ : 0;
  if (pool_) {
    fits =
        static_cast<std::size_t>(std::min<std::uint64_t>(fits, pool_->makeRoom(want, this, keep)));
  }
  return std::min(fits, want);
}

void TunnelRecord::charge(std::size_t bytes, std::size_t& owner) {
  owner += bytes;
  keptBytes_ += bytes;
  if (pool_) pool_->usedBytes_ += bytes;
}

void TunnelRecord::release(std::size_t bytes) {
  keptBytes_ -= bytes;
  if (pool_) pool_->usedBytes_ -= bytes;
}

bool TunnelRecord::dropOldest(const RecordedExchange* keep) {
  if (!ring_.empty() && &ring_.front() != keep) {
    release(ring_.front().keptBytes);
    ring_.pop_front();
    return true;
  }
  if (!streams_.empty()) {
    streamBytes_ -= streams_.front().keptBytes;
    release(streams_.front().keptBytes);
    streams_.pop_front();
    return true;
  }
  return false;
}

std::size_t TunnelRecord::droppableBytes(const RecordedExchange* keep) const {
  if (!keep) return keptBytes_;
  // Only the oldest can go, so an exchange kept back keeps the newer ones too.
  std::size_t bytes = streamBytes_;
  for (const RecordedExchange& row : ring_) {
    if (&row == keep) break;
    bytes += row.keptBytes;
  }
  return bytes;
}

std::size_t TunnelRecord::fit(RecordedExchange& exchange, std::size_t most) const {
  std::size_t left = most > sizeof(RecordedExchange) ? most - sizeof(RecordedExchange) : 0;
  RecordCut& cut = exchange.cut;
  // What the exchange was comes first: its method and target, why it failed,
  // its headers; the bodies take what is left, the events after them.
  std::uint64_t requestText = 0;
  cutText(exchange.method, std::min(kRecordedTextBytes, left), requestText);
  spend(left, heldBytes(exchange.method));
  cutText(exchange.target, std::min(kRecordedTextBytes, left), requestText);
  spend(left, heldBytes(exchange.target));
  cutText(exchange.error, std::min(kRecordedTextBytes, left), cut.textBytes);
  spend(left, heldBytes(exchange.error));
  cut.textBytes += requestText;

  const std::size_t headerShare = budget_.exchangeBytes / 8;
  std::uint64_t requestHeaders = 0;
  cutHeaderList(exchange.requestHeaders, std::min(headerShare, left), requestHeaders);
  spend(left, headerListBytes(exchange.requestHeaders));
  cut.headerBytes += requestHeaders;
  const std::size_t responseMost = std::min(headerShare, left);
  if (headerMapBytes(exchange.responseHeaders) > responseMost) {
    exchange.responseHeaders =
        recordHeaders(std::as_const(exchange.responseHeaders), responseMost, cut.headerBytes);
  }
  spend(left, headerMapBytes(exchange.responseHeaders));

  std::uint64_t requestBody = 0;
  cutBody(exchange.requestBody, left, requestBody);
  spend(left, exchange.requestBody.head.capacity());
  cut.bodyBytes += requestBody;
  cutBody(exchange.responseBody, left, cut.bodyBytes);
  spend(left, exchange.responseBody.head.capacity());
  if (requestText > 0 || requestHeaders > 0 || requestBody > 0) cut.request = true;

  std::size_t events = 0;
  for (StreamEvent& event : exchange.events) {
    tighten(event.name);
    tighten(event.data);
    const std::size_t bytes = sizeof(StreamEvent) + eventBytes(event);
    if (bytes > left) break;
    left -= bytes;
    ++events;
  }
  cut.events += exchange.events.size() - events;
  exchange.events.resize(events);
  exchange.events.shrink_to_fit();
  return exchangeBytes(exchange);
}

std::uint64_t TunnelRecord::add(RecordedExchange exchange) {
  exchange.id = nextId_++;
  ++counters_.requests;
  for (PoolLink& link : links_) link.requests += link.number == exchange.link;
  if (!exchange.error.empty() || exchange.status >= 500) ++counters_.errors;
  counters_.bytesIn += exchange.requestBody.size;
  counters_.bytesOut += exchange.responseBody.size;
  if (ring_.size() == kRecordedExchanges) {
    release(ring_.front().keptBytes);
    ring_.pop_front();
  }
  // Cut to its share first, then to what the budgets can make room for.
  exchange.keptBytes = 0;
  const std::size_t wanted = fit(exchange, budget_.exchangeBytes);
  const std::size_t fits = room(wanted, nullptr);
  const std::size_t bytes = fits < wanted ? fit(exchange, fits) : wanted;
  charge(bytes, exchange.keptBytes);
  ring_.push_back(std::move(exchange));
  changed();
  return ring_.back().id;
}

std::uint64_t TunnelRecord::begin(RecordedExchange exchange) {
  exchange.open = true;
  exchange.version = ++exchangeVersion_;
  return add(std::move(exchange));
}

void TunnelRecord::streamed(std::uint64_t id, protocol::ByteView piece,
                            std::vector<StreamEvent> events) {
  counters_.bytesOut += piece.size();
  RecordedExchange* row = exchangeRow(id);
  if (!row) return;
  // Room for a streamed exchange's growth, within its share.
  auto grant = [&](std::size_t want) {
    const std::size_t share =
        budget_.exchangeBytes > row->keptBytes ? budget_.exchangeBytes - row->keptBytes : 0;
    return room(std::min(want, share), row);
  };
  // The counter has it already; the row's size grows without counting twice.
  RecordedBody& body = row->responseBody;
  body.size += piece.size();
  const std::size_t wanted =
      std::min(piece.size(), kRecordedBodyBytes - std::min(body.head.size(), kRecordedBodyBytes));
  if (wanted > 0 && row->cut.bodyBytes > 0) {
    // Cut once, it stays cut: the head is always the body's first bytes.
    row->cut.bodyBytes += wanted;
  } else if (wanted > 0) {
    std::size_t kept = wanted;
    if (body.head.size() + wanted > body.head.capacity()) {
      const std::size_t capacity = body.head.capacity();
      const std::size_t grown = std::min(
          kRecordedBodyBytes, std::max(body.head.size() + wanted, 2 * body.head.capacity()));
      const std::size_t fits = grant(grown - capacity);
      body.head.reserve(capacity + fits);
      charge(body.head.capacity() - capacity, row->keptBytes);
      kept = std::min(wanted, body.head.capacity() - body.head.size());
    }
    body.head.insert(body.head.end(), piece.begin(),
                     piece.begin() + static_cast<std::ptrdiff_t>(kept));
    row->cut.bodyBytes += wanted - kept;
  }
  for (StreamEvent& event : events) {
    ++row->eventCount;
    // Past the first kRecordedEvents nothing is kept, room or not.
    if (row->events.size() + row->cut.events >= kRecordedEvents) continue;
    // Once one found no room, the later ones go too: the kept are the first.
    if (row->cut.events > 0) {
      ++row->cut.events;
      continue;
    }
    tighten(event.name);
    tighten(event.data);
    std::size_t slots = 0;
    if (row->events.size() == row->events.capacity()) {
      slots = std::min(kRecordedEvents, std::max<std::size_t>(8, 2 * row->events.capacity())) -
              row->events.capacity();
    }
    const std::size_t need = slots * sizeof(StreamEvent) + eventBytes(event);
    if (grant(need) < need) {
      ++row->cut.events;
      continue;
    }
    if (slots > 0) row->events.reserve(row->events.capacity() + slots);
    row->events.push_back(std::move(event));
    charge(need, row->keptBytes);
  }
  row->version = ++exchangeVersion_;
  changed();
}

void TunnelRecord::finish(std::uint64_t id, std::string error, std::chrono::microseconds duration) {
  RecordedExchange* row = exchangeRow(id);
  if (!row || !row->open) return;
  row->open = false;
  row->duration = duration;
  if (!error.empty()) {
    if (row->error.empty() && row->status < 500) ++counters_.errors;
    cutText(error, kRecordedTextBytes, row->cut.textBytes);
    const std::size_t before = heldBytes(row->error);
    const std::size_t after = heldBytes(error);
    if (after > before) {
      const std::size_t share =
          budget_.exchangeBytes > row->keptBytes ? budget_.exchangeBytes - row->keptBytes : 0;
      const std::size_t fits = room(std::min(after - before, share), row);
      if (fits < after - before) cutText(error, before + fits, row->cut.textBytes);
    }
    row->error = std::move(error);
    const std::size_t held = heldBytes(row->error);
    if (held > before) {
      charge(held - before, row->keptBytes);
    } else {
      release(before - held);
      row->keptBytes -= before - held;
    }
  }
  row->version = ++exchangeVersion_;
  changed();
}

std::vector<const RecordedExchange*> TunnelRecord::changedAfter(std::uint64_t version) const {
  std::vector<const RecordedExchange*> out;
  // Only streamed exchanges change after they are added, in any order; the
  // ring is small enough to look at whole.
  for (const RecordedExchange& row : ring_) {
    if (row.version > version) out.push_back(&row);
  }
  return out;
}

RecordedExchange* TunnelRecord::exchangeRow(std::uint64_t id) {
  // IDs in the ring are consecutive, so the place follows from the ID.
  if (ring_.empty() || id < ring_.front().id || id > ring_.back().id) return nullptr;
  return &ring_[id - ring_.front().id];
}

const RecordedExchange* TunnelRecord::find(std::uint64_t id) const {
  return const_cast<TunnelRecord*>(this)->exchangeRow(id);
}

std::vector<const RecordedExchange*> TunnelRecord::since(std::uint64_t afterId) const {
  std::vector<const RecordedExchange*> out;
  if (ring_.empty() || afterId >= ring_.back().id) return out;
  std::size_t first = afterId < ring_.front().id ? 0 : afterId - ring_.front().id + 1;
  out.reserve(ring_.size() - first);
  for (std::size_t i = first; i < ring_.size(); ++i) out.push_back(&ring_[i]);
  return out;
}

void TunnelRecord::streamOpened(bool webSocket) {
  ++(webSocket ? counters_.openWebSockets : counters_.openTcp);
  changed();
}

void TunnelRecord::streamClosed(bool webSocket) {
  auto& open = webSocket ? counters_.openWebSockets : counters_.openTcp;
  if (open > 0) --open;
  changed();
}

std::uint64_t TunnelRecord::addStream(StreamRecord stream) {
  stream.id = nextStreamId_++;
  if (streams_.size() == kRecordedStreams) {
    streamBytes_ -= streams_.front().keptBytes;
    release(streams_.front().keptBytes);
    streams_.pop_front();
  }
  stream.keptBytes = 0;
  stream.end.clear();
  stream.end.shrink_to_fit();
  cutText(stream.path, kRecordedTextBytes, stream.cutBytes);
  cutText(stream.peer, kRecordedTextBytes, stream.cutBytes);
  const std::size_t wanted = streamRowBytes(stream);
  const std::size_t fits = room(wanted, nullptr);
  if (fits < wanted) {
    // The row itself stays: its texts give way.
    std::size_t left =
        fits > streamRowBytes(StreamRecord{}) ? fits - streamRowBytes(StreamRecord{}) : 0;
    cutText(stream.peer, std::min(left, heldBytes(stream.peer)), stream.cutBytes);
    spend(left, heldBytes(stream.peer));
    cutText(stream.path, left, stream.cutBytes);
  }
  const std::size_t bytes = streamRowBytes(stream);
  charge(bytes, stream.keptBytes);
  streamBytes_ += bytes;
  streams_.push_back(std::move(stream));
  streamChanged(streams_.back());
  return streams_.back().id;
}

StreamRecord* TunnelRecord::streamRow(std::uint64_t id) {
  // IDs in the ring are consecutive, as for exchanges.
  if (streams_.empty() || id < streams_.front().id || id > streams_.back().id) return nullptr;
  return &streams_[id - streams_.front().id];
}

const StreamRecord* TunnelRecord::findStream(std::uint64_t id) const {
  return const_cast<TunnelRecord*>(this)->streamRow(id);
}

void TunnelRecord::streamChanged(StreamRecord& row) {
  row.version = ++streamVersion_;
  changed();
}

void TunnelRecord::streamAnswered(std::uint64_t id, int status) {
  if (StreamRecord* row = streamRow(id)) {
    row->status = status;
    streamChanged(*row);
  }
}

void TunnelRecord::streamTraffic(std::uint64_t id, bool fromVisitor, std::uint64_t bytes) {
  StreamRecord* row = streamRow(id);
  if (!row) return;
  ++(fromVisitor ? row->messagesIn : row->messagesOut);
  (fromVisitor ? row->bytesIn : row->bytesOut) += bytes;
  streamChanged(*row);
}

void TunnelRecord::streamEnded(std::uint64_t id, std::string how, WallClock::time_point when) {
  StreamRecord* row = streamRow(id);
  if (!row || row->ended) return;
  row->ended = when;
  // Counted when the row was added.
  std::uint64_t unused = 0;
  cutText(how, kRecordedEndBytes, unused);
  row->end = std::move(how);
  streamChanged(*row);
}

std::vector<const StreamRecord*> TunnelRecord::streamsChangedAfter(std::uint64_t version) const {
  std::vector<const StreamRecord*> out;
  for (const StreamRecord& row : streams_) {
    if (row.version > version) out.push_back(&row);
  }
  return out;
}

StreamRow::StreamRow(std::shared_ptr<TunnelRecord> record, StreamRecord stream)
    : record_(std::move(record)) {
  if (record_) id_ = record_->addStream(std::move(stream));
}

void StreamRow::end(std::string_view how) {
  if (ended_) return;
  ended_ = true;
  if (record_) record_->streamEnded(id_, std::string(how), WallClock::now());
}

void TunnelRecord::wentOffline(WallClock::time_point when) {
  if (offlineSince_) return;
  offlineSince_ = when;
  changed();
}

void TunnelRecord::cameBack(WallClock::time_point when) {
  if (offlineSince_) lastGap_ = Gap{*offlineSince_, when};
  offlineSince_.reset();
  ++reconnects_;
  changed();
}

void TunnelRecord::drop() {
  if (dropped_) return;
  dropped_ = true;
  // Nothing shows it any more: its bytes go back at once, whoever still
  // holds the record.
  release(keptBytes_);
  streamBytes_ = 0;
  ring_.clear();
  streams_.clear();
  changed();
}

bool TunnelRecord::watch(RecordWatcher* watcher) {
  if (watchers_.size() >= kMaxWatchers) return false;
  watchers_.push_back(watcher);
  return true;
}

void TunnelRecord::unwatch(RecordWatcher* watcher) {
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
}

void TunnelRecord::changed() {
  // Watchers only take note here; they never unwatch from inside the call.
  for (RecordWatcher* watcher : watchers_) watcher->recordChanged();
}

// ---- TunnelRecords ----

std::shared_ptr<TunnelRecord> TunnelRecords::add(TunnelFacts facts, WallClock::time_point now) {
  prune(now);
  records_.push_back(std::make_shared<TunnelRecord>(std::move(facts), budget_, pool_));
  return records_.back();
}

std::shared_ptr<TunnelRecord> TunnelRecords::findByProjectId(std::string_view projectId,
                                                             WallClock::time_point now) {
  prune(now);
  const SecretDigest wanted = digestSecret(projectId);
  std::shared_ptr<TunnelRecord> found;
  // No early exit: every record is compared, so the time taken does not say
  // which one matched or how much of a digest did.
  for (const auto& record : records_) {
    if (sameDigest(record->facts().projectIdDigest, wanted)) found = record;
  }
  return found;
}

std::vector<std::shared_ptr<TunnelRecord>> TunnelRecords::liveWithApiKey(
    std::string_view apiKey) const {
  const SecretDigest wanted = digestSecret(apiKey);
  std::vector<std::shared_ptr<TunnelRecord>> out;
  for (const auto& record : records_) {
    const auto& key = record->facts().apiKey;
    const bool match = key && sameDigest(*key, wanted);
    if (match && record->online()) out.push_back(record);
  }
  return out;
}

void TunnelRecords::prune(WallClock::time_point now) {
  auto expired = [&](const std::shared_ptr<TunnelRecord>& record) {
    auto since = record->offlineSince();
    return since && now - *since >= keepOffline_;
  };
  for (const auto& record : records_) {
    if (expired(record)) record->drop();
  }
  records_.erase(std::remove_if(records_.begin(), records_.end(), expired), records_.end());
}

std::uint64_t streamPayloadDataBytes(std::uint8_t type, protocol::ByteView payload) {
  // WebSocket data: stream ID, kind byte, data. TCP data: stream ID, data.
  const std::size_t header = type == protocol::kFrameWSData    ? 5
                             : type == protocol::kFrameTCPData ? 4
                                                               : 0;
  if (header == 0 || payload.size() < header) return 0;
  return payload.size() - header;
}

std::uint64_t streamDataBytes(protocol::ByteView frame, std::size_t followingBytes) {
  if (frame.size() < protocol::kFrameHeaderSize) return 0;
  const std::uint8_t type = frame[1];
  if (type != protocol::kFrameWSData && type != protocol::kFrameTCPData) return 0;
  return streamPayloadDataBytes(type, frame.subspan(protocol::kFrameHeaderSize)) + followingBytes;
}

std::uint32_t TunnelRecord::linkJoined(std::string client) {
  const std::uint32_t number = nextLink_++;
  links_.push_back(PoolLink{number, std::move(client), false, 0});
  changed();
  return number;
}

void TunnelRecord::linkDraining(std::uint32_t number) {
  for (PoolLink& link : links_) {
    if (link.number == number) link.draining = true;
  }
  changed();
}

void TunnelRecord::linkLeft(std::uint32_t number) {
  std::erase_if(links_, [&](const PoolLink& link) { return link.number == number; });
  changed();
}

}  // namespace brivvo::server
