"""The engine as Python users meet it: the native replay face, taking a Feed as well."""

from __future__ import annotations

from typing import Any

import numpy as np

from matching_engine import _replay
from matching_engine.data.feed import Feed


class Engine(_replay.Engine):
    """One instrument's order book, replayed from a market-by-order feed, with your own
    simulated orders queued among the market's orders.

    Prices are integer ticks, times integer nanoseconds, sizes integer lots. Fills come back
    as numpy structured arrays of FILL_DTYPE (order_id, side, price_ticks, size, ts_ns, taker)
    and resting own orders as OWN_ORDER_DTYPE (order_id, side, price_ticks, size, queue_ahead).
    """

    def replay(  # type: ignore[override]
        self,
        *columns: Any,
        start: int = 0,
        stop: int | None = None,
        until_ts: int | None = None,
        stop_on_fill: bool = False,
        stop_on_book: int = 0,
        stop_on_trade: bool = False,
        stop_on_row: bool = False,
        on_match: Any = None,
        event_end: Any = None,
        book_prices_only: bool = False,
    ) -> tuple[int, np.ndarray]:
        """Replays a Feed, or six event columns (ts_ns, action, side, price_ticks, size,
        order_id), from row `start` up to row `stop` (exclusive; the end by default).

        Stops before the first row with ts_ns >= until_ts, and with stop_on_fill after the first
        row that fills an own order or clears own orders. It also stops after the first row
        that changes any of the first stop_on_book levels of either side of the market (own
        orders left out; 0: none), with
        stop_on_trade after the first trade or execution and with stop_on_row after every
        row; `woke` then says which of these the last row matched (1 book, 2 trade, 4 row,
        summed). With on_match, a matched row goes to on_match(row, woke) instead, and the
        replay stops after it only when that returns true. With event_end (a uint8 column, 1
        where a row ends its venue event; a Feed's own marks when a Feed is given), the rows of
        one event are applied together: stops and matches are taken at an event's last row,
        for what any of its rows did, and until_ts is tested at an event's first row only.
        With book_prices_only, stop_on_book watches the prices of its levels alone.
        Returns (rows applied, fills). A row whose action is not one of A, C, M, T, F, R, or
        whose side is not B or A (a clear's side is ignored), raises ValueError before it is applied; the exception carries rows_applied
        and fills of the rows before it.
        """
        if len(columns) == 1 and isinstance(columns[0], Feed):
            if event_end is None:
                event_end = columns[0].event_end
            columns = columns[0].columns()
        elif len(columns) != 6:
            raise TypeError(
                f"replay() takes a Feed or six columns, got {len(columns)} positional arguments")
        return super().replay(*columns, start=start, stop=stop, until_ts=until_ts,
                              stop_on_fill=stop_on_fill, stop_on_book=stop_on_book,
                              stop_on_trade=stop_on_trade, stop_on_row=stop_on_row,
                              on_match=on_match, event_end=event_end,
                              book_prices_only=book_prices_only)

    # Whole numbers beyond 64 bits would meet the native face's list of accepted signatures;
    # these say which argument is out of range instead.

    def place_limit(self, side: str, price_ticks: Any, size: Any,
                    tif: str = "GTC") -> tuple[int, np.ndarray]:
        try:
            return super().place_limit(side, price_ticks, size, tif)
        except TypeError:
            _check_int64("place_limit", price_ticks=price_ticks, size=size)
            raise

    def place_market(self, side: str, size: Any) -> np.ndarray:
        try:
            return super().place_market(side, size)
        except TypeError:
            _check_int64("place_market", size=size)
            raise

    def cancel(self, order_id: Any) -> bool:
        try:
            return super().cancel(order_id)
        except TypeError:
            _check_int64("cancel", order_id=order_id)
            raise

    def advance_time(self, ts_ns: Any) -> None:
        try:
            super().advance_time(ts_ns)
        except TypeError:
            _check_int64("advance_time", ts_ns=ts_ns)
            raise

    def __repr__(self) -> str:
        try:
            bid, ask = self.book_top()
        except TypeError:  # made by Engine.__new__ alone; every method refuses it
            return "Engine(<not initialised>)"
        return (f"Engine(now={self.now}, position={self.position}, best_bid={bid}, "
                f"best_ask={ask}, own_orders={len(self.own_orders())})")


def _check_int64(method: str, **arguments: Any) -> None:
    """OverflowError naming the first whole-number argument that does not fit in 64 bits."""
    for name, value in arguments.items():
        if isinstance(value, int) and not -(2**63) <= value < 2**63:
            raise OverflowError(f"{method}: {name} {value} does not fit in 64 bits") from None
