"""The default synthetic day as a backtest meets it: a whole session from 09:30 to 16:00, busier
at the open and the close, with the price path of a liquid stock; own orders never change the
market's book, which is never crossed or locked; the default strategy trades all day.

Each backtest here replays the million events of the default day once, shared by the tests."""

import math

import numpy as np
import pytest

from matching_engine import Strategy, backtest
from matching_engine.files import SYNTHETIC_EVENTS, synthetic_day
from matching_engine.run.runner import GRID_POINTS
from matching_engine.strategies import QueueAwareQuoter

# Every test here meets the default million-event day.
pytestmark = pytest.mark.slow

OPEN_NS = 34_200_000_000_000  # 09:30
CLOSE_NS = 57_600_000_000_000  # 16:00
HALF_HOUR_NS = 1_800_000_000_000
HALF_HOURS = 13


@pytest.fixture(scope="module")
def day():
    return synthetic_day()


def grid_step(feed):
    """The runner's spacing of equity marks over the feed."""
    return max(1, math.ceil((int(feed.ts_ns[-1]) - int(feed.ts_ns[0])) / GRID_POINTS))


def market_depth(ctx):
    """The book's levels without our resting orders: {side: {price: lots}}."""
    bids, asks = ctx.book_depth(100_000)
    book = {"B": dict(bids), "A": dict(asks)}
    for order in ctx.orders():
        if order.status != "sent" and order.price_ticks >= 0:
            book[order.side][order.price_ticks] -= order.size
    return {side: {price: lots for price, lots in levels.items() if lots}
            for side, levels in book.items()}


class GridRecorder(Strategy):
    """Records the market's book at every point of the equity grid and places no order."""

    def __init__(self, step_ns):
        self.step_ns = step_ns
        self.books = []

    def on_start(self, ctx):
        ctx.set_timer(self.step_ns)

    def on_timer(self, ctx):
        self.books.append((ctx.now, market_depth(ctx)))


class PassiveQuoter(GridRecorder):
    """At every grid point, after recording, joins the market's best bid and ask with GTC
    limits that rest (never at or through one of its own orders on the other side) and pulls
    those left far from the touch, so that own orders queue, fill and pass all day."""

    def on_timer(self, ctx):
        super().on_timer(ctx)
        book = self.books[-1][1]
        if not book["B"] or not book["A"]:
            return
        bid, ask = max(book["B"]), min(book["A"])
        for order in ctx.orders():
            if order.status == "resting" and abs(order.price_ticks - (bid + ask) / 2) > 10:
                ctx.cancel(order.order_id)
        own_bid, own_ask = ctx.book_top()
        if bid < own_ask:
            ctx.place_limit("B", bid, 2)
        if ask > own_bid:
            ctx.place_limit("A", ask, 2)


class CheckedQuoter(QueueAwareQuoter):
    """The default strategy, noting at each of its wake-ups whether the market's book is
    crossed or locked."""

    def __init__(self):
        super().__init__()
        self.wake_ups = 0
        self.crossed = []

    def requote(self, ctx):
        self.wake_ups += 1
        bids, asks = ctx.book_depth(1)
        # Own orders only add levels, so a book with them that is not crossed holds a market
        # book that is not either.
        if bids and asks and bids[0][0] >= asks[0][0]:
            book = market_depth(ctx)
            if book["B"] and book["A"] and max(book["B"]) >= min(book["A"]):
                self.crossed.append(ctx.now)
        super().requote(ctx)


@pytest.fixture(scope="module")
def do_nothing(day):
    strategy = GridRecorder(grid_step(day))
    backtest(day, strategy)
    return strategy


@pytest.fixture(scope="module")
def default_run(day):
    strategy = CheckedQuoter()
    return strategy, backtest(day, strategy)


def half_hour(ts_ns):
    return (np.asarray(ts_ns) - OPEN_NS) // HALF_HOUR_NS


def test_the_default_day_is_a_million_events_over_the_session_busiest_at_the_open_and_close(day):
    assert len(day) == SYNTHETIC_EVENTS == 1_000_000
    assert OPEN_NS <= day.ts_ns[0] < OPEN_NS + 10**9
    assert CLOSE_NS - 15 * 60 * 10**9 < day.ts_ns[-1] < CLOSE_NS
    rows = np.bincount(half_hour(day.ts_ns), minlength=HALF_HOURS)
    assert len(rows) == HALF_HOURS
    midday = rows[4:9].mean()
    assert rows[0] > 2 * midday and rows[-1] > 1.5 * midday
    assert rows[1:-1].min() > 0.8 * midday


def test_the_price_path_is_that_of_a_liquid_stock_over_a_day(do_nothing):
    tops = [(max(book["B"]), min(book["A"])) for _, book in do_nothing.books
            if book["B"] and book["A"]]
    bid, ask = np.array(tops).T
    mid = (bid + ask) / 2
    assert len(mid) > 0.99 * GRID_POINTS
    # A $100.00 stock at 0.01 a tick: the close within a few hundred ticks of the open, an
    # intraday range of that order, and one tick of spread at most marks.
    assert abs(mid[-1] - mid[0]) < 500
    assert 100 < mid.max() - mid.min() < 800
    assert np.mean(ask - bid == 1) > 0.85


def test_a_passive_strategy_leaves_the_market_the_book_of_a_do_nothing_run(day, do_nothing):
    passive = PassiveQuoter(grid_step(day))
    result = backtest(day, passive)
    assert result.summary["maker_fills"] > 500 and result.summary["taker_fills"] == 0
    assert len(passive.books) == len(do_nothing.books) >= GRID_POINTS - 1
    differing = [ts for (ts, book), (_, alone) in zip(passive.books, do_nothing.books)
                 if book != alone]
    assert differing == []


def test_the_market_book_is_never_crossed_or_locked_while_the_default_strategy_trades(
    default_run,
):
    strategy, result = default_run
    # It looks at the book at each change of the touch's prices, each fill and order event
    # and every second: over 70,000 times in the day.
    assert strategy.wake_ups > 50_000
    assert strategy.crossed == []
    assert result.summary["crossed_rows"] == 0 and result.summary["crossed_share"] == 0.0


def test_the_default_strategy_fills_on_both_sides_in_every_half_hour(default_run):
    _, result = default_run
    fills = result.fills
    for side in ("B", "A"):
        counts = np.bincount(half_hour(fills["ts_ns"][fills["side"] == side]),
                             minlength=HALF_HOURS)
        assert len(counts) == HALF_HOURS and counts.min() >= 10, (side, counts.tolist())

