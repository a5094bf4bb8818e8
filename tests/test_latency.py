"""Latency legs and market wake-ups, each case worked by hand: a reaction to a book change, a
fill report, a cancel and a modify racing a fill, a post-only order that would cross by the
time it arrives; the models of matching_engine.run.latency; and subscriptions to the book's top,
trades and rows."""

import pytest

from matching_engine import BacktestError, Feed, Strategy, backtest
from matching_engine.run.latency import constant, heavy_tailed, series

# Bids 100 x 5 (order 1), an offer 102 x 5; an offer 101 x 1 comes at 1000; a trade of 6 at
# the bid at 2000 (5 market lots, then whatever queues behind them); a bid at 99 at 3000
# (below the touch: no book wake-up).
DAY = [
    (100, "A", "B", 100, 5, 1),
    (100, "A", "A", 102, 5, 2),
    (1000, "A", "A", 101, 1, 3),
    (2000, "T", "B", 100, 6, 0),
    (3000, "A", "B", 99, 1, 4),
]


def feed_of(rows):
    ts, action, side, price, size, order_id = zip(*rows)
    return Feed.from_columns(ts, "".join(action).encode(), "".join(side).encode(), price, size,
                             order_id, tick_size=0.01)


class Logger(Strategy):
    """Subscribes as told, runs script[t](ctx) at each 100 ns timer tick t, and logs every
    callback with ctx.now. react(ctx) runs on each book wake-up."""

    def __init__(self, script=None, subscribe=None, react=None):
        self.script, self.subscription, self.react = script or {}, subscribe or {}, react
        self.log = []

    def on_start(self, ctx):
        if self.subscription:
            ctx.subscribe(**self.subscription)
        if self.script:
            ctx.set_timer(100, every_tick=True)

    def on_timer(self, ctx):
        action = self.script.get(ctx.now)
        if action is not None:
            action(ctx)

    def on_book(self, ctx):
        self.log.append(("book", ctx.now, ctx.book_top(), ctx.position))
        if self.react is not None:
            self.react(ctx)

    def on_trade(self, ctx, trade):
        self.log.append(("trade", ctx.now, tuple(trade)))

    def on_fill(self, ctx, fill):
        self.log.append(("fill", ctx.now, fill.ts_ns, fill.price_ticks, fill.size,
                         ctx.position))

    def on_order(self, ctx, event):
        self.log.append((event.kind, ctx.now, event.ts_ns, event.reason))


def buy_the_new_offer(ctx):
    if ctx.book_top()[1] == 101:
        ctx.place_limit("B", 101, 1, tif="IOC")


@pytest.mark.parametrize(("legs", "log"), [
    # The market's top changes at 100 (twice), 1000 (the strategy buys the new offer at
    # once), 2000 (the trade empties the bid) and 3000 (a new best bid).
    pytest.param({}, [
        ("book", 100, (100, -1), 0), ("book", 100, (100, 102), 0),
        ("book", 1000, (100, 101), 0), ("fill", 1000, 1000, 101, 1, 1),
        ("book", 2000, (-1, 102), 1), ("book", 3000, (99, 102), 1),
    ], id="no-latency"),
    # Seen 300 late (both rows of 100 at 400, each in the view whole); the order takes 200 to
    # the book and the fill 50 back: heard at 1550, stamped 1500, the position moves then.
    # The view is the market's book: the offer the strategy took is still in it at 2300, so
    # it tries again and hears at 2550 that nothing was left. What the feed did at 3000
    # would be seen after the feed's end.
    pytest.param({"feed_latency_ns": 300, "latency_ns": 200, "response_latency_ns": 50}, [
        ("book", 400, (100, 102), 0), ("book", 400, (100, 102), 0),
        ("book", 1300, (100, 101), 0), ("fill", 1550, 1500, 101, 1, 1),
        ("book", 2300, (-1, 101), 1),
        ("expired", 2550, 2500, "nothing left to match within the limit"),
    ], id="feed-entry-response"),
    # The order reaches the book at 2400 and still finds the offer; the second one, sent at
    # 2000, would arrive after the feed's end.
    pytest.param({"latency_ns": 1400}, [
        ("book", 100, (100, -1), 0), ("book", 100, (100, 102), 0),
        ("book", 1000, (100, 101), 0), ("book", 2000, (-1, 101), 0),
        ("fill", 2400, 2400, 101, 1, 1), ("book", 3000, (99, 102), 1),
    ], id="slow-entry"),
])
def test_reaction_to_a_book_change(legs, log):
    strategy = Logger(subscribe={"book": 1}, react=buy_the_new_offer)
    backtest(feed_of(DAY), strategy, **legs)
    assert strategy.log == log


