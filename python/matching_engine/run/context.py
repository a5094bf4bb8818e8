"""The strategy's context: what a strategy sees and does during a backtest.

It carries the clock (feed time only), the book, the strategy's own orders, its position and
money, and the order calls. Orders and cancels take effect after the latency; their outcome
comes back through the strategy's on_order and on_fill.
"""

from __future__ import annotations

import math
import numbers
from typing import TYPE_CHECKING

import numpy as np

from matching_engine import _replay
from matching_engine.run.orders import MARKET, NO_EXPIRY, TIFS
from matching_engine.records import Order
from matching_engine.run.schedule import CANCEL, EXPIRE, MODIFY, PLACE

if TYPE_CHECKING:
    from matching_engine.run.runner import Run
    from matching_engine.run.view import MarketView


class Context:
    """What a strategy sees and does: the clock (feed time only), the book, its own orders,
    its position and money, and the order calls. Orders and cancels take effect after the
    latency; their outcome comes back through on_order and on_fill."""

    def __init__(self, run: Run) -> None:
        self._run = run

    @property
    def now(self) -> int:
        """The feed time of this callback, in nanoseconds."""
        return self._run.now

    @property
    def position(self) -> int:
        """Lots held (negative: short)."""
        return self._run.heard.position

    @property
    def cash(self) -> float:
        """Cash from trading, before fees, in currency."""
        return self._run.heard.cash

    @property
    def fees(self) -> float:
        """Fees paid so far (negative: rebates received)."""
        return self._run.heard.fees

    @property
    def pnl(self) -> float:
        """Profit after fees with the position marked to the current mid."""
        run = self._run
        return run.heard.gross(run.marks.mid()) - run.heard.fees

    @property
    def tick_value(self) -> float:
        """Currency per tick per lot."""
        return self._run.ledger.tick_value

    def book_top(self) -> tuple[int, int]:
        """(best bid, best ask) in ticks; -1 for an empty side. See book_depth for which
        book."""
        return self._book().book_top()

    def book_depth(self, levels: int) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
        """The best `levels` price levels of each side as (price_ticks, lots): the book the
        venue's public feed shows, own orders in it as the anonymous lots they are there,
        heard with the market-data latency: every feed row of time e, and every change of an
        own order's resting lots at venue time e, is in it from e + the latency on. At zero
        latency that is the book that matches orders."""
        return self._book().book_depth(levels)

    def _book(self) -> _replay.Engine | MarketView:
        run = self._run
        return run.engine if run.view is None else run.view.book(run.now)

    def orders(self) -> list[Order]:
        """The open own orders, oldest first, as the responses heard so far leave them
        (status, open size), with the lots queued ahead of resting ones as the book held them
        at the book time of the latest response heard. With every latency zero nothing is in
        flight, and the orders and queues are the book's now."""
        return self._run.listing()

    def place_limit(self, side: str, price_ticks: int, size: int, tif: str = "GTC",
                    expire_ts_ns: int | None = None) -> int:
        """Sends a limit order; returns its id. tif: "GTC" rests; "IOC" lapses unfilled;
        "GTX" (post-only) is rejected on arrival if it would take liquidity; "FOK" fills whole
        on arrival or lapses whole; "GTD" rests until expire_ts_ns (feed time), then expires.
        Price and size must be positive whole numbers (ValueError otherwise)."""
        if tif not in TIFS:
            raise ValueError(f"tif must be one of {', '.join(map(repr, TIFS))}, got {tif!r}")
        if (tif == "GTD") != (expire_ts_ns is not None):
            raise ValueError("expire_ts_ns goes with tif 'GTD', and 'GTD' needs it")
        expiry = NO_EXPIRY if expire_ts_ns is None else _whole("expire_ts_ns", expire_ts_ns)
        return self._send(side, _whole("price_ticks", price_ticks), _whole("size", size), tif,
                          expiry)

    def place_market(self, side: str, size: int) -> int:
        """Sends a market order (its unfilled rest lapses); returns its id."""
        return self._send(side, MARKET, _whole("size", size), "IOC", NO_EXPIRY)

    def cancel(self, order_id: int) -> None:
        """Sends a cancel; on_order reports "cancelled" or "cancel_rejected" on arrival."""
        run = self._run
        run.count_action("cancel", (order_id,))
        run.orders.cancel_sent(order_id)
        run.heard_orders.cancel_sent(order_id)
        run.wake_ups.schedule(run.arrival(CANCEL), CANCEL, order_id)

    def modify(self, order_id: int, price_ticks: int | None = None,
               size: int | None = None) -> None:
        """Sends a change of a resting order's price and/or open size (None: unchanged).
        On arrival a smaller size at the same price keeps the order's queue place; a price
        change or a larger size sends it to the back of its new queue, and a new price that
        crosses takes liquidity as a new order would. on_order reports "modified" or
        "modify_rejected" (with the reason: the order had ended or not yet reached the book,
        or a post-only order would take liquidity)."""
        if price_ticks is None and size is None:
            raise ValueError("modify needs a new price_ticks or size")
        price = None if price_ticks is None else _whole("price_ticks", price_ticks)
        lots = None if size is None else _whole("size", size)
        run = self._run
        run.count_action("modify", (order_id, price, lots))
        key = run.orders.modify_sent(order_id, price, lots)
        run.heard_orders.modify_sent(order_id, price, lots)
        run.wake_ups.schedule(run.arrival(MODIFY), MODIFY, key)

    def flatten(self) -> None:
        """Cancels every open order and sends a market order that closes the position held
        now. Orders still on their way are cancelled too: their cancels arrive after them
        unless the cancel latency is shorter than the order latency."""
        run = self._run
        for order in run.orders.listing():
            if order.status != "cancelling":
                self.cancel(order.order_id)
        position = self.position
        if position:
            self.place_market("A" if position > 0 else "B", abs(position))

    def subscribe(self, book: int = 0, trades: bool = False, rows: bool = False,
                  sizes: bool = True) -> None:
        """Wakes the strategy on the market: on_book after every venue event that changes any
        of the first `book` levels of either side (1: the best bid and ask, price or size;
        with sizes=False their prices alone), and after every event with rows=True; on_trade
        after every trade or execution of the feed with trades=True. Adds to what is
        subscribed; book=k replaces an earlier depth (and sizes its choice). The rows are
        watched natively: rows that match nothing cost no Python."""
        if isinstance(book, bool) or not isinstance(book, numbers.Integral) or book < 0:
            raise ValueError(f"book takes a number of levels (0 or more), got {book!r}")
        wakes = self._run.wakes
        wakes.changes += 1
        if book:
            wakes.book_sizes = bool(sizes)
        wakes.book = int(book) or wakes.book
        wakes.trades = wakes.trades or bool(trades)
        wakes.rows = wakes.rows or bool(rows)

    def unsubscribe(self, book: bool = False, trades: bool = False, rows: bool = False) -> None:
        """Stops the wake-ups named (all of them when none is named)."""
        wakes = self._run.wakes
        wakes.changes += 1
        every = not (book or trades or rows)
        if book or every:
            wakes.book = 0
        if trades or every:
            wakes.trades = False
        if rows or every:
            wakes.rows = False

    def set_timer(self, interval_ns: int | None, every_tick: bool = False) -> None:
        """Calls on_timer every interval_ns of feed time from now on; None stops it. Each tick
        fires at its time; ticks in a stretch with no feed event and nothing arriving count
        against the run's budget of quiet ticks, past which the rest of such a stretch merges
        into its last tick; every_tick=True fires each of them past the budget too."""
        self._run.wake_ups.set_timer(self._run.now, interval_ns, every_tick)

    def _send(self, side: str, price_ticks: int, size: int, tif: str, expiry: int) -> int:
        run = self._run
        run.count_action("place_market" if price_ticks == MARKET else "place_limit",
                         (side, price_ticks, size, tif) if price_ticks != MARKET else (side, size))
        order_id = run.orders.new(side, price_ticks, size, tif, expiry)
        run.heard_orders.sent(order_id, side, price_ticks, size, tif)
        run.wake_ups.schedule(run.arrival(PLACE), PLACE, order_id)
        if expiry != NO_EXPIRY:
            run.wake_ups.schedule(max(expiry, run.now), EXPIRE, order_id)
        return order_id


def _whole(name: str, value: object) -> int:
    """value as an int if it is a positive whole number; ValueError otherwise (a bool, a
    fraction, NaN or a number below 1 would otherwise be cast into another order)."""
    if isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be a positive whole number, got {value!r}")
    if isinstance(value, numbers.Integral):
        number = int(value)
    elif isinstance(value, numbers.Real) and math.isfinite(value) and float(value).is_integer():
        number = int(float(value))
    else:
        raise ValueError(f"{name} must be a positive whole number, got {value!r}")
    if number <= 0:
        raise ValueError(f"{name} must be a positive whole number, got {value!r}")
    return number
