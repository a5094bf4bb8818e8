"""What a strategy receives from a backtest: its fills, its orders' events, its open orders and
the feed's trades.

Plain named tuples with feed times in nanoseconds, prices in ticks and sizes in lots; a side is
"B" (buy) or "A" (sell). They carry no reference to the run, so a strategy may keep them.
"""

from __future__ import annotations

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