def bid_then(ts, action):
    """Bids 1 lot at 100 at 500 (behind the market's 5), then runs action at ts."""
    return {500: lambda ctx: ctx.place_limit("B", 100, 1), ts: action}


@pytest.mark.parametrize(("script", "legs", "log"), [
    # Placed at 500, heard at 600; the trade at 2000 fills it, heard at 2100.
    pytest.param(bid_then(0, None), {"response_latency_ns": 100}, [
        ("placed", 600, 500, ""), ("fill", 2100, 2000, 100, 1, 1),
    ], id="fill-report"),
    pytest.param(bid_then(1900, lambda ctx: ctx.cancel(1)), {"cancel_latency_ns": 50}, [
        ("placed", 500, 500, ""), ("cancelled", 1950, 1950, ""),
    ], id="cancel-wins-the-race"),
    pytest.param(bid_then(1900, lambda ctx: ctx.cancel(1)),
                 {"cancel_latency_ns": 150, "response_latency_ns": 10}, [
        ("placed", 510, 500, ""), ("fill", 2010, 2000, 100, 1, 1),
        ("cancel_rejected", 2060, 2050, "order already filled"),
    ], id="cancel-loses-the-race"),
    pytest.param(bid_then(1900, lambda ctx: ctx.modify(1, price_ticks=99)),
                 {"modify_latency_ns": 50}, [
        ("placed", 500, 500, ""), ("modified", 1950, 1950, ""),
    ], id="modify-wins-the-race"),
    pytest.param(bid_then(1900, lambda ctx: ctx.modify(1, price_ticks=99)),
                 {"modify_latency_ns": 150}, [
        ("placed", 500, 500, ""), ("fill", 2000, 2000, 100, 1, 1),
        ("modify_rejected", 2050, 2050, "order already filled"),
    ], id="modify-loses-the-race"),
    # Sent at 900 below the offer at 102; by its arrival at 1100 the offer at 101 is there.
    pytest.param({900: lambda ctx: ctx.place_limit("B", 101, 1, tif="GTX")},
                 {"latency_ns": 200}, [
        ("rejected", 1100, 1100, "post-only order would take liquidity at 101"),
    ], id="post-only-crosses-on-arrival"),
])
def test_order_legs_and_responses(script, legs, log):
    strategy = Logger(script={t: a for t, a in script.items() if a is not None})
    backtest(feed_of(DAY), strategy, **legs)
    assert strategy.log == log


def test_trades_and_rows_wake_the_strategy_and_unsubscribing_stops_them():
    trades = Logger(subscribe={"trades": True})
    backtest(feed_of(DAY), trades, feed_latency_ns=7)
    assert trades.log == [("trade", 2007, ("B", 100, 6, None, 2000))]

    class EveryRowUntil2000(Logger):
        def on_book(self, ctx):
            super().on_book(ctx)
            if ctx.now >= 2000:
                ctx.unsubscribe(rows=True)

    rows = EveryRowUntil2000(subscribe={"rows": True})
    backtest(feed_of(DAY), rows)
    assert [entry[1] for entry in rows.log] == [100, 100, 1000, 2000]


def test_own_orders_neither_wake_nor_hide_book_changes():
    # The strategy's bid at 101 betters the market's; the market's own best bid still moves
    # at 2000 (emptied) and 3000 (a new one at 99), and those wake it.
    strategy = Logger(script={500: lambda ctx: ctx.place_limit("B", 101, 1)},
                      subscribe={"book": 1})
    backtest(feed_of(DAY), strategy)
    assert [entry[1] for entry in strategy.log if entry[0] == "book"] == [
        100, 100, 1000, 2000, 3000]


@pytest.mark.parametrize(("levels", "wakes"), [(1, [100, 100, 1000]),
                                               (2, [100, 100, 1000, 1500])])
def test_deeper_subscriptions_see_deeper_changes(levels, wakes):
    # At 1500 the offer at 102, second behind 101, grows.
    strategy = Logger(subscribe={"book": levels})
    backtest(feed_of(DAY[:3] + [(1500, "A", "A", 102, 1, 6)]), strategy)
    assert [entry[1] for entry in strategy.log] == wakes


@pytest.mark.parametrize(("model", "times", "expected"), [
    (constant(5), [0, 10**9], [5, 5]),
    (series([1_000, 3_000], [100, 300]), [0, 1_000, 2_000, 2_500, 5_000],
     [100, 100, 200, 250, 300]),
])
def test_latency_models(model, times, expected):
    assert [model.sample(t) for t in times] == expected


