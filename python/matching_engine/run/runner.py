"""The backtest: a strategy's callbacks between native stretches of a feed's replay.

The feed is replayed natively up to the strategy's next wake-up: a timer, the arrival of an
order, cancel or modify it sent, a point of the equity grid, the first event that fills (or
clears) one of its orders, or the first row that matches its market subscriptions (a change of
the book's top levels, a trade, any row; the strategy hears of such a row inside the replay,
which goes on unless it acted). Only then does Python run, so the cost of a backtest grows
with the number of wake-ups, not of feed events.

Orders take time to reach the book: an order sent at feed time t arrives at t + latency_ns
(cancels at t + cancel_latency_ns, modifies at t + modify_latency_ns). Every feed event before
the arrival time is applied first, then the engine's clock moves to the arrival and the order
meets the book as it is then.
Market wake-ups (on_book, on_trade) are not marked on the equity curve: they can be as many as
the feed's rows, and the grid marks the mid between the strategy's own wake-ups.
The pieces: the strategy's context (context.py), its own orders (orders.py), the wake-up
schedule (schedule.py), latency (latency.py) and the lagging view of the market (view.py),
marks (marks.py) and results (results.py); this module is the loop.
"""

from __future__ import annotations

import math
import sys
import time
from collections import deque
from dataclasses import replace
from typing import Any, NoReturn

import numpy as np

from matching_engine import _replay
from matching_engine.run.accounting import EQUITY_DTYPE, RECORDED_FILLS_DTYPE, FeeSchedule, Ledger
from matching_engine.results.clock import Clock
from matching_engine.run.context import Context
from matching_engine.engine import Engine
from matching_engine.data.feed import Feed
from matching_engine.run.marks import Marks
from matching_engine.run.orders import OpenOrder, OwnOrders
from matching_engine.results.quality import fill_table, market_tops
from matching_engine.records import Fill, OpenOrders, Order, OrderEvent, Trade
from matching_engine.results.result import BacktestError, BacktestResult, RunFigures
from matching_engine.results.summary import summarise
from matching_engine.run.latency import DataLatency, Legs, LatencyModel, is_zero
from matching_engine.run.schedule import (CANCEL, EXPIRE, FLATTEN, MODIFY, NEVER, NOTICE, PLACE,
                                      WOKE_BOOK, WOKE_ROW, WOKE_TRADE, MarketWakes, WakeUps)
from matching_engine.run.view import MarketView
from matching_engine.strategies import Strategy

__all__ = ["BacktestError", "BacktestResult", "Context", "Fill", "Order", "OrderEvent",
           "Trade", "backtest"]

Latency = int | LatencyModel
FeedLatency = int | str | LatencyModel | DataLatency
GRID_POINTS = 1_000  # equity marks over the feed's time span, unless mark_interval_ns is given
# The default budget of quiet timer ticks (see backtest): enough for any timer a strategy sets
# on purpose, few enough that a 1 ns timer over a gap of hours ends.
QUIET_TICKS_PER_ROW = 10
LEAST_QUIET_TICKS = 10_000_000
_NO_IDS = np.empty(0, np.int64)
_TRADE_ACTIONS = (ord("T"), ord("F"))
_CALLS_SHOWN = 5  # the strategy's last calls that an error of too many actions names


