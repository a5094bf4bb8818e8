"""Money of a backtest: cash, position, fees and profit, in the feed's currency.

Prices arrive in ticks and sizes in lots; one tick of one lot is worth `tick_value` (the feed's
tick size times the contract multiplier). Fees are charged per lot or in basis points of a
fill's notional value, separately for maker and taker fills; a negative fee is a rebate.
Profit is marked to the mid price: gross before fees, net after them.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np

FEE_UNITS = ("lot", "bps")

# One row per own fill as the run records it; order_id is the strategy's id of the order,
# side "B" or "A" (the same str as in callbacks), position and cash are the values just after
# the fill (cash net of fees). queue_ahead_arrival is the lots queued ahead of the order when it
# came to rest, queue_ahead_fill those ahead of it as last seen before the fill (both -1 for a
# taker fill); wait_ns is feed time from the order's arrival at the book to the fill.
RECORDED_FILLS_DTYPE = np.dtype([
    ("ts_ns", np.int64),
    ("order_id", np.int64),
    ("side", "<U1"),
    ("price_ticks", np.int64),
    ("size", np.int32),
    ("taker", np.bool_),
    ("fee", np.float64),
    ("position", np.int64),
    ("cash", np.float64),
    ("queue_ahead_arrival", np.int64),
    ("queue_ahead_fill", np.int64),
    ("wait_ns", np.int64),
])

# The fills of a result: the recorded columns, then markouts at each horizon (1ms ... 60s), in
# ticks (markout_ticks_1ms, ...) and in currency for the fill's lots (markout_1ms, ...);
# positive is good for the strategy, NaN where the horizon passes the feed's end.
MARKOUT_NAMES = ("1ms", "10ms", "100ms", "1s", "10s", "60s")
FILLS_DTYPE = np.dtype(
    RECORDED_FILLS_DTYPE.descr
    + [(f"markout_ticks_{name}", np.float64) for name in MARKOUT_NAMES]
    + [(f"markout_{name}", np.float64) for name in MARKOUT_NAMES])

# One row per mark: at every wake-up of the strategy and on a fixed grid of feed time (grid
# True). mid_ticks is the market's mid, own orders left out; NaN until both sides had orders.
# quote_bid_ticks and quote_ask_ticks are the best own resting buy and sell (NaN for none).
EQUITY_DTYPE = np.dtype([
    ("ts_ns", np.int64),
    ("mid_ticks", np.float64),
    ("position", np.int64),
    ("cash", np.float64),
    ("fees", np.float64),
    ("pnl_realised", np.float64),
    ("pnl_gross", np.float64),
    ("pnl_net", np.float64),
    ("grid", np.bool_),
    ("quote_bid_ticks", np.float64),
    ("quote_ask_ticks", np.float64),
])


@dataclass(frozen=True)
class FeeSchedule:
    """Fees per fill: maker and taker rates in currency per lot (unit "lot") or in basis
    points of the notional value (unit "bps"). Negative rates are rebates."""

    maker: float = 0.0
    taker: float = 0.0
    unit: str = "lot"

    def __post_init__(self) -> None:
        if self.unit not in FEE_UNITS:
            raise ValueError(f"fee unit must be 'lot' or 'bps', got {self.unit!r}")

    def fee(self, notional: float, size: int, taker: bool) -> float:
        """The fee of one fill of `size` lots worth `notional` in currency."""
        rate = self.taker if taker else self.maker
        if self.unit == "lot":
            return rate * size
        return rate * 1e-4 * abs(notional)


class Ledger:
    """Cash, position, fees and realised profit, kept fill by fill.

    Cash counts trade flows only (a buy pays price x size x tick value); fees are kept apart,
    so that gross profit is cash + position marked to mid and net profit is gross - fees.
    Realised profit uses the average entry price of the open position.
    """

    def __init__(self, tick_value: float, fees: FeeSchedule) -> None:
        if not tick_value > 0:
            raise ValueError(f"tick value must be positive, got {tick_value}")
        self.tick_value = tick_value
        self.schedule = fees
        self.cash = 0.0
        self.position = 0
        self.fees = 0.0
        self.realised = 0.0
        self.entry_ticks = 0.0  # average entry price of the open position
        self.volume = 0
        self.maker_fills = 0
        self.taker_fills = 0

    def fill(self, buy: bool, price_ticks: int, size: int, taker: bool) -> float:
        """Books one fill and returns its fee."""
        notional = price_ticks * size * self.tick_value
        fee = self.schedule.fee(notional, size, taker)
        signed = size if buy else -size
        self._realise(signed, price_ticks)
        self.cash -= notional if buy else -notional
        self.position += signed
        self.fees += fee
        self.volume += size
        if taker:
            self.taker_fills += 1
        else:
            self.maker_fills += 1
        return fee

    def _realise(self, signed: int, price_ticks: int) -> None:
        held = self.position
        if held == 0 or (held > 0) == (signed > 0):
            # Opening or adding: the entry price becomes the size-weighted average.
            total = held + signed
            self.entry_ticks = (self.entry_ticks * held + price_ticks * signed) / total
            return
        closed = min(abs(signed), abs(held))
        direction = 1 if held > 0 else -1
        self.realised += (price_ticks - self.entry_ticks) * closed * direction * self.tick_value
        if abs(signed) > abs(held):
            self.entry_ticks = float(price_ticks)  # the fill reversed the position
        elif abs(signed) == abs(held):
            self.entry_ticks = 0.0

    def gross(self, mid_ticks: float) -> float:
        """Profit before fees with the position marked at mid_ticks (NaN mid: at entry)."""
        if self.position == 0:
            return self.cash
        mark = mid_ticks if mid_ticks == mid_ticks else self.entry_ticks
        return self.cash + self.position * mark * self.tick_value

    def liquidation(self, levels: list[tuple[int, int]]) -> float:
        """Net profit with the position closed by a market order against `levels`, the
        market's (price, lots) of the side it would take, best first, paying taker fees. Lots
        beyond the levels shown are valued at the last of them; NaN when the side is empty
        and a position is held."""
        net = self.cash - self.fees
        left = abs(self.position)
        if left == 0:
            return net
        if not levels:
            return math.nan
        sell = self.position > 0
        price = levels[0][0]
        for price, lots in levels:
            take = min(lots, left)
            net += self._close(sell, price, take)
            left -= take
            if left == 0:
                return net
        return net + self._close(sell, price, left)

    def _close(self, sell: bool, price_ticks: int, size: int) -> float:
        """Cash less the taker fee of closing `size` lots at price_ticks."""
        notional = price_ticks * size * self.tick_value
        fee = self.schedule.fee(notional, size, taker=True)
        return (notional if sell else -notional) - fee

    def mark_row(self, ts_ns: int, mid_ticks: float, grid: bool) -> tuple[Any, ...]:
        """One row of EQUITY_DTYPE."""
        gross = self.gross(mid_ticks)
        return (ts_ns, mid_ticks, self.position, self.cash, self.fees, self.realised, gross,
                gross - self.fees, grid)


def max_drawdown(pnl: np.ndarray) -> float:
    """The largest fall of a profit curve from its running peak (0 for none), as a positive
    amount. The peak starts at 0, the profit before the first trade."""
    if len(pnl) == 0:
        return 0.0
    peak = np.maximum.accumulate(np.maximum(pnl, 0.0))
    return float(np.max(peak - pnl))
