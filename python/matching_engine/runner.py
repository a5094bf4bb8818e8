"""The backtest: a strategy's callbacks between native stretches of a feed's replay.

The feed is replayed natively up to the strategy's next wake-up: a timer, the arrival of an
order or cancel it sent, a point of the equity grid, or the first event that fills (or clears)
one of its orders. Only then does Python run, so the cost of a backtest grows with the number
of wake-ups, not of feed events.

Orders take time to reach the book: an order sent at feed time t arrives at t + latency_ns
(cancels at t + cancel_latency_ns). Every feed event before the arrival time is applied first,
then the engine's clock moves to the arrival and the order meets the book as it is then. The
strategy names its orders by ids it gets when sending them (1, 2, ...), not the engine's.
"""

from __future__ import annotations

import heapq
import math
import os
import sys
import time
from dataclasses import dataclass, field, replace
from typing import Any, NamedTuple

import numpy as np

from matching_engine import _replay
from matching_engine.accounting import (EQUITY_DTYPE, FILLS_DTYPE, FeeSchedule, Ledger,
                                        max_drawdown)
from matching_engine.engine import Engine
from matching_engine.feed import Feed
from matching_engine.strategies import (QueueAwareQuoter, Strategy, parse_params,
                                         strategy_params)

SYNTHETIC_EVENTS = 1_000_000
GRID_POINTS = 1_000  # equity marks over the feed's time span, unless mark_interval_ns is given
_NEVER = (1 << 63) - 1  # a wake-up time after every feed event
_PLACE, _CANCEL = 0, 1
_NO_IDS = np.empty(0, np.int64)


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
    """What happened to an order or a cancel: kind is "placed", "rejected", "expired",
    "cancelled", "cancel_rejected" or "cleared". size is the lots it concerns (resting,
    lapsed, cancelled or cleared); reason says why for "rejected", "expired" and
    "cancel_rejected", and is "" otherwise."""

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


@dataclass
class _OpenOrder:
    side: str
    price_ticks: int  # -1: a market order
    size: int  # lots still open
    tif: str
    status: str = "sent"
    engine_id: int = -1


@dataclass
class BacktestResult:
    """What a backtest produced: fills (FILLS_DTYPE rows), the equity curve (EQUITY_DTYPE
    rows), the summary figures, and the set-up (strategy, parameters, latency, fees). Plain
    numpy arrays and dicts, so results pickle and travel between processes."""

    fills: np.ndarray
    equity: np.ndarray
    summary: dict[str, Any]
    config: dict[str, Any] = field(default_factory=dict)


class BacktestError(RuntimeError):
    """A backtest stopped by an error of the strategy or the feed; `result` holds what it
    had produced up to then and __cause__ the original exception."""

    def __init__(self, message: str, result: BacktestResult) -> None:
        super().__init__(message)
        self.result = result


class Context:
    """What a strategy sees and does: the clock (feed time only), the book, its own orders,
    its position and money, and the order calls. Orders and cancels take effect after the
    latency; their outcome comes back through on_order and on_fill."""

    def __init__(self, run: _Backtest) -> None:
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
        return run.ledger.gross(run.mid()) - run.ledger.fees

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
        return self._run.open_orders()

    def place_limit(self, side: str, price_ticks: int, size: int, tif: str = "GTC") -> int:
        """Sends a limit order ("GTC" rests, "IOC" lapses unfilled); returns its id."""
        if tif not in ("GTC", "IOC"):
            raise ValueError(f"tif must be 'GTC' or 'IOC', got {tif!r}")
        return self._run.send(side, int(price_ticks), int(size), tif)

    def place_market(self, side: str, size: int) -> int:
        """Sends a market order (its unfilled rest lapses); returns its id."""
        return self._run.send(side, -1, int(size), "IOC")

    def cancel(self, order_id: int) -> None:
        """Sends a cancel; on_order reports "cancelled" or "cancel_rejected" on arrival."""
        self._run.send_cancel(order_id)

    def set_timer(self, interval_ns: int | None) -> None:
        """Calls on_timer every interval_ns of feed time from now on; None stops it."""
        self._run.set_timer(interval_ns)


