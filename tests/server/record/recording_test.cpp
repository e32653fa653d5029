// The dashboard's record of a tunnel: the bounded ring, cut bodies, counters,
// watchers, the byte budgets of one record and of all of them, and the table
// that finds records by project ID and forgets them after they have been
// offline for the time they are kept.

#include "server/record/recording.h"

#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "protocol/streaming.h"

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;

RecordedExchange exchangeWith(std::string target, int status = 200, std::string error = {}) {
  RecordedExchange exchange;
  exchange.method = "GET";
  exchange.target = std::move(target);
  exchange.status = status;
  exchange.error = std::move(error);
  return exchange;
}

TunnelFacts factsFor(std::string name, std::string projectId, std::string apiKey = {}) {
  TunnelFacts facts;
  facts.name = std::move(name);
  facts.projectId = projectId;
  facts.projectIdDigest = digestSecret(projectId);
  if (!apiKey.empty()) facts.apiKey = digestSecret(apiKey);
  return facts;
}

struct CountingWatcher : RecordWatcher {
  void recordChanged() override { ++changes; }
  int changes = 0;
};

// The bytes an exchange's texts, headers, body heads and events take at the
// least, counted here without the record's own accounting: whatever the
// record says it keeps must cover these.
std::size_t contentBytes(const RecordedExchange& exchange) {
  std::size_t bytes = exchange.method.size() + exchange.target.size() + exchange.error.size() +
                      exchange.requestBody.head.size() + exchange.responseBody.head.size();
  for (const auto& [name, value] : exchange.requestHeaders) bytes += name.size() + value.size();
  for (const auto& [name, values] : exchange.responseHeaders) {
    bytes += name.size();
    for (const auto& value : values) bytes += value.size();
  }
  for (const StreamEvent& event : exchange.events) bytes += event.name.size() + event.data.size();
  return bytes;
}

std::size_t contentBytes(const TunnelRecord& record) {
  std::size_t bytes = 0;
  for (const RecordedExchange* exchange : record.since(0)) bytes += contentBytes(*exchange);
  for (const StreamRecord* row : record.streamsChangedAfter(0)) {
    bytes += row->path.size() + row->peer.size() + row->end.size();
  }
  return bytes;
}

TEST(RecordedBody, SmallBodiesKeptWholeLargeOnesCut) {
  auto small = recordBody(protocol::Bytes(100, 'a'));
  EXPECT_EQ(small.size, 100u);
  EXPECT_EQ(small.head.size(), 100u);
  EXPECT_TRUE(small.whole());

  auto exact = recordBody(protocol::Bytes(kRecordedBodyBytes, 'b'));
  EXPECT_TRUE(exact.whole());

  protocol::Bytes big(kRecordedBodyBytes + 1, 'c');
  big.front() = 'x';
  for (auto recorded : {recordBody(protocol::ByteView(big)), recordBody(std::move(big))}) {
    EXPECT_EQ(recorded.size, kRecordedBodyBytes + 1);
    EXPECT_EQ(recorded.head.size(), kRecordedBodyBytes);
    EXPECT_EQ(recorded.head.front(), 'x');
    EXPECT_FALSE(recorded.whole());
  }
}

