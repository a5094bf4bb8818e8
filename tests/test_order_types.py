"""Order types and order calls of a strategy: what the calls refuse at once, post-only,
fill-or-kill and good-till orders on arrival, modify under the venue rule (queue place kept or
lost, crossing, races with the order's end), flatten and the close-out value of a position.
Every case is worked by hand on a small day of tick size 0.01 and multiplier 100 (one tick of
one lot is worth 1)."""

import math
import re

import numpy as np
import pytest

from matching_engine import BacktestError, Feed, Strategy, backtest

# The market: bids 100 x 5 (order 1) and 99 x 5, an offer 102 x 5 (order 3); order 4 joins the
# bid at 100 at 300; a trade of 6 lots at the bid at 500.
DAY = [
    (100, "A", "B", 100, 5, 1),
    (100, "A", "B", 99, 5, 2),
    (100, "A", "A", 102, 5, 3),
    (300, "A", "B", 100, 2, 4),
    (500, "T", "B", 100, 6, 0),
    (900, "A", "B", 98, 1, 5),
]
LAST = DAY[-1]


def feed_of(rows):
    ts, action, side, price, size, order_id = zip(*rows)
    return Feed.from_columns(ts, "".join(action).encode(), "".join(side).encode(), price, size,
                             order_id, tick_size=0.01)


class Script(Strategy):
    """Runs script[t](ctx, ids) at feed time t (a 10 ns timer); ids lists the ids its calls
    returned. Records order events, fills and the queue ahead of an order as it is placed or
    modified."""

    def __init__(self, script):
        self.script, self.ids = script, []
        self.events, self.fills, self.ahead = [], [], []

    def on_start(self, ctx):
        ctx.set_timer(10, every_tick=True)

    def on_timer(self, ctx):
        action = self.script.get(ctx.now)
        if action is not None:
            result = action(ctx)
            if isinstance(result, int):
                self.ids.append(result)

    def on_order(self, ctx, event):
        self.events.append((event.kind, event.order_id, event.ts_ns, event.size, event.reason))
        if event.kind in ("placed", "modified"):
            self.ahead.extend((event.order_id, o.price_ticks, o.queue_ahead)
                              for o in ctx.orders() if o.order_id == event.order_id)

    def on_fill(self, ctx, fill):
        self.fills.append((fill.order_id, fill.price_ticks, fill.size, fill.ts_ns, fill.taker))


def run(script, rows=DAY, **options):
    strategy = Script(script)
    result = backtest(feed_of(rows), strategy, multiplier=100, **options)
    return strategy, result


@pytest.mark.parametrize(("call", "message"), [
    pytest.param(lambda ctx: ctx.place_limit("B", -1, 3),
                 "price_ticks must be a positive whole number, got -1", id="price-minus-one"),
    pytest.param(lambda ctx: ctx.place_limit("B", 100004.99, 1),
                 "price_ticks must be a positive whole number, got 100004.99", id="price-fraction"),
    pytest.param(lambda ctx: ctx.place_limit("B", 100, 1.99),
                 "size must be a positive whole number, got 1.99", id="size-fraction"),
    pytest.param(lambda ctx: ctx.place_limit("B", 0, 1),
                 "price_ticks must be a positive whole number, got 0", id="price-zero"),
    pytest.param(lambda ctx: ctx.place_limit("B", math.nan, 1),
                 "price_ticks must be a positive whole number, got nan", id="price-nan"),
    pytest.param(lambda ctx: ctx.place_limit("B", 100, True),
                 "size must be a positive whole number, got True", id="size-bool"),
    pytest.param(lambda ctx: ctx.place_limit("B", "100", 1),
                 "price_ticks must be a positive whole number, got '100'", id="price-text"),
    pytest.param(lambda ctx: ctx.place_market("A", -2),
                 "size must be a positive whole number, got -2", id="market-size-negative"),
    pytest.param(lambda ctx: ctx.place_limit("B", 100, 1, tif="DAY"),
                 "tif must be one of 'GTC', 'IOC', 'GTX', 'FOK', 'GTD', got 'DAY'", id="tif"),
    pytest.param(lambda ctx: ctx.place_limit("B", 100, 1, tif="GTD"),
                 "expire_ts_ns goes with tif 'GTD', and 'GTD' needs it", id="gtd-no-expiry"),
    pytest.param(lambda ctx: ctx.place_limit("B", 100, 1, expire_ts_ns=500),
                 "expire_ts_ns goes with tif 'GTD', and 'GTD' needs it", id="expiry-not-gtd"),
    pytest.param(lambda ctx: ctx.modify(1, size=2), "no order 1 was sent", id="modify-unsent"),
    pytest.param(lambda ctx: ctx.modify(ctx.place_limit("B", 100, 1)),
                 "modify needs a new price_ticks or size", id="modify-nothing"),
    pytest.param(lambda ctx: ctx.modify(ctx.place_limit("B", 100, 1), size=0.5),
                 "size must be a positive whole number, got 0.5", id="modify-size-fraction"),
])
def test_order_calls_refuse_what_is_not_a_positive_whole_number_at_the_call(call, message):
    class Calls(Strategy):
        def on_start(self, ctx):
            call(ctx)

    expected = f"Calls.on_start raised ValueError at ts_ns 100: {message}"
    with pytest.raises(BacktestError, match=re.escape(expected)) as caught:
        backtest(feed_of(DAY), Calls())
    assert caught.value.result.summary["orders"] <= 1


