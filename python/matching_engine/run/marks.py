"""The market's mid price and the equity marks of a run.

The mid is the market's own (own orders left out: a quote must not mark its own position).
Equity rows are taken on a grid of feed time and at wake-ups of the strategy. Wake-ups can
be many (a fill each, a timer tick each), so between two grid points only three of their rows
are kept: the lowest and the highest net PnL and the last one, in time order. The curve's
length is thus bounded by the grid (at most four rows per grid step), not by the wake-ups.
While the market's book is crossed (best bid above best ask, a book that no longer matches
the market's) the mark stays at the last mid of an uncrossed book: a crossed book's mid is no
price anyone could trade at. The stretches in which the marks saw a crossed book are kept for
the plot.
"""

from __future__ import annotations

import math
from typing import Any

from matching_engine.run.accounting import Ledger
from matching_engine.engine import Engine
from matching_engine.run.orders import OwnOrders

_PNL_NET = 7  # the place of pnl_net in an equity row


class Marks:
    """The last mid seen and the equity rows of one run."""

    def __init__(self, engine: Engine, orders: OwnOrders, ledger: Ledger) -> None:
        self.engine, self.orders, self.ledger = engine, orders, ledger
        self.last_mid = math.nan
        self.rows: list[tuple[Any, ...]] = []
        # Wake-up rows since the last grid row: (sequence, row) of the lowest and highest net
        # PnL and of the last one.
        self.low: tuple[int, tuple[Any, ...]] | None = None
        self.high: tuple[int, tuple[Any, ...]] | None = None
        self.last: tuple[int, tuple[Any, ...]] | None = None
        self.sequence = 0
        self.crossed = False
        self.crossed_since: int | None = None
        self.crossed_spans: list[tuple[int, int]] = []  # (from, to) feed times, marks' view
        self.quotes: tuple[float, float] = (math.nan, math.nan)
        self.quotes_at = -1  # the own orders' change count the quotes were read at
        # The run counts the stretches of feed it replays: with the own orders' change count,
        # it says whether the book can have changed since the last mid was read.
        self.book_version = 0
        self.mid_at: tuple[int, int] = (-1, -1)

    def mid(self) -> float:
        """The market's mid price in ticks, own orders left out; the last one seen while a
        side is empty or the book is crossed (NaN before both sides had orders)."""
        at = (self.book_version, self.orders.changes)
        if at == self.mid_at:
            return self.last_mid
        self.mid_at = at
        bid, ask = self.market_top() if self.orders.any_resting else self.engine.book_top()
        self.crossed = bid > 0 and ask > 0 and bid > ask
        if bid > 0 and ask > 0 and not self.crossed:
            self.last_mid = (bid + ask) / 2
        return self.last_mid

    def mark(self, ts_ns: int, grid: bool) -> None:
        """One equity row at ts_ns (grid: a point of the fixed grid, else a wake-up, which is
        kept only while it is the lowest, the highest or the last since the grid row)."""
        row = self.ledger.mark_row(ts_ns, self.mid(), grid) + self.own_quotes()
        self.note_crossed(ts_ns)
        if grid:
            self.rows += self.wake_up_rows()
            self.rows.append(row)
            self.low = self.high = self.last = None
            return
        self.sequence += 1
        entry = (self.sequence, row)
        if self.low is None or row[_PNL_NET] < self.low[1][_PNL_NET]:
            self.low = entry
        if self.high is None or row[_PNL_NET] > self.high[1][_PNL_NET]:
            self.high = entry
        self.last = entry

    def note_crossed(self, ts_ns: int) -> None:
        """Opens or closes a crossed stretch as the last mid() found the book."""
        if self.crossed and self.crossed_since is None:
            self.crossed_since = ts_ns
        elif not self.crossed and self.crossed_since is not None:
            self.crossed_spans.append((self.crossed_since, ts_ns))
            self.crossed_since = None

    def wake_up_rows(self) -> list[tuple[Any, ...]]:
        """The kept wake-up rows since the last grid row, in time order."""
        kept = {entry[0]: entry[1] for entry in (self.low, self.high, self.last) if entry}
        return [kept[sequence] for sequence in sorted(kept)]

    def all_rows(self) -> list[tuple[Any, ...]]:
        """Every kept row so far, the wake-ups after the last grid row included."""
        return self.rows + self.wake_up_rows()

    def spans(self, last_ts_ns: int) -> list[tuple[int, int]]:
        """The crossed stretches the marks saw, one still open ending at last_ts_ns."""
        if self.crossed_since is None:
            return list(self.crossed_spans)
        return [*self.crossed_spans, (self.crossed_since, max(self.crossed_since, last_ts_ns))]

    def own_quotes(self) -> tuple[float, float]:
        """The best own resting buy and sell prices (NaN for none); read again only after
        the own orders changed, since most marks find them as they were."""
        if self.orders.changes != self.quotes_at:
            self.quotes, self.quotes_at = self._read_own_quotes(), self.orders.changes
        return self.quotes

    def _read_own_quotes(self) -> tuple[float, float]:
        """From the own lots per price: as many steps as prices quoted, not orders resting."""
        lots = self.orders.resting_lots
        bid = max((price for side, price in lots if side == "B"), default=math.nan)
        ask = min((price for side, price in lots if side == "A"), default=math.nan)
        return float(bid), float(ask)

    def market_top(self) -> tuple[int, int]:
        """The best bid and ask of the market's orders alone (-1 for none). Usually the book's
        touch holds market lots besides ours, and two cheap queries settle it."""
        bid, ask = self.engine.book_top()
        own = self.orders.resting_lots
        own_bid, own_ask = own.get(("B", bid), 0), own.get(("A", ask), 0)
        if not own_bid and not own_ask:
            return bid, ask
        bids, asks = self.engine.book_depth(1)
        if (not own_bid or bids[0][1] > own_bid) and (not own_ask or asks[0][1] > own_ask):
            return bid, ask
        return self._market_top_below_own()

    def _market_top_below_own(self) -> tuple[int, int]:
        """market_top when own orders alone make a side's best level: the first level of each
        side with market lots, looking as deep as own orders can fill levels."""
        own = self.orders.resting_lots
        bids, asks = self.engine.book_depth(len(own) + 1)
        best = []
        for side, levels in (("B", bids), ("A", asks)):
            price = next((p for p, lots in levels if lots > own.get((side, p), 0)), -1)
            best.append(price)
        return best[0], best[1]
