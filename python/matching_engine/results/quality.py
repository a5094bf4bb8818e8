"""How good a run's fills were, and the figures of the run as a whole.

Markouts compare each fill's price with the market's mid a fixed span of feed time later: for
a buy, mid later minus price; for a sell, price minus mid later; positive means the market
moved the strategy's way. The mid is the market's own (a book replayed without own orders),
looked up by binary search over its changes, so the work is a few vectorised passes however
many fills there are. A horizon that ends after the feed's last event has no markout (NaN).
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from matching_engine import _replay
from matching_engine.run.accounting import FILLS_DTYPE, MARKOUT_NAMES
from matching_engine.results.clock import Clock
from matching_engine.data.feed import Feed

# Markout horizons: name and span of feed time in nanoseconds.
HORIZONS: tuple[tuple[str, int], ...] = (
    ("1ms", 1_000_000), ("10ms", 10_000_000), ("100ms", 100_000_000),
    ("1s", 1_000_000_000), ("10s", 10_000_000_000), ("60s", 60_000_000_000))
assert tuple(name for name, _ in HORIZONS) == MARKOUT_NAMES

# The market's top over a feed, one row per change: the time from which it holds and the best
# bid and ask in ticks (-1 for an empty side).
MARKET_DTYPE = np.dtype([("ts_ns", np.int64), ("bid_ticks", np.int64), ("ask_ticks", np.int64)])

# Per-interval PnL for Sharpe and Sortino: one-minute intervals of feed time, annualised as
# 252 days of 390 such minutes (a 6.5-hour equity session).
RATIO_INTERVAL_NS = 60_000_000_000
INTERVALS_PER_YEAR = 252 * 390


def market_tops(feed: Feed) -> np.ndarray:
    """The market's best bid and ask over the feed (MARKET_DTYPE rows), from a native replay
    of its events with no own orders, read at the ends of the venue's events."""
    ts, action, side, price_ticks, size, order_id = feed.columns()
    ts_ns, bid, ask = _replay.market_tops(ts, action, side, price_ticks, size, order_id,
                                          event_end=feed.event_end)
    tops = np.empty(len(ts_ns), MARKET_DTYPE)
    tops["ts_ns"], tops["bid_ticks"], tops["ask_ticks"] = ts_ns, bid, ask
    return tops


def market_mids(tops: np.ndarray) -> np.ndarray:
    """The mid of each row of tops; while a side is empty, the last mid with both sides (NaN
    before the first)."""
    both = (tops["bid_ticks"] >= 0) & (tops["ask_ticks"] >= 0)
    mids = np.where(both, (tops["bid_ticks"] + tops["ask_ticks"]) / 2, np.nan)
    last = np.where(both, np.arange(len(tops)), -1)
    np.maximum.accumulate(last, out=last)
    return np.where(last >= 0, mids[np.maximum(last, 0)], np.nan)


def mids_at(tops: np.ndarray, times_ns: np.ndarray, end_ts_ns: int) -> np.ndarray:
    """The market's mid at each time (the state after every event up to and at it); NaN
    before the first two-sided book and after end_ts_ns."""
    mids = market_mids(tops)
    where = np.searchsorted(tops["ts_ns"], times_ns, side="right") - 1
    found = np.where(where >= 0, mids[np.maximum(where, 0)] if len(mids) else np.nan, np.nan)
    return np.where(times_ns <= end_ts_ns, found, np.nan)


def markout_ticks(fills: np.ndarray, tops: np.ndarray, end_ts_ns: int) -> np.ndarray:
    """Markouts in ticks, one row per fill and one column per horizon of HORIZONS."""
    spans = np.array([span for _, span in HORIZONS], np.int64)
    later = mids_at(tops, fills["ts_ns"][:, None] + spans[None, :], end_ts_ns)
    sign = np.where(fills["side"] == "B", 1.0, -1.0)[:, None]
    ticks: np.ndarray = sign * (later - fills["price_ticks"][:, None])
    return ticks


def weighted_markouts(ticks: np.ndarray, lots: np.ndarray) -> dict[str, float]:
    """Lot-weighted average markout per horizon over the fills that have one (NaN: none)."""
    averages = {}
    for column, (name, _) in enumerate(HORIZONS):
        known = ~np.isnan(ticks[:, column])
        weight = lots[known].sum()
        averages[name] = float(np.dot(ticks[known, column], lots[known]) / weight) \
            if weight else math.nan
    return averages


def markout_summary(fills: np.ndarray) -> dict[str, dict[str, float]]:
    """summary entries of average markouts: over all fills, per side, maker and taker."""
    ticks = np.column_stack([fills[f"markout_ticks_{name}"] for name, _ in HORIZONS]) \
        if len(fills) else np.empty((0, len(HORIZONS)))
    lots = fills["size"].astype(np.float64)
    groups = {"": np.ones(len(fills), bool), "_buy": fills["side"] == "B",
              "_sell": fills["side"] == "A", "_maker": ~fills["taker"], "_taker": fills["taker"]}
    return {f"markouts_ticks{suffix}": weighted_markouts(ticks[mask], lots[mask])
            for suffix, mask in groups.items()}


