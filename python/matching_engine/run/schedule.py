"""When the strategy wakes up: arrivals of what it sent, its timer, the equity grid, and the
feed rows it subscribed to.

Times are feed times in nanoseconds. Arrivals due at one time keep the order they were sent in.
"""

from __future__ import annotations

import heapq
from collections.abc import Iterator
from dataclasses import dataclass

NEVER = (1 << 63) - 1  # a wake-up time after every feed event
# What falls due: an order, a cancel or a modify reaching the book, a good-till order's expiry,
# the run's close-out, or a response of the book reaching the strategy.
PLACE, CANCEL, MODIFY, EXPIRE, FLATTEN, NOTICE = 0, 1, 2, 3, 4, 5


# What a feed row matched (the native replay's `woke`): the book's watched top, a trade, any row.
WOKE_BOOK, WOKE_TRADE, WOKE_ROW = 1, 2, 4


@dataclass
class MarketWakes:
    """The feed rows the strategy subscribed to, which the native replay stops after: a
    change of the first `book` levels of either side (0: none), trades, every row."""

    book: int = 0
    trades: bool = False
    rows: bool = False
    changes: int = 0  # how often the subscriptions were changed

    def any(self) -> bool:
        return bool(self.book or self.trades or self.rows)


class WakeUps:
    """The next times at which the run must stop replaying and let Python act."""

    def __init__(self, first_ts: int, mark_step_ns: int) -> None:
        self.pending: list[tuple[int, int, int, int]] = []  # (arrival, sequence, kind, order)
        self.sequence = 0
        self.mark_step_ns = mark_step_ns
        self.next_mark = first_ts
        self.timer_ns = 0
        self.next_timer = NEVER
        self.every_tick = False  # the strategy asked for each tick, quiet stretches included

    def next(self) -> int:
        """The earliest wake-up; NEVER when nothing is due."""
        return min(self.next_timer, self.next_mark,
                   self.pending[0][0] if self.pending else NEVER)

    def schedule(self, arrival: int, kind: int, order_id: int) -> None:
        """An order (PLACE), a cancel (CANCEL) or an expiry (EXPIRE) of order_id, or a modify
        (MODIFY, of the modify with that key) falling due at arrival."""
        self.sequence += 1
        heapq.heappush(self.pending, (arrival, self.sequence, kind, order_id))

    def arrivals(self, ts: int) -> Iterator[tuple[int, int]]:
        """(kind, order id) of every arrival due at ts, in the order they were sent; arrivals
        that these schedule for ts are included."""
        while self.pending and self.pending[0][0] == ts:
            _, _, kind, order_id = heapq.heappop(self.pending)
            yield kind, order_id

    def mark_due(self, ts: int) -> bool:
        """Whether a grid mark falls at ts; if so the grid moves on to the next."""
        if self.next_mark != ts:
            return False
        self.next_mark = min(ts + self.mark_step_ns, NEVER)
        return True

    def timer_due(self, ts: int) -> bool:
        """Whether the timer fires at ts; if so it is set for its next tick."""
        if self.next_timer != ts:
            return False
        self.next_timer = min(ts + self.timer_ns, NEVER)
        return True

    def skip_quiet_ticks(self, next_event_ts: int) -> None:
        """Moves the timer past the ticks of a quiet stretch: ticks up to the next feed event
        with nothing arriving before them would all find the book as it is now, so only the
        last of them fires. A gap in the feed (a record far in the future, a 1 ns timer) then
        costs one wake-up, not one per tick."""
        if self.next_timer == NEVER or self.every_tick:
            return
        end = next_event_ts
        if self.pending:
            end = min(end, self.pending[0][0] - 1)  # an arrival's own tick sees it arrive
        if self.next_timer + self.timer_ns <= end:
            self.next_timer += (end - self.next_timer) // self.timer_ns * self.timer_ns

    def set_timer(self, now: int, interval_ns: int | None, every_tick: bool = False) -> None:
        """Ticks every interval_ns from now on; None stops the timer. every_tick keeps the
        ticks of quiet stretches (skip_quiet_ticks leaves them)."""
        self.every_tick = every_tick
        if interval_ns is None:
            self.timer_ns, self.next_timer = 0, NEVER
            return
        interval_ns = int(interval_ns)
        if interval_ns <= 0:
            raise ValueError(f"a timer interval must be positive, got {interval_ns} ns")
        self.timer_ns, self.next_timer = interval_ns, min(now + interval_ns, NEVER)
