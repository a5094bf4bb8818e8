"""The backtest: a strategy's callbacks between native stretches of a feed's replay.

The feed is replayed natively up to the strategy's next wake-up: a timer, the arrival of an
order or cancel it sent, a point of the equity grid, or the first event that fills (or clears)
one of its orders. Only then does Python run, so the cost of a backtest grows with the number
of wake-ups, not of feed events.

Orders take time to reach the book: an order sent at feed time t arrives at t + latency_ns
(cancels at t + cancel_latency_ns). Every feed event before the arrival time is applied first,
then the engine's clock moves to the arrival and the order meets the book as it is then.
The pieces: the strategy's context (context.py), its own orders (orders.py), the wake-up
schedule (schedule.py), marks (marks.py) and results (results.py); this module is the loop.
"""

from __future__ import annotations

import math
import sys
import time
from typing import Any

import numpy as np

from matching_engine import _replay
from matching_engine.accounting import EQUITY_DTYPE, FILLS_DTYPE, FeeSchedule, Ledger
from matching_engine.context import Context
from matching_engine.engine import Engine
from matching_engine.feed import Feed
from matching_engine.marks import Marks
from matching_engine.orders import OpenOrder, OwnOrders
from matching_engine.records import Fill, Order, OrderEvent
from matching_engine.results import BacktestError, BacktestResult, RunFigures, summarise
from matching_engine.schedule import NEVER, PLACE, WakeUps
from matching_engine.strategies import Strategy

__all__ = ["BacktestError", "BacktestResult", "Context", "Fill", "Order", "OrderEvent",
           "backtest"]

GRID_POINTS = 1_000  # equity marks over the feed's time span, unless mark_interval_ns is given
_NO_IDS = np.empty(0, np.int64)


class Run:
    """One backtest: the engine, the ledger, the strategy's orders, the wake-up schedule and
    the marks, driven by the loop."""

    def __init__(self, feed: Feed, strategy: Strategy, ledger: Ledger, latency_ns: int,
                 cancel_latency_ns: int, mark_interval_ns: int | None, progress: bool) -> None:
        self.feed, self.strategy, self.ledger = feed, strategy, ledger
        self.engine = Engine()
        self.orders = OwnOrders(self.engine, self)
        self.marks = Marks(self.engine, self.orders, ledger)
        self.ctx = Context(self)
        self.latency_ns, self.cancel_latency_ns = latency_ns, cancel_latency_ns
        self.first_ts, self.last_ts = int(feed.ts_ns[0]), int(feed.ts_ns[-1])
        span = self.last_ts - self.first_ts
        self.wake_ups = WakeUps(self.first_ts,
                                mark_interval_ns or max(1, math.ceil(span / GRID_POINTS)))
        self.now = self.first_ts
        self.row = 0
        self.fill_rows: list[tuple[Any, ...]] = []
        self.wall_start = time.perf_counter()
        self.bar = _progress_bar(span) if progress else None
        self.bar_ts = self.first_ts

    # The run

    def run(self) -> BacktestResult:
        try:
            self.engine.advance_time(self.first_ts)
            self.call("on_start")
            self.loop()
            self.now = max(self.now, self.last_applied_ts())
            self.marks.mark(self.now, grid=True)
            self.orders.closed = True
            self.call("on_end")
        finally:
            if self.bar is not None:
                self.bar.close()
        return self.result()

    def loop(self) -> None:
        engine, ts_ns, rows = self.engine, self.feed.ts_ns, len(self.feed)
        columns = self.feed.columns()
        replay = _replay.Engine.replay  # the native method, without the Feed-unpacking wrapper
        while True:
            self.wake_ups.skip_quiet_ticks(int(ts_ns[self.row]) if self.row < rows else NEVER)
            wake = self.wake_ups.next()
            # A row at NEVER itself (the last nanosecond) still comes before the end.
            if self.row < rows and (ts_ns[self.row] < wake or wake == NEVER):
                until = None if wake == NEVER else wake
                try:
                    applied, fills = replay(engine, *columns, start=self.row, until_ts=until,
                                            stop_on_fill=True)
                except ValueError as error:
                    self.row += getattr(error, "rows_applied", 0)
                    raise BacktestError(f"feed row {self.row}: {error}", self.result()) from error
                self.row += applied
                # The replay also stops after a clear of own orders, which only resting ones
                # can suffer, and the row after it does not tell that stop from the wake-up's.
                cleared = engine.pop_cleared() if self.orders.any_resting else _NO_IDS
                if len(fills) or len(cleared):
                    self.now = engine.now
                    self.orders.on_engine_fills(fills)
                    self.orders.on_cleared(cleared)
                    self.marks.mark(self.now, grid=False)
                continue  # the feed moved on: the quiet timer ticks are found again
            if wake == NEVER or (self.row >= rows and wake > self.last_ts):
                return
            self.now = wake
            engine.advance_time(wake)
            self.wake_up(wake)

    def wake_up(self, ts: int) -> None:
        """Arrivals due at ts, then the equity grid, then the timer."""
        woke = False
        for kind, order_id in self.wake_ups.arrivals(ts):
            if kind == PLACE:
                self.orders.arrive(order_id)
            else:
                self.orders.arrive_cancel(order_id)
            woke = True
        if self.wake_ups.mark_due(ts):
            self.marks.mark(ts, grid=True)
            self.advance_bar(ts)
            woke = False
        if self.wake_ups.timer_due(ts):
            self.call("on_timer")
            woke = True
        if woke:
            self.marks.mark(ts, grid=False)

    # What the strategy hears (the own orders' listener)

    def on_own_fill(self, order_id: int, order: OpenOrder, price_ticks: int, size: int,
                    ts_ns: int, taker: bool) -> None:
        ledger = self.ledger
        fee = ledger.fill(order.side == "B", price_ticks, size, taker)
        self.fill_rows.append((ts_ns, order_id, order.side, price_ticks, size, taker, fee,
                               ledger.position, ledger.cash - ledger.fees))
        self.call("on_fill", Fill(order_id, order.side, price_ticks, size, ts_ns, taker, fee))

    def on_order_event(self, kind: str, order_id: int, order: OpenOrder, size: int,
                       reason: str = "") -> None:
        self.call("on_order", OrderEvent(kind, order_id, self.now, order.side,
                                         order.price_ticks, size, reason))

    def call(self, name: str, *args: Any) -> None:
        """Calls the strategy; its exception stops the run with the results so far."""
        try:
            getattr(self.strategy, name)(self.ctx, *args)
        except BacktestError:
            raise
        except Exception as error:
            message = (f"{type(self.strategy).__name__}.{name} raised "
                       f"{type(error).__name__} at ts_ns {self.now}: {error}")
            raise BacktestError(message, self.result()) from error

    # Progress and results

    def last_applied_ts(self) -> int:
        """The time of the last feed row applied (the first row's before any)."""
        return int(self.feed.ts_ns[self.row - 1]) if self.row else self.first_ts

    def advance_bar(self, ts: int) -> None:
        if self.bar is not None:
            self.bar.update((ts - self.bar_ts) / 1e9)
            self.bar_ts = ts

    def result(self) -> BacktestResult:
        fills = np.array(self.fill_rows, dtype=FILLS_DTYPE)
        equity = np.array(self.marks.all_rows(), dtype=EQUITY_DTYPE)
        figures = RunFigures(events=self.row, first_ts_ns=self.first_ts,
                             last_ts_ns=self.last_applied_ts(),
                             wall_seconds=time.perf_counter() - self.wall_start,
                             orders=self.orders.orders_sent, cancels=self.orders.cancels_sent)
        return BacktestResult(fills, equity,
                              summarise(figures, self.ledger, self.marks.mid(), equity))