class Run:
    """One backtest: the engine, the ledger, the strategy's orders, the wake-up schedule and
    the marks, driven by the loop."""

    def __init__(self, feed: Feed, strategy: Strategy, ledger: Ledger, legs: Legs,
                 mark_interval_ns: int | None, flatten_at_ns: int | None,
                 progress: bool, clock: Clock, quiet_tick_budget: int,
                 max_actions: int, heard_feed: Feed | None = None,
                 own_delay_ns: int = 0) -> None:
        self.feed, self.strategy, self.ledger, self.clock = feed, strategy, ledger, clock
        self.market: np.ndarray | None = None  # the market's top, once a result needs it
        self.engine = Engine()
        self.orders = OwnOrders(self.engine, self)
        self.marks = Marks(self.engine, self.orders, ledger)
        self.wakes = MarketWakes()
        self.on_book = strategy.on_book
        self.ctx = Context(self)
        self.legs = legs
        self.last_arrival = {PLACE: 0, CANCEL: 0, MODIFY: 0}
        # What the strategy has heard: the ledger itself unless responses take time.
        self.heard = ledger if is_zero(legs.response) else Ledger(ledger.tick_value,
                                                                    ledger.schedule)
        self.notices: dict[int, tuple[str, Fill | OrderEvent, dict[int, int]]] = {}
        # What the strategy knows of its orders: the book's own record while every latency
        # is zero (nothing is in flight then), else what it sent and the responses it heard,
        # with the queues of the latest response's book time.
        lagging = legs.data or not is_zero(legs.feed)
        self.live_orders = not lagging and is_zero(legs.response)
        self.heard_orders = OpenOrders()
        self.heard_queues: dict[int, int] = {}
        self.last_heard = self.notice_count = 0
        # The market data as heard: rows at their receive times with the data leg, else at
        # the book's times, the market-data latency later.
        self.view = MarketView(heard_feed or feed, legs.feed, own_delay_ns) if lagging else None
        if self.view is not None:
            self.orders.public = self.view.own_change
        orders = self.orders  # what each kind of scheduled wake-up does
        self.handlers = {PLACE: orders.arrive, CANCEL: orders.arrive_cancel,
                         MODIFY: orders.arrive_modify, EXPIRE: orders.expire,
                         FLATTEN: self.flatten, NOTICE: self.hear}
        self.first_ts, self.last_ts = int(feed.ts_ns[0]), int(feed.ts_ns[-1])
        span = self.last_ts - self.first_ts
        self.wake_ups = WakeUps(self.first_ts,
                                mark_interval_ns or max(1, math.ceil(span / GRID_POINTS)),
                                quiet_tick_budget)
        self.now = self.first_ts
        self.flattened = False  # the run closed the position: the strategy is no longer called
        if flatten_at_ns is not None:
            self.wake_ups.schedule(max(flatten_at_ns, self.first_ts), FLATTEN, 0)
        self.row = 0
        # Median and 99th percentile of the feed's receive time less its venue time, when the
        # market data is heard at receive times.
        self.data_latency = (math.nan, math.nan)
        # The strategy's actions (orders, cancels, modifies sent) at one feed time: more than
        # max_actions there is a loop that no feed row will end.
        self.max_actions = max_actions
        self.actions_ts, self.actions_at = -1, 0
        self.last_calls: deque[tuple[str, tuple[Any, ...]]] = deque(maxlen=_CALLS_SHOWN)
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
        columns, event_end = self.feed.columns(), self.feed.event_end
        replay = _replay.Engine.replay  # the native method, without the Feed-unpacking wrapper
        wakes = self.wakes
        view = self.view
        native_wakes = MarketWakes() if view is not None else wakes  # the view scouts instead
        on_match = self.on_match
        while True:
            if self.row < rows:  # past the last row no tick fires: the run ends
                self.wake_ups.skip_quiet_ticks(int(ts_ns[self.row]))
            wake = self.wake_ups.next()
            market = NEVER if view is None else view.next_wake(wakes, self.now, wake)
            if market < wake:
                wake = market
            # A row at NEVER itself (the last nanosecond) still comes before the end.
            if self.row < rows and (ts_ns[self.row] < wake or wake == NEVER):
                until = None if wake == NEVER else wake
                if self.orders.any_resting:
                    self.orders.note_queues()
                start = self.row
                subscribed = native_wakes.book or native_wakes.trades or native_wakes.rows
                try:
                    applied, fills = replay(engine, *columns, start=start, until_ts=until,
                                            stop_on_fill=True,
                                            stop_on_book=native_wakes.book,
                                            stop_on_trade=native_wakes.trades,
                                            stop_on_row=native_wakes.rows,
                                            on_match=on_match if subscribed else None,
                                            event_end=event_end,
                                            book_prices_only=not native_wakes.book_sizes)
                except ValueError as error:
                    self.row = start + getattr(error, "rows_applied", 0)
                    raise BacktestError(f"feed row {self.row}: {error}", self.result()) from error
                self.row = start + applied
                self.marks.book_version += 1
                # The replay also stops after a clear of own orders, which only resting ones
                # can suffer, and the row after it does not tell that stop from the wake-up's.
                cleared = engine.pop_cleared() if self.orders.any_resting else _NO_IDS
                if len(fills) or len(cleared):
                    # A row that fills stops the replay before on_match would hear of it.
                    woke = engine.woke if subscribed else 0
                    self.now = engine.now
                    self.orders.on_engine_fills(fills)
                    self.orders.on_cleared(cleared)
                    if woke:
                        self.market_wake_up(woke, self.row - 1)
                    self.marks.mark(self.now, grid=False)
                continue  # the feed moved on: the quiet timer ticks are found again
            if wake == NEVER or (self.row >= rows and wake > self.last_ts):
                return
            # A venue event is applied whole: what falls due while its rows span time waits
            # for its end.
            due = max(wake, engine.now)
            self.now = due
            engine.advance_time(due)
            if market == wake and view is not None and view.pending is not None:
                self.market_wake_up(*view.take())
                continue
            self.wake_up(due)

    def wake_up(self, ts: int) -> None:
        """Arrivals due at ts, then the equity grid, then the timer."""
        woke = False
        handlers = self.handlers
        for kind, key in self.wake_ups.arrivals(ts):
            handlers[kind](key)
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

    def on_match(self, row: int, woke: int) -> bool:
        """A row of the native replay matched the subscriptions: the strategy hears of it at
        once, inside the replay. Returns whether the replay must stop for what the strategy
        did: sent something, moved its timer, changed its subscriptions or closed out."""
        self.row = row + 1
        self.now = self.engine.now
        self.marks.book_version += 1
        wake_ups, wakes = self.wake_ups, self.wakes
        sequence, timer, changes = wake_ups.sequence, wake_ups.next_timer, wakes.changes
        if woke == WOKE_BOOK and not self.flattened:
            # The common case, called as directly as it can be: one per change of the touch.
            try:
                self.on_book(self.ctx)
            except BacktestError:
                raise
            except Exception as error:
                self.fail("on_book", error)
        else:
            self.market_wake_up(woke, row)
        return (sequence != wake_ups.sequence or timer != wake_ups.next_timer
                or changes != wakes.changes or self.flattened)

    def market_wake_up(self, woke: int, row: int) -> None:
        """The strategy hears of a venue event that its subscriptions matched (row is its last
        row): its trades, then the book."""
        if woke & WOKE_TRADE:
            for trade_row in self.trade_rows(row):
                self.call("on_trade", self.trade_of(trade_row))
        if woke & (WOKE_BOOK | WOKE_ROW):
            self.call("on_book")

    def trade_rows(self, row: int) -> list[int]:
        """The trade and execution rows of the event that ends at row, in feed order."""
        feed, start = self.feed, row
        if feed.event_end is not None:
            while start > 0 and not feed.event_end[start - 1]:
                start -= 1
        return [r for r in range(start, row + 1) if feed.action[r] in _TRADE_ACTIONS]

    def trade_of(self, row: int) -> Trade:
        feed = self.feed
        order_id = int(feed.order_id[row])
        return Trade("B" if feed.side[row] == ord("B") else "A", int(feed.price_ticks[row]),
                     int(feed.size[row]), order_id or None, int(feed.ts_ns[row]))

    def flatten(self, _: int) -> None:
        """Closes out for good: open orders cancelled, the position closed at market, and the
        strategy silenced (fills of orders already on their way are still booked)."""
        if self.row < len(self.feed):
            self.ctx.flatten()
        self.flattened = True
        self.wake_ups.set_timer(self.now, None)

    # What the strategy hears (the own orders' listener)

    def on_own_fill(self, order_id: int, order: OpenOrder, price_ticks: int, size: int,
                    ts_ns: int, taker: bool) -> None:
        ledger = self.ledger
        fee = ledger.fill(order.side == "B", price_ticks, size, taker)
        queue = (-1, -1) if taker else (order.queue_at_arrival, order.queue_seen)
        self.fill_rows.append((ts_ns, order_id, order.side, price_ticks, size, taker, fee,
                               ledger.position, ledger.cash - ledger.fees, *queue,
                               ts_ns - order.arrived_ns))
        self.tell("on_fill", Fill(order_id, order.side, price_ticks, size, ts_ns, taker, fee))

    def on_order_event(self, kind: str, order_id: int, order: OpenOrder, size: int,
                       reason: str = "") -> None:
        self.tell("on_order", OrderEvent(kind, order_id, self.now, order.side,
                                         order.price_ticks, size, reason))

    def tell(self, name: str, record: Fill | OrderEvent) -> None:
        """Passes a response of the book to the strategy, at once or after the response
        latency; responses are heard in the order the book gave them. Unless every latency is
        zero, the response carries the lots queued ahead of each resting order as the book
        holds them now, which ctx.orders() shows once it is heard."""
        if self.live_orders:
            self.call(name, record)
            return
        queues = self.queue_snapshot()
        if self.heard is self.ledger:
            self.take_in(name, record, queues)
            return
        heard = max(self.now + self.legs.response.sample(self.now), self.last_heard)
        self.last_heard = heard
        self.notice_count += 1
        key = self.notice_count
        self.notices[key] = (name, record, queues)
        self.wake_ups.schedule(heard, NOTICE, key)

    def hear(self, key: int) -> None:
        """A response reaches the strategy: a fill counts in what it knows from then on."""
        name, record, queues = self.notices.pop(key)
        if isinstance(record, Fill):
            self.heard.fill(record.side == "B", record.price_ticks, record.size, record.taker)
        self.take_in(name, record, queues)

    def take_in(self, name: str, record: Fill | OrderEvent, queues: dict[int, int]) -> None:
        """The strategy hears a response: its orders as ctx.orders() shows them change, and
        the queues there become those of the response's book time; then its callback."""
        if isinstance(record, Fill):
            self.heard_orders.heard_fill(record)
        else:
            self.heard_orders.heard_event(record)
        self.heard_queues = queues
        self.call(name, record)

    def queue_snapshot(self) -> dict[int, int]:
        """The lots queued ahead of each resting order now, by the strategy's order id."""
        if not self.orders.any_resting:
            return {}
        by_engine_id = self.orders.by_engine_id
        return {by_engine_id[engine_id]: ahead
                for engine_id, _, _, _, ahead in self.engine.own_orders().tolist()
                if engine_id in by_engine_id}

    def listing(self) -> list[Order]:
        """The open orders as the strategy knows them (ctx.orders()): with every latency zero
        as the book holds them now, else as the responses heard so far leave them."""
        if self.live_orders:
            return self.orders.listing()
        return self.heard_orders.listing(self.heard_queues)

    def arrival(self, kind: int) -> int:
        """When a message of kind PLACE, CANCEL or MODIFY sent now reaches the book: after
        its leg's latency, and not before one of its kind sent earlier."""
        leg = {PLACE: self.legs.place, CANCEL: self.legs.cancel, MODIFY: self.legs.modify}[kind]
        arrival = max(self.now + leg.sample(self.now), self.last_arrival[kind])
        self.last_arrival[kind] = arrival
        return arrival

    def count_action(self, name: str, args: tuple[Any, ...]) -> None:
        """Counts one action of the strategy (a call that sends something to the book); past
        max_actions at one feed time the run stops with BacktestError naming the time and
        the last calls, with the result so far: feed time no longer moves, so nothing else
        would end the loop."""
        self.last_calls.append((name, args))
        if self.now != self.actions_ts:
            self.actions_ts, self.actions_at = self.now, 0
        self.actions_at += 1
        if self.actions_at <= self.max_actions:
            return
        calls = "; ".join(f"{name}({', '.join(map(repr, args))})"
                          for name, args in self.last_calls)
        raise BacktestError(f"{type(self.strategy).__name__} took more than "
                            f"{self.max_actions:,} actions at ts_ns {self.now} without feed "
                            f"time moving on (a loop?); its last calls: {calls}", self.result())

    def call(self, name: str, *args: Any) -> None:
        """Calls the strategy; its exception stops the run with the results so far."""
        if self.flattened and name != "on_end":
            return
        try:
            getattr(self.strategy, name)(self.ctx, *args)
        except BacktestError:
            raise
        except Exception as error:
            self.fail(name, error)

    def fail(self, name: str, error: Exception) -> NoReturn:
        """Stops the run for an exception of the strategy's callback `name`."""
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
        wall_seconds = time.perf_counter() - self.wall_start
        if self.market is None:
            try:
                self.market = market_tops(self.feed)
            except ValueError:  # a row the replay refused: the market up to it
                self.market = market_tops(self.feed[:self.row])
        recorded = np.array(self.fill_rows, dtype=RECORDED_FILLS_DTYPE)
        fills = fill_table(recorded, self.market, self.last_ts, self.ledger.tick_value)
        equity = np.array(self.marks.all_rows(), dtype=EQUITY_DTYPE)
        figures = RunFigures(events=self.row, first_ts_ns=self.first_ts,
                             last_ts_ns=self.last_applied_ts(), wall_seconds=wall_seconds,
                             orders=self.orders.orders_sent, cancels=self.orders.cancels_sent,
                             modifies=self.orders.modifies_sent,
                             pnl_liquidation=self.ledger.liquidation(self.market_levels()),
                             lots_sent=self.orders.lots_sent, instrument=self.feed.instrument,
                             timer_ticks_merged=self.wake_ups.ticks_merged,
                             data_latency_median_ns=self.data_latency[0],
                             data_latency_p99_ns=self.data_latency[1])
        summary = summarise(figures, self.ledger, self.marks.mid(), equity, fills, self.market,
                            self.clock, self.engine.book_integrity())
        spans = np.array(self.marks.spans(figures.last_ts_ns), np.int64).reshape(-1, 2)
        return BacktestResult(fills, equity, summary, crossed_spans=spans, market=self.market)

    def market_levels(self) -> list[tuple[int, int]]:
        """The market's (price, lots) of the side that would close the position, best first,
        own orders left out: the levels a closing market order would walk."""
        position = self.ledger.position
        if position == 0:
            return []
        take = "B" if position > 0 else "A"  # a long closes by selling into the bids
        own = {price: lots for (side, price), lots in self.orders.resting_lots.items()
               if side == take}
        levels, wanted = [], abs(position)
        depth = 8
        while True:
            bids, asks = self.engine.book_depth(depth)
            book = bids if take == "B" else asks
            levels = [(p, lots - own.get(p, 0)) for p, lots in book if lots > own.get(p, 0)]
            if len(book) < depth or sum(lots for _, lots in levels) >= wanted:
                return levels
            depth *= 4