def interval_pnl(equity: np.ndarray, first_ts_ns: int, last_ts_ns: int,
                 interval_ns: int = RATIO_INTERVAL_NS) -> tuple[np.ndarray, int]:
    """PnL after fees of each whole interval from first_ts_ns, read off the equity marks (the
    last mark at or before each interval's end), as (the returns of the intervals that hold a
    mark, the number of whole intervals). The others return 0: no mark, no change. Sparse, so
    that a feed spanning years (a record far in the future) costs what its marks cost."""
    intervals = max(0, (last_ts_ns - first_ts_ns) // interval_ns)
    if len(equity) == 0 or intervals < 1:
        return np.empty(0), 0
    # The interval whose end a mark counts towards: end j covers (end j-1, end j].
    offset = equity["ts_ns"].astype(np.int64) - first_ts_ns
    which = np.where(offset <= 0, 0, (offset + interval_ns - 1) // interval_ns)
    inside = which <= intervals
    which, pnl = which[inside], equity["pnl_net"][inside]
    if len(which) == 0:
        return np.empty(0), intervals
    last_of_each = np.flatnonzero(np.append(which[1:] != which[:-1], True))
    ends, values = which[last_of_each], pnl[last_of_each]
    before = np.concatenate(([0.0], values[:-1]))
    returns = values - before
    return returns[ends >= 1], int(intervals)


def sharpe_sortino(returns: np.ndarray, count: int | None = None) -> tuple[float, float]:
    """Annualised Sharpe and Sortino ratios of per-interval PnL (NaN when undefined: fewer
    than two intervals, or no spread). count, when larger than len(returns), adds intervals
    of no change."""
    n = len(returns) if count is None else max(count, len(returns))
    if n < 2:
        return math.nan, math.nan
    scale = math.sqrt(INTERVALS_PER_YEAR)
    mean = float(np.sum(returns)) / n
    squares = float(np.sum((returns - mean) ** 2)) + (n - len(returns)) * mean * mean
    spread = math.sqrt(squares / (n - 1))
    downside = math.sqrt(float(np.sum(np.minimum(returns, 0.0) ** 2)) / n)
    sharpe = mean / spread * scale if spread > 0 else math.nan
    sortino = mean / downside * scale if downside > 0 else math.nan
    return sharpe, sortino


def drawdown_span(equity: np.ndarray) -> tuple[float, int | None, int | None]:
    """(max drawdown of PnL after fees, time of its peak, time of its trough); the peak starts
    at 0, the profit before the first trade, at the first mark."""
    if len(equity) == 0:
        return 0.0, None, None
    pnl = equity["pnl_net"]
    peaks = np.maximum.accumulate(np.maximum(pnl, 0.0))
    falls = peaks - pnl
    trough = int(np.argmax(falls))
    if falls[trough] <= 0:
        return 0.0, None, None
    at_peak = np.flatnonzero(np.maximum(pnl[:trough + 1], 0.0) >= peaks[trough])
    peak = int(at_peak[0]) if len(at_peak) else 0
    return float(falls[trough]), int(equity["ts_ns"][peak]), int(equity["ts_ns"][trough])


def run_figures(fills: np.ndarray, equity: np.ndarray, summary: dict[str, Any],
                lots_sent: int, tick_value: float, clock: Clock) -> dict[str, Any]:
    """The per-run figures of fill quality and risk, in the order they are shown."""
    lots = int(fills["size"].sum()) if len(fills) else 0
    maker_lots = int(fills["size"][~fills["taker"]].sum()) if len(fills) else 0
    notional = float(np.dot(fills["price_ticks"].astype(np.float64), fills["size"])) \
        * tick_value if len(fills) else 0.0
    returns, intervals = interval_pnl(equity, summary["first_ts_ns"], summary["last_ts_ns"])
    sharpe, sortino = sharpe_sortino(returns, intervals)
    drawdown, peak, trough = drawdown_span(equity)
    nan = math.nan
    return {
        "lots_sent": lots_sent,
        "fill_ratio": lots / lots_sent if lots_sent else nan,
        "cancels_per_fill": summary["cancels"] / summary["fills"] if summary["fills"] else nan,
        "maker_share": maker_lots / lots if lots else nan,
        "turnover_lots": lots,
        "turnover_notional": notional,
        "pnl_per_lot": summary["pnl_net"] / lots if lots else nan,
        "sharpe": sharpe,
        "sortino": sortino,
        "ratio_interval": f"{RATIO_INTERVAL_NS // 1_000_000_000}s PnL, x sqrt(252 x 390)",
        "max_drawdown_from": "" if peak is None else clock.time_text(peak),
        "max_drawdown_to": "" if trough is None else clock.time_text(trough),
    }


def fill_table(recorded: np.ndarray, tops: np.ndarray, end_ts_ns: int,
               tick_value: float) -> np.ndarray:
    """The fills of a result (FILLS_DTYPE): the recorded columns and the markouts of each
    fill, in ticks and in currency for its lots."""
    fills = np.zeros(len(recorded), FILLS_DTYPE)
    for name in recorded.dtype.names or ():
        fills[name] = recorded[name]
    ticks = markout_ticks(recorded, tops, end_ts_ns) if len(recorded) else \
        np.empty((0, len(HORIZONS)))
    money = ticks * (recorded["size"] * tick_value)[:, None]
    for column, (name, _) in enumerate(HORIZONS):
        fills[f"markout_ticks_{name}"] = ticks[:, column]
        fills[f"markout_{name}"] = money[:, column]
    return fills


def idle_reason(tops: np.ndarray) -> str:
    """Why a run with no fills could not trade, when the market says why ("" otherwise)."""
    if len(tops) == 0:
        return "no fills: the feed never formed a book"
    if not np.any(tops["bid_ticks"] >= 0):
        return "no fills: the bid side of the book was never quoted"
    if not np.any(tops["ask_ticks"] >= 0):
        return "no fills: the ask side of the book was never quoted"
    if not np.any((tops["bid_ticks"] >= 0) & (tops["ask_ticks"] >= 0)):
        return "no fills: the two sides of the book were never quoted at the same time"
    if not np.any(tops["ts_ns"] > tops["ts_ns"][0]):
        return "no fills: the feed holds a single instant, so no order could arrive in it"
    return ""