def test_heavy_tailed_latency_has_its_median_and_tail_and_repeats_with_its_seed():
    model = heavy_tailed(40_000, 400_000, seed=3)
    draws = [model.sample(0) for _ in range(20_000)]
    ordered = sorted(draws)
    assert ordered[10_000] == pytest.approx(40_000, rel=0.05)
    assert ordered[19_800] == pytest.approx(400_000, rel=0.15)
    again = heavy_tailed(40_000, 400_000, seed=3)
    assert [again.sample(0) for _ in range(100)] == draws[:100]
    other = heavy_tailed(40_000, 400_000, seed=4)
    assert [other.sample(0) for _ in range(100)] != draws[:100]


@pytest.mark.parametrize(("options", "message"), [
    ({"latency_ns": -1}, "latency_ns must not be negative, got -1"),
    ({"response_latency_ns": 2.5}, "response_latency_ns takes whole nanoseconds or a latency "
                                   "model, got 2.5"),
    ({"feed_latency_ns": "fast"}, "feed_latency_ns takes whole nanoseconds, a latency model "
                                  "or 'data', got 'fast'"),
    ({"feed_latency_ns": "data"}, "feed_latency_ns='data' needs a feed with venue times beside "
                                  "its receive times"),
])
def test_latency_arguments_refuse_nonsense(options, message):
    with pytest.raises(ValueError, match=message):
        backtest(feed_of(DAY), Strategy(), **options)


@pytest.mark.parametrize(("build", "message"), [
    (lambda: heavy_tailed(100, 50), "need 0 < median_ns <= p99_ns"),
    (lambda: series([2, 1], [5, 5]), "must not go backwards"),
    (lambda: series([], []), "at least one"),
    (lambda: constant(-3), "must be whole nanoseconds, not negative"),
])
def test_latency_models_refuse_nonsense(build, message):
    with pytest.raises(ValueError, match=message):
        build()


def test_heavy_tailed_entry_latency_never_reorders_orders():
    arrivals = []

    class Sender(Strategy):
        def on_start(self, ctx):
            ctx.set_timer(10, every_tick=True)

        def on_timer(self, ctx):
            if ctx.now < 1_000:
                ctx.place_limit("B", 98, 1)

        def on_order(self, ctx, event):
            arrivals.append((event.order_id, event.ts_ns))

    backtest(feed_of(DAY), Sender(), latency_ns=heavy_tailed(30, 3_000, seed=1))
    assert [order_id for order_id, _ in arrivals] == sorted(order_id for order_id, _ in arrivals)
    assert [ts for _, ts in arrivals] == sorted(ts for _, ts in arrivals)
    assert len({ts for _, ts in arrivals}) > 5


def test_a_strategy_error_in_on_book_stops_the_run():
    class Broken(Strategy):
        def on_start(self, ctx):
            ctx.subscribe(book=1)

        def on_book(self, ctx):
            raise KeyError("x")

    with pytest.raises(BacktestError, match="Broken.on_book raised KeyError at ts_ns 100"):
        backtest(feed_of(DAY), Broken())


def orders_at(log):
    return lambda ctx: log.append((ctx.now, [tuple(o) for o in ctx.orders()]))


@pytest.mark.parametrize(("legs", "seen"), [
    # Placed at 500 behind the market's 5 lots; the trade at 2000 fills it. Nothing in flight:
    # the book's own record.
    pytest.param({}, [(1900, [(1, "B", 100, 1, "resting", 5)]), (2400, []), (2600, [])],
                 id="no-latency-the-book-now"),
    # Heard placed at 1000 (queue 5 at its book time, 500); the fill of 2000 is heard at 2500:
    # at 2400 the order is still open and whole, as the strategy knows it.
    pytest.param({"response_latency_ns": 500},
                 [(700, [(1, "B", 100, 1, "sent", -1)]),
                  (1900, [(1, "B", 100, 1, "resting", 5)]),
                  (2400, [(1, "B", 100, 1, "resting", 5)]), (2600, [])],
                 id="an-unheard-fill-leaves-the-order-whole"),
    # Market data late, responses instant: the queue is the book's at the response, not now.
    pytest.param({"feed_latency_ns": 300},
                 [(1900, [(1, "B", 100, 1, "resting", 5)]), (2400, []), (2600, [])],
                 id="late-market-data-queues-of-the-response-time"),
])
def test_orders_show_only_what_was_heard(legs, seen):
    log = []
    watch = orders_at(log)
    script = {500: lambda ctx: ctx.place_limit("B", 100, 1)}
    script.update({t: watch for t, _ in seen})
    strategy = Logger(script=script)
    backtest(feed_of(DAY), strategy, **legs)
    assert log == seen


