"""Strategies: the base class of callbacks, parameters from text, and the default quoter.

A strategy is a small class whose methods the backtest calls on a context (see
matching_engine.run.context.Context): the clock, book queries, its own orders, position and money,
and the order calls. Its parameters are the keyword arguments of its __init__; their defaults
give their types, so that `--param size=3` on the command line becomes the int 3.
"""

from __future__ import annotations

import inspect
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any

from matching_engine.records import OpenOrders

if TYPE_CHECKING:
    from matching_engine.run.context import Context
    from matching_engine.records import Fill, OrderEvent, Trade


class Strategy:
    """Callbacks of a backtest, all no-ops here; override the ones you need.

    Every callback gets the context; times are feed times (ctx.now, nanoseconds) and the
    callbacks arrive in feed-time order.
    """

    def on_start(self, ctx: Context) -> None:
        """Before the first feed event (the book is still empty); set a timer here."""

    def on_fill(self, ctx: Context, fill: Fill) -> None:
        """After each fill of an own order, maker or taker; ctx.position already counts it."""

    def on_timer(self, ctx: Context) -> None:
        """Every ctx.set_timer interval of feed time."""

    def on_order(self, ctx: Context, event: OrderEvent) -> None:
        """When an order reaches the book ("placed"), is refused ("rejected", with the
        reason), lapses unfilled or past its time ("expired"), is cancelled ("cancelled"), a
        cancel fails ("cancel_rejected", with the reason), a modify takes effect ("modified")
        or fails ("modify_rejected", with the reason), or the feed clears it off the book
        ("cleared")."""

    def on_book(self, ctx: Context) -> None:
        """After a feed row that changed the top levels of the book that ctx.subscribe(book=k)
        watches (or after every row with rows=True). Own orders never cause it."""

    def on_trade(self, ctx: Context, trade: Trade) -> None:
        """After each trade or execution of the feed, with ctx.subscribe(trades=True)."""

    def on_end(self, ctx: Context) -> None:
        """After the last feed event; orders can no longer be sent."""


def strategy_params(cls: type) -> dict[str, Any]:
    """The parameters of a strategy class and their defaults: its __init__'s keyword
    arguments."""
    signature = inspect.signature(cls.__init__)  # type: ignore[misc]
    return {name: p.default for name, p in signature.parameters.items()
            if name != "self" and p.default is not inspect.Parameter.empty}


def _typed(name: str, text: str, default: Any) -> Any:
    kind = type(default)
    if kind is bool:
        words = {"true": True, "1": True, "yes": True, "false": False, "0": False, "no": False}
        if text.lower() in words:
            return words[text.lower()]
        raise ValueError(f"parameter {name} takes true or false, got {text!r}")
    if kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            raise ValueError(f"parameter {name} takes {kind.__name__} values, got {text!r}")
    return text


def parse_params(cls: type, items: Iterable[str] | Mapping[str, Any] | None) -> dict[str, Any]:
    """Parameter values for cls from "key=value" strings or a mapping (string values are
    converted to the type of the default). Raises ValueError naming the valid keys for an
    unknown key, or the expected type for a value that does not convert."""
    defaults = strategy_params(cls)
    if items is None:
        return {}
    if isinstance(items, Mapping):
        pairs = list(items.items())
    else:
        pairs = []
        for item in items:
            key, equals, value = item.partition("=")
            if not equals or not key:
                raise ValueError(f"parameter {item!r} is not of the form key=value")
            pairs.append((key.strip(), value.strip()))
    values = {}
    for key, value in pairs:
        if key not in defaults:
            raise ValueError(f"unknown parameter {key!r} of {cls.__name__}; valid: "
                             f"{', '.join(defaults)}")
        values[key] = typed_param(key, value, defaults[key])
    return values


def typed_param(name: str, value: Any, default: Any) -> Any:
    """A parameter's value in the type of its default: text is converted; a bool is taken only
    by a bool, an int only by an int, and a number by a float (1.5 lots or True as a count
    would run silently as something else). ValueError names the parameter and its type."""
    if isinstance(value, str):
        return _typed(name, value, default)
    kind = type(default)
    if kind is bool and not isinstance(value, bool):
        raise ValueError(f"parameter {name} takes true or false, got {value!r}")
    if kind is int and (isinstance(value, bool) or not isinstance(value, int)):
        raise ValueError(f"parameter {name} takes int values, got {value!r}")
    if kind is float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValueError(f"parameter {name} takes float values, got {value!r}")
        return float(value)
    return value