def test_whole_numbers_of_other_types_are_taken_as_they_are():
    strategy, result = run({200: lambda ctx: ctx.place_limit("B", np.int64(101), 2.0)})
    assert strategy.events == [("placed", 1, 200, 2, "")]
    assert strategy.ahead == [(1, 101, 0)]


@pytest.mark.parametrize(("script", "events", "fills"), [
    pytest.param({200: lambda ctx: ctx.place_limit("B", 102, 1, tif="GTX"),
                  210: lambda ctx: ctx.place_limit("A", 100, 1, tif="GTX"),
                  220: lambda ctx: ctx.place_limit("B", 101, 1, tif="GTX")},
                 [("rejected", 1, 200, 1, "post-only order would take liquidity at 102"),
                  ("rejected", 2, 210, 1, "post-only order would take liquidity at 100"),
                  ("placed", 3, 220, 1, "")], [], id="post-only"),
    pytest.param({200: lambda ctx: ctx.place_limit("B", 102, 6, tif="FOK"),
                  210: lambda ctx: ctx.place_limit("A", 99, 10, tif="FOK")},
                 [("expired", 1, 200, 6, "fill-or-kill: only 5 of 6 lots within the limit")],
                 [(2, 100, 5, 210, True), (2, 99, 5, 210, True)], id="fill-or-kill"),
    pytest.param({200: lambda ctx: ctx.place_limit("B", 101, 2, tif="GTD", expire_ts_ns=400),
                  210: lambda ctx: ctx.place_limit("B", 101, 1, tif="GTD", expire_ts_ns=205)},
                 [("placed", 1, 200, 2, ""),
                  ("expired", 2, 210, 1, "good till 205: expired before reaching the book"),
                  ("expired", 1, 400, 2, "good till 400")], [], id="good-till-time"),
])
def test_order_types_on_arrival(script, events, fills):
    strategy, _ = run(script)
    assert strategy.events == events
    assert strategy.fills == fills


def test_post_only_checks_the_book_it_meets_after_the_latency():
    # Sent at 200 below the offer; by its arrival at 350 an offer at 101 has come in.
    rows = DAY[:3] + [(300, "A", "A", 101, 1, 7)] + DAY[3:]
    strategy, _ = run({200: lambda ctx: ctx.place_limit("B", 101, 1, tif="GTX")}, rows,
                      latency_ns=150)
    assert strategy.events == [
        ("rejected", 1, 350, 1, "post-only order would take liquidity at 101")]


def modify_at(ts, **change):
    return {200: lambda ctx: ctx.place_limit("B", 100, 3),
            ts: lambda ctx: ctx.modify(1, **change)}


@pytest.mark.parametrize(("script", "ahead", "fills"), [
    # 5 lots ahead at 100; order 4 joins behind at 300; the trade of 6 at 500 reaches 1 lot.
    pytest.param(modify_at(400, size=2), [(1, 100, 5), (1, 100, 5)], [(1, 100, 1, 500, False)],
                 id="size-down-keeps-place"),
    pytest.param(modify_at(400, size=4), [(1, 100, 5), (1, 100, 7)], [],
                 id="size-up-goes-to-the-back"),
    pytest.param(modify_at(400, price_ticks=101), [(1, 100, 5), (1, 101, 0)], [],
                 id="price-change-starts-a-new-queue"),
    pytest.param(modify_at(400, price_ticks=100, size=3), [(1, 100, 5), (1, 100, 5)],
                 [(1, 100, 1, 500, False)], id="same-price-same-size-keeps-place"),
])
def test_modify_keeps_or_loses_the_queue_place(script, ahead, fills):
    strategy, result = run(script, mark_interval_ns=50)
    assert strategy.ahead == ahead
    assert strategy.fills == fills
    assert strategy.events[-1][:3] == ("modified", 1, 400)
    # The marks leave the moved order out wherever it went: the market's mid stays 100/102.
    later = result.equity[result.equity["ts_ns"] >= 400]
    assert len(later) and (later["mid_ticks"] == 101.0).all()


def test_marketable_modify_takes_liquidity_and_rests_the_rest():
    strategy, result = run(modify_at(400, price_ticks=102, size=7))
    assert strategy.fills == [(1, 102, 5, 400, True)]
    assert strategy.events[-1] == ("modified", 1, 400, 2, "")
    assert strategy.ahead[-1] == (1, 102, 0)
    assert result.summary["modifies"] == 1


