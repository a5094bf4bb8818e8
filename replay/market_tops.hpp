// The market's own best bid and ask over a feed: the book replayed with no own orders, its top
// recorded where it changes. Markouts and the plotted bid/ask band read it.
#pragma once

#include <pybind11/pybind11.h>

namespace mbo::replay {

// Adds market_tops to the module.
void add_market_tops(pybind11::module_& module);

}  // namespace mbo::replay
