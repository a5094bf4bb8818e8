// The own orders resting at one price, in queue order, for the engine's own-order index. Own
// orders never move inside a queue and own ids grow with every placement, so queue order is
// ascending id order: an order leaves by its id in constant time at either end (where fills and
// most cancels take them) and in logarithmic time elsewhere, and n orders leave in O(n log n)
// at worst however they go.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/entry_pool.hpp"

namespace mbo {

// Not thread-safe. A removed order leaves a hole that keeps its id, so the slots stay sorted by
// id for the search; holes are swept out once they outnumber the orders, so walking the level
// costs O(orders) and a removal O(1) amortised beyond the search.
class OwnLevel {
 public:
  bool empty() const { return live_ == 0; }
  std::size_t size() const { return live_; }

  // Appends an order placed after every order here. Throws std::bad_alloc, unchanged.
  void push_back(std::int64_t order_id, EntryIndex entry) {
    assert(slots_.empty() || slots_.back().order_id < order_id);
    slots_.push_back(Slot{order_id, entry});
    ++live_;
  }

  // Removes the order with this id, which rests here. Never allocates or throws.
  void erase(std::int64_t order_id) {
    assert(live_ > 0);
    if (slots_[head_].order_id == order_id) {
      slots_[head_].entry = kNoEntry;
      while (head_ < slots_.size() && slots_[head_].entry == kNoEntry) ++head_;
    } else if (slots_.back().order_id == order_id) {
      slots_.pop_back();
      while (!slots_.empty() && slots_.back().entry == kNoEntry) slots_.pop_back();
      head_ = std::min(head_, slots_.size());
    } else {
      const auto found = std::lower_bound(
          slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end(), order_id,
          [](const Slot& slot, std::int64_t id) { return slot.order_id < id; });
      if (found == slots_.end() || found->order_id != order_id || found->entry == kNoEntry) {
        assert(false && "own order not in its level");
        return;
      }
      found->entry = kNoEntry;
    }
    --live_;
    if (slots_.size() - live_ > live_ + kSlack) sweep_holes();
  }

  // The entry of the first order; the level is not empty.
  EntryIndex front() const {
    assert(live_ > 0);
    return slots_[head_].entry;
  }

  // Visits the entry of every order, front first. visit must not change the level.
  template <class Visit>
  void for_each(Visit visit) const {
    for (std::size_t slot = head_; slot < slots_.size(); ++slot) {
      if (slots_[slot].entry != kNoEntry) visit(slots_[slot].entry);
    }
  }

  // The entries, front first: for the self-check.
  std::vector<EntryIndex> entries() const {
    std::vector<EntryIndex> out;
    out.reserve(live_);
    for_each([&out](EntryIndex entry) { out.push_back(entry); });
    return out;
  }

 private:
  struct Slot {
    std::int64_t order_id;
    EntryIndex entry;  // kNoEntry: the order left, the slot is a hole
  };

  // A few holes are left alone, so that a level of one or two orders never sweeps.
  static constexpr std::size_t kSlack = 8;

  void sweep_holes() {
    const auto kept = std::remove_if(slots_.begin(), slots_.end(),
                                     [](const Slot& slot) { return slot.entry == kNoEntry; });
    slots_.erase(kept, slots_.end());
    head_ = 0;
  }

  std::vector<Slot> slots_;
  std::size_t head_ = 0;  // the first slot that holds an order, or slots_.size()
  std::size_t live_ = 0;  // slots that hold an order
};

}  // namespace mbo