@pytest.mark.parametrize(("script", "latency", "event"), [
    pytest.param({200: lambda ctx: ctx.place_limit("B", 100, 3),
                  300: lambda ctx: ctx.cancel(1), 310: lambda ctx: ctx.modify(1, size=1)}, {},
                 ("modify_rejected", 1, 310, 0, "order already cancelled"), id="after-cancel"),
    pytest.param({200: lambda ctx: ctx.place_limit("B", 100, 3),
                  210: lambda ctx: ctx.modify(1, size=1)},
                 {"latency_ns": 50, "modify_latency_ns": 0},
                 ("modify_rejected", 1, 210, 3, "the order had not reached the book"),
                 id="before-arrival"),
    # The bid is 5 lots back; the trade of 6 at 500 fills it before the modify sent at 450
    # arrives at 550.
    pytest.param({200: lambda ctx: ctx.place_limit("B", 100, 1),
                  450: lambda ctx: ctx.modify(1, size=1, price_ticks=101)},
                 {"modify_latency_ns": 100},
                 ("modify_rejected", 1, 550, 0, "order already filled"), id="racing-a-fill"),
    pytest.param({200: lambda ctx: ctx.place_limit("B", 101, 1, tif="GTX"),
                  300: lambda ctx: ctx.modify(1, price_ticks=102)}, {},
                 ("modify_rejected", 1, 300, 1, "post-only order would take liquidity at 102"),
                 id="post-only-crossing"),
])
def test_modify_rejected_with_the_reason(script, latency, event):
    strategy, _ = run(script, **latency)
    assert [e for e in strategy.events if e[0].startswith("modif")] == [event]


def test_flatten_cancels_and_closes_the_position():
    # Buys 3 at 102 at 200, rests a bid at 99; flattens at 400: sells 3 into the bid at 100.
    strategy, result = run({200: lambda ctx: ctx.place_market("B", 3),
                            210: lambda ctx: ctx.place_limit("B", 99, 2),
                            400: lambda ctx: ctx.flatten()}, taker_fee=0.5)
    assert strategy.fills == [(1, 102, 3, 200, True), (3, 100, 3, 400, True)]
    assert ("cancelled", 2, 400, 2, "") in strategy.events
    summary = result.summary
    assert summary["position"] == 0
    assert summary["pnl_net"] == summary["pnl_liquidation"] == pytest.approx(-6 - 3.0)


@pytest.mark.parametrize(("rows", "script", "liquidation"), [
    # Long 3 from 102; the bids hold 7 at 100: -6, less 1.5 + 1.5 taker fees.
    pytest.param(DAY[:4], {200: lambda ctx: ctx.place_market("B", 3)}, -9.0, id="one-level"),
    # Short 7 (5 sold at 100, 2 at 99); the offers hold 5 at 102 beside the strategy's own 2,
    # which it cannot buy from, then 5 at 103: it buys back 5 at 102 and 2 at 103.
    pytest.param(DAY[:3] + [(100, "A", "A", 103, 5, 6), LAST],
                 {200: lambda ctx: ctx.place_market("A", 7),
                  210: lambda ctx: ctx.place_limit("A", 102, 2)},
                 (5 * 100 + 2 * 99) - (5 * 102 + 2 * 103) - 14 * 0.5, id="walks-the-depth"),
    # Lots beyond the depth shown are valued at its last level.
    pytest.param(DAY[:3] + [LAST], {200: lambda ctx: ctx.place_market("A", 7)},
                 (5 * 100 + 2 * 99) - 7 * 102 - 14 * 0.5, id="beyond-the-depth"),
    pytest.param(DAY[:1] + [LAST], {200: lambda ctx: ctx.place_market("A", 2)}, math.nan,
                 id="empty-side"),
])
def test_liquidation_walks_the_market_depth_with_taker_fees(rows, script, liquidation):
    _, result = run(script, rows, taker_fee=0.5)
    if math.isnan(liquidation):
        assert math.isnan(result.summary["pnl_liquidation"])
    else:
        assert result.summary["pnl_liquidation"] == pytest.approx(liquidation)


def test_flatten_at_closes_out_and_silences_the_strategy():
    calls = []

    class Buyer(Script):
        def on_timer(self, ctx):
            calls.append(ctx.now)
            super().on_timer(ctx)

    strategy = Buyer({200: lambda ctx: ctx.place_market("B", 2),
                      210: lambda ctx: ctx.place_limit("A", 110, 1)})
    result = backtest(feed_of(DAY), strategy, multiplier=100, flatten_at_ns=400)
    assert max(calls) < 400
    assert result.summary["position"] == 0
    assert strategy.fills == [(1, 102, 2, 200, True)]
    assert result.fills["order_id"].tolist() == [1, 3]
