// The data of one relayed stream on its way from the link's reader to the
// stream's own writer: bounded, in order, never waiting on the reader's side.

#include "net/stream_inbox.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/fake_tunnel_service.h"

namespace brivvo::net {
namespace {

namespace asio = boost::asio;

TEST(StreamInbox, BoundedButAlwaysTakesOneChunk) {
  asio::io_context ioc;
  // Room for 10 bytes in two chunks.
  const std::size_t bound = 10 + 2 * kStreamInboxChunkCost;
  StreamInbox inbox(ioc.get_executor(), bound);
  auto owner = std::make_shared<const protocol::Bytes>(protocol::Bytes(1000, 7));
  auto chunk = [&](std::size_t size) {
    return StreamInbox::Chunk{owner, protocol::ByteView(owner->data(), size), false};
  };
  // An empty inbox takes a chunk of any size: one message larger than the
  // bound still passes.
  EXPECT_TRUE(inbox.push(chunk(500)));
  EXPECT_FALSE(inbox.push(chunk(1))) << "behind by more than the bound";
  EXPECT_EQ(testing::runAwaitable(ioc, inbox.take())->data.size(), 500u);
  EXPECT_TRUE(inbox.push(chunk(6)));
  EXPECT_TRUE(inbox.push(chunk(4)));
  EXPECT_FALSE(inbox.push(chunk(1)));
  EXPECT_EQ(inbox.heldBytes(), bound);

  // Finished: what is held is still taken, then nothing.
  inbox.finish();
  EXPECT_FALSE(inbox.push(chunk(1)));
  EXPECT_EQ(testing::runAwaitable(ioc, inbox.take())->data.size(), 6u);
  EXPECT_EQ(inbox.tryTake()->data.size(), 4u);
  EXPECT_FALSE(inbox.tryTake());
  EXPECT_FALSE(testing::runAwaitable(ioc, inbox.take()));

  StreamInbox dropped(ioc.get_executor(), bound);
  EXPECT_TRUE(dropped.push(chunk(3)));
  dropped.abort();
  EXPECT_FALSE(testing::runAwaitable(ioc, dropped.take()));
}

TEST(StreamInbox, EmptyMessagesCountTowardsTheBound) {
  asio::io_context ioc;
  StreamInbox inbox(ioc.get_executor(), 100 * kStreamInboxChunkCost);
  auto owner = std::make_shared<const protocol::Bytes>();
  int taken = 0;
  while (inbox.push({owner, {}, true}) && taken < 1000) ++taken;
  EXPECT_EQ(taken, 100);
}

TEST(StreamInbox, KeepsOrderWhileTakenBehindPushes) {
  asio::io_context ioc;
  StreamInbox inbox(ioc.get_executor());
  auto owner = std::make_shared<const protocol::Bytes>(protocol::Bytes(1000, 7));
  std::size_t pushed = 0;
  std::size_t next = 0;
  // Two in, one out, so the taken part of the queue is compacted on the way.
  for (int round = 0; round < 500; ++round) {
    for (int i = 0; i < 2; ++i, ++pushed) {
      ASSERT_TRUE(inbox.push({owner, protocol::ByteView(owner->data(), pushed % 1000), false}));
    }
    auto chunk = inbox.tryTake();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->data.size(), next++ % 1000);
  }
  while (auto chunk = inbox.tryTake()) EXPECT_EQ(chunk->data.size(), next++ % 1000);
  EXPECT_EQ(next, pushed);
  EXPECT_EQ(inbox.heldBytes(), 0u);
}

}  // namespace
}  // namespace brivvo::net
