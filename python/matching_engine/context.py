"""The strategy's context: what a strategy sees and does during a backtest.

It carries the clock (feed time only), the book, the strategy's own orders, its position and
money, and the order calls. Orders and cancels take effect after the latency; their outcome
comes back through the strategy's on_order and on_fill.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from matching_engine.orders import MARKET
from matching_engine.records import Order
from matching_engine.schedule import CANCEL, PLACE

if TYPE_CHECKING:
    from matching_engine.runner import Run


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
        return self._run.ledger.position

    @property
    def cash(self) -> float:
        """Cash from trading, before fees, in currency."""
        return self._run.ledger.cash

    @property
    def fees(self) -> float:
        """Fees paid so far (negative: rebates received)."""
        return self._run.ledger.fees

    @property
    def pnl(self) -> float:
        """Profit after fees with the position marked to the current mid."""
        run = self._run
        return run.ledger.gross(run.marks.mid()) - run.ledger.fees

    @property
    def tick_value(self) -> float:
        """Currency per tick per lot."""
        return self._run.ledger.tick_value

    def book_top(self) -> tuple[int, int]:
        """(best bid, best ask) in ticks; -1 for an empty side."""
        return self._run.engine.book_top()

    def book_depth(self, levels: int) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
        """The best `levels` price levels of each side as (price_ticks, lots), own orders
        included."""
        return self._run.engine.book_depth(levels)

    def orders(self) -> list[Order]:
        """The open own orders, oldest first, with the lots queued ahead of resting ones."""
        return self._run.orders.listing()

    def place_limit(self, side: str, price_ticks: int, size: int, tif: str = "GTC") -> int:
        """Sends a limit order ("GTC" rests, "IOC" lapses unfilled); returns its id."""
        if tif not in ("GTC", "IOC"):
            raise ValueError(f"tif must be 'GTC' or 'IOC', got {tif!r}")
        return self._send(side, int(price_ticks), int(size), tif)

    def place_market(self, side: str, size: int) -> int:
        """Sends a market order (its unfilled rest lapses); returns its id."""
        return self._send(side, MARKET, int(size), "IOC")

    def cancel(self, order_id: int) -> None:
        """Sends a cancel; on_order reports "cancelled" or "cancel_rejected" on arrival."""
        run = self._run
        run.orders.cancel_sent(order_id)
        run.wake_ups.schedule(run.now + run.cancel_latency_ns, CANCEL, order_id)

    def set_timer(self, interval_ns: int | None) -> None:
        """Calls on_timer every interval_ns of feed time from now on; None stops it."""
        self._run.wake_ups.set_timer(self._run.now, interval_ns)

    def _send(self, side: str, price_ticks: int, size: int, tif: str) -> int:
        run = self._run
        order_id = run.orders.new(side, price_ticks, size, tif)
        run.wake_ups.schedule(run.now + run.latency_ns, PLACE, order_id)
        return order_id