TEST(TunnelRecord, RingKeepsTheLatestExchangesWithConsecutiveIds) {
  TunnelRecord record(factsFor("abc", "p"));
  const std::uint64_t total = kRecordedExchanges + 20;
  for (std::uint64_t i = 1; i <= total; ++i) {
    EXPECT_EQ(record.add(exchangeWith("/" + std::to_string(i))), i);
  }
  EXPECT_EQ(record.size(), kRecordedExchanges);
  EXPECT_EQ(record.lastId(), total);
  EXPECT_EQ(record.find(20), nullptr);  // fell out of the ring
  ASSERT_NE(record.find(21), nullptr);
  EXPECT_EQ(record.find(21)->target, "/21");
  EXPECT_EQ(record.find(total)->target, "/" + std::to_string(total));
  EXPECT_EQ(record.find(total + 1), nullptr);
  EXPECT_EQ(record.find(0), nullptr);

  // A feed that fell behind the ring gets what is kept, oldest first.
  auto behind = record.since(5);
  ASSERT_EQ(behind.size(), kRecordedExchanges);
  EXPECT_EQ(behind.front()->id, 21u);
  auto recent = record.since(total - 2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]->id, total - 1);
  EXPECT_EQ(recent[1]->id, total);
  EXPECT_TRUE(record.since(total).empty());
  EXPECT_EQ(record.counters().requests, total);  // counters count beyond the ring
}

TEST(TunnelRecord, CountersAndWatchers) {
  TunnelRecord record(factsFor("abc", "p"));
  CountingWatcher watcher;
  ASSERT_TRUE(record.watch(&watcher));

  RecordedExchange posted = exchangeWith("/upload", 201);
  posted.requestBody = recordBody(protocol::Bytes(kRecordedBodyBytes * 2, 'u'));
  posted.responseBody = recordBody(protocol::Bytes(10, 'r'));
  record.add(std::move(posted));
  record.add(exchangeWith("/fail", 502, "proxy request: connection refused"));
  record.add(exchangeWith("/boom", 500));
  record.add(exchangeWith("/missing", 404));
  EXPECT_EQ(watcher.changes, 4);

  record.streamOpened(true);
  record.streamOpened(false);
  record.streamClosed(false);
  record.streamClosed(false);  // never below zero
  record.countStreamBytes(7, 9);
  const TunnelCounters& counters = record.counters();
  EXPECT_EQ(counters.requests, 4u);
  EXPECT_EQ(counters.errors, 2u);                           // the failure and the 500
  EXPECT_EQ(counters.bytesIn, kRecordedBodyBytes * 2 + 7);  // whole sizes, not the recorded cut
  EXPECT_EQ(counters.bytesOut, 10u + 9);
  EXPECT_EQ(counters.openWebSockets, 1u);
  EXPECT_EQ(counters.openTcp, 0u);
  EXPECT_EQ(watcher.changes, 8);  // stream bytes alone wake no page

  EXPECT_TRUE(record.online());
  record.wentOffline(WallClock::now());
  record.wentOffline(WallClock::now() + 5s);  // the first time stays
  EXPECT_FALSE(record.online());
  EXPECT_EQ(watcher.changes, 9);

  record.unwatch(&watcher);
  record.add(exchangeWith("/late"));
  EXPECT_EQ(watcher.changes, 9);

  std::vector<CountingWatcher> many(kMaxWatchers + 1);
  for (std::size_t i = 0; i < kMaxWatchers; ++i) EXPECT_TRUE(record.watch(&many[i]));
  EXPECT_FALSE(record.watch(&many.back()));
}

