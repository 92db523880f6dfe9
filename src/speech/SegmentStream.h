#pragma once
// The stream that carries segments from the speech gates to the transcriber's consumer. It
// keeps only the newest three segments that the consumer has not yet taken: putting in a fourth
// while three wait discards the oldest waiting one, partial or final, without notice.
//
// Putting a segment in never blocks and takes no lock, so the capture threads (there are two
// producers, one per channel; any thread may put) are never held up by the consumer.
//
// How it works. Every put draws a ticket from an atomic counter; tickets give the order of the
// segments. There are three slots, each an atomic pointer to a heap node; the segment with ticket
// t goes to slot t % 3. Both sides move nodes in and out of slots only with atomic exchanges, so
// whoever gets a node out of a slot owns it alone and may read and free it; nobody ever reads a
// node that sits in a slot. A slot keeps the newer of two nodes: when an exchange brings out a
// node with an older ticket, that node is discarded (this is the "oldest of four" drop, since
// tickets t and t + 3 share a slot); when it brings out a newer one (a producer that was
// overtaken between drawing its ticket and storing), the newer one is put back and the older
// discarded. The consumer empties all three slots (repeating the round while it still finds
// nodes, so that a producer's earlier segment stored into a slot already passed is not overtaken
// by its later one), keeps the oldest node and puts the others back under the same rule, so a
// segment put in meanwhile still wins over an older one. Segments come out in ticket order (a
// late one aside, below), so the segments of one channel keep their order: a node that turns
// up late, with a ticket older than one of its own channel already handed out (possible only
// while an overtaken producer briefly holds a newer node out of its slot), is discarded like
// any other superseded segment. A late node whose channel has handed out nothing newer is
// still handed out: a producer held up between drawing its ticket and storing must not lose its
// segment to the other channel's. At most three nodes sit in the slots; a put does one
// exchange, or a few when it was overtaken; only the consumer repeats.
//
// Waking: a 32-bit counter that every put (and close) raises, with C++20 atomic wait/notify
// (a futex on Linux). The consumer reads the counter before it looks into the slots and sleeps
// only while the counter still has that value, so a put between the look and the sleep is
// never missed.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "speech/Segment.h"

class SegmentStream {
 public:
  static constexpr std::size_t capacity = 3;

  // The input side: a handle that puts segments into the stream. Copyable; valid while the
  // stream lives.
  class Continuation {
   public:
    explicit Continuation(SegmentStream* stream) : stream_(stream) {}
    // Puts a segment in; returns at once, from any thread.
    void yield(Segment segment) const { stream_->put(std::move(segment)); }

   private:
    SegmentStream* stream_;
  };

  SegmentStream() = default;
  ~SegmentStream();
  SegmentStream(const SegmentStream&) = delete;
  SegmentStream& operator=(const SegmentStream&) = delete;

  Continuation continuation() { return Continuation(this); }

  // Producer side: any thread, never blocks, no lock. Discarded once the stream is closed.
  void put(Segment segment);

  // Consumer side (one thread at a time): the oldest waiting segment, or nothing when none waits.
  std::optional<Segment> tryTake();
  // Consumer side: waits for the oldest waiting segment; nothing once the stream is closed.
  std::optional<Segment> take();

  // Ends the stream: a waiting take() returns nothing, later puts are discarded.
  void close();

 private:
  struct Node {
    std::uint64_t ticket;
    Segment segment;
  };

  // Stores `node` into `slot`, keeping the newer of it and whatever the slot held.
  static void settle(std::atomic<Node*>& slot, Node* node);
  void wake();
  // The two halves of put(): drawing the ticket and storing the node under it.
  std::uint64_t drawTicket() { return tickets_.fetch_add(1, std::memory_order_relaxed); }
  void store(std::uint64_t ticket, Segment segment);

  friend struct SegmentStreamProbe;  // tests: a producer held up between the two halves

  std::array<std::atomic<Node*>, capacity> slots_{};
  std::atomic<std::uint64_t> tickets_{0};
  std::atomic<std::uint32_t> wakes_{0};
  std::atomic<bool> closed_{false};
  // Consumer only, per channel: every older ticket of that channel has been handed out or dropped.
  std::array<std::uint64_t, 256> nextTicket_{};
  static_assert(sizeof(Channel) == 1, "one entry of nextTicket_ per channel number");

  static_assert(std::atomic<Node*>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free &&
                    std::atomic<std::uint32_t>::is_always_lock_free,
                "the stream's shared values must be lock-free atomics");
};
