"""The strategy's view of the market when market data takes time to reach it.

With a market-data latency the strategy must not see the book that matches its orders: that
book is ahead of what it has heard. Beside the matching book the run then keeps two books of
the market alone (own orders left out), replayed natively from the same feed:

- the view, which the strategy's queries read: every feed row at time e is in it from local
  time e + lag on (lag: the market-data latency, drawn again at each market wake-up);
- the scout, which runs ahead of the strategy to find the next feed row its subscriptions
  match, so that the run knows when to wake it (the row's time plus the lag).

The strategy's queries show the view with its own orders in it as the venue's public feed
shows them: anonymous lots that appear when an order rests, shrink when it fills and leave
when it is cancelled, each change at its venue time plus the lag, like the feed's rows. At
zero latency the strategy reads the matching book itself, own orders in it, so that what it
sees does not jump between zero and the least latency.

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

    def __init__(self, feed: Feed, model: LatencyModel, own_delay_ns: int = 0) -> None:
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
        # Own lots as the public feed shows them: changes (venue time, side, price, lots) in
        # time order, the first `own_seen` of them in `own_lots` ((side, price) -> lots).
        self.own_changes: list[tuple[int, str, int, int]] = []
        # Venue time to the feed's time of own changes: the feed's typical delay from the venue
        # to the receiver when its times are receive times (0 when they are the venue's).
        self.own_delay_ns = own_delay_ns
        self.own_seen = 0
        self.own_lots: dict[tuple[str, int], int] = {}

    def own_change(self, ts_ns: int, side: str, price_ticks: int, lots: int) -> None:
        """An own order's lots at (side, price) changed by `lots` at venue time ts_ns."""
        self.own_changes.append((ts_ns + self.own_delay_ns, side, price_ticks, lots))

    def book(self, now: int) -> MarketView:
        """The strategy's book at local time now: the view, with own lots, caught up."""
        until = now - self.lag + 1  # rows at or before now - lag
        if self.view_row < self.rows and self.ts_ns[self.view_row] < until:
            applied, _ = _replay_rows(self.view, *self.columns, start=self.view_row,
                                      until_ts=until, event_end=self.event_end)
            self.view_row += applied
        changes = self.own_changes
        if self.own_seen < len(changes) and changes[self.own_seen][0] < until:
            lots = self.own_lots
            while self.own_seen < len(changes) and changes[self.own_seen][0] < until:
                _, side, price, change = changes[self.own_seen]
                left = lots.get((side, price), 0) + change
                if left:
                    lots[(side, price)] = left
                else:
                    lots.pop((side, price), None)
                self.own_seen += 1
            if self.own_seen > 1024:  # drop what is seen, now and then
                del changes[:self.own_seen]
                self.own_seen = 0
        return self

    def book_top(self) -> tuple[int, int]:
        """(best bid, best ask) of the strategy's book (-1: an empty side)."""
        bid, ask = self.view.book_top()
        for side, price in self.own_lots:
            if side == "B" and price > bid:
                bid = price
            elif side == "A" and (ask < 0 or price < ask):
                ask = price
        return bid, ask

    def book_depth(self, levels: int) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
        """The best `levels` levels of each side of the strategy's book, own lots in them."""
        bids, asks = self.view.book_depth(levels)
        if not self.own_lots:
            return bids, asks
        merged: tuple[dict[int, int], dict[int, int]] = (dict(bids), dict(asks))
        for (side, price), lots in self.own_lots.items():
            book = merged[0] if side == "B" else merged[1]
            book[price] = book.get(price, 0) + lots
        return (sorted(merged[0].items(), reverse=True)[:levels],
                sorted(merged[1].items())[:levels])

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