class QueueAwareQuoter(Strategy):
    """Quotes `size` lots at the best bid and the best ask, where the queue is short.

    A quote at the touch fills only after everything queued ahead of it has traded, and a
    quote at the back of a long queue tends to fill just before the price moves through it.
    So this quoter joins a side only while the touch holds at most `max_queue_ahead` lots,
    keeps a resting quote while no more than that is ahead of it (lots that join behind do
    not matter), and otherwise pulls it. A quote that is no longer at the touch is moved there
    (with one modify when `use_modify`, else a cancel and a new order). The position stays
    within +-max_position lots: the side that would pass it is not quoted.
    It keeps its own record of its orders from what it sent and heard (on_order, on_fill), as
    a live strategy must, and asks ctx.orders() only for a quote's queue place when the
    touch's lots do not settle it.
    It looks at the book after each fill and order event, and either (`on_touch`) at every
    change of the touch's prices (of its lots too with `wake_on_size`) and every
    `heartbeat_ms` of feed time, which catches a queue that grew or shrank past
    max_queue_ahead at an unchanged price, or only every `timer_ms` of feed time.
    With `post_only` its quotes are post-only ("GTX"): a quote that would trade on arrival
    is rejected instead, and the quoter does not send that side's quote or move again before
    the top of the book it sees has changed (the same quote into the same book would be
    refused the same way).
    """

    def __init__(self, size: int = 1, max_position: int = 10, max_queue_ahead: int = 1000,
                 timer_ms: float = 100.0, on_touch: bool = True, post_only: bool = True,
                 use_modify: bool = True, wake_on_size: bool = False,
                 heartbeat_ms: float = 1000.0) -> None:
        if size < 1 or max_position < size:
            raise ValueError(f"need 1 <= size <= max_position, got size {size}, "
                             f"max_position {max_position}")
        if max_queue_ahead < 0 or not timer_ms > 0 or not heartbeat_ms > 0:
            raise ValueError("max_queue_ahead must not be negative and timer_ms and "
                             "heartbeat_ms must be positive")
        self.size = size
        self.max_position = max_position
        self.max_queue_ahead = max_queue_ahead
        self.timer_ns = round((heartbeat_ms if on_touch else timer_ms) * 1e6)
        self.on_touch = on_touch
        self.tif = "GTX" if post_only else "GTC"
        self.use_modify = use_modify
        self.wake_on_size = wake_on_size
        # Its own record of its orders, from what it sent and heard, as a live quoter keeps it.
        self.own = OpenOrders()
        # Side -> the top of the book seen when a post-only quote or move of that side was
        # refused; the side waits for the top to change.
        self.refused_at: dict[str, tuple[int, int]] = {}
        # The touch prices at which the last requote found nothing to do, with both touches
        # short and nothing heard since: the same touch then needs nothing either.
        self.settled: tuple[int, int] | None = None

    def on_start(self, ctx: Context) -> None:
        ctx.set_timer(self.timer_ns)
        if self.on_touch:
            ctx.subscribe(book=1, sizes=self.wake_on_size)

    def on_timer(self, ctx: Context) -> None:
        self.requote(ctx)

    def on_book(self, ctx: Context) -> None:
        self.requote(ctx)

    def on_fill(self, ctx: Context, fill: Fill) -> None:
        self.own.heard_fill(fill)
        self.settled = None
        self.requote(ctx)

    def on_order(self, ctx: Context, event: OrderEvent) -> None:
        self.own.heard_event(event)
        self.settled = None
        if event.reason.startswith("post-only"):
            self.refused_at[event.side] = ctx.book_top()
        self.requote(ctx)

    def requote(self, ctx: Context) -> None:
        """Cancels quotes that are too far back or past the position cap, moves quotes that
        are off the touch, and joins each side that has no quote, room under the cap and a
        short queue."""
        bids, asks = ctx.book_depth(1)
        if not bids or not asks or bids[0][0] >= asks[0][0]:
            # A one-sided book has no touch to quote against. Own orders do not trade with
            # the feed's, so the feed can lock or cross the book against one of ours: quoting
            # then would trade with ourselves.
            return
        # Lots enter every decision only as "at most max_queue_ahead": while both touches hold
        # no more, their prices settle what to do.
        short = self.max_queue_ahead
        touch_now = (bids[0][0], asks[0][0]) if (
            bids[0][1] <= short and asks[0][1] <= short) else None
        if touch_now is not None and touch_now == self.settled:
            return
        sent = self.own.sent_count
        self.quote_sides(ctx, bids[0], asks[0])
        self.settled = touch_now if sent == self.own.sent_count else None

    def quote_sides(self, ctx: Context, best_bid: tuple[int, int],
                    best_ask: tuple[int, int]) -> None:
        """requote's work on the touch of each side, (price, lots)."""
        own, moving = self.own.orders, self.own.modifies
        orders = [(order_id, o.side, o.price_ticks, o.size, o.status)
                  for order_id, o in own.items()]
        position = ctx.position
        top = (best_bid[0], best_ask[0])
        for side, (touch, queue), room in (
            ("B", best_bid, position + self.size <= self.max_position),
            ("A", best_ask, self.size - position <= self.max_position),
        ):
            # A quote or move refused in this very book waits for it to change.
            frozen = self.refused_at.get(side) == top
            if not frozen:
                self.refused_at.pop(side, None)
            kept = False
            for order_id, order_side, price, size, status in orders:
                if order_side != side or status == "cancelling":
                    continue
                if order_id in moving:
                    kept = True
                    continue
                if room and not kept and price == touch and self.short_queue(
                        ctx, order_id, status, queue - size):
                    kept = True
                elif (self.use_modify and room and not kept and status == "resting"
                      and price != touch and queue <= self.max_queue_ahead):
                    if not frozen:
                        ctx.modify(order_id, price_ticks=touch)
                        self.own.modify_sent(order_id, touch, None)
                    kept = True
                else:
                    ctx.cancel(order_id)
                    self.own.cancel_sent(order_id)
            if not kept and room and queue <= self.max_queue_ahead and not frozen:
                order_id = ctx.place_limit(side, touch, self.size, tif=self.tif)
                self.own.sent(order_id, side, touch, self.size, self.tif)

    def short_queue(self, ctx: Context, order_id: int, status: str, others: int) -> bool:
        """Whether at most max_queue_ahead lots are queued ahead of a quote at the touch, whose
        level holds `others` lots besides it. Those bound what is ahead of it; only when they
        do not settle it is ctx.orders() asked (a quote not yet placed has nothing ahead)."""
        if status == "sent" or others <= self.max_queue_ahead:
            return True
        ahead = next((o.queue_ahead for o in ctx.orders() if o.order_id == order_id), -1)
        return ahead <= self.max_queue_ahead
