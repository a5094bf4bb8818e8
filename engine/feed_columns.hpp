// Six writable event columns of one length, in the order every replay reads them: what the
// synthetic generator and the loaders' native passes fill. Action bytes are 'A' add, 'C'
// cancel, 'M' modify, 'T' trade, 'F' execution and 'R' clear; side bytes 'B' and 'A'.
#pragma once

#include <cstdint>
#include <span>

namespace mbo {

// The action and side bytes of the columns.
namespace feed_byte {
inline constexpr std::uint8_t kAdd = 'A';
inline constexpr std::uint8_t kCancel = 'C';
inline constexpr std::uint8_t kModify = 'M';
inline constexpr std::uint8_t kTrade = 'T';
inline constexpr std::uint8_t kExecution = 'F';
inline constexpr std::uint8_t kClear = 'R';
inline constexpr std::uint8_t kBid = 'B';
inline constexpr std::uint8_t kAsk = 'A';
}  // namespace feed_byte

struct FeedColumns {
  std::span<std::int64_t> ts_ns;
  std::span<std::uint8_t> action;
  std::span<std::uint8_t> side;
  std::span<std::int64_t> price_ticks;
  std::span<std::int32_t> size;
  std::span<std::int64_t> order_id;
};

}  // namespace mbo
