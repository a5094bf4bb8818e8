"""Backtests of trading strategies on order-level market data.

A market-by-order feed (every add, cancel, modify and execution of other participants' orders)
is replayed into a limit order book, and your own simulated orders wait in its queues: a resting
order fills only once what is queued ahead of it at its price has traded.

    from matching_engine import Engine, Feed, backtest
    from matching_engine.strategies import QueueAwareQuoter
    result = backtest(feed, QueueAwareQuoter(size=2), latency_ns=50_000, taker_fee=0.5)
    result.summary["pnl_net"], result.fills, result.equity

Or drive the engine yourself:

    engine = Engine()
    rows, fills = engine.replay(feed, until_ts=feed.ts_ns[0] + 1_000_000_000)

Real data loads with load_lobster (LOBSTER message files) and load_dbn (DBN MBO files); each
returns the Feed and a LoadReport of what was read, mapped and dropped.
"""

from matching_engine._replay import FILL_DTYPE, OWN_ORDER_DTYPE
from matching_engine.engine import Engine
from matching_engine.data.feed import ACTIONS, Feed
from matching_engine.data.loaders import FeedFormatError, LoadReport, load_dbn, load_lobster
from matching_engine.run.context import Context
from matching_engine.records import Fill, Order, OrderEvent, Trade
from matching_engine.results.result import BacktestError, BacktestResult
from matching_engine.run.runner import backtest
from matching_engine.strategies import Strategy
from matching_engine.sweep import sweep

__all__ = ["ACTIONS", "FILL_DTYPE", "OWN_ORDER_DTYPE", "BacktestError", "BacktestResult",
           "Context", "Engine", "Feed", "FeedFormatError", "Fill", "LoadReport", "Order",
           "OrderEvent", "Strategy", "Trade", "backtest", "load_dbn", "load_lobster", "sweep"]
