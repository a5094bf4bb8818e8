"""The strategy's own orders, from sending to their end, and their meeting with the book.

The strategy names its orders by ids it gets when sending them (1, 2, ...); the engine gives
resting orders ids of its own. OwnOrders keeps both, applies arrivals and cancels to the
engine, books the engine's fills and clears against the right order, and tells a listener
(the run) about every fill and order event, which the run passes on to the strategy.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np

from matching_engine.engine import Engine
from matching_engine.records import Order

MARKET = -1  # the price_ticks of a market order
NO_EXPIRY = -1  # the expire_ts_ns of an order that is not good-till-time
TIFS = ("GTC", "IOC", "GTX", "FOK", "GTD")
# The engine's time in force of each: what rests and what lapses. GTX and FOK are checked
# against the book before they reach it; GTD rests until its expiry takes it off.
_ENGINE_TIF = {"GTC": "GTC", "IOC": "IOC", "GTX": "GTC", "FOK": "IOC", "GTD": "GTC"}


@dataclass
class OpenOrder:
    """An own order that has not ended: what was sent, what is still open, and where it is."""

    side: str
    price_ticks: int  # MARKET for a market order
    size: int  # lots still open
    tif: str
    expire_ts_ns: int = NO_EXPIRY  # feed time a "GTD" order expires at
    status: str = "sent"  # "sent", "resting" or "cancelling"
    engine_id: int = -1  # the engine's id while resting
    arrived_ns: int = -1  # feed time of its arrival at the book
    queue_at_arrival: int = -1  # lots queued ahead of it when it came to rest
    queue_seen: int = -1  # lots queued ahead of it when last looked at


class OrderListener(Protocol):
    """Who hears of fills and order events: the run, which books them and calls the
    strategy."""

    def on_own_fill(self, order_id: int, order: OpenOrder, price_ticks: int, size: int,
                    ts_ns: int, taker: bool) -> None: ...

    def on_order_event(self, kind: str, order_id: int, order: OpenOrder, size: int,
                       reason: str = "") -> None: ...


class OwnOrders:
    """The open and ended own orders of one run, and the counts of what was sent."""

    def __init__(self, engine: Engine, listener: OrderListener) -> None:
        self.engine, self.listener = engine, listener
        self.open: dict[int, OpenOrder] = {}
        self.by_engine_id: dict[int, int] = {}
        # Order id -> (how it ended: "filled", "cancelled", ..., the order as it ended).
        self.finished: dict[int, tuple[str, OpenOrder]] = {}
        # (side, price) -> own lots resting there, kept as orders rest, fill and leave, so the
        # marks need not walk every open order at each wake-up.
        self.resting_lots: dict[tuple[str, int], int] = {}
        self.last_order_id = 0
        self.orders_sent = self.cancels_sent = self.modifies_sent = 0
        self.lots_sent = 0
        self.changes = 0  # counts every change of the resting orders, for readers that cache
        # Modify key -> (order id, new price or None, new size or None) until it arrives.
        self.modifies: dict[int, tuple[int, int | None, int | None]] = {}
        self.closed = False  # the feed has ended: nothing more can be sent
        # Hears every change of the own lots resting at a price (venue time, side, price,
        # lots): the strategy's lagging view of the book, when there is one.
        self.public: Callable[[int, str, int, int], None] | None = None

    # Sending

    def new(self, side: str, price_ticks: int, size: int, tif: str,
            expire_ts_ns: int = NO_EXPIRY) -> int:
        """Records a sent order; returns its id."""
        if side not in ("B", "A"):
            raise ValueError(f"side must be 'B' or 'A', got {side!r}")
        self.check_open()
        self.last_order_id += 1
        self.open[self.last_order_id] = OpenOrder(side, price_ticks, size, tif, expire_ts_ns)
        self.orders_sent += 1
        self.lots_sent += size
        return self.last_order_id

    def cancel_sent(self, order_id: int) -> None:
        """Records a sent cancel; a resting order's status becomes "cancelling"."""
        self.check_sent(order_id)
        order = self.open.get(order_id)
        if order is not None and order.status == "resting":
            order.status = "cancelling"
        self.cancels_sent += 1

    def modify_sent(self, order_id: int, price_ticks: int | None, size: int | None) -> int:
        """Records a sent modify; returns the key it arrives under."""
        self.check_sent(order_id)
        self.modifies_sent += 1
        self.modifies[self.modifies_sent] = (order_id, price_ticks, size)
        return self.modifies_sent

    def check_sent(self, order_id: int) -> None:
        if not 0 < order_id <= self.last_order_id:
            raise ValueError(f"no order {order_id} was sent")
        self.check_open()

    def check_open(self) -> None:
        if self.closed:
            raise RuntimeError("the feed has ended: on_end cannot send orders")

    # Arrivals at the book

    def arrive(self, order_id: int) -> None:
        """The order meets the book: it takes what it can, and a GTC remainder rests. A
        post-only order that would take, a fill-or-kill that cannot fill whole and a
        good-till order past its time end here instead."""
        order = self.open[order_id]
        refusal = self.refusal(order)
        if refusal is not None:
            kind, reason = refusal
            self.finish(order_id, kind)
            self.listener.on_order_event(kind, order_id, order, order.size, reason)
            return
        order.arrived_ns = self.engine.now
        try:
            if order.price_ticks == MARKET:
                engine_id, fills = -1, self.engine.place_market(order.side, order.size)
            else:
                engine_id, fills = self.engine.place_limit(order.side, order.price_ticks,
                                                           order.size, _ENGINE_TIF[order.tif])
        except ValueError as error:
            self.finish(order_id, "rejected")
            self.listener.on_order_event("rejected", order_id, order, order.size, str(error))
            return
        self.changes += 1
        if engine_id >= 0:
            order.engine_id, order.status = engine_id, "resting"
            self.by_engine_id[engine_id] = order_id
            order.queue_at_arrival = order.queue_seen = self.queue_ahead(engine_id)
        sent = order.size
        size = self.book_entry_fills(order_id, fills, sent)
        if engine_id >= 0:
            if size > 0:
                self.rest_lots(order, size)
            self.listener.on_order_event("placed", order_id, order, size)
        elif size > 0:
            self.finish(order_id, "expired")
            self.listener.on_order_event("expired", order_id, order, size,
                                         _lapse_reason(order, sent, size))

    def refusal(self, order: OpenOrder) -> tuple[str, str] | None:
        """(event kind, reason) when the order must not meet the book as it stands now."""
        if order.tif == "GTX":
            touch = self.crossed_touch(order.side, order.price_ticks)
            if touch is not None:
                return "rejected", f"post-only order would take liquidity at {touch}"
        elif order.tif == "FOK":
            available = self.available_within(order.side, order.price_ticks, order.size)
            if available < order.size:
                return "expired", (f"fill-or-kill: only {available} of {order.size} lots "
                                   "within the limit")
        elif order.tif == "GTD" and self.engine.now >= order.expire_ts_ns:
            return "expired", f"good till {order.expire_ts_ns}: expired before reaching the book"
        return None

    def crossed_touch(self, side: str, price_ticks: int) -> int | None:
        """The other side's best price if an order at price_ticks would trade with it."""
        bid, ask = self.engine.book_top()
        if side == "B" and ask > 0 and price_ticks >= ask:
            return ask
        if side == "A" and bid > 0 and price_ticks <= bid:
            return bid
        return None

    def available_within(self, side: str, price_ticks: int, wanted: int) -> int:
        """The lots on the other side at prices an order at price_ticks would take, counted
        until `wanted` is reached."""
        levels = 8
        while True:
            bids, asks = self.engine.book_depth(levels)
            book = asks if side == "B" else bids
            total = 0
            for price, lots in book:
                if price > price_ticks if side == "B" else price < price_ticks:
                    return total
                total += lots
                if total >= wanted:
                    return total
            if len(book) < levels:
                return total
            levels *= 4

    def book_entry_fills(self, order_id: int, fills: np.ndarray, size: int) -> int:
        """Books the fills of an order's entry (its taker fills, then the maker fills it gave
        own orders on the other side); returns its lots left unfilled of `size`."""
        for row in fills.tolist():
            if row[5]:
                size -= row[3]
                self.book_fill(order_id, row)
            else:
                self.book_fill(self.by_engine_id[row[0]], row)
        return size

    def arrive_cancel(self, order_id: int) -> None:
        """The cancel meets the book: the order leaves it, or the cancel is rejected."""
        order = self.open.get(order_id)
        if order is None:
            how, order = self.finished[order_id]
            self.listener.on_order_event("cancel_rejected", order_id, order, 0,
                                         f"order already {how}")
            return
        if order.engine_id < 0:
            self.listener.on_order_event("cancel_rejected", order_id, order, order.size,
                                         "the order had not reached the book")
            return
        self.engine.cancel(order.engine_id)
        del self.by_engine_id[order.engine_id]
        self.rest_lots(order, -order.size)
        self.finish(order_id, "cancelled")
        self.listener.on_order_event("cancelled", order_id, order, order.size)

    def arrive_modify(self, key: int) -> None:
        """The modify meets the book: the order is amended under the venue rule (the
        engine's), or the modify is rejected with the reason."""
        order_id, price_ticks, size = self.modifies.pop(key)
        order = self.open.get(order_id)
        reason, open_lots = "", 0
        if order is None:
            how, order = self.finished[order_id]
            reason = f"order already {how}"
        elif order.engine_id < 0:
            reason, open_lots = "the order had not reached the book", order.size
        else:
            open_lots = order.size
            price_ticks = order.price_ticks if price_ticks is None else price_ticks
            size = order.size if size is None else size
            touch = self.crossed_touch(order.side, price_ticks) if order.tif == "GTX" else None
            if touch is not None:
                reason = f"post-only order would take liquidity at {touch}"
        if reason:
            self.listener.on_order_event("modify_rejected", order_id, order, open_lots, reason)
            return
        assert price_ticks is not None and size is not None
        self.rest_lots(order, -order.size)  # its lots leave their place, to rest again below
        amended = self.engine.amend(order.engine_id, price_ticks, size)
        assert amended is not None, "an open order with an engine id rests in the engine"
        order.price_ticks, order.size = price_ticks, size
        left = self.book_entry_fills(order_id, amended[1], size)
        if amended[0] >= 0 and left > 0:
            self.rest_lots(order, left)
        self.listener.on_order_event("modified", order_id, order, left)

    def expire(self, order_id: int) -> None:
        """A good-till order's time is up: a resting one leaves the book. One still on its
        way expires on arrival; one that has ended is left alone."""
        order = self.open.get(order_id)
        if order is None or order.engine_id < 0:
            return
        self.engine.cancel(order.engine_id)
        del self.by_engine_id[order.engine_id]
        self.rest_lots(order, -order.size)
        self.finish(order_id, "expired")
        self.listener.on_order_event("expired", order_id, order, order.size,
                                     f"good till {order.expire_ts_ns}")

    # What the feed did to resting orders

    def on_engine_fills(self, fills: np.ndarray) -> None:
        """Books the maker fills a stretch of the feed gave resting orders."""
        for row in fills.tolist():
            self.book_fill(self.by_engine_id[row[0]], row)

    def on_cleared(self, engine_ids: np.ndarray) -> None:
        """Ends the resting orders that a clear of the book cancelled."""
        for engine_id in engine_ids.tolist():
            order_id = self.by_engine_id.pop(engine_id)
            order = self.open[order_id]
            self.rest_lots(order, -order.size)
            self.finish(order_id, "cleared")
            self.listener.on_order_event("cleared", order_id, order, order.size)

    def book_fill(self, order_id: int, row: tuple[Any, ...]) -> None:
        """Books one engine fill row (engine id, side, price, size, ts, taker) of order_id."""
        _, _, price_ticks, size, ts_ns, taker = row
        order = self.open[order_id]
        if not taker:  # a maker fill takes lots off a resting order
            self.rest_lots(order, -size)
        order.size -= size
        self.changes += 1
        if order.size == 0:
            if order.engine_id >= 0:
                self.by_engine_id.pop(order.engine_id, None)
            self.finish(order_id, "filled")
        self.listener.on_own_fill(order_id, order, price_ticks, size, ts_ns, taker)

    def rest_lots(self, order: OpenOrder, change: int) -> None:
        """Adds change to the own lots resting at the order's side and price."""
        self.changes += 1
        if self.public is not None and change:
            self.public(self.engine.now, order.side, order.price_ticks, change)
        key = (order.side, order.price_ticks)
        lots = self.resting_lots.get(key, 0) + change
        if lots:
            self.resting_lots[key] = lots
        else:
            self.resting_lots.pop(key, None)

    def finish(self, order_id: int, how: str) -> None:
        self.changes += 1
        self.finished[order_id] = (how, self.open.pop(order_id))

    # Queries

    def queue_ahead(self, engine_id: int) -> int:
        """The lots queued ahead of a resting order now."""
        rows = self.engine.own_orders()
        return int(rows["queue_ahead"][rows["order_id"] == engine_id].sum())

    def note_queues(self) -> None:
        """Records the lots queued ahead of every resting order, before the feed moves on, so
        that a fill can tell how far back its order was just before the trade that filled it."""
        rows = self.engine.own_orders().tolist()
        for engine_id, _, _, _, ahead in rows:
            order_id = self.by_engine_id.get(engine_id)
            if order_id is not None:
                self.open[order_id].queue_seen = ahead

    @property
    def any_resting(self) -> bool:
        return bool(self.by_engine_id)

    def resting(self) -> Iterator[OpenOrder]:
        """The orders in the book's queues."""
        return (order for order in self.open.values() if order.engine_id >= 0)

    def listing(self) -> list[Order]:
        """The open orders as the strategy sees them, oldest first, with the lots queued ahead
        of resting ones."""
        ahead = {row[0]: row[4] for row in self.engine.own_orders().tolist()}
        return [Order(order_id, o.side, o.price_ticks, o.size, o.status,
                      ahead.get(o.engine_id, -1))
                for order_id, o in self.open.items()]


def _lapse_reason(order: OpenOrder, sent: int, unfilled: int) -> str:
    """Why an order of `sent` lots that did not rest left `unfilled` of them."""
    if order.price_ticks != MARKET:
        return "nothing left to match within the limit"
    return "the other side is empty" if unfilled == sent else "the other side ran out"
