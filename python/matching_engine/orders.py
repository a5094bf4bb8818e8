"""The strategy's own orders, from sending to their end, and their meeting with the book.

The strategy names its orders by ids it gets when sending them (1, 2, ...); the engine gives
resting orders ids of its own. OwnOrders keeps both, applies arrivals and cancels to the
engine, books the engine's fills and clears against the right order, and tells a listener
(the run) about every fill and order event, which the run passes on to the strategy.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np

from matching_engine.engine import Engine
from matching_engine.records import Order

MARKET = -1  # the price_ticks of a market order


@dataclass
class OpenOrder:
    """An own order that has not ended: what was sent, what is still open, and where it is."""

    side: str
    price_ticks: int  # MARKET for a market order
    size: int  # lots still open
    tif: str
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
        self.last_order_id = 0
        self.orders_sent = self.cancels_sent = 0
        self.lots_sent = 0
        self.changes = 0  # counts every change of the resting orders, for readers that cache
        self.closed = False  # the feed has ended: nothing more can be sent

    # Sending

    def new(self, side: str, price_ticks: int, size: int, tif: str) -> int:
        """Records a sent order; returns its id."""
        if side not in ("B", "A"):
            raise ValueError(f"side must be 'B' or 'A', got {side!r}")
        self.check_open()
        self.last_order_id += 1
        self.open[self.last_order_id] = OpenOrder(side, price_ticks, size, tif)
        self.orders_sent += 1
        self.lots_sent += size
        return self.last_order_id

    def cancel_sent(self, order_id: int) -> None:
        """Records a sent cancel; a resting order's status becomes "cancelling"."""
        if not 0 < order_id <= self.last_order_id:
            raise ValueError(f"no order {order_id} was sent")
        self.check_open()
        order = self.open.get(order_id)
        if order is not None and order.status == "resting":
            order.status = "cancelling"
        self.cancels_sent += 1

    def check_open(self) -> None:
        if self.closed:
            raise RuntimeError("the feed has ended: on_end cannot send orders")

    # Arrivals at the book

    def arrive(self, order_id: int) -> None:
        """The order meets the book: it takes what it can, and a GTC remainder rests."""
        order = self.open[order_id]
        order.arrived_ns = self.engine.now
        try:
            if order.price_ticks == MARKET:
                engine_id, fills = -1, self.engine.place_market(order.side, order.size)
            else:
                engine_id, fills = self.engine.place_limit(order.side, order.price_ticks,
                                                           order.size, order.tif)
        except ValueError as error:
            self.finish(order_id, "rejected")
            self.listener.on_order_event("rejected", order_id, order, order.size, str(error))
            return
        self.changes += 1
        if engine_id >= 0:
            order.engine_id, order.status = engine_id, "resting"
            self.by_engine_id[engine_id] = order_id
            order.queue_at_arrival = order.queue_seen = self.queue_ahead(engine_id)
        sent = size = order.size
        for row in fills.tolist():
            if row[5]:
                size -= row[3]
                self.book_fill(order_id, row)
            else:
                self.book_fill(self.by_engine_id[row[0]], row)
        if engine_id >= 0:
            self.listener.on_order_event("placed", order_id, order, size)
        elif size > 0:
            self.finish(order_id, "expired")
            self.listener.on_order_event("expired", order_id, order, size,
                                         _lapse_reason(order, sent, size))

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
        self.finish(order_id, "cancelled")
        self.listener.on_order_event("cancelled", order_id, order, order.size)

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
            self.finish(order_id, "cleared")
            self.listener.on_order_event("cleared", order_id, order, order.size)

    def book_fill(self, order_id: int, row: tuple[Any, ...]) -> None:
        """Books one engine fill row (engine id, side, price, size, ts, taker) of order_id."""
        _, _, price_ticks, size, ts_ns, taker = row
        order = self.open[order_id]
        order.size -= size
        self.changes += 1
        if order.size == 0:
            if order.engine_id >= 0:
                self.by_engine_id.pop(order.engine_id, None)
            self.finish(order_id, "filled")
        self.listener.on_own_fill(order_id, order, price_ticks, size, ts_ns, taker)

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