TEST(TunnelRecord, StreamRowsKeepTrafficAndTheFirstCauseOfTheirEnd) {
  auto record = std::make_shared<TunnelRecord>(factsFor("abc", "p"));
  CountingWatcher watcher;
  ASSERT_TRUE(record->watch(&watcher));
  StreamRecord opening;
  opening.path = "/_hmr";
  opening.peer = "203.0.113.9";
  {
    StreamRow socket(record, opening);
    socket.answered(101);
    socket.fromVisitor(10);
    socket.fromVisitor(5);
    socket.toVisitor(100);
    socket.end("closed by the local server (1000)");
    socket.end("closed by the visitor");  // a later cause does not replace the first
    socket.toVisitor(1);                  // a late frame still counts
  }
  const StreamRecord* row = record->findStream(1);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->status, 101);
  EXPECT_EQ(row->path, "/_hmr");
  EXPECT_EQ(row->messagesIn, 2u);
  EXPECT_EQ(row->bytesIn, 15u);
  EXPECT_EQ(row->messagesOut, 2u);
  EXPECT_EQ(row->bytesOut, 101u);
  EXPECT_EQ(row->end, "closed by the local server (1000)");
  EXPECT_TRUE(row->ended);
  EXPECT_EQ(watcher.changes,
            7);  // opened, answered, four frames, ended: the second end is no change

  // A stream whose relay goes without saying why still ends.
  { StreamRow quiet(record, StreamRecord{}); }
  EXPECT_EQ(record->findStream(2)->end, "ended");

  // A feed asks for what changed since its last update.
  const std::uint64_t seen = record->streamVersion();
  EXPECT_TRUE(record->streamsChangedAfter(seen).empty());
  StreamRow open(record, StreamRecord{});
  open.fromVisitor(1);
  auto changed = record->streamsChangedAfter(seen);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]->id, 3u);
  EXPECT_FALSE(changed[0]->ended);
  EXPECT_EQ(record->streamsChangedAfter(0).size(), 3u);

  // The ring keeps the latest rows; a row that fell out takes no changes.
  for (std::size_t i = 0; i < kRecordedStreams; ++i) StreamRow(record, StreamRecord{});
  EXPECT_EQ(record->findStream(3), nullptr);
  open.toVisitor(5);
  open.end("closed by the visitor");
  EXPECT_EQ(record->streamsChangedAfter(0).size(), kRecordedStreams);

  // A tunnel without a record: the handle does nothing.
  StreamRow none(nullptr, StreamRecord{});
  none.fromVisitor(1);
  none.end("closed by the visitor");
  record->unwatch(&watcher);
}

TEST(TunnelRecords, FindsByProjectIdAndForgetsOfflineTunnelsInTime) {
  TunnelRecords records(10min);
  const auto start = WallClock::now();
  auto first = records.add(factsFor("one", "project-1", "key-a"), start);
  auto second = records.add(factsFor("two", "project-2", "key-a"), start);
  auto third = records.add(factsFor("three", "project-3", "key-b"), start);

  EXPECT_EQ(records.findByProjectId("project-2", start), second);
  EXPECT_EQ(records.findByProjectId("project-", start), nullptr);
  EXPECT_EQ(records.findByProjectId("", start), nullptr);

  // The same project ID registered again: the newer tunnel is the one shown.
  auto again = records.add(factsFor("four", "project-1"), start);
  EXPECT_EQ(records.findByProjectId("project-1", start), again);

  auto withKeyA = records.liveWithApiKey("key-a");
  ASSERT_EQ(withKeyA.size(), 2u);
  EXPECT_EQ(withKeyA[0], first);
  EXPECT_EQ(withKeyA[1], second);
  EXPECT_TRUE(records.liveWithApiKey("key-c").empty());

  second->wentOffline(start + 1min);
  EXPECT_EQ(records.liveWithApiKey("key-a").size(), 1u);  // offline tunnels are not listed
  // Kept for ten minutes after it went offline, then dropped.
  EXPECT_EQ(records.findByProjectId("project-2", start + 10min), second);
  EXPECT_FALSE(second->dropped());
  EXPECT_EQ(records.findByProjectId("project-2", start + 11min), nullptr);
  EXPECT_TRUE(second->dropped());
  EXPECT_EQ(records.size(), 3u);
  EXPECT_EQ(records.findByProjectId("project-3", start + 1000min), third);  // live: kept
}

