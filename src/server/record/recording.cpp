#include "server/record/recording.h"

#include <algorithm>
#include <stdexcept>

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

// ---- TunnelRecord ----

std::uint64_t TunnelRecord::add(Exchange exchange) {
  exchange.id = nextId_++;
  ++counters_.requests;
  if (!exchange.error.empty() || exchange.status >= 500) ++counters_.errors;
  counters_.bytesIn += exchange.requestBody.size;
  counters_.bytesOut += exchange.responseBody.size;
  if (ring_.size() == kRecordedExchanges) ring_.pop_front();
  ring_.push_back(std::move(exchange));
  changed();
  return ring_.back().id;
}

std::uint64_t TunnelRecord::begin(Exchange exchange) {
  exchange.open = true;
  exchange.version = ++exchangeVersion_;
  return add(std::move(exchange));
}

void TunnelRecord::streamed(std::uint64_t id, protocol::ByteView piece,
                            std::vector<StreamEvent> events) {
  counters_.bytesOut += piece.size();
  Exchange* row = exchangeRow(id);
  if (!row) return;
  // The counter has it already; the row's size grows without counting twice.
  row->responseBody.append(piece);
  for (StreamEvent& event : events) {
    if (row->events.size() < kRecordedEvents) row->events.push_back(std::move(event));
    ++row->eventCount;
  }
  row->version = ++exchangeVersion_;
  changed();
}

void TunnelRecord::finish(std::uint64_t id, std::string error, std::chrono::microseconds duration) {
  Exchange* row = exchangeRow(id);
  if (!row || !row->open) return;
  row->open = false;
  row->duration = duration;
  if (!error.empty()) {
    if (row->error.empty() && row->status < 500) ++counters_.errors;
    row->error = std::move(error);
  }
  row->version = ++exchangeVersion_;
  changed();
}

std::vector<const Exchange*> TunnelRecord::changedAfter(std::uint64_t version) const {
  std::vector<const Exchange*> out;
  // Only streamed exchanges change after they are added, in any order; the
  // ring is small enough to look at whole.
  for (const Exchange& row : ring_) {
    if (row.version > version) out.push_back(&row);
  }
  return out;
}

Exchange* TunnelRecord::exchangeRow(std::uint64_t id) {
  // IDs in the ring are consecutive, so the place follows from the ID.
  if (ring_.empty() || id < ring_.front().id || id > ring_.back().id) return nullptr;
  return &ring_[id - ring_.front().id];
}

const Exchange* TunnelRecord::find(std::uint64_t id) const {
  return const_cast<TunnelRecord*>(this)->exchangeRow(id);
}

std::vector<const Exchange*> TunnelRecord::since(std::uint64_t afterId) const {
  std::vector<const Exchange*> out;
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
  if (streams_.size() == kRecordedStreams) streams_.pop_front();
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
  records_.push_back(std::make_shared<TunnelRecord>(std::move(facts)));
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

}  // namespace brivvo::server
