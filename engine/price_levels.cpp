// The ladder of price levels: bitmap scans over the window, the ordered map outside it, and
// the rule that moves the window to where levels are being created.
#include "engine/price_levels.hpp"

#include <iterator>
#include <new>
#include <string>

namespace mbo {
namespace {

constexpr std::uint64_t kAllBits = ~std::uint64_t{0};

// Bits 0 to bit, inclusive.
std::uint64_t bits_up_to(std::uint64_t bit) {
  return bit == 63 ? kAllBits : (std::uint64_t{2} << bit) - 1;
}
// Bits strictly below bit.
std::uint64_t bits_below(std::uint64_t bit) { return (std::uint64_t{1} << bit) - 1; }
// Bits strictly above bit.
std::uint64_t bits_above(std::uint64_t bit) { return bit == 63 ? 0 : kAllBits << (bit + 1); }

std::uint64_t top_bit(std::uint64_t word) {
  return 63 - static_cast<std::uint64_t>(std::countl_zero(word));
}
std::uint64_t low_bit(std::uint64_t word) {
  return static_cast<std::uint64_t>(std::countr_zero(word));
}

std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

void PriceLevels::set(std::uint64_t slot) {
  Window& w = *window_;
  const std::uint64_t word = slot >> 6;
  if (w.occupied_words[word] == 0) {
    const std::uint64_t group = word >> 6;
    if (w.nonempty_words[group] == 0) w.nonempty_groups |= std::uint64_t{1} << group;
    w.nonempty_words[group] |= std::uint64_t{1} << (word & 63);
  }
  w.occupied_words[word] |= std::uint64_t{1} << (slot & 63);
}

void PriceLevels::clear(std::uint64_t slot) {
  Window& w = *window_;
  const std::uint64_t word = slot >> 6;
  w.occupied_words[word] &= ~(std::uint64_t{1} << (slot & 63));
  if (w.occupied_words[word] != 0) return;
  const std::uint64_t group = word >> 6;
  w.nonempty_words[group] &= ~(std::uint64_t{1} << (word & 63));
  if (w.nonempty_words[group] == 0) w.nonempty_groups &= ~(std::uint64_t{1} << group);
}

// The highest occupied slot below end, or kNone.
std::uint64_t PriceLevels::highest_slot_below(std::uint64_t end) const {
  if (end == 0) return kNone;
  const Window& w = *window_;
  const std::uint64_t last = end - 1;
  const std::uint64_t word = last >> 6;
  if (const std::uint64_t bits = w.occupied_words[word] & bits_up_to(last & 63)) {
    return word << 6 | top_bit(bits);
  }
  const std::uint64_t group = word >> 6;
  std::uint64_t found_word;
  if (const std::uint64_t words = w.nonempty_words[group] & bits_below(word & 63)) {
    found_word = group << 6 | top_bit(words);
  } else if (const std::uint64_t groups = w.nonempty_groups & bits_below(group)) {
    const std::uint64_t found_group = top_bit(groups);
    found_word = found_group << 6 | top_bit(w.nonempty_words[found_group]);
  } else {
    return kNone;
  }
  return found_word << 6 | top_bit(w.occupied_words[found_word]);
}

// The lowest occupied slot at or above begin (below kWindow), or kNone.
std::uint64_t PriceLevels::lowest_slot_from(std::uint64_t begin) const {
  const Window& w = *window_;
  const std::uint64_t word = begin >> 6;
  if (const std::uint64_t bits = w.occupied_words[word] & (kAllBits << (begin & 63))) {
    return word << 6 | low_bit(bits);
  }
  const std::uint64_t group = word >> 6;
  std::uint64_t found_word;
  if (const std::uint64_t words = w.nonempty_words[group] & bits_above(word & 63)) {
    found_word = group << 6 | low_bit(words);
  } else if (const std::uint64_t groups = w.nonempty_groups & bits_above(group)) {
    const std::uint64_t found_group = low_bit(groups);
    found_word = found_group << 6 | low_bit(w.nonempty_words[found_group]);
  } else {
    return kNone;
  }
  return found_word << 6 | low_bit(w.occupied_words[found_word]);
}

// Offsets count from base_, so they order the window's prices. The offsets [0, end) are the
// slots [first, first + end) of the ring, wrapping past its end.
std::uint64_t PriceLevels::highest_offset_below(std::uint64_t end) const {
  if (window_ == nullptr || window_count_ == 0 || end == 0) return kNone;
  const std::uint64_t first = slot_of(base_);
  if (first + end > kWindow) {
    const std::uint64_t slot = highest_slot_below(first + end - kWindow);
    if (slot != kNone) return slot + kWindow - first;
    end = kWindow - first;
  }
  const std::uint64_t slot = highest_slot_below(first + end);
  return slot != kNone && slot >= first ? slot - first : kNone;
}

std::uint64_t PriceLevels::lowest_offset_from(std::uint64_t begin) const {
  if (window_ == nullptr || window_count_ == 0) return kNone;
  const std::uint64_t first = slot_of(base_);
  if (first + begin < kWindow) {
    const std::uint64_t slot = lowest_slot_from(first + begin);
    if (slot != kNone) return slot - first;
    begin = kWindow - first;
  }
  const std::uint64_t slot = lowest_slot_from(first + begin - kWindow);
  return slot != kNone && slot < first ? slot + kWindow - first : kNone;
}

// The best level found from scratch.
std::optional<std::int64_t> PriceLevels::find_best() const {
  std::optional<std::int64_t> result;
  if (higher_first_) {
    const std::uint64_t offset = highest_offset_below(kWindow);
    if (offset != kNone) result = price_at(offset);
    if (!far_.empty() && (!result || far_.rbegin()->first > *result)) result = far_.rbegin()->first;
  } else {
    const std::uint64_t offset = lowest_offset_from(0);
    if (offset != kNone) result = price_at(offset);
    if (!far_.empty() && (!result || far_.begin()->first < *result)) result = far_.begin()->first;
  }
  return result;
}

std::optional<std::int64_t> PriceLevels::next_after(std::int64_t price) const {
  std::optional<std::int64_t> result;
  const bool has_window = window_ != nullptr && window_count_ != 0;
  if (higher_first_) {
    // The highest level below price.
    if (has_window && price > base_) {
      const std::uint64_t above_base =
          static_cast<std::uint64_t>(price) - static_cast<std::uint64_t>(base_);
      const std::uint64_t offset =
          highest_offset_below(above_base < kWindow ? above_base : kWindow);
      if (offset != kNone) result = price_at(offset);
    }
    auto it = far_.lower_bound(price);
    if (it != far_.begin()) {
      const std::int64_t below = std::prev(it)->first;
      if (!result || below > *result) result = below;
    }
  } else {
    // The lowest level above price.
    if (has_window) {
      std::uint64_t begin = 0;
      if (price >= base_) {
        const std::uint64_t above_base =
            static_cast<std::uint64_t>(price) - static_cast<std::uint64_t>(base_);
        begin = above_base < kWindow ? above_base + 1 : kWindow;
      }
      if (begin < kWindow) {
        const std::uint64_t offset = lowest_offset_from(begin);
        if (offset != kNone) result = price_at(offset);
      }
    }
    auto it = far_.upper_bound(price);
    if (it != far_.end() && (!result || it->first < *result)) result = it->first;
  }
  return result;
}

void PriceLevels::place(std::int64_t price, std::int64_t aggregate) {
  const std::uint64_t slot = slot_of(price);
  window_->slots[slot].aggregate = aggregate;
  set(slot);
  ++window_count_;
}

std::int64_t* PriceLevels::find_far(std::int64_t price) {
  auto it = far_.find(price);
  return it == far_.end() ? nullptr : &it->second;
}

PriceQueue* PriceLevels::find_far_queue(std::int64_t price) {
  auto it = far_queues_.find(price);
  return it == far_queues_.end() ? nullptr : &it->second;
}

void PriceLevels::erase_far_queue(std::int64_t price) { far_queues_.erase(price); }

void PriceLevels::erase(std::int64_t price) {
  if (in_window(price)) {
    clear(slot_of(price));
    --window_count_;
  } else {
    far_.erase(price);
  }
  if (price == best_) best_ = next_after(price);
}

void PriceLevels::insert(std::int64_t price, std::int64_t aggregate) {
  insert_level(price, aggregate);
  if (!best_ || (higher_first_ ? price > *best_ : price < *best_)) best_ = price;
}

void PriceLevels::insert_level(std::int64_t price, std::int64_t aggregate) {
  if (in_window(price)) {
    place(price, aggregate);
    return;
  }
  // The first level, or the first after the window emptied: the window goes to it. Nothing
  // has to leave the window then, so the move allocates nothing.
  if (window_empty()) {
    if (window_ == nullptr) window_ = std::make_unique_for_overwrite<Window>();
    move_window(price);
    place(price, aggregate);
    return;
  }
  far_.emplace(price, aggregate);
  if (vote_to_move(price)) {
    // Moving is only for speed: without memory for the levels that leave the window, it stays.
    try {
      move_window(price);
    } catch (const std::bad_alloc&) {
    }
  }
}

// Outside the window a queue goes to the map, unless the window holds nothing: then, as for
// a level, the window goes to it.
PriceQueue& PriceLevels::queue_outside_window(std::int64_t price) {
  if (!window_empty()) return far_queues_[price];
  if (window_ == nullptr) window_ = std::make_unique_for_overwrite<Window>();
  move_window(price);
  const std::uint64_t slot = slot_of(price);
  if (!queued(slot)) open_queue(slot);  // a queue the map held may have moved in
  return window_->slots[slot].queue;
}

// A majority vote over the levels created outside the window: each one near the candidate
// counts for it, each one elsewhere against it, and the window moves once the candidate has
// as many votes as the window holds levels (at least kMinVotesToMove). Scattered prices thus
// never move it, and the levels that leave the window on a move are paid for by the creations
// that voted, however a feed alternates between regions.
bool PriceLevels::vote_to_move(std::int64_t price) {
  if (votes_ == 0) {
    candidate_ = price;
    votes_ = 1;
  } else if (distance(price, candidate_) < kVoteRadius) {
    ++votes_;
  } else {
    --votes_;
  }
  if (votes_ < kMinVotesToMove || votes_ < window_count_) return false;
  votes_ = 0;
  return true;
}

// Centres the window on centre: levels and queues of the old window outside the new one move
// to the maps (the only allocation; on failure everything is as it was), then the maps' levels
// and queues inside the new window move in. Those inside both windows keep their slots.
void PriceLevels::move_window(std::int64_t centre) {
  constexpr auto kHalf = static_cast<std::int64_t>(kWindow / 2);
  std::int64_t new_base = centre < std::numeric_limits<std::int64_t>::min() + kHalf
                              ? std::numeric_limits<std::int64_t>::min()
                              : centre - kHalf;
  if (new_base > kHighestBase) new_base = kHighestBase;
  if (!window_empty()) {
    if (new_base == base_) return;
    move_out_of_window(new_base);
  }
  base_ = new_base;
  move_into_window();
}

// Moves the maps' levels and queues that lie inside the window into its slots.
void PriceLevels::move_into_window() {
  for (auto it = far_.lower_bound(base_); it != far_.end() && in_window(it->first);) {
    place(it->first, it->second);
    it = far_.erase(it);
  }
  for (auto it = far_queues_.lower_bound(base_); it != far_queues_.end() && in_window(it->first);) {
    const std::uint64_t slot = slot_of(it->first);
    open_queue(slot);
    window_->slots[slot].queue = it->second;
    it = far_queues_.erase(it);
  }
}

// Copies the levels and queues that the window at new_base will not hold into the maps, then
// clears them from the window.
void PriceLevels::move_out_of_window(std::int64_t new_base) {
  const auto leaving = [&](std::int64_t price) {
    return static_cast<std::uint64_t>(price) - static_cast<std::uint64_t>(new_base) >= kWindow;
  };
  const auto each_leaving_level = [&](auto act) {
    for (std::uint64_t offset = lowest_offset_from(0); offset != kNone;
         offset = offset + 1 < kWindow ? lowest_offset_from(offset + 1) : kNone) {
      const std::int64_t price = price_at(offset);
      if (leaving(price)) act(price, slot_at(offset));
    }
  };
  const auto each_leaving_queue = [&](auto act) {
    for_each_queued_slot([&](std::int64_t price, std::uint64_t slot) {
      if (leaving(price)) act(price, slot);
    });
  };
  try {
    each_leaving_level([&](std::int64_t price, std::uint64_t slot) {
      far_.emplace(price, window_->slots[slot].aggregate);
    });
    each_leaving_queue([&](std::int64_t price, std::uint64_t slot) {
      far_queues_.emplace(price, window_->slots[slot].queue);
    });
  } catch (...) {
    // The maps held no price of the window before: take out exactly what was copied.
    each_leaving_level([&](std::int64_t price, std::uint64_t) { far_.erase(price); });
    each_leaving_queue([&](std::int64_t price, std::uint64_t) { far_queues_.erase(price); });
    throw;
  }
  each_leaving_level([&](std::int64_t, std::uint64_t slot) {
    clear(slot);
    --window_count_;
  });
  each_leaving_queue([&](std::int64_t, std::uint64_t slot) { close_queue(slot); });
}

void PriceLevels::verify() const {
  const auto broken = [](const char* rule) {
    throw std::logic_error(std::string("price levels: ") + rule);
  };
  if (best_ != find_best()) broken("best price is stale");
  if (window_ == nullptr) {
    if (window_count_ != 0 || window_queues_ != 0) {
      broken("levels or queues counted in a window that does not exist");
    }
    if (!far_.empty() || !far_queues_.empty()) broken("levels or queues kept without a window");
    return;
  }
  if (base_ > kHighestBase) broken("window reaches past the highest price");
  std::size_t counted = 0;
  std::uint64_t groups = 0;
  for (std::uint64_t group = 0; group < kWindow / 64 / 64; ++group) {
    std::uint64_t words = 0;
    for (std::uint64_t bit = 0; bit < 64; ++bit) {
      const std::uint64_t word = window_->occupied_words[group << 6 | bit];
      counted += static_cast<std::size_t>(std::popcount(word));
      if (word != 0) words |= std::uint64_t{1} << bit;
    }
    if (window_->nonempty_words[group] != words) broken("word summary disagrees");
    if (words != 0) groups |= std::uint64_t{1} << group;
  }
  if (window_->nonempty_groups != groups) broken("group summary disagrees");
  if (counted != window_count_) broken("window count disagrees with its bitmap");
  for (const auto& [price, aggregate] : far_) {
    if (in_window(price)) broken("a level inside the window is kept outside it");
  }
  std::size_t queues = 0;
  for (const std::uint64_t word : window_->queued_words) {
    queues += static_cast<std::size_t>(std::popcount(word));
  }
  if (queues != window_queues_) broken("window queue count disagrees with its bitmap");
  for (const auto& [price, queue] : far_queues_) {
    if (in_window(price)) broken("a queue inside the window is kept outside it");
  }
}

}  // namespace mbo