TEST(StreamBytes, CountsOnlyTheDataOfDataFrames) {
  const protocol::Bytes data(37, 'd');
  EXPECT_EQ(streamDataBytes(protocol::encodeWSDataFrame(9, protocol::kWSKindBinary, data)), 37u);
  EXPECT_EQ(streamDataBytes(protocol::encodeTCPDataFrame(9, data)), 37u);
  EXPECT_EQ(streamDataBytes(protocol::encodeTCPDataFrame(9, {})), 0u);
  EXPECT_EQ(streamDataBytes(protocol::encodeTCPCloseFrame(9)), 0u);
  EXPECT_EQ(streamDataBytes(protocol::encodeWSConnectFrame(9, "/chat").value()), 0u);
  EXPECT_EQ(streamDataBytes(protocol::Bytes{0x01, protocol::kFrameTCPData}), 0u);  // truncated
  // A head whose data goes as the frame's second part.
  EXPECT_EQ(streamDataBytes(protocol::encodeTCPDataHead(9, 37), 37), 37u);
  EXPECT_EQ(streamDataBytes(protocol::encodeBodyDataHead(9, 37), 37), 0u);
}

// An answer that streams is a row from its head on: open, growing, then
// ended; a feed sees it among the changed rows each time, and a row that
// has left the ring takes no more changes.
TEST(TunnelRecord, StreamedExchangesGrowWhileOpenAndEndOnce) {
  TunnelRecord record(factsFor("t", "p"));
  CountingWatcher watcher;
  ASSERT_TRUE(record.watch(&watcher));
  (void)record.add(exchangeWith("/before"));
  const std::uint64_t id = record.begin(exchangeWith("/events"));
  const std::uint64_t afterBegin = record.exchangeVersion();
  ASSERT_TRUE(record.find(id)->open);
  EXPECT_EQ(record.counters().requests, 2u);

  protocol::Bytes piece(kRecordedBodyBytes - 10, 'e');
  record.streamed(id, piece, {StreamEvent{5ms, "tick", "1"}});
  record.streamed(id, protocol::Bytes(30, 'f'), {});
  const RecordedExchange& row = *record.find(id);
  EXPECT_EQ(row.responseBody.size, kRecordedBodyBytes + 20);
  EXPECT_EQ(row.responseBody.head.size(), kRecordedBodyBytes);
  EXPECT_EQ(row.responseBody.head.back(), 'f');
  EXPECT_EQ(row.eventCount, 1u);
  EXPECT_EQ(record.counters().bytesOut, kRecordedBodyBytes + 20);
  auto changed = record.changedAfter(afterBegin);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]->id, id);
  EXPECT_TRUE(record.changedAfter(record.exchangeVersion()).empty());

  record.finish(id, "the visitor went away", 2s);
  EXPECT_FALSE(record.find(id)->open);
  EXPECT_EQ(record.find(id)->duration, 2s);
  EXPECT_EQ(record.counters().errors, 1u);
  record.finish(id, "again", 3s);  // once only
  EXPECT_EQ(record.find(id)->error, "the visitor went away");
  EXPECT_EQ(record.counters().errors, 1u);
  EXPECT_GE(watcher.changes, 4);

  // Pushed out of the ring: changes to it are dropped, the counters still count.
  for (std::size_t i = 0; i < kRecordedExchanges; ++i) (void)record.add(exchangeWith("/x"));
  ASSERT_EQ(record.find(id), nullptr);
  const std::uint64_t version = record.exchangeVersion();
  record.streamed(id, protocol::Bytes(5, 'g'), {});
  EXPECT_EQ(record.exchangeVersion(), version);
  EXPECT_EQ(record.counters().bytesOut, kRecordedBodyBytes + 25);
  record.unwatch(&watcher);
}

