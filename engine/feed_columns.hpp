// Six writable event columns of one length, in the order every replay reads them: what the
// synthetic generator and the loaders' native passes fill. Action bytes are 'A' add, 'C'
// cancel, 'M' modify, 'T' trade, 'F' execution and 'R' clear; side bytes 'B' and 'A'.
#pragma once

#include <cstdint>
#include <span>

namespace mbo {

struct FeedColumns {
  std::span<std::int64_t> ts_ns;
  std::span<std::uint8_t> action;
  std::span<std::uint8_t> side;
  std::span<std::int64_t> price_ticks;
  std::span<std::int32_t> size;
  std::span<std::int64_t> order_id;
};

}  // namespace mbo
