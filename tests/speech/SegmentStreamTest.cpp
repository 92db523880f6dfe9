#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "speech/SegmentStream.h"

// Splits a put into its two halves, to stand for a producer that is held up (preempted) after
// drawing its ticket and before storing its segment.
struct SegmentStreamProbe {
  static std::uint64_t drawTicket(SegmentStream& stream) { return stream.drawTicket(); }
  static void store(SegmentStream& stream, std::uint64_t ticket, Segment segment) {
    stream.store(ticket, std::move(segment));
  }
};

namespace {

Segment numbered(int n, Channel channel = 0) { return Segment{channel, std::vector<float>{float(n)}, true}; }

std::vector<int> drain(SegmentStream& stream) {
  std::vector<int> out;
  while (auto s = stream.tryTake()) out.push_back(int(s->audio.at(0)));
  return out;
}

}  // namespace

TEST(SegmentStream, KeepsTheNewestThreeWaitingInOrder) {
  for (int puts = 0; puts <= 8; ++puts) {
    SCOPED_TRACE(puts);
    SegmentStream stream;
    for (int i = 1; i <= puts; ++i) stream.continuation().yield(numbered(i));
    std::vector<int> expected;
    for (int i = std::max(1, puts - 2); i <= puts; ++i) expected.push_back(i);
    EXPECT_EQ(drain(stream), expected);
  }
}

TEST(SegmentStream, TakenSegmentsNoLongerCountTowardTheThree) {
  SegmentStream stream;
  for (int i = 1; i <= 3; ++i) stream.put(numbered(i));
  EXPECT_EQ(stream.tryTake()->audio[0], 1.0f);
  stream.put(numbered(4));  // three wait again: 2, 3, 4
  EXPECT_EQ(drain(stream), (std::vector<int>{2, 3, 4}));
  stream.put(numbered(5));
  EXPECT_EQ(stream.tryTake()->audio[0], 5.0f);
  for (int i = 6; i <= 9; ++i) stream.put(numbered(i));  // the oldest of four (6) goes
  EXPECT_EQ(drain(stream), (std::vector<int>{7, 8, 9}));
}

TEST(SegmentStream, WaitingTakeWakesForAPutAndForClose) {
  SegmentStream stream;
  std::atomic<int> got{-1};
  std::thread consumer([&] {
    auto s = stream.take();
    got = s ? int(s->audio[0]) : -2;
    got.notify_one();
    s = stream.take();
    got = s ? int(s->audio[0]) : -2;
    got.notify_one();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.load(), -1);
  stream.put(numbered(42));
  got.wait(-1);
  EXPECT_EQ(got.load(), 42);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stream.close();
  consumer.join();
  EXPECT_EQ(got.load(), -2);
  stream.put(numbered(1));  // ignored after close
  EXPECT_FALSE(stream.tryTake());
}

// Two producers and a consumer at full speed: each producer's segments come out in the order
// they went in, none twice, and at most three are left waiting at the end.
TEST(SegmentStream, ConcurrentProducersKeepTheirOrder) {
  constexpr int perProducer = 50000;
  SegmentStream stream;
  std::atomic<bool> producing{true};
  std::vector<int> last{-1, -1};
  int taken = 0;
  bool ordered = true;
  auto check = [&](const Segment& s) {
    const int n = int(s.audio[0]);
    ordered = ordered && n > last[s.channel];
    last[s.channel] = n;
    ++taken;
  };
  std::thread consumer([&] {
    while (producing.load()) {
      if (auto s = stream.tryTake()) check(*s);
    }
  });
  std::vector<std::thread> producers;
  for (Channel c = 0; c < 2; ++c)
    producers.emplace_back([&stream, c] {
      for (int i = 0; i < perProducer; ++i) stream.put(numbered(i, c));
    });
  for (auto& p : producers) p.join();
  producing = false;
  consumer.join();
  int left = 0;
  while (auto s = stream.tryTake()) {
    check(*s);
    ++left;
  }
  EXPECT_TRUE(ordered);
  EXPECT_LE(left, 3);
  EXPECT_LE(taken, 2 * perProducer);
  // The newest segment of all is never dropped, so at least one producer's last one came out.
  EXPECT_TRUE(last[0] == perProducer - 1 || last[1] == perProducer - 1);
}

// A producer held up between drawing its ticket and storing loses nothing to the other channel:
// its segment still comes out after the other channel's newer one was handed out. Only a late
// segment of a channel whose newer segment was handed out already is dropped, so that one
// channel's segments never come out of order.
TEST(SegmentStream, LateSegmentIsDroppedOnlyBehindItsOwnChannel) {
  SegmentStream stream;
  const std::uint64_t heldUp = SegmentStreamProbe::drawTicket(stream);  // channel 0, stalled
  stream.put(numbered(2, 1));
  EXPECT_EQ(stream.tryTake()->audio[0], 2.0f);
  SegmentStreamProbe::store(stream, heldUp, numbered(1, 0));
  const std::optional<Segment> late = stream.tryTake();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->channel, 0);
  EXPECT_EQ(late->audio[0], 1.0f);

  const std::uint64_t sameChannel = SegmentStreamProbe::drawTicket(stream);  // channel 1, stalled
  stream.put(numbered(4, 1));
  EXPECT_EQ(stream.tryTake()->audio[0], 4.0f);
  SegmentStreamProbe::store(stream, sameChannel, numbered(3, 1));
  EXPECT_FALSE(stream.tryTake().has_value());

  stream.put(numbered(5, 0));  // the stream goes on as before
  EXPECT_EQ(drain(stream), std::vector<int>{5});
}