def _progress_bar(span_ns: int) -> Any:
    from tqdm import tqdm

    return tqdm(total=span_ns / 1e9, unit="s", unit_scale=False, desc="feed time",
                bar_format="{l_bar}{bar}| {n:.1f}/{total:.1f} s of feed [{elapsed}<{remaining}]",
                file=sys.stderr, leave=False)


def backtest(feed: Feed, strategy: Strategy, *, latency_ns: Latency = 0,
             cancel_latency_ns: Latency | None = None, modify_latency_ns: Latency | None = None,
             feed_latency_ns: FeedLatency = 0, response_latency_ns: Latency = 0,
             maker_fee: float = 0.0, taker_fee: float = 0.0, fee_unit: str = "lot",
             multiplier: float = 1.0, mark_interval_ns: int | None = None,
             flatten_at_ns: int | None = None, progress: bool = False,
             time_zone: str | None = None,
             max_quiet_ticks: int | None = None,
             max_actions: int = 100_000) -> BacktestResult:
    """Replays `feed` with `strategy` trading in it and returns its fills, equity curve and
    summary.

    Latencies, each whole nanoseconds or a model of matching_engine.run.latency:
    feed_latency_ns delays the market data (the strategy's book queries, on_book and on_trade);
    latency_ns delays orders, cancel_latency_ns cancels and modify_latency_ns modifies (both
    the same as orders when None) on their way to the book; response_latency_ns delays what
    the book answers (on_order, on_fill, and the position and money the strategy sees).
    Fees are per lot or, with fee_unit "bps", basis points of notional (negative: rebates).
    One tick of one lot is worth feed.tick_size x multiplier (multiplier alone when the feed's
    tick size is unknown). The equity curve is marked every mark_interval_ns of feed time
    (1,000 points over the feed by default) and at wake-ups, of which at most three rows are
    kept between two grid points (the lowest and highest net PnL and the last). Every timer
    tick fires at its time, also in a stretch where no feed event comes and nothing the
    strategy sent arrives (a quiet tick), while the run's budget of quiet ticks lasts:
    max_quiet_ticks, by default ten per feed row and at least ten million. Past it, the quiet
    ticks of each stretch merge into its last one (summary["timer_ticks_merged"] counts the
    ticks left out), so that a gap in the feed cannot hold a run for ever. At
    flatten_at_ns (feed time) the run cancels the open orders, closes the position at market
    and calls the strategy no more. progress shows a bar over feed time on stderr.
    Clock times in the summary are in time_zone (an IANA name) when the feed's times are
    epoch times; by default the venue's (clock.venue_zone: New York for LOBSTER and the
    synthetic day, UTC otherwise).
    More than max_actions orders, cancels and modifies sent at one feed time stop the run
    with BacktestError naming the time and the strategy's last calls: feed time does not move
    while a strategy answers its own responses, so nothing else would end such a loop.
    A strategy or feed error raises BacktestError carrying the result up to then;
    KeyboardInterrupt and SystemExit from a callback pass through as they are (they ask to
    stop, they are not the strategy's failure).
    """
    if len(feed) == 0:
        raise ValueError("the feed has no events")
    legs = Legs.of(feed_latency_ns, latency_ns, cancel_latency_ns, modify_latency_ns,
                   response_latency_ns)
    heard_feed, delays = None, None
    if legs.data:
        if feed.ts_event_ns is None:
            raise ValueError(f"feed_latency_ns='data' needs a feed with venue times beside its "
                             f"receive times (ts_event_ns); {feed.source or 'this feed'} has "
                             f"one clock")
        # The book matches on the venue's clock; the strategy hears each row at its receive
        # time.
        heard_feed, delays = feed, feed.ts_ns - feed.ts_event_ns
        feed = replace(feed, ts_ns=feed.ts_event_ns, ts_event_ns=None)
    if mark_interval_ns is not None and mark_interval_ns <= 0:
        raise ValueError(f"mark_interval_ns must be positive, got {mark_interval_ns}")
    if max_quiet_ticks is None:
        max_quiet_ticks = max(QUIET_TICKS_PER_ROW * len(feed), LEAST_QUIET_TICKS)
    elif isinstance(max_quiet_ticks, bool) or not isinstance(max_quiet_ticks, int) \
            or max_quiet_ticks < 0:
        raise ValueError(f"max_quiet_ticks must be a whole number, not negative, got "
                         f"{max_quiet_ticks!r}")
    if isinstance(max_actions, bool) or not isinstance(max_actions, int) or max_actions < 1:
        raise ValueError(f"max_actions must be a positive whole number, got {max_actions!r}")
    tick_value = (feed.tick_size or 1.0) * multiplier
    ledger = Ledger(tick_value, FeeSchedule(maker_fee, taker_fee, fee_unit))
    clock = Clock.of_feed(feed, time_zone)
    median, p99 = ((float(np.median(delays)), float(np.percentile(delays, 99)))
                   if delays is not None else (math.nan, math.nan))
    run = Run(feed, strategy, ledger, legs, mark_interval_ns,
              None if flatten_at_ns is None else int(flatten_at_ns), progress, clock,
              max_quiet_ticks, max_actions, heard_feed,
              0 if delays is None else round(median))
    run.data_latency = (median, p99)
    result = run.run()
    described = legs.describe()
    result.config.update({
        "strategy": type(strategy).__name__,
        "instrument": feed.instrument,
        "source": feed.source,
        "tick_size": feed.tick_size,
        "latency_ns": described["place_latency"],
        "cancel_latency_ns": described["cancel_latency"],
        "modify_latency_ns": described["modify_latency"],
        "feed_latency_ns": described["feed_latency"],
        "response_latency_ns": described["response_latency"],
        "maker_fee": maker_fee,
        "taker_fee": taker_fee,
        "fee_unit": fee_unit,
        "multiplier": multiplier,
        "flatten_at_ns": flatten_at_ns,
        "time_zone": clock.zone,
        "epoch_times": clock.epoch,
    })
    return result
