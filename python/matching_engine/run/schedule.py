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
    change of the first `book` levels of either side (0: none; of their prices alone unless
    book_sizes), trades, every row."""

    book: int = 0
    trades: bool = False
    rows: bool = False
    book_sizes: bool = True  # a change of lots alone at those levels wakes too
    changes: int = 0  # how often the subscriptions were changed

    def any(self) -> bool:
        return bool(self.book or self.trades or self.rows)


class WakeUps:
    """The next times at which the run must stop replaying and let Python act."""

    def __init__(self, first_ts: int, mark_step_ns: int, quiet_tick_budget: int) -> None:
        self.pending: list[tuple[int, int, int, int]] = []  # (arrival, sequence, kind, order)
        self.sequence = 0
        self.mark_step_ns = mark_step_ns
        self.next_mark = first_ts
        self.timer_ns = 0
        self.next_timer = NEVER
        self.every_tick = False  # the strategy asked for each tick, past the budget too
        # Quiet ticks that may still fire one by one, and those merged once it ran out.
        self.quiet_tick_budget = quiet_tick_budget
        self.ticks_merged = 0
        self.counted_tick = NEVER  # the quiet tick last taken from the budget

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
        """(kind, order id) of every arrival due by ts, in the order they fell due and were
        sent; arrivals that these schedule for ts are included. (One falls due before ts only
        while the rows of a venue event spanning that time were applied.)"""
        while self.pending and self.pending[0][0] <= ts:
            _, _, kind, order_id = heapq.heappop(self.pending)
            yield kind, order_id

    def mark_due(self, ts: int) -> bool:
        """Whether a grid mark falls due by ts; if so the grid moves on past ts."""
        if self.next_mark > ts:
            return False
        self.next_mark = min(_next_tick(self.next_mark, self.mark_step_ns, ts), NEVER)
        return True

    def timer_due(self, ts: int) -> bool:
        """Whether the timer falls due by ts; if so it is set for its next tick after ts."""
        if self.next_timer > ts:
            return False
        self.next_timer = min(_next_tick(self.next_timer, self.timer_ns, ts), NEVER)
        return True

    def skip_quiet_ticks(self, next_event_ts: int) -> None:
        """Accounts for the ticks of a quiet stretch: a tick followed by another before the
        next feed event, with nothing arriving before them. Each such tick fires at its time
        (it is the clock, not the book, that decides what a strategy does then) while the run's
        budget of quiet ticks lasts; past it, the ticks up to the next feed event merge into
        the last of them, so that a gap in the feed (a record far in the future, a 1 ns
        timer) cannot hold a run for ever. ticks_merged counts those left out."""
        if self.next_timer == NEVER:
            return
        end = next_event_ts
        if self.pending:
            end = min(end, self.pending[0][0] - 1)  # an arrival's own tick sees it arrive
        if self.next_timer + self.timer_ns > end:
            return  # the tick is the last before the book changes: never a quiet one
        if self.every_tick or self.quiet_tick_budget > 0:
            if self.counted_tick != self.next_timer:
                self.counted_tick = self.next_timer
                self.quiet_tick_budget -= 0 if self.every_tick else 1
            return
        skipped = (end - self.next_timer) // self.timer_ns
        self.ticks_merged += skipped
        self.next_timer += skipped * self.timer_ns

    def set_timer(self, now: int, interval_ns: int | None, every_tick: bool = False) -> None:
        """Ticks every interval_ns from now on; None stops the timer. every_tick keeps the
        ticks of quiet stretches past the run's budget of them."""
        self.every_tick = every_tick
        if interval_ns is None:
            self.timer_ns, self.next_timer = 0, NEVER
            return
        interval_ns = int(interval_ns)
        if interval_ns <= 0:
            raise ValueError(f"a timer interval must be positive, got {interval_ns} ns")
        self.timer_ns, self.next_timer = interval_ns, min(now + interval_ns, NEVER)


def _next_tick(tick: int, step: int, ts: int) -> int:
    """The first tick after ts of a clock ticking every step from tick (tick <= ts)."""
    return tick + ((ts - tick) // step + 1) * step
