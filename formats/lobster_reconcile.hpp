// Reconciliation of a LOBSTER feed with its orderbook file. A file of N levels carries only the
// messages that touch its first N levels, so a replay of its messages alone keeps orders that
// left the window and misses orders that entered it unseen. After every message, the market's
// first N levels of each side are made equal to the orderbook row of that message by ordinary
// feed events appended behind the message's own. Plain C++, no Python: the loader parses the
// files and words the report. Prices are ticks, sizes lots, times the feed's nanoseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mbo::formats {

// The feed's rows as the loader built them: an opening seed of adds, then each message's events
// ('A' add, 'C' cancel, 'F' execution) in file order.
struct LobsterEvents {
  std::span<const std::int64_t> ts_ns;
  std::span<const std::uint8_t> action;
  std::span<const std::uint8_t> side;
  std::span<const std::int64_t> price_ticks;
  std::span<const std::int32_t> size;
  std::span<const std::int64_t> order_id;
};

// The orderbook file, row k the first N levels after message k: per level ask price, ask size,
// bid price, bid size, rows of 4N values. An empty level has size 0 (its price is ignored).
struct LobsterBook {
  std::span<const std::int64_t> values;
  std::size_t levels;
};

// Where each message's events end: message k's rows are [message_end[k-1], message_end[k]),
// message -1 ending at seed_rows; message_ts_ns[k] is the time its patches carry.
struct LobsterMessages {
  std::size_t seed_rows;
  std::span<const std::int64_t> message_end;
  std::span<const std::int64_t> message_ts_ns;
};

// The patch events by rule, and the lots each moved.
struct ReconcileCounts {
  std::int64_t left_window = 0;      // cancels: market quantity where the file shows none
  std::int64_t left_window_lots = 0;
  std::int64_t trimmed = 0;          // cancels of the newest orders of a level above the file
  std::int64_t trimmed_lots = 0;
  std::int64_t restored = 0;         // front adds: a level below the file gains what it lacks
  std::int64_t restored_lots = 0;
  std::int64_t aimed_restored = 0;   // rows of unseen orders aimed at restored quantity
  std::int64_t aimed_newest = 0;     // cancels of unseen orders aimed at a level's newest order
};

// The reconciled feed: every input row in order, each message's patches right behind its rows.
struct ReconciledFeed {
  std::vector<std::int64_t> ts_ns;
  std::vector<std::uint8_t> action;
  std::vector<std::uint8_t> side;
  std::vector<std::int64_t> price_ticks;
  std::vector<std::int32_t> size;
  std::vector<std::int64_t> order_id;
  std::vector<std::int64_t> message_end;  // where each message's rows and patches end
  ReconcileCounts counts;
};

// Replays the market's orders of `events` and patches them to `book` after every message; the
// patches' front adds take fresh ids first_patch_id, first_patch_id - 1, .... Throws
// std::invalid_argument when the spans disagree in length or an action is not 'A', 'C' or 'F'.
ReconciledFeed reconcile_lobster(const LobsterEvents& events, const LobsterMessages& messages,
                                 const LobsterBook& book, std::int64_t first_patch_id);

}  // namespace mbo::formats
