"""Backtests of trading strategies on order-level market data.

A market-by-order feed (every add, cancel, modify and execution of other participants' orders)
is replayed into a limit order book, and your own simulated orders wait in its queues: a resting
order fills only once what is queued ahead of it at its price has traded.

    from matching_engine import Engine, Feed
    engine = Engine()
    rows, fills = engine.replay(feed, until_ts=feed.ts_ns[0] + 1_000_000_000)
"""

from matching_engine._replay import FILL_DTYPE, OWN_ORDER_DTYPE
from matching_engine.engine import Engine
from matching_engine.feed import ACTIONS, Feed
from matching_engine.sweep import sweep

__all__ = ["ACTIONS", "FILL_DTYPE", "OWN_ORDER_DTYPE", "Engine", "Feed", "sweep"]
