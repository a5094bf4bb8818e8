// Replay of whole event columns through the engine in one call: all fills, fills with a
// mid-price mark series, or rows up to the first one that fills an own order.
// Every driver validates all six columns before the first row and never releases the
// interpreter lock. A row that fails stops the batch; the exception it raises carries
// rows_applied and fills, the rows already applied and the fills they caused.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "engine/matching_engine.hpp"

namespace mbo {

// All fills of every row, in row order.
std::vector<FillRow> apply_events_batch(MatchingEngineCpp& engine, const pybind11::buffer& ts_ns,
                                        const pybind11::buffer& action,
                                        const pybind11::buffer& side,
                                        const pybind11::buffer& price_ticks,
                                        const pybind11::buffer& size,
                                        const pybind11::buffer& order_id);

// (fills, mark_ts_ns, mark_bid_ask_sum): after every row that leaves both sides of the book
// with a level, the row's time and best bid plus best ask, as packed little-endian int64.
pybind11::tuple apply_events_batch_with_marks(
    MatchingEngineCpp& engine, const pybind11::buffer& ts_ns, const pybind11::buffer& action,
    const pybind11::buffer& side, const pybind11::buffer& price_ticks, const pybind11::buffer& size,
    const pybind11::buffer& order_id);

// (rows applied, fills of the last row): stops after the first row that fills an own order,
// or after the last row with an empty list.
pybind11::tuple apply_events_until_fill(MatchingEngineCpp& engine, const pybind11::buffer& ts_ns,
                                        const pybind11::buffer& action,
                                        const pybind11::buffer& side,
                                        const pybind11::buffer& price_ticks,
                                        const pybind11::buffer& size,
                                        const pybind11::buffer& order_id);

}  // namespace mbo
