"""The market's mid price and the equity marks of a run.

The mid is the market's own (own orders left out: a quote must not mark its own position).
Equity rows are taken at every wake-up of the strategy and on a grid of feed time.
"""

from __future__ import annotations

import math
from typing import Any

from matching_engine.accounting import Ledger
from matching_engine.engine import Engine
from matching_engine.orders import OwnOrders


class Marks:
    """The last mid seen and the equity rows of one run."""

    def __init__(self, engine: Engine, orders: OwnOrders, ledger: Ledger) -> None:
        self.engine, self.orders, self.ledger = engine, orders, ledger
        self.last_mid = math.nan
        self.rows: list[tuple[Any, ...]] = []
        self.quotes: tuple[float, float] = (math.nan, math.nan)
        self.quotes_at = -1  # the own orders' change count the quotes were read at

    def mid(self) -> float:
        """The market's mid price in ticks, own orders left out; the last one seen while a
        side is empty (NaN before both sides had orders)."""
        bid, ask = self.market_top() if self.orders.any_resting else self.engine.book_top()
        if bid > 0 and ask > 0:
            self.last_mid = (bid + ask) / 2
        return self.last_mid

    def mark(self, ts_ns: int, grid: bool) -> None:
        """One equity row at ts_ns (grid: a point of the fixed grid, else a wake-up)."""
        self.rows.append(self.ledger.mark_row(ts_ns, self.mid(), grid) + self.own_quotes())

    def own_quotes(self) -> tuple[float, float]:
        """The best own resting buy and sell prices (NaN for none); read again only after
        the own orders changed, since most marks find them as they were."""
        if self.orders.changes != self.quotes_at:
            self.quotes, self.quotes_at = self._read_own_quotes(), self.orders.changes
        return self.quotes

    def _read_own_quotes(self) -> tuple[float, float]:
        bid = ask = math.nan
        if self.orders.any_resting:
            for order in self.orders.resting():
                if order.side == "B" and not order.price_ticks <= bid:
                    bid = float(order.price_ticks)
                elif order.side == "A" and not order.price_ticks >= ask:
                    ask = float(order.price_ticks)
        return bid, ask

    def market_top(self) -> tuple[int, int]:
        """The best bid and ask of the market's orders alone (-1 for none). Usually the book's
        touch holds market lots besides ours, and two cheap queries settle it."""
        bid, ask = self.engine.book_top()
        own_bid = own_ask = 0
        for order in self.orders.resting():
            if order.side == "B" and order.price_ticks == bid:
                own_bid += order.size
            elif order.side == "A" and order.price_ticks == ask:
                own_ask += order.size
        if not own_bid and not own_ask:
            return bid, ask
        bids, asks = self.engine.book_depth(1)
        if (not own_bid or bids[0][1] > own_bid) and (not own_ask or asks[0][1] > own_ask):
            return bid, ask
        return self._market_top_below_own()

    def _market_top_below_own(self) -> tuple[int, int]:
        """market_top when own orders alone make a side's best level: the first level of each
        side with market lots, looking as deep as own orders can fill levels."""
        own: dict[tuple[str, int], int] = {}
        for order in self.orders.resting():
            key = (order.side, order.price_ticks)
            own[key] = own.get(key, 0) + order.size
        bids, asks = self.engine.book_depth(len(own) + 1)
        best = []
        for side, levels in (("B", bids), ("A", asks)):
            price = next((p for p, lots in levels if lots > own.get((side, p), 0)), -1)
            best.append(price)
        return best[0], best[1]