def test_a_cancel_sent_shows_and_a_queue_is_that_of_the_latest_response():
    # Two bids behind the market's 5 lots at 100; the cancel of the first is sent at 1500,
    # shows as "cancelling" at once, reaches the book at 1600 and is heard at 1700: the
    # second's queue then reads 5 (the first left), as the book held it at 1600.
    log = []
    watch = orders_at(log)
    strategy = Logger(script={
        500: lambda ctx: (ctx.place_limit("B", 100, 1), ctx.place_limit("B", 100, 1)),
        1500: lambda ctx: (ctx.cancel(1), watch(ctx)), 1800: watch})
    backtest(feed_of(DAY), strategy, response_latency_ns=100, cancel_latency_ns=100)
    assert log == [
        (1500, [(1, "B", 100, 1, "cancelling", 5), (2, "B", 100, 1, "resting", 6)]),
        (1800, [(2, "B", 100, 1, "resting", 5)]),
    ]


@pytest.mark.parametrize(("sizes", "wakes"), [(True, [100, 100, 1000, 1500]),
                                              (False, [100, 100, 1000])])
def test_a_subscription_to_prices_alone_ignores_lots(sizes, wakes):
    # At 1500 the best offer at 101 grows: its lots change, its price does not.
    strategy = Logger(subscribe={"book": 1, "sizes": sizes})
    backtest(feed_of(DAY[:3] + [(1500, "A", "A", 101, 1, 6)]), strategy)
    assert [entry[1] for entry in strategy.log] == wakes


def book_at(log):
    return lambda ctx: log.append((ctx.now, ctx.book_depth(2)))


@pytest.mark.parametrize("lag", [0, 1, 50])
def test_the_strategys_book_is_one_book_at_every_latency(lag):
    # The strategy bids 1 lot at 100 at 500, behind the market's 5. With market data `lag`
    # late it sees its own lot in the bid like any other, from 500 + lag on, and sees it leave
    # with the market's 5 when the trade at 2000 fills it: the same book as at zero latency,
    # only later.
    log = []
    look = book_at(log)
    strategy = Logger(script={500: lambda ctx: ctx.place_limit("B", 100, 1), 600: look,
                              1900: look, 2100: look})
    result = backtest(feed_of(DAY), strategy, feed_latency_ns=lag)
    assert log == [(600, ([(100, 6)], [(102, 5)])),
                   (1900, ([(100, 6)], [(101, 1), (102, 5)])),
                   (2100, ([], [(101, 1), (102, 5)]))]
    assert [tuple(f)[:5] for f in result.fills[["ts_ns", "side", "price_ticks", "size",
                                                "taker"]].tolist()] == [
        (2000, "B", 100, 1, False)]


US = 1_000
# Receive and venue times: an offer at 101 made at the venue at 10 us is received at 50 us;
# the venue cancels it at 1,000 us, received at 1,050 us.
TWO_CLOCKS = dict(
    ts_ns=[0, 50 * US, 1_050 * US, 2_050 * US],
    ts_event_ns=[0, 10 * US, 1_000 * US, 2_000 * US],
    action=b"AACA", side=b"BAAB", price_ticks=[100, 101, 101, 99], size=[5, 5, 5, 1],
    order_id=[1, 2, 2, 3])


def buy_the_offer_at_once(ctx):
    if ctx.book_top()[1] == 101 and not ctx.orders():
        ctx.place_limit("B", 101, 1, tif="IOC")


@pytest.mark.parametrize(("feed_latency", "log"), [
    # Heard at its receive time, 50 us; the IOC reaches the venue at 50 + 960 = 1,010 us, after
    # the venue cancelled the offer at 1,000 us.
    pytest.param("data", [
        ("book", 0, (100, -1), 0), ("book", 50 * US, (100, 101), 0),
        ("expired", 1_010 * US, 1_010 * US, "nothing left to match within the limit"),
        ("book", 1_050 * US, (100, -1), 0),
    ], id="on-the-venues-clock-the-offer-is-gone"),
    # Matched on receive times, the cancel comes only at 1,050 us: the IOC would fill.
    pytest.param(0, [
        ("book", 0, (100, -1), 0), ("book", 50 * US, (100, 101), 0),
        ("fill", 1_010 * US, 1_010 * US, 101, 1, 1), ("book", 1_050 * US, (100, -1), 1),
    ], id="on-the-receivers-clock-it-would-fill"),
])
def test_orders_meet_the_book_on_the_venues_clock(feed_latency, log):
    columns = dict(TWO_CLOCKS)
    if feed_latency != "data":
        del columns["ts_event_ns"]
    feed = Feed.from_columns(tick_size=0.01, **columns)
    strategy = Logger(subscribe={"book": 1}, react=buy_the_offer_at_once)
    result = backtest(feed, strategy, latency_ns=960 * US, feed_latency_ns=feed_latency)
    assert strategy.log == log
    if feed_latency == "data":
        assert (result.summary["data_latency_median_ns"],
                result.summary["data_latency_p99_ns"]) == (45 * US, 50 * US)
