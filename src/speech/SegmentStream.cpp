#include "speech/SegmentStream.h"

SegmentStream::~SegmentStream() {
  for (auto& slot : slots_) delete slot.exchange(nullptr);
}

void SegmentStream::settle(std::atomic<Node*>& slot, Node* node) {
  Node* hold = node;
  for (;;) {
    // Once `hold` is in the slot it belongs to the slot: read its ticket before handing it over.
    const std::uint64_t ticket = hold->ticket;
    Node* out = slot.exchange(hold, std::memory_order_acq_rel);
    if (out == nullptr) return;
    if (out->ticket < ticket) {
      delete out;  // superseded: three newer segments have been put in since
      return;
    }
    hold = out;  // we displaced a newer segment: put it back; the next exchange returns ours
  }
}

void SegmentStream::put(Segment segment) {
  if (closed_.load(std::memory_order_acquire)) return;
  store(drawTicket(), std::move(segment));
}

void SegmentStream::store(std::uint64_t ticket, Segment segment) {
  settle(slots_[ticket % capacity], new Node{ticket, std::move(segment)});
  wake();
}

void SegmentStream::wake() {
  wakes_.fetch_add(1, std::memory_order_seq_cst);
  wakes_.notify_one();
}

std::optional<Segment> SegmentStream::tryTake() {
  // Empty the slots, and again while the last round found something: a producer may store into
  // a slot already passed, and its earlier segment must not be overtaken by a later one found in
  // a slot further on. Within a slot, the newer node wins.
  std::array<Node*, capacity> held{};
  for (bool found = true; found;) {
    found = false;
    for (std::size_t i = 0; i < capacity; ++i) {
      Node* node = slots_[i].exchange(nullptr, std::memory_order_acq_rel);
      if (!node) continue;
      found = true;
      if (!held[i]) {
        held[i] = node;
      } else if (node->ticket > held[i]->ticket) {
        delete held[i];
        held[i] = node;
      } else {
        delete node;
      }
    }
  }

  std::size_t oldest = capacity;
  for (std::size_t i = 0; i < capacity; ++i) {
    if (held[i] && held[i]->ticket < nextTicket_[held[i]->segment.channel]) {
      delete held[i];  // late: a newer segment of its channel has been handed out already
      held[i] = nullptr;
    }
    if (held[i] && (oldest == capacity || held[i]->ticket < held[oldest]->ticket)) oldest = i;
  }
  for (std::size_t i = 0; i < capacity; ++i) {
    if (held[i] && i != oldest) settle(slots_[i], held[i]);
  }
  if (oldest == capacity) return std::nullopt;

  nextTicket_[held[oldest]->segment.channel] = held[oldest]->ticket + 1;
  Segment segment = std::move(held[oldest]->segment);
  delete held[oldest];
  return segment;
}

std::optional<Segment> SegmentStream::take() {
  for (;;) {
    const std::uint32_t seen = wakes_.load(std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_acquire)) return std::nullopt;
    if (auto segment = tryTake()) return segment;
    wakes_.wait(seen, std::memory_order_seq_cst);
  }
}

void SegmentStream::close() {
  closed_.store(true, std::memory_order_release);
  wakes_.fetch_add(1, std::memory_order_seq_cst);
  wakes_.notify_all();
}