def _progress_bar(span_ns: int) -> Any:
    from tqdm import tqdm

    return tqdm(total=span_ns / 1e9, unit="s", unit_scale=False, desc="feed time",
                bar_format="{l_bar}{bar}| {n:.1f}/{total:.1f} s of feed [{elapsed}<{remaining}]",
                file=sys.stderr, leave=False)


def backtest(feed: Feed, strategy: Strategy, *, latency_ns: int = 0,
             cancel_latency_ns: int | None = None, maker_fee: float = 0.0,
             taker_fee: float = 0.0, fee_unit: str = "lot", multiplier: float = 1.0,
             mark_interval_ns: int | None = None, progress: bool = False) -> BacktestResult:
    """Replays `feed` with `strategy` trading in it and returns its fills, equity curve and
    summary.

    latency_ns delays orders and cancel_latency_ns cancels (the same as orders when None)
    between the strategy sending them and the book seeing them. Fees are per lot or, with
    fee_unit "bps", basis points of notional (negative: rebates). One tick of one lot is
    worth feed.tick_size x multiplier (multiplier alone when the feed's tick size is unknown).
    The equity curve is marked every mark_interval_ns of feed time (1,000 points over the
    feed by default) and at wake-ups, of which at most three rows are kept between two grid
    points (the lowest and highest net PnL and the last). A timer tick that falls where no
    feed event comes and nothing the strategy sent arrives fires only once for that quiet
    stretch, at its last tick: a gap in the feed costs no work. progress shows a bar over feed
    time on stderr.
    A strategy or feed error raises BacktestError carrying the result up to then;
    KeyboardInterrupt and SystemExit from a callback pass through as they are (they ask to
    stop, they are not the strategy's failure).
    """
    if len(feed) == 0:
        raise ValueError("the feed has no events")
    cancel_latency_ns = latency_ns if cancel_latency_ns is None else cancel_latency_ns
    if latency_ns < 0 or cancel_latency_ns < 0:
        raise ValueError("latencies must not be negative")
    if mark_interval_ns is not None and mark_interval_ns <= 0:
        raise ValueError(f"mark_interval_ns must be positive, got {mark_interval_ns}")
    tick_value = (feed.tick_size or 1.0) * multiplier
    ledger = Ledger(tick_value, FeeSchedule(maker_fee, taker_fee, fee_unit))
    run = Run(feed, strategy, ledger, int(latency_ns), int(cancel_latency_ns),
              mark_interval_ns, progress)
    result = run.run()
    result.config.update({
        "strategy": type(strategy).__name__,
        "instrument": feed.instrument,
        "source": feed.source,
        "tick_size": feed.tick_size,
        "latency_ns": int(latency_ns),
        "cancel_latency_ns": int(cancel_latency_ns),
        "maker_fee": maker_fee,
        "taker_fee": taker_fee,
        "fee_unit": fee_unit,
        "multiplier": multiplier,
    })
    return result
