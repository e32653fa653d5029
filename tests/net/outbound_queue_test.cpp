#include "net/outbound_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivvo::net {
namespace {

using protocol::Bytes;
using Queue = OutboundQueue<int>;
using Admission = Queue::Admission;

Bytes frameOf(std::size_t size, std::uint8_t fill = 0) { return Bytes(size, fill); }

// One step of a table: what the test does and what the queue must answer.
struct Step {
  enum class Op { push, park, take, written, close } op;
  std::size_t bytes = 0;               // push: frame size; take: frames expected in the batch
  int waiter = 0;                      // park: the waiter's number
  Admission admitted = Admission::go;  // push
  std::vector<int> resumed = {};       // park, written, close: released() after the step
  std::size_t held = 0;                // heldBytes() after the step
};

void run(const char* name, std::size_t budget, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  Queue queue(budget);
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (step.op) {
      case Step::Op::push:
        EXPECT_EQ(queue.push(frameOf(step.bytes)), step.admitted);
        break;
      case Step::Op::park:
        (void)queue.park(step.waiter);
        EXPECT_EQ(queue.released(), step.resumed);
        break;
      case Step::Op::take:
        EXPECT_EQ(queue.takeBatch().size(), step.bytes);
        break;
      case Step::Op::written:
        queue.written();
        EXPECT_EQ(queue.released(), step.resumed);
        break;
      case Step::Op::close:
        queue.close(Error{"link lost"});
        EXPECT_EQ(queue.released(), step.resumed);
        break;
    }
    EXPECT_EQ(queue.heldBytes(), step.held);
  }
}

using Op = Step::Op;

TEST(OutboundQueue, SendersGoOnWithinTheBudgetAndWaitBeyondIt) {
  run("within budget", 100,
      {{Op::push, 40, 0, Admission::go, {}, 40},
       {Op::push, 60, 0, Admission::go, {}, 100},
       {Op::take, 2, 0, Admission::go, {}, 100},
       {Op::written, 0, 0, Admission::go, {}, 0}});
  run("over budget: parked until the batch is written", 100,
      {{Op::push, 80, 0, Admission::go, {}, 80},
       {Op::push, 30, 0, Admission::wait, {}, 110},
       {Op::park, 0, 1, Admission::go, {}, 110},
       {Op::push, 5, 0, Admission::wait, {}, 115},
       {Op::park, 0, 2, Admission::go, {}, 115},
       {Op::take, 3, 0, Admission::go, {}, 115},
       // Frames queued while a batch is out count too.
       {Op::push, 10, 0, Admission::wait, {}, 125},
       {Op::park, 0, 3, Admission::go, {}, 125},
       {Op::written, 0, 0, Admission::go, {1, 2, 3}, 10},
       {Op::take, 1, 0, Admission::go, {}, 10},
       {Op::written, 0, 0, Admission::go, {}, 0}});
  run("a frame larger than the budget is queued whole", 100,
      {{Op::push, 1000, 0, Admission::wait, {}, 1000},
       {Op::park, 0, 7, Admission::go, {}, 1000},
       {Op::take, 1, 0, Admission::go, {}, 1000},
       {Op::written, 0, 0, Admission::go, {7}, 0}});
  run("still over the budget after a write: senders keep waiting", 100,
      {{Op::push, 90, 0, Admission::go, {}, 90},
       {Op::take, 1, 0, Admission::go, {}, 90},
       {Op::push, 150, 0, Admission::wait, {}, 240},
       {Op::park, 0, 4, Admission::go, {}, 240},
       {Op::written, 0, 0, Admission::go, {}, 150},
       {Op::take, 1, 0, Admission::go, {}, 150},
       {Op::written, 0, 0, Admission::go, {4}, 0}});
}

