"""What a backtest gives back: fills, the equity curve, the summary figures and the set-up."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from matching_engine.accounting import Ledger, max_drawdown


@dataclass
class BacktestResult:
    """What a backtest produced: fills (FILLS_DTYPE rows), the equity curve (EQUITY_DTYPE
    rows), the summary figures, and the set-up (strategy, parameters, latency, fees). Plain
    numpy arrays and dicts, so results pickle and travel between processes. crossed_spans
    holds the (from, to) feed times, one row each, of the stretches in which the marks found
    the market's book crossed."""

    fills: np.ndarray
    equity: np.ndarray
    summary: dict[str, Any]
    config: dict[str, Any] = field(default_factory=dict)
    crossed_spans: np.ndarray = field(default_factory=lambda: np.zeros((0, 2), np.int64))


class BacktestError(RuntimeError):
    """A backtest stopped by an error of the strategy or the feed; `result` holds what it
    had produced up to then and __cause__ the original exception."""

    def __init__(self, message: str, result: BacktestResult) -> None:
        super().__init__(message)
        self.result = result


@dataclass(frozen=True)
class RunFigures:
    """How far a run got and what it sent: the summary's figures that the ledger lacks."""

    events: int  # feed rows applied
    first_ts_ns: int
    last_ts_ns: int  # of the last row applied (the first time when none was)
    wall_seconds: float
    orders: int
    cancels: int


def summarise(run: RunFigures, ledger: Ledger, mid_ticks: float, equity: np.ndarray,
              integrity: dict[str, int] | None = None) -> dict[str, Any]:
    """The summary figures of a run, in the order they are shown. integrity, the engine's
    book_integrity counts, gives the rows after which the market's book was crossed and the
    feed time (and share of it) it spent so."""
    crossed = crossed_figures(integrity or {})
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
        "max_drawdown": max_drawdown(equity["pnl_net"]) if len(equity) else 0.0,
        "tick_value": ledger.tick_value,
        **crossed,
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
