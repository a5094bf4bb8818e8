"""The summary of a run: what it covered in clock time, its money, the book's integrity, fill
quality and risk, in the order they are shown."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from matching_engine.run.accounting import EQUITY_DTYPE, FeeSchedule, Ledger, max_drawdown
from matching_engine.results.clock import Clock
from matching_engine.results.quality import (MARKET_DTYPE, idle_reason, markout_summary,
                                     run_figures)
from matching_engine.results.result import RunFigures


def clock_head(run: RunFigures, clock: Clock) -> dict[str, Any]:
    """What the run covered in clock time: instrument, date, zone, first and last event."""
    return {
        "instrument": run.instrument or "-",
        "date": clock.date_text(run.first_ts_ns) or "-",
        "time_zone": clock.label,
        "start": clock.time_text(run.first_ts_ns),
        "end": clock.time_text(run.last_ts_ns),
    }


def summarise(run: RunFigures, ledger: Ledger, mid_ticks: float, equity: np.ndarray,
              fills: np.ndarray | None = None, market: np.ndarray | None = None,
              clock: Clock | None = None,
              integrity: dict[str, int] | None = None) -> dict[str, Any]:
    """The summary figures of a run, in the order they are shown: what it covered, the
    ledger's figures, the book's integrity (integrity, the engine's book_integrity counts:
    the rows after which the market's book was crossed and the feed time, and share of it,
    it spent so), then (given the fills with their markouts and the market) fill quality
    and the risk figures, and notes on why nothing traded when nothing did."""
    clock = clock or Clock()
    summary = {**clock_head(run, clock), **ledger_figures(run, ledger, mid_ticks, equity),
               **crossed_figures(integrity or {})}
    if fills is None:
        return summary
    summary.update(markout_summary(fills))
    summary.update(run_figures(fills, equity, summary, run.lots_sent, ledger.tick_value, clock))
    reason = idle_reason(market if market is not None else np.empty(0, MARKET_DTYPE)) \
        if len(fills) == 0 else ""
    summary["notes"] = [reason] if reason else []
    return summary


def ledger_figures(run: RunFigures, ledger: Ledger, mid_ticks: float,
                   equity: np.ndarray) -> dict[str, Any]:
    """Events, orders, fills, position and money of a run."""
    gross = ledger.gross(mid_ticks)
    wall = run.wall_seconds
    return {
        "events": run.events,
        "first_ts_ns": run.first_ts_ns,
        "last_ts_ns": run.last_ts_ns,
        "feed_seconds": (run.last_ts_ns - run.first_ts_ns) / 1e9,
        "wall_seconds": wall,
        "events_per_second": run.events / wall if wall > 0 else 0.0,
        "orders": run.orders,
        "cancels": run.cancels,
        "modifies": run.modifies,
        "fills": ledger.maker_fills + ledger.taker_fills,
        "maker_fills": ledger.maker_fills,
        "taker_fills": ledger.taker_fills,
        "volume": ledger.volume,
        "position": ledger.position,
        "cash": ledger.cash,
        "mid_ticks": mid_ticks,
        "pnl_realised": ledger.realised,
        "pnl_gross": gross,
        "fees": ledger.fees,
        "pnl_net": gross - ledger.fees,
        "pnl_liquidation": run.pnl_liquidation,
        "timer_ticks_merged": run.timer_ticks_merged,
        "data_latency_median_ns": run.data_latency_median_ns,
        "data_latency_p99_ns": run.data_latency_p99_ns,
        "max_drawdown": max_drawdown(equity["pnl_net"]) if len(equity) else 0.0,
        "tick_value": ledger.tick_value,
    }


def crossed_figures(integrity: dict[str, int]) -> dict[str, Any]:
    """crossed_rows, crossed_seconds, crossed_share (of the feed time) and
    first_crossed_ts_ns (-1: never; a number, so that sweep tables keep one type) of the
    counts."""
    feed_ns = integrity.get("feed_ns", 0)
    crossed_ns = integrity.get("crossed_ns", 0)
    return {
        "crossed_rows": int(integrity.get("crossed_rows", 0)),
        "crossed_seconds": crossed_ns / 1e9,
        "crossed_share": crossed_ns / feed_ns if feed_ns > 0 else 0.0,
        "first_crossed_ts_ns": int(integrity.get("first_crossed_ts_ns", -1)),
    }


def summary_keys() -> list[str]:
    """The keys of a backtest's summary, in their order."""
    empty = RunFigures(events=0, first_ts_ns=0, last_ts_ns=0, wall_seconds=0.0, orders=0,
                       cancels=0)
    return list(summarise(empty, Ledger(1.0, FeeSchedule(0.0, 0.0, "lot")), math.nan,
                          np.zeros(0, EQUITY_DTYPE)))