TEST(OutboundQueue, CloseReleasesEveryWaiterAndRefusesLaterSenders) {
  run("close", 10,
      {{Op::push, 20, 0, Admission::wait, {}, 20},
       {Op::park, 0, 1, Admission::go, {}, 20},
       {Op::take, 1, 0, Admission::go, {}, 20},
       {Op::push, 5, 0, Admission::wait, {}, 25},
       {Op::park, 0, 2, Admission::go, {}, 25},
       // Queued frames are dropped; the batch in flight still counts.
       {Op::close, 0, 0, Admission::go, {1, 2}, 20},
       {Op::push, 1, 0, Admission::closed, {}, 20},
       // A sender parking after the close is handed straight back.
       {Op::park, 0, 3, Admission::go, {3}, 20},
       {Op::take, 0, 0, Admission::go, {}, 20},
       {Op::written, 0, 0, Admission::go, {}, 0}});
}

TEST(OutboundQueue, BatchesKeepOrderAndOneBatchIsOutAtATime) {
  Queue queue(1 << 20);
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(queue.push(frameOf(3, i)), Admission::go);
  EXPECT_TRUE(queue.ready());
  auto batch = queue.takeBatch();
  ASSERT_EQ(batch.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(batch[i], frameOf(3, i));
  EXPECT_EQ(queue.push(frameOf(1, 9)), Admission::go);
  EXPECT_FALSE(queue.ready()) << "the next batch waits for the first to be written";
  EXPECT_TRUE(queue.takeBatch().empty());
  queue.written();
  EXPECT_TRUE(queue.ready());
  EXPECT_EQ(queue.takeBatch(), std::vector<OutFrame>{frameOf(1, 9)});
}

TEST(OutboundQueue, ACancelledSenderLeavesTheQueue) {
  Queue queue(10);
  EXPECT_EQ(queue.push(frameOf(50)), Admission::wait);
  auto first = queue.park(1);
  auto second = queue.park(2);
  EXPECT_EQ(queue.unpark(first), 1);
  EXPECT_EQ(queue.unpark(first), std::nullopt) << "only once";
  EXPECT_EQ(queue.parkedCount(), 1u);
  (void)queue.takeBatch();
  queue.written();
  EXPECT_EQ(queue.released(), std::vector<int>{2});
  EXPECT_EQ(queue.unpark(second), std::nullopt) << "already released";
}

TEST(OutboundQueue, ABodySentApartCountsAgainstTheBudget) {
  Queue queue(10);
  EXPECT_EQ(queue.push(OutFrame{frameOf(4), frameOf(6)}), Admission::go);
  EXPECT_EQ(queue.heldBytes(), 10u);
  EXPECT_EQ(queue.push(OutFrame{frameOf(0), frameOf(1)}), Admission::wait);
}

TEST(OutboundQueue, AFrameStillQueuedCanBeTakenBack) {
  Queue queue(100);
  auto keyed = [](std::size_t size, std::uint64_t key) {
    OutFrame frame(frameOf(size, static_cast<std::uint8_t>(key)));
    frame.withdrawKey = key;
    return frame;
  };
  EXPECT_EQ(queue.push(keyed(60, 1)), Admission::go);
  auto batch = queue.takeBatch();  // frame 1 is being written
  EXPECT_EQ(queue.push(keyed(30, 2)), Admission::go);
  EXPECT_EQ(queue.push(keyed(30, 3)), Admission::wait);
  (void)queue.park(7);
  EXPECT_FALSE(queue.withdraw(1)) << "already on its way";
  EXPECT_FALSE(queue.withdraw(9)) << "never queued";
  EXPECT_FALSE(queue.withdraw(0)) << "frames without a key stay";
  // Taking back frame 2 brings the queue within its budget: the sender goes on.
  EXPECT_TRUE(queue.withdraw(2));
  EXPECT_EQ(queue.heldBytes(), 90u);
  EXPECT_EQ(queue.released(), std::vector<int>{7});
  EXPECT_FALSE(queue.withdraw(2)) << "only once";
  queue.written();
  EXPECT_EQ(queue.takeBatch(), std::vector<OutFrame>{keyed(30, 3)});
}

// Flows take turns a frame each, each flow's frames in their order, and a
// batch stops once it holds the size asked for: a small frame of one stream
// waits behind one batch of a bulk transfer, not behind all it queued.
TEST(OutboundQueue, FlowsTakeTurnsAndBatchesStopAtTheSizeAsked) {
  Queue queue(1 << 20);
  auto of = [](std::uint64_t flow, std::uint8_t fill, std::size_t size = 10) {
    OutFrame frame(frameOf(size, fill));
    frame.flow = flow;
    return frame;
  };
  for (std::uint8_t i = 0; i < 4; ++i) (void)queue.push(of(7, i));  // the bulk flow
  (void)queue.push(of(0, 100));                                    // the rest
  (void)queue.push(of(9, 200));                                    // a stream's event
  (void)queue.push(of(0, 101));
  EXPECT_EQ(queue.takeBatch(35),
            (std::vector<OutFrame>{of(7, 0), of(0, 100), of(9, 200), of(7, 1)}));
  queue.written();
  EXPECT_EQ(queue.takeBatch(1), std::vector<OutFrame>{of(0, 101)});
  queue.written();
  EXPECT_EQ(queue.takeBatch(), (std::vector<OutFrame>{of(7, 2), of(7, 3)}));
  queue.written();
  EXPECT_FALSE(queue.ready());
  // A frame larger than the size asked still goes, alone.
  (void)queue.push(of(7, 4, 100));
  EXPECT_EQ(queue.takeBatch(1).size(), 1u);
  queue.written();
  EXPECT_EQ(queue.heldBytes(), 0u);
}

// The endpoint's pings and pongs take no turn: they lead the next batch (a
// batch being written keeps them waiting, never split), one ping waits at
// most and only the latest pong, and they count against no budget.
TEST(OutboundQueue, ControlFramesLeadTheNextBatch) {
  Queue queue(16);
  auto control = [](OutFrame::Kind kind, std::uint8_t fill) {
    return controlFrame(kind, frameOf(3, fill));
  };
  using Kind = OutFrame::Kind;
  EXPECT_TRUE(queue.pushControl(control(Kind::ping, 1)));
  EXPECT_TRUE(queue.ready()) << "a control frame alone wakes the writer";
  EXPECT_EQ(queue.takeBatch(), std::vector<OutFrame>{control(Kind::ping, 1)});
  queue.written();

  EXPECT_EQ(queue.push(frameOf(8, 7)), Admission::go);
  EXPECT_EQ(queue.takeBatch(), std::vector<OutFrame>{frameOf(8, 7)});
  // While that batch is written:
  EXPECT_EQ(queue.push(frameOf(8, 8)), Admission::go);
  EXPECT_TRUE(queue.pushControl(control(Kind::pong, 1)));
  EXPECT_TRUE(queue.pushControl(control(Kind::ping, 2)));
  EXPECT_TRUE(queue.pushControl(control(Kind::pong, 2)));
  EXPECT_TRUE(queue.pushControl(control(Kind::ping, 3)));
  EXPECT_EQ(queue.heldBytes(), 16u) << "control frames are held outside the budget";
  EXPECT_FALSE(queue.ready());
  EXPECT_TRUE(queue.takeBatch().empty());
  queue.written();
  // However small the size asked, the batch still takes a frame after them.
  EXPECT_EQ(queue.takeBatch(1),
            (std::vector<OutFrame>{control(Kind::pong, 2), control(Kind::ping, 3), frameOf(8, 8)}));
  queue.written();
  EXPECT_FALSE(queue.ready());

  EXPECT_TRUE(queue.pushControl(control(Kind::pong, 4)));
  queue.close(Error{"link lost"});
  EXPECT_FALSE(queue.ready());
  EXPECT_FALSE(queue.pushControl(control(Kind::ping, 5))) << "a closed link takes none";
}

}  // namespace
}  // namespace brivvo::net
