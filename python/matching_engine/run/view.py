"""The strategy's view of the market when market data takes time to reach it.

With a market-data latency the strategy must not see the book that matches its orders: that
book is ahead of what it has heard. Beside the matching book the run then keeps two books of
the market alone (own orders left out), replayed natively from the same feed:

- the view, which the strategy's queries read: every feed row at time e is in it from local
  time e + lag on (lag: the market-data latency, drawn again at each market wake-up);
- the scout, which runs ahead of the strategy to find the next feed row its subscriptions
  match, so that the run knows when to wake it (the row's time plus the lag).

Rows reach the strategy in feed order: a row is never seen before one that came before it, and
the rows of one venue event are seen together.
"""

from __future__ import annotations

from matching_engine import _replay
from matching_engine.data.feed import Feed
from matching_engine.run.latency import LatencyModel
from matching_engine.run.schedule import NEVER, MarketWakes

_replay_rows = _replay.Engine.replay  # the native method, without the Feed-unpacking wrapper


class MarketView:
    """The lagging view book and the scout of one run."""

    def __init__(self, feed: Feed, model: LatencyModel) -> None:
        self.columns = feed.columns()
        self.event_end = feed.event_end
        self.ts_ns = feed.ts_ns
        self.rows = len(feed)
        self.model = model
        self.lag = model.sample(int(feed.ts_ns[0]))
        self.view = _replay.Engine()
        self.view_row = 0
        self.scout = _replay.Engine()
        self.scout_row = 0
        self.last_seen = 0
        self.pending: tuple[int, int, int] | None = None  # (seen at, woke, row) of a match

    def book(self, now: int) -> _replay.Engine:
        """The view book as the strategy sees it at local time now."""
        until = now - self.lag + 1  # rows at or before now - lag
        if self.view_row < self.rows and self.ts_ns[self.view_row] < until:
            applied, _ = _replay_rows(self.view, *self.columns, start=self.view_row,
                                      until_ts=until, event_end=self.event_end)
            self.view_row += applied
        return self.view

    def next_wake(self, wakes: MarketWakes, now: int, before: int) -> int:
        """The local time of the next market wake-up earlier than `before` (NEVER if none):
        the scout replays the rows the strategy would see before then, stopping at the first
        its subscriptions match. Rows the strategy was due to see by `now` wake nothing (they
        passed while it was not subscribed)."""
        if self.pending is not None:
            return self.pending[0]
        if not wakes.any() or self.scout_row >= self.rows:
            return NEVER
        passed = now - self.lag  # rows before it were due to be seen before now
        if self.ts_ns[self.scout_row] < passed:
            applied, _ = _replay_rows(self.scout, *self.columns, start=self.scout_row,
                                      until_ts=passed, event_end=self.event_end)
            self.scout_row += applied
            if self.scout_row >= self.rows:
                return NEVER
        until = before - self.lag if before != NEVER else None
        if until is not None and self.ts_ns[self.scout_row] >= until:
            return NEVER
        applied, _ = _replay_rows(self.scout, *self.columns, start=self.scout_row,
                                  until_ts=until, stop_on_book=wakes.book,
                                  stop_on_trade=wakes.trades, stop_on_row=wakes.rows,
                                  event_end=self.event_end,
                                  book_prices_only=not wakes.book_sizes)
        self.scout_row += applied
        woke = self.scout.woke
        if not woke:
            return NEVER
        row = self.scout_row - 1
        row_ts = int(self.ts_ns[row])
        self.lag = self.model.sample(row_ts)
        seen = max(row_ts + self.lag, self.last_seen)
        self.lag = seen - row_ts
        self.last_seen = seen
        self.pending = (seen, woke, row)
        return seen

    def take(self) -> tuple[int, int]:
        """(woke, row) of the pending market wake-up, which is then done."""
        assert self.pending is not None
        _, woke, row = self.pending
        self.pending = None
        return woke, row