class _Backtest:
    """One run: the engine, the ledger, the strategy's orders and the wake-up schedule."""

    def __init__(self, feed: Feed, strategy: Strategy, ledger: Ledger, latency_ns: int,
                 cancel_latency_ns: int, mark_interval_ns: int | None, progress: bool) -> None:
        self.feed, self.strategy, self.ledger = feed, strategy, ledger
        self.engine = Engine()
        self.ctx = Context(self)
        self.latency_ns, self.cancel_latency_ns = latency_ns, cancel_latency_ns
        self.first_ts, self.last_ts = int(feed.ts_ns[0]), int(feed.ts_ns[-1])
        span = self.last_ts - self.first_ts
        self.mark_step = mark_interval_ns or max(1, math.ceil(span / GRID_POINTS))
        self.now = self.first_ts
        self.row = 0
        self.next_mark = self.first_ts
        self.next_timer = _NEVER
        self.timer_ns = 0
        self.pending: list[tuple[int, int, int, int]] = []  # (arrival, sequence, kind, order id)
        self.sequence = 0
        self.open: dict[int, _OpenOrder] = {}
        self.by_engine_id: dict[int, int] = {}
        # Order id -> ("filled", "cancelled", ..., the order as it ended).
        self.finished: dict[int, tuple[str, _OpenOrder]] = {}
        self.last_order_id = 0
        self.orders_sent = self.cancels_sent = 0
        self.last_mid = math.nan
        self.fill_rows: list[tuple[Any, ...]] = []
        self.marks: list[tuple[Any, ...]] = []
        self.ended = False
        self.wall_start = time.perf_counter()
        self.bar = _progress_bar(span) if progress else None
        self.bar_ts = self.first_ts

    # The run

    def run(self) -> BacktestResult:
        try:
            self.engine.advance_time(self.first_ts)
            self.call("on_start")
            self.loop()
            self.now = max(self.now, int(self.feed.ts_ns[self.row - 1]) if self.row else 0)
            self.mark(grid=True)
            self.ended = True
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
            wake = min(self.next_timer, self.next_mark,
                       self.pending[0][0] if self.pending else _NEVER)
            if self.row < rows and ts_ns[self.row] < wake:
                until = None if wake == _NEVER else wake
                try:
                    applied, fills = replay(engine, *columns, start=self.row, until_ts=until,
                                            stop_on_fill=True)
                except ValueError as error:
                    self.row += getattr(error, "rows_applied", 0)
                    raise BacktestError(f"feed row {self.row}: {error}", self.result()) from error
                self.row += applied
                # The replay also stops after a clear of own orders, which only resting ones
                # can suffer, and the row after it does not tell that stop from the wake-up's.
                cleared = engine.pop_cleared() if self.by_engine_id else _NO_IDS
                if len(fills) or len(cleared):
                    self.now = engine.now
                    self.on_engine_fills(fills)
                    self.on_cleared(cleared)
                    self.mark(grid=False)
                    continue
            if wake == _NEVER or (self.row >= rows and wake > self.last_ts):
                return
            self.now = wake
            engine.advance_time(wake)
            self.wake_up(wake)

    def wake_up(self, ts: int) -> None:
        """Arrivals due at ts, then the equity grid, then the timer."""
        woke = False
        while self.pending and self.pending[0][0] == ts:
            _, _, kind, order_id = heapq.heappop(self.pending)
            if kind == _PLACE:
                self.arrive(order_id)
            else:
                self.arrive_cancel(order_id)
            woke = True
        if self.next_mark == ts:
            self.mark(grid=True)
            self.next_mark = ts + self.mark_step
            self.advance_bar(ts)
            woke = False
        if self.next_timer == ts:
            self.next_timer = ts + self.timer_ns
            self.call("on_timer")
            woke = True
        if woke:
            self.mark(grid=False)

    # Orders from the strategy

    def send(self, side: str, price_ticks: int, size: int, tif: str) -> int:
        if side not in ("B", "A"):
            raise ValueError(f"side must be 'B' or 'A', got {side!r}")
        self.check_open()
        self.last_order_id += 1
        self.open[self.last_order_id] = _OpenOrder(side, price_ticks, size, tif)
        self.schedule(self.now + self.latency_ns, _PLACE, self.last_order_id)
        self.orders_sent += 1
        return self.last_order_id

    def send_cancel(self, order_id: int) -> None:
        if not 0 < order_id <= self.last_order_id:
            raise ValueError(f"no order {order_id} was sent")
        self.check_open()
        order = self.open.get(order_id)
        if order is not None and order.status == "resting":
            order.status = "cancelling"
        self.schedule(self.now + self.cancel_latency_ns, _CANCEL, order_id)
        self.cancels_sent += 1

    def check_open(self) -> None:
        if self.ended:
            raise RuntimeError("the feed has ended: on_end cannot send orders")

    def schedule(self, arrival: int, kind: int, order_id: int) -> None:
        self.sequence += 1
        heapq.heappush(self.pending, (arrival, self.sequence, kind, order_id))

    def set_timer(self, interval_ns: int | None) -> None:
        if interval_ns is None:
            self.timer_ns, self.next_timer = 0, _NEVER
            return
        interval_ns = int(interval_ns)
        if interval_ns <= 0:
            raise ValueError(f"a timer interval must be positive, got {interval_ns} ns")
        self.timer_ns, self.next_timer = interval_ns, self.now + interval_ns

    def open_orders(self) -> list[Order]:
        ahead = {row[0]: row[4] for row in self.engine.own_orders().tolist()}
        return [Order(order_id, o.side, o.price_ticks, o.size, o.status,
                      ahead.get(o.engine_id, -1))
                for order_id, o in self.open.items()]

    # Arrivals at the book

    def arrive(self, order_id: int) -> None:
        order = self.open[order_id]
        try:
            if order.price_ticks < 0:
                engine_id, fills = -1, self.engine.place_market(order.side, order.size)
            else:
                engine_id, fills = self.engine.place_limit(order.side, order.price_ticks,
                                                           order.size, order.tif)
        except ValueError as error:
            self.finish(order_id, "rejected")
            self.event("rejected", order_id, order, order.size, str(error))
            return
        if engine_id >= 0:
            order.engine_id, order.status = engine_id, "resting"
            self.by_engine_id[engine_id] = order_id
        size = order.size
        for row in fills.tolist():
            if row[5]:
                size -= row[3]
                self.book_fill(order_id, row)
            else:
                self.book_fill(self.by_engine_id[row[0]], row)
        if engine_id >= 0:
            self.event("placed", order_id, order, size)
        elif size > 0:
            self.finish(order_id, "expired")
            reason = ("the other side is empty" if size == order.size and order.price_ticks < 0
                      else "nothing left to match within the limit"
                      if order.price_ticks >= 0 else "the other side ran out")
            self.event("expired", order_id, order, size, reason)

    def arrive_cancel(self, order_id: int) -> None:
        order = self.open.get(order_id)
        if order is None:
            how, order = self.finished[order_id]
            self.event("cancel_rejected", order_id, order, 0, f"order already {how}")
            return
        if order.engine_id < 0:
            self.event("cancel_rejected", order_id, order, order.size,
                       "the order had not reached the book")
            return
        self.engine.cancel(order.engine_id)
        del self.by_engine_id[order.engine_id]
        self.finish(order_id, "cancelled")
        self.event("cancelled", order_id, order, order.size)

    def on_engine_fills(self, fills: np.ndarray) -> None:
        for row in fills.tolist():
            self.book_fill(self.by_engine_id[row[0]], row)

    def on_cleared(self, engine_ids: np.ndarray) -> None:
        for engine_id in engine_ids.tolist():
            order_id = self.by_engine_id.pop(engine_id)
            order = self.open[order_id]
            self.finish(order_id, "cleared")
            self.event("cleared", order_id, order, order.size)

    def book_fill(self, order_id: int, row: tuple[Any, ...]) -> None:
        """Books one engine fill row (engine id, side, price, size, ts, taker) of order_id."""
        _, side_byte, price_ticks, size, ts_ns, taker = row
        order = self.open[order_id]
        side = order.side
        fee = self.ledger.fill(side == "B", price_ticks, size, taker)
        order.size -= size
        if order.size == 0:
            if order.engine_id >= 0:
                self.by_engine_id.pop(order.engine_id, None)
            self.finish(order_id, "filled")
        self.fill_rows.append((ts_ns, order_id, side, price_ticks, size, taker, fee,
                               self.ledger.position, self.ledger.cash - self.ledger.fees))
        self.call("on_fill", Fill(order_id, side, price_ticks, size, ts_ns, taker, fee))

    def finish(self, order_id: int, how: str) -> None:
        self.finished[order_id] = (how, self.open.pop(order_id))

    def event(self, kind: str, order_id: int, order: _OpenOrder, size: int,
              reason: str = "") -> None:
        self.call("on_order", OrderEvent(kind, order_id, self.now, order.side,
                                         order.price_ticks, size, reason))

    # Strategy calls, marks and results

    def call(self, name: str, *args: Any) -> None:
        try:
            getattr(self.strategy, name)(self.ctx, *args)
        except BacktestError:
            raise
        except Exception as error:
            message = (f"{type(self.strategy).__name__}.{name} raised "
                       f"{type(error).__name__} at ts_ns {self.now}: {error}")
            raise BacktestError(message, self.result()) from error

    def mid(self) -> float:
        """The market's mid price in ticks, own orders left out (a quote must not mark its
        own position); the last one seen while a side is empty."""
        bid, ask = self.market_top() if self.by_engine_id else self.engine.book_top()
        if bid > 0 and ask > 0:
            self.last_mid = (bid + ask) / 2
        return self.last_mid

    def market_top(self) -> tuple[int, int]:
        """The best bid and ask of the market's orders alone (-1 for none). Usually the book's
        touch holds market lots besides ours, and two cheap queries settle it."""
        bid, ask = self.engine.book_top()
        own_bid = own_ask = 0
        for order in self.open.values():
            if order.engine_id >= 0:
                if order.side == "B" and order.price_ticks == bid:
                    own_bid += order.size
                elif order.side == "A" and order.price_ticks == ask:
                    own_ask += order.size
        if not own_bid and not own_ask:
            return bid, ask
        bids, asks = self.engine.book_depth(1)
        if (not own_bid or bids[0][1] > own_bid) and (not own_ask or asks[0][1] > own_ask):
            return bid, ask
        return self.market_top_below_own()

    def market_top_below_own(self) -> tuple[int, int]:
        """market_top when own orders alone make a side's best level: the first level of each
        side with market lots, looking as deep as own orders can fill levels."""
        own: dict[tuple[str, int], int] = {}
        for order in self.open.values():
            if order.engine_id >= 0:
                key = (order.side, order.price_ticks)
                own[key] = own.get(key, 0) + order.size
        bids, asks = self.engine.book_depth(len(own) + 1)
        best = []
        for side, levels in (("B", bids), ("A", asks)):
            price = next((p for p, lots in levels if lots > own.get((side, p), 0)), -1)
            best.append(price)
        return best[0], best[1]

    def mark(self, grid: bool) -> None:
        self.marks.append(self.ledger.mark_row(self.now, self.mid(), grid))

    def advance_bar(self, ts: int) -> None:
        if self.bar is not None:
            self.bar.update((ts - self.bar_ts) / 1e9)
            self.bar_ts = ts

    def result(self) -> BacktestResult:
        fills = np.array(self.fill_rows, dtype=FILLS_DTYPE)
        equity = np.array(self.marks, dtype=EQUITY_DTYPE)
        return BacktestResult(fills, equity, self.summary(equity))

    def summary(self, equity: np.ndarray) -> dict[str, Any]:
        ledger = self.ledger
        wall = time.perf_counter() - self.wall_start
        last = equity[-1] if len(equity) else None
        mid = self.mid()
        gross = ledger.gross(mid)
        return {
            "events": self.row,
            "first_ts_ns": self.first_ts,
            "last_ts_ns": int(self.feed.ts_ns[self.row - 1]) if self.row else self.first_ts,
            "feed_seconds": ((int(self.feed.ts_ns[self.row - 1]) if self.row else self.first_ts)
                             - self.first_ts) / 1e9,
            "wall_seconds": wall,
            "events_per_second": self.row / wall if wall > 0 else 0.0,
            "orders": self.orders_sent,
            "cancels": self.cancels_sent,
            "fills": ledger.maker_fills + ledger.taker_fills,
            "maker_fills": ledger.maker_fills,
            "taker_fills": ledger.taker_fills,
            "volume": ledger.volume,
            "position": ledger.position,
            "cash": ledger.cash,
            "mid_ticks": mid,
            "pnl_realised": ledger.realised,
            "pnl_gross": gross,
            "fees": ledger.fees,
            "pnl_net": gross - ledger.fees,
            "max_drawdown": max_drawdown(equity["pnl_net"]) if last is not None else 0.0,
            "tick_value": ledger.tick_value,
        }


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
    The equity curve is marked at every wake-up and every mark_interval_ns of feed time
    (1,000 points over the feed by default). progress shows a bar over feed time on stderr.
    A strategy or feed error raises BacktestError carrying the result up to then.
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
    run = _Backtest(feed, strategy, ledger, int(latency_ns), int(cancel_latency_ns),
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


def synthetic_day(events: int = SYNTHETIC_EVENTS, seed: int = 0) -> Feed:
    """The seeded synthetic day the command backtests when given no file."""
    from matching_engine import synthetic

    return synthetic.generate(events, seed=seed)


FORMATS = ("lobster", "dbn", "feed")


def guess_format(path: str | os.PathLike[str]) -> str:
    """The format a file's name implies: .dbn or .dbn.zst -> dbn, *_message_*.csv -> lobster,
    .npz -> feed. Raises ValueError when the name says nothing."""
    name = os.path.basename(os.fspath(path)).lower()
    if name.endswith((".dbn", ".dbn.zst")):
        return "dbn"
    if name.endswith(".csv") and "_message_" in name:
        return "lobster"
    if name.endswith(".npz"):
        return "feed"
    raise ValueError(f"cannot tell the format of {os.fspath(path)} from its name; "
                     f"give --format ({', '.join(FORMATS)})")


def lobster_orderbook_path(message_path: str | os.PathLike[str]) -> str | None:
    """The LOBSTER orderbook file beside a message file (the name with "message" replaced by
    "orderbook"), when it exists."""
    directory, name = os.path.split(os.fspath(message_path))
    candidate = os.path.join(directory, name.replace("_message_", "_orderbook_"))
    return candidate if candidate != os.fspath(message_path) and os.path.exists(candidate) else None


def _loader(name: str) -> Any:
    """The package's loader of that name, imported only when a file needs it."""
    import matching_engine

    loader = getattr(matching_engine, name, None)
    if loader is None:
        raise RuntimeError(f"this installation of matching_engine has no {name}")
    return loader


def load_feed(path: str | os.PathLike[str], format: str | None = None,
              tick_size: float | None = None) -> Feed:
    """Reads a feed file in the given (or guessed) format; the loaders' reports are dropped."""
    format = format or guess_format(path)
    if format == "feed":
        feed = Feed.load(path)
        return feed if tick_size is None else replace(feed, tick_size=tick_size)
    if format == "lobster":
        loaded: Feed = _loader("load_lobster")(path, lobster_orderbook_path(path),
                                               tick_size=tick_size)[0]
        return loaded
    if format == "dbn":
        loaded = _loader("load_dbn")(path, tick_size=tick_size)[0]
        return loaded
    raise ValueError(f"unknown format {format!r}; one of {', '.join(FORMATS)}")


def backtest_file(path: str | os.PathLike[str] | None, *, format: str | None = None,
                  tick_size: float | None = None, latency_us: float = 0.0,
                  cancel_latency_us: float | None = None, maker_fee: float = 0.0,
                  taker_fee: float = 0.0, fee_unit: str = "lot", multiplier: float = 1.0,
                  params: Any = None, events: int = SYNTHETIC_EVENTS,
                  progress: bool = False) -> BacktestResult:
    """Loads a feed file (None: the seeded synthetic day of `events` events) and backtests the
    default strategy, QueueAwareQuoter, with `params` ("k=v" strings or a dict) on it.
    Latencies are in microseconds; progress shows what is happening on stderr."""
    values = parse_params(QueueAwareQuoter, params)
    strategy = QueueAwareQuoter(**values)
    if progress and path is None:
        print(f"making the synthetic day of {events:,} events...", file=sys.stderr)
    feed = synthetic_day(events) if path is None else load_feed(path, format, tick_size)
    if path is None and tick_size is not None:
        feed = replace(feed, tick_size=tick_size)
    cancel_ns = None if cancel_latency_us is None else round(cancel_latency_us * 1_000)
    result = backtest(feed, strategy, latency_ns=round(latency_us * 1_000),
                      cancel_latency_ns=cancel_ns, maker_fee=maker_fee, taker_fee=taker_fee,
                      fee_unit=fee_unit, multiplier=multiplier, progress=progress)
    result.config["file"] = None if path is None else os.fspath(path)
    result.config["params"] = {**strategy_params(QueueAwareQuoter), **values}
    return result
