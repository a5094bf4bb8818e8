"""What a strategy receives from a backtest: its fills, its orders' events, its open orders and
the feed's trades.

Plain named tuples with feed times in nanoseconds, prices in ticks and sizes in lots; a side is
"B" (buy) or "A" (sell). They carry no reference to the run, so a strategy may keep them.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import NamedTuple


class Fill(NamedTuple):
    """One fill of an own order: the strategy's order id, side "B"/"A", price, lots, feed
    time, whether the order took liquidity, and its fee in currency (negative: a rebate)."""

    order_id: int
    side: str
    price_ticks: int
    size: int
    ts_ns: int
    taker: bool
    fee: float


class OrderEvent(NamedTuple):
    """What happened to an order, a cancel or a modify: kind is "placed", "rejected",
    "expired", "cancelled", "cancel_rejected", "modified", "modify_rejected" or "cleared".
    size is the lots it concerns (resting, lapsed, cancelled, left open or cleared; 0 for an
    order that had ended); reason says why for "rejected", "expired", "cancel_rejected" and
    "modify_rejected", and is "" otherwise."""

    kind: str
    order_id: int
    ts_ns: int
    side: str
    price_ticks: int
    size: int
    reason: str = ""


class Order(NamedTuple):
    """An open own order as the strategy sees it. status: "sent" (on its way to the book),
    "resting" (in its queue) or "cancelling" (a cancel is on its way). price_ticks is -1 for
    a market order; queue_ahead is the lots queued ahead of it (-1 unless resting)."""

    order_id: int
    side: str
    price_ticks: int
    size: int
    status: str
    queue_ahead: int


class Trade(NamedTuple):
    """A trade or execution of the feed: the side of the resting order it traded with, price,
    lots, the resting order's id when the feed names it (None otherwise) and feed time."""

    side: str
    price_ticks: int
    size: int
    order_id: int | None
    ts_ns: int


_RESTING_TIFS = ("GTC", "GTX", "GTD")  # what rests after taking what it can on arrival


@dataclass(slots=True)
class _Open:
    side: str
    price_ticks: int
    size: int
    status: str
    tif: str


class OpenOrders:
    """A strategy's own record of its open orders, kept from what it sent and what it has heard
    (on_order, on_fill), as a live strategy must keep it: the venue tells it nothing else.

    Call sent, cancel_sent and modify_sent as orders, cancels and modifies are sent, and
    heard_event and heard_fill with each response heard. An order is "sent" until it is heard
    to rest (its "placed", or a fill while a remainder of a resting kind stays open),
    "resting" then, "cancelling" once a cancel is sent for a resting one, and leaves the record
    when it is heard to end. A taker fill of an order with a modify on its way is a crossing
    modify's: the modify's price and size apply before the fill. Orders are kept in the order
    they were sent.
    """

    def __init__(self) -> None:
        self.orders: dict[int, _Open] = {}
        # Order id -> (new price or None, new size or None) of a modify on its way.
        self.modifies: dict[int, tuple[int | None, int | None]] = {}
        self.sent_count = 0  # orders, cancels and modifies sent

    def sent(self, order_id: int, side: str, price_ticks: int, size: int, tif: str) -> None:
        self.sent_count += 1
        self.orders[order_id] = _Open(side, price_ticks, size, "sent", tif)

    def cancel_sent(self, order_id: int) -> None:
        self.sent_count += 1
        order = self.orders.get(order_id)
        if order is not None and order.status == "resting":
            order.status = "cancelling"

    def modify_sent(self, order_id: int, price_ticks: int | None, size: int | None) -> None:
        self.sent_count += 1
        if order_id in self.orders:
            self.modifies[order_id] = (price_ticks, size)

    def heard_event(self, event: OrderEvent) -> None:
        """Takes in an order event as heard."""
        kind, order = event.kind, self.orders.get(event.order_id)
        if order is None:
            return
        if kind == "placed":
            order.size = event.size
            if order.status == "sent":
                order.status = "resting"
        elif kind in ("modified", "modify_rejected"):
            self.modifies.pop(event.order_id, None)
            if kind == "modified":
                order.price_ticks, order.size = event.price_ticks, event.size
                if event.size == 0:
                    del self.orders[event.order_id]
        elif kind in ("rejected", "expired", "cancelled", "cleared"):
            del self.orders[event.order_id]
            self.modifies.pop(event.order_id, None)

    def heard_fill(self, fill: Fill) -> None:
        """Takes in a fill as heard."""
        order = self.orders.get(fill.order_id)
        if order is None:
            return
        modify = self.modifies.get(fill.order_id) if fill.taker else None
        if modify is not None:
            price, size = modify
            order.price_ticks = order.price_ticks if price is None else price
            order.size = order.size if size is None else size
            self.modifies[fill.order_id] = (None, None)
        order.size -= fill.size
        if order.size <= 0:
            del self.orders[fill.order_id]
            self.modifies.pop(fill.order_id, None)
        elif order.status == "sent" and order.tif in _RESTING_TIFS:
            order.status = "resting"

    def listing(self, queues: dict[int, int] | None = None) -> list[Order]:
        """The open orders, oldest first; queue_ahead from queues (order id -> lots) for
        resting ones, else -1."""
        queues = queues or {}
        return [Order(order_id, o.side, o.price_ticks, o.size, o.status,
                      -1 if o.status == "sent" else queues.get(order_id, -1))
                for order_id, o in self.orders.items()]
