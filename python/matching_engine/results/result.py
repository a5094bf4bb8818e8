"""What a backtest gives back: fills, the equity curve, the summary figures and the set-up,
and the error that stops a run with what it had produced."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from matching_engine.results.quality import MARKET_DTYPE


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
    # The market's own best bid and ask over the feed (quality.MARKET_DTYPE rows, one per
    # change); what the markouts and the plotted band are read from.
    market: np.ndarray = field(default_factory=lambda: np.empty(0, MARKET_DTYPE))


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
    modifies: int = 0
    # Net profit with the final position closed against the final book (Ledger.liquidation).
    pnl_liquidation: float = math.nan
    lots_sent: int = 0
    instrument: str = ""
    timer_ticks_merged: int = 0  # quiet timer ticks merged into a later one past the budget
    # Of the feed's receive time less its venue time, when the strategy heard rows at their
    # receive times (feed_latency_ns="data"); NaN otherwise.
    data_latency_median_ns: float = math.nan
    data_latency_p99_ns: float = math.nan
