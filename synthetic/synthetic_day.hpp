// The seeded synthetic trading day: a realistic market-by-order stream of one instrument over a
// session, made against the generator's own order book so that every event is valid against
// it. Times are nanoseconds after the first day's midnight, prices integer ticks, sizes integer
// lots. Plain C++, no Python: matching_engine.synthetic holds the defaults of the shape and
// wraps the columns in a Feed.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/feed_columns.hpp"

namespace mbo::synthetic {

// What the market looks like, field for field matching_engine.synthetic.FeedShape.
//
// The generator runs on an activity clock on which every stream of events keeps one rate and
// every lifetime one mean; the session maps it to the time of day, busier at the open and the
// close. A day needing more activity than one session holds goes on at the next day's open.
struct DayShape {
  // Times of day in ns after midnight; open before close, both within one day.
  std::int64_t session_open_ns;
  std::int64_t session_close_ns;
  // The rate of activity at the open and the close relative to midday's, and how fast that
  // extra activity fades: by a factor e over this fraction of the session.
  double open_activity;
  double close_activity;
  double activity_decay;
  std::int64_t start_price_ticks;
  std::int64_t first_order_id;
  // Arrivals (adds, aggressors, moves of the fair price) come as a Poisson stream; this is
  // the mean gap over the session.
  double mean_arrival_gap_ns;
  // Shares of the arrivals; the rest are adds.
  double fair_move_share;
  double trade_share;
  // After a move of the fair price, the mean delay before each order it leaves stale is pulled.
  double stale_cancel_mean_ns;
  // How an aggressor's trades are written: 'F', an execution of each resting order it reaches
  // followed by that order's cancel or modify, or 'T', one trade per resting order.
  std::uint8_t trade_action;
  // Adds land a geometric number of ticks beyond the touch the fair price implies.
  double level_decay;  // probability of one more tick away
  std::int64_t max_levels;
  // Sizes in lots: a rounded log-normal, clipped to 1..max_size.
  double size_log_mean;
  double size_log_sigma;
  std::int32_t max_size;
  // Lifetimes on the activity clock: a mixture of exponentials, as (weight, mean in ns).
  std::vector<std::pair<double, double>> lifetimes;
  double modify_share;          // of new orders, modified once during their life
  double partial_cancel_share;  // of cancels, taking only part of the order
  // Modifies: a smaller or a larger size keeps the queue place; the rest move the price.
  double modify_down_share;
  double modify_up_share;
  // Aggressors: size relative to a resting order's; direction leans toward the fair price.
  double aggressor_size_factor;
  double lean_buy_share;
};

// Where the day is written: the feed's columns, one row per event; actions 'A', 'C', 'M' and
// either 'F' or 'T'.
using DayColumns = FeedColumns;

// Throws std::invalid_argument naming the first field of the shape that is out of range.
void validate_shape(const DayShape& shape);

// Fills every row of `out` with the day of this seed and shape: the same arguments give the
// same rows (log and exp come from the C library, so this holds across runs of one platform).
// An aggressor's rows share one time; otherwise times rise strictly. The last row may be an
// execution whose cancel or modify falls beyond the day's end.
// Throws std::invalid_argument for a shape out of range, columns of unequal length or more than
// 2**32 - 1 rows, and std::overflow_error if the day's clock would pass 2**62 ns.
void generate_day(const DayShape& shape, std::uint64_t seed, const DayColumns& out);

}  // namespace mbo::synthetic