// One record under huge heads, an event stream that never ends and many big
// bodies: what it keeps is counted in bytes and stays within its budget, the
// oldest exchanges go first, and one exchange larger than its share is kept
// cut, with what was left out marked.
TEST(TunnelRecord, KeepsWithinItsByteBudgetOldestFirstAndMarksWhatItCut) {
  const RecordBudget budget;
  auto record = std::make_shared<TunnelRecord>(factsFor("t", "p"), budget);
  auto withinBudget = [&] {
    EXPECT_LE(contentBytes(*record), record->keptBytes());
    EXPECT_LE(record->keptBytes(), budget.tunnelBytes);
    for (const RecordedExchange* exchange : record->since(0)) {
      EXPECT_LE(exchange->keptBytes, budget.exchangeBytes) << exchange->target;
    }
  };

  // 1 MiB of request headers, 1 MiB of response headers, 1 MiB bodies.
  RecordedExchange huge = exchangeWith("/huge");
  for (int i = 0; i < 256; ++i) {
    huge.requestHeaders.emplace_back("X-Request-" + std::to_string(i), std::string(4096, 'q'));
    huge.responseHeaders["X-Response-" + std::to_string(i)] = {std::string(4096, 'r')};
  }
  huge.requestBody = recordBody(protocol::Bytes(1 << 20, 'u'));
  huge.responseBody = recordBody(protocol::Bytes(1 << 20, 'd'));
  const std::uint64_t hugeId = record->add(std::move(huge));
  {
    const RecordedExchange& kept = *record->find(hugeId);
    EXPECT_GT(kept.cut.headerBytes, 2u * 1000 * 1000);  // nearly all of both lists
    ASSERT_FALSE(kept.requestHeaders.empty());
    EXPECT_EQ(kept.requestHeaders[0].second.size(), 4096u);  // the first lines whole
    EXPECT_LT(kept.requestHeaders.size(), 16u);
    EXPECT_LT(kept.responseHeaders.size(), 16u);
    EXPECT_EQ(kept.responseBody.head.size(), kRecordedBodyBytes);  // bodies keep their heads
    EXPECT_TRUE(kept.cut.request);
    EXPECT_FALSE(kept.replayable());
  }
  withinBudget();

  // An event stream of 4 KiB events, far more than fit: the first are kept
  // within the exchange's share, the others counted as cut.
  const std::uint64_t streamId = record->begin(exchangeWith("/events"));
  for (int i = 0; i < 2000; ++i) {
    record->streamed(streamId, protocol::Bytes(4110, 'e'),
                     {StreamEvent{1ms, "tick", std::string(4096, 'x')}});
  }
  {
    const RecordedExchange& stream = *record->find(streamId);
    EXPECT_EQ(stream.eventCount, 2000u);
    EXPECT_GT(stream.events.size(), 10u);
    EXPECT_GT(stream.cut.events, 0u);
    EXPECT_EQ(stream.events.size() + stream.cut.events, kRecordedEvents);
    EXPECT_EQ(stream.responseBody.size, 2000u * 4110);
    EXPECT_EQ(stream.responseBody.head.size(), kRecordedBodyBytes);
    EXPECT_FALSE(stream.cut.request);
  }
  withinBudget();

  // A stream row's path past the text limit.
  StreamRecord socket;
  socket.path = "/" + std::string(100'000, 'p');
  StreamRow row(record, socket);
  row.end(std::string(10'000, 'z'));
  EXPECT_EQ(record->findStream(1)->path.size(), kRecordedTextBytes - 1);
  EXPECT_GT(record->findStream(1)->cutBytes, 90'000u);
  EXPECT_LT(record->findStream(1)->end.size(), kRecordedEndBytes);
  withinBudget();

  // Many ordinary exchanges with 100 kB bodies: bytes, not the ring's 500
  // entries, decide how many stay, and the oldest go first.
  for (int i = 0; i < 300; ++i) {
    RecordedExchange big = exchangeWith("/big/" + std::to_string(i));
    big.responseBody = recordBody(protocol::Bytes(100'000, 'b'));
    record->add(std::move(big));
    withinBudget();
  }
  EXPECT_EQ(record->find(hugeId), nullptr);
  EXPECT_EQ(record->find(streamId), nullptr);
  EXPECT_GT(record->size(), 50u);
  EXPECT_LT(record->size(), 200u);
  const auto kept = record->since(0);
  EXPECT_EQ(kept.back()->id, record->lastId());
  EXPECT_EQ(kept.front()->id, record->lastId() - kept.size() + 1);
  EXPECT_FALSE(kept.back()->cut.any());  // an ordinary exchange is kept whole
  EXPECT_EQ(record->counters().requests, 302u);
}

// Many tunnels, each within its own budget, together past the service's
// bound: the records that keep the most give up their oldest, a quiet
// tunnel's history stays, a smaller bound applies at once, and a forgotten
// record gives its bytes back.
TEST(TunnelRecords, AllRecordsTogetherStayWithinTheServiceBound) {
  constexpr std::uint64_t kTotal = 2 << 20;
  TunnelRecords records(10min, kTotal);
  const auto now = WallClock::now();
  auto quiet = records.add(factsFor("quiet", "p-quiet"), now);
  quiet->add(exchangeWith("/once"));
  std::vector<std::shared_ptr<TunnelRecord>> busy;
  for (int t = 0; t < 8; ++t) {
    busy.push_back(records.add(factsFor("busy" + std::to_string(t), "p" + std::to_string(t)), now));
  }
  auto together = [&] {
    std::uint64_t counted = quiet->keptBytes();
    std::uint64_t content = contentBytes(*quiet);
    for (const auto& record : busy) {
      counted += record->keptBytes();
      content += contentBytes(*record);
    }
    EXPECT_EQ(records.pool().usedBytes(), counted);
    EXPECT_LE(content, counted);
    return counted;
  };
  for (int round = 0; round < 40; ++round) {
    for (const auto& record : busy) {
      RecordedExchange exchange = exchangeWith("/r" + std::to_string(round));
      exchange.responseBody = recordBody(protocol::Bytes(60'000, 'b'));
      record->add(std::move(exchange));
      ASSERT_LE(together(), kTotal);
    }
  }
  // Alone each would keep all 40 (2.4 MB, within its 8 MiB).
  for (const auto& record : busy) {
    EXPECT_GT(record->size(), 0u);
    EXPECT_LT(record->size(), 10u);
    EXPECT_EQ(record->since(0).back()->target, "/r39");
  }
  EXPECT_NE(quiet->find(1), nullptr);

  records.setMaxRecorded(kTotal / 4);
  EXPECT_LE(together(), kTotal / 4);
  EXPECT_NE(quiet->find(1), nullptr);

  busy[0]->wentOffline(now);
  records.prune(now + 11min);
  EXPECT_TRUE(busy[0]->dropped());
  EXPECT_EQ(busy[0]->keptBytes(), 0u);
  EXPECT_EQ(busy[0]->size(), 0u);
  together();
}

// Events as a browser's EventSource reads them: any line end, comments,
// several data lines joined, the name reset after each event, nothing for
// an event without data, fields cut at the limit; split anywhere.
TEST(EventStreamReader, ReadsEventsSplitAnywhere) {
  const std::string stream =
      ": a comment\r\nevent: tick\r\ndata: 1\r\n\r\ndata:two\ndata:  lines\n\n"
      "event: empty\n\nid: 7\rdata: cr\r\r"
      "data: " +
      std::string(5000, 'x') + "\n\n";
  for (std::size_t step : {stream.size(), std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(step);
    EventStreamReader reader;
    std::vector<StreamEvent> events;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      auto done =
          reader.feed(std::string_view(stream).substr(at, step), std::chrono::milliseconds(at));
      events.insert(events.end(), done.begin(), done.end());
    }
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].name, "tick");
    EXPECT_EQ(events[0].data, "1");
    EXPECT_EQ(events[1].name, "message");
    EXPECT_EQ(events[1].data, "two\n lines");
    EXPECT_EQ(events[2].data, "cr");
    EXPECT_EQ(events[3].data.size(), EventStreamReader::kFieldLimit - 6);
  }
}

}  // namespace
}  // namespace brivvo::server
