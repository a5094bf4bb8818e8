"""The backtest runner: fills, cash and PnL of a small hand-worked day, latency, the order of
the strategy's callbacks, and what a failing strategy leaves behind."""

import re

import numpy as np
import pytest

from matching_engine import BacktestError, Feed, Strategy, backtest
from matching_engine.files import synthetic_day
from matching_engine.strategies import QueueAwareQuoter, parse_params


def feed_of(rows, tick_size=0.01):
    ts, action, side, price, size, order_id = zip(*rows)
    return Feed.from_columns(ts, "".join(action).encode(), "".join(side).encode(), price, size,
                             order_id, tick_size=tick_size)


# A small day. Tick size 0.01 with multiplier 100: one tick of one lot is worth 1.
HAND_DAY = [
    (100, "A", "B", 99, 5, 1),
    (110, "A", "A", 102, 5, 2),
    (220, "A", "A", 101, 1, 4),  # a better offer arrives after the strategy decides at 200
    (400, "A", "B", 100, 4, 3),  # joins the bid at 100 behind the strategy's bid, if it is there
    (500, "T", "B", 100, 3, 0),
    (700, "T", "A", 101, 3, 0),
    (800, "A", "B", 99, 1, 5),
]


class HandStrategy(Strategy):
    """At 200 bids 2 lots at 100 and buys 1 at market; when the bid fills, offers 3 at 101."""

    def __init__(self):
        self.calls = []
        self.queues = []  # (status, lots queued ahead) of each order as it is placed

    def on_start(self, ctx):
        ctx.set_timer(100)  # the first timer falls at 200

    def on_timer(self, ctx):
        self.calls.append(("timer", ctx.now))
        ctx.place_limit("B", 100, 2)
        ctx.place_market("B", 1)
        ctx.set_timer(None)

    def on_fill(self, ctx, fill):
        self.calls.append(("fill", ctx.now))
        if fill.side == "B" and not fill.taker:
            ctx.place_limit("A", 101, 3)

    def on_order(self, ctx, event):
        self.calls.append((event.kind, ctx.now))
        if event.kind == "placed":
            mine = [o for o in ctx.orders() if o.order_id == event.order_id]
            self.queues.append((mine[0].status, mine[0].queue_ahead))


def fill_rows(result):
    return [(int(f["ts_ns"]), str(f["side"]), int(f["price_ticks"]), int(f["size"]),
             bool(f["taker"]), round(float(f["fee"]), 9)) for f in result.fills]


# Maker fee 0.1 and taker fee 0.3 per lot. Worked by hand:
# - latency 0: the market buy at 200 takes 1 at 102 (the offer at 101 comes at 220). The bid
#   rests first at 100, so the trade at 500 fills its 2 lots. The offer of 3 at 101 queues
#   behind order 4's lot, and the trade of 3 at 700 gives it 2. Cash -102 - 200 + 202 = -100,
#   position 1, fees 0.3 + 0.2 + 0.2 = 0.7. The market's mid at the end is (100 + 102) / 2
#   (the lot left at 101 is our own): gross -100 + 101 = 1, net 0.3. Realised: entry
#   (102 + 200) / 3, two lots sold at 101: 2/3.
# - latency 50: orders arrive at 250 and the market buy meets the offer at 101. The offer of 3
#   arrives at 550 first in its queue and fills whole at 700. Cash -101 - 200 + 303 = 2,
#   position 0, fees 0.3 + 0.2 + 0.3 = 0.8, net 1.2, realised 2.
# - latency 300: the bid arrives at 500 before the trade of that time but behind order 3's 4
#   lots, and the trade of 3 never reaches it: latency loses the fill that the other two get.
# Lots queued ahead of each order placed: the bid opens its level (0); the offer at 101 waits
# behind order 4's lot without latency (1) and is alone with it, as the market buy took that
# lot (0); the late bid waits behind order 3 (4).
HAND_CASES = [
    pytest.param(
        0,
        [(200, "B", 102, 1, True, 0.3), (500, "B", 100, 2, False, 0.2),
         (700, "A", 101, 2, False, 0.2)],
        dict(position=1, cash=-100.0, fees=0.7, pnl_gross=1.0, pnl_net=0.3,
             pnl_realised=2 / 3, mid_ticks=101.0),
        [0, 1],
        id="no-latency-fills-the-bid-and-part-of-the-offer"),
    pytest.param(
        50,
        [(250, "B", 101, 1, True, 0.3), (500, "B", 100, 2, False, 0.2),
         (700, "A", 101, 3, False, 0.3)],
        dict(position=0, cash=2.0, fees=0.8, pnl_gross=2.0, pnl_net=1.2, pnl_realised=2.0,
             mid_ticks=101.0),
        [0, 0],
        id="latency-lets-the-market-buy-meet-the-later-better-offer"),
    pytest.param(
        300,
        [(500, "B", 101, 1, True, 0.3)],
        dict(position=1, cash=-101.0, fees=0.3, pnl_gross=0.0, pnl_net=-0.3,
             pnl_realised=0.0, mid_ticks=101.0),
        [4],
        id="latency-puts-the-bid-behind-the-queue-and-loses-its-fill"),
]


@pytest.mark.parametrize(("latency_ns", "fills", "money", "queues"), HAND_CASES)
def test_hand_worked_day(latency_ns, fills, money, queues):
    strategy = HandStrategy()
    result = backtest(feed_of(HAND_DAY), strategy, latency_ns=latency_ns, maker_fee=0.1,
                      taker_fee=0.3, multiplier=100)
    assert fill_rows(result) == fills
    assert strategy.queues == [("resting", ahead) for ahead in queues]
    summary = result.summary
    for key, value in money.items():
        assert summary[key] == pytest.approx(value), key
    assert summary["fills"] == len(fills)
    assert summary["taker_fills"] == 1
    assert summary["volume"] == sum(f[3] for f in fills)
    assert summary["events"] == len(HAND_DAY)
    # The fills table carries position and cash (net of fees) after each fill.
    signed = np.where(result.fills["side"] == "B", 1, -1) * result.fills["size"]
    assert result.fills["position"].tolist() == np.cumsum(signed).tolist()
    assert result.fills["cash"][-1] == pytest.approx(money["cash"] - money["fees"])
    # The last mark of the equity curve is the summary's.
    last = result.equity[-1]
    assert (int(last["ts_ns"]), int(last["position"])) == (800, money["position"])
    assert last["pnl_net"] == pytest.approx(money["pnl_net"])


def test_fees_in_basis_points_of_notional():
    result = backtest(feed_of(HAND_DAY), HandStrategy(), maker_fee=-1.0, taker_fee=2.0,
                      fee_unit="bps", multiplier=100)
    # Notional in currency: 102 taker; 200 and 202 maker, each a rebate of 1 bp.
    assert result.fills["fee"].tolist() == pytest.approx([102 * 2e-4, -200e-4, -202e-4])
    assert result.summary["fees"] == pytest.approx(102 * 2e-4 - 402e-4)


def test_callbacks_of_the_hand_worked_day_in_feed_time_order():
    strategy = HandStrategy()
    backtest(feed_of(HAND_DAY), strategy, latency_ns=50)
    assert strategy.calls == [("timer", 200), ("placed", 250), ("fill", 250), ("fill", 500),
                              ("placed", 550), ("fill", 700)]


class CancelLater(Strategy):
    """Bids 2 at 100 at once and sends a cancel for it at 450."""

    def __init__(self):
        self.events = []

    def on_start(self, ctx):
        self.order = ctx.place_limit("B", 100, 2)
        ctx.set_timer(350)

    def on_timer(self, ctx):
        ctx.cancel(self.order)
        ctx.set_timer(None)

    def on_order(self, ctx, event):
        self.events.append((event.kind, event.ts_ns, event.size, event.reason))


@pytest.mark.parametrize(("cancel_latency_ns", "events", "filled"), [
    pytest.param(10, [("placed", 100, 2, ""), ("cancelled", 460, 2, "")], 0,
                 id="cancel-arriving-before-the-trade-takes-the-bid-off"),
    pytest.param(100, [("placed", 100, 2, ""),
                       ("cancel_rejected", 550, 0, "order already filled")], 2,
                 id="cancel-arriving-after-the-fill-fails-and-says-so"),
])
def test_cancel_latency(cancel_latency_ns, events, filled):
    strategy = CancelLater()
    result = backtest(feed_of(HAND_DAY), strategy, cancel_latency_ns=cancel_latency_ns)
    assert strategy.events == events
    assert result.summary["volume"] == filled


class BidOnce(Strategy):
    def __init__(self):
        self.events = []

    def on_start(self, ctx):
        ctx.place_limit("B", 100, 2)

    def on_order(self, ctx, event):
        self.events.append((event.kind, event.ts_ns, event.size))


@pytest.mark.parametrize("rows", [
    pytest.param(HAND_DAY[:2] + [(300, "R", "B", 0, 0, 0), (400, "A", "B", 98, 1, 9)],
                 id="clear-within-the-day"),
    pytest.param(HAND_DAY[:2] + [(300, "R", "B", 0, 0, 0)], id="clear-in-the-last-row"),
])
def test_clear_by_the_feed_is_reported(rows):
    strategy = BidOnce()
    result = backtest(feed_of(rows), strategy)
    assert strategy.events == [("placed", 100, 2), ("cleared", 300, 2)]
    assert result.summary["events"] == len(rows)


class Recorder(Strategy):
    """Quotes at the touch on every timer and records the time of every callback."""

    def __init__(self):
        self.times = []
        self.placed = []

    def on_start(self, ctx):
        self.times.append(ctx.now)
        ctx.set_timer(3_000_000)

    def on_timer(self, ctx):
        self.times.append(ctx.now)
        bid, ask = ctx.book_top()
        for order in ctx.orders():
            ctx.cancel(order.order_id)
        if bid > 0 and ask > 0:
            self.placed.append((ctx.place_limit("B", bid, 1), ctx.now))
            ctx.place_limit("A", ask, 1)

    def on_fill(self, ctx, fill):
        self.times.append(ctx.now)
        assert fill.ts_ns == ctx.now

    def on_order(self, ctx, event):
        self.times.append(ctx.now)
        assert event.ts_ns == ctx.now


@pytest.fixture(scope="module")
def small_day():
    return synthetic_day(60_000, seed=3)


def test_callbacks_arrive_in_feed_time_order_and_orders_after_the_latency(small_day):
    strategy = Recorder()
    latency = 40_000
    result = backtest(small_day, strategy, latency_ns=latency, cancel_latency_ns=25_000)
    assert result.summary["fills"] > 10, "the day must give the check something to order"
    assert strategy.times == sorted(strategy.times)
    assert result.fills["ts_ns"].tolist() == sorted(result.fills["ts_ns"].tolist())
    assert result.equity["ts_ns"].tolist() == sorted(result.equity["ts_ns"].tolist())
    assert strategy.times[0] == int(small_day.ts_ns[0])
    # Each bid sent at t was placed (or filled) no earlier than t + latency.
    first_fill = {}
    for row in result.fills:
        first_fill.setdefault(int(row["order_id"]), int(row["ts_ns"]))
    sent = dict(strategy.placed)
    assert all(first_fill[o] >= sent[o] + latency for o in sent if o in first_fill)


def test_equity_grid_spans_the_day(small_day):
    result = backtest(small_day, Strategy(), mark_interval_ns=500_000_000)
    grid = result.equity[result.equity["grid"]]
    first, last = int(small_day.ts_ns[0]), int(small_day.ts_ns[-1])
    expected = list(range(first, last + 1, 500_000_000)) + [last]
    assert grid["ts_ns"].tolist() == expected
    assert not np.isnan(grid["mid_ticks"][-1])
    assert result.summary["pnl_net"] == 0.0 and result.summary["max_drawdown"] == 0.0


class FailsOnFill(Strategy):
    def __init__(self):
        self.fills = 0

    def on_start(self, ctx):
        ctx.place_limit("B", 100, 2)

    def on_fill(self, ctx, fill):
        ctx.place_limit("A", 101, 3)
        raise ZeroDivisionError("no room")


def test_strategy_exception_stops_the_run_with_the_results_so_far():
    with pytest.raises(BacktestError, match=re.escape(
            "FailsOnFill.on_fill raised ZeroDivisionError at ts_ns 500: no room")) as caught:
        backtest(feed_of(HAND_DAY), FailsOnFill())
    assert isinstance(caught.value.__cause__, ZeroDivisionError)
    result = caught.value.result
    assert fill_rows(result) == [(500, "B", 100, 2, False, 0.0)]
    assert result.summary["events"] == 5  # the run stopped at the trade of row 5
    assert result.summary["position"] == 2


def test_bad_feed_row_stops_the_run_with_the_rows_before_it():
    rows = HAND_DAY[:4] + [(450, "X", "B", 100, 1, 9)] + HAND_DAY[4:]
    with pytest.raises(BacktestError, match=re.escape(
            "feed row 4: row 4: action 'X' is not one of 'A', 'C', 'M', 'T', 'F', 'R', 'S'")
    ) as caught:
        backtest(feed_of(rows), Strategy())
    assert caught.value.result.summary["events"] == 4


class Rejected(Strategy):
    def __init__(self):
        self.events = []

    def on_start(self, ctx):
        ctx.place_market("A", 1)  # no bids yet
        ctx.set_timer(500)

    def on_timer(self, ctx):
        ctx.place_limit("B", 100, 9, tif="IOC")  # crosses nothing: the best offer is at 101
        ctx.place_market("A", 9)  # the bids hold 1 lot at 100 and 5 at 99
        ctx.set_timer(None)

    def on_order(self, ctx, event):
        self.events.append((event.kind, event.ts_ns, event.size, event.reason))


def test_refused_and_lapsed_orders_say_why():
    strategy = Rejected()
    backtest(feed_of(HAND_DAY), strategy)
    assert strategy.events == [
        ("expired", 100, 1, "the other side is empty"),
        ("expired", 600, 9, "nothing left to match within the limit"),
        ("expired", 600, 3, "the other side ran out"),
    ]


@pytest.mark.parametrize(("call", "message"), [
    pytest.param(lambda ctx: ctx.place_limit("S", 100, 1), "side must be 'B' or 'A', got 'S'",
                 id="unknown-side"),
    pytest.param(lambda ctx: ctx.place_limit("B", 100, 1, tif="DAY"),
                 "tif must be one of 'GTC', 'IOC', 'GTX', 'FOK', 'GTD', got 'DAY'",
                 id="unknown-time-in-force"),
    pytest.param(lambda ctx: ctx.cancel(7), "no order 7 was sent", id="cancel-of-an-unsent-order"),
    pytest.param(lambda ctx: ctx.set_timer(0), "a timer interval must be positive, got 0 ns",
                 id="timer-of-zero"),
])
def test_order_calls_refuse_nonsense_at_once(call, message):
    class Calls(Strategy):
        def on_start(self, ctx):
            call(ctx)

    expected = f"Calls.on_start raised ValueError at ts_ns 100: {message}"
    with pytest.raises(BacktestError, match=re.escape(expected)):
        backtest(feed_of(HAND_DAY), Calls())


def test_orders_cannot_be_sent_after_the_feed_ends():
    class Late(Strategy):
        def on_end(self, ctx):
            ctx.place_market("B", 1)

    with pytest.raises(BacktestError, match=re.escape(
            "Late.on_end raised RuntimeError at ts_ns 800: the feed has ended: "
            "on_end cannot send orders")):
        backtest(feed_of(HAND_DAY), Late())


def test_quoter_keeps_its_position_cap_and_queue_bound(small_day):
    strategy = QueueAwareQuoter(size=2, max_position=4, max_queue_ahead=1_500, timer_ms=20.0)
    result = backtest(small_day, strategy, latency_ns=20_000)
    assert result.summary["fills"] > 0
    assert np.abs(result.fills["position"]).max() <= 4
    assert result.summary["taker_fills"] == 0  # it only joins queues, never crosses


def test_result_pickles_as_plain_data(small_day):
    import pickle

    result = backtest(small_day, QueueAwareQuoter())
    again = pickle.loads(pickle.dumps(result))
    assert again.summary.keys() == result.summary.keys()
    assert again.summary["pnl_net"] == result.summary["pnl_net"]
    assert again.fills.tobytes() == result.fills.tobytes()  # NaN markouts past the feed's end
    assert again.equity.tobytes() == result.equity.tobytes()  # NaN marks before the book fills
    assert again.market.tobytes() == result.market.tobytes()


@pytest.mark.parametrize(("items", "message"), [
    pytest.param(["sise=2"], "unknown parameter 'sise' of QueueAwareQuoter; valid: size, "
                 "max_position, max_queue_ahead, timer_ms", id="unknown-key-lists-the-valid-ones"),
    pytest.param(["size=two"], "parameter size takes int values, got 'two'",
                 id="value-not-of-the-default's-type"),
    pytest.param(["size"], "parameter 'size' is not of the form key=value", id="no-equals"),
])
def test_parameters_from_text_refuse_bad_input(items, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        parse_params(QueueAwareQuoter, items)


def test_parameters_from_text_take_the_defaults_types():
    assert parse_params(QueueAwareQuoter, ["size=3", "timer_ms=5"]) == {"size": 3,
                                                                        "timer_ms": 5.0}


@pytest.mark.parametrize(("trades", "realised", "entry"), [
    pytest.param([(True, 100, 2), (False, 103, 3)], 6.0, 103.0,
                 id="sale-past-flat-realises-the-long-and-opens-a-short-at-its-price"),
    pytest.param([(True, 100, 2), (False, 103, 3), (True, 101, 1)], 8.0, 0.0,
                 id="covering-the-short-realises-it-and-leaves-no-entry"),
    pytest.param([(False, 50, 1), (False, 53, 1), (True, 52, 1)], -0.5, 51.5,
                 id="short-added-to-averages-its-entry"),
])
def test_ledger_realises_against_the_average_entry(trades, realised, entry):
    from matching_engine.run.accounting import FeeSchedule, Ledger

    ledger = Ledger(1.0, FeeSchedule())
    for buy, price, size in trades:
        ledger.fill(buy, price, size, taker=False)
    assert (ledger.realised, ledger.entry_ticks) == (pytest.approx(realised), entry)


class TouchLog(Strategy):
    """Subscribes to the touch and trades; logs the top at each wake-up."""

    def __init__(self):
        self.log = []

    def on_start(self, ctx):
        ctx.subscribe(book=1, trades=True)

    def on_book(self, ctx):
        self.log.append(("book", ctx.now, ctx.book_top()))

    def on_trade(self, ctx, trade):
        self.log.append(("trade", ctx.now, trade.order_id, ctx.book_top()))


# A bid and an offer in one event; an aggressor executing two bids, each execution followed by
# its cancel, in one event; a new bid.
EVENT_DAY = [
    (100, "A", "B", 100, 5, 1), (100, "A", "A", 102, 5, 2), (100, "A", "B", 100, 2, 3),
    (200, "F", "B", 100, 5, 1), (200, "C", "B", 100, 5, 1),
    (200, "F", "B", 100, 2, 3), (200, "C", "B", 100, 2, 3),
    (300, "A", "B", 99, 1, 4),
]


@pytest.mark.parametrize(("event_end", "log"), [
    pytest.param([0, 0, 1, 0, 0, 0, 1, 1], [
        ("book", 100, (100, 102)),
        ("trade", 200, 1, (-1, 102)), ("trade", 200, 3, (-1, 102)), ("book", 200, (-1, 102)),
        ("book", 300, (99, 102)),
    ], id="with-event-ends-only-whole-events-are-seen"),
    pytest.param(None, [
        ("book", 100, (100, -1)), ("book", 100, (100, 102)), ("book", 100, (100, 102)),
        ("trade", 200, 1, (100, 102)), ("book", 200, (100, 102)),
        ("trade", 200, 3, (100, 102)), ("book", 200, (-1, 102)),
        ("book", 300, (99, 102)),
    ], id="without-them-every-row-is-an-event"),
])
def test_no_wake_up_between_the_rows_of_one_event(event_end, log):
    feed = feed_of(EVENT_DAY)
    if event_end is not None:
        feed = Feed.from_columns(*feed.columns(), event_end=event_end, tick_size=0.01)
    strategy = TouchLog()
    backtest(feed, strategy)
    assert strategy.log == log


class HalfSecondBuyer(Strategy):
    """On its first 0.5 s timer tick, bids 1 lot at 101; the timer runs on (each tick is
    logged)."""

    def __init__(self):
        self.ticks = []

    def on_start(self, ctx):
        ctx.set_timer(500_000_000)

    def on_timer(self, ctx):
        self.ticks.append(ctx.now)
        if len(self.ticks) == 1:
            ctx.place_limit("B", 101, 1)


# Bid 100 x 5 and ask 102 x 5 at 0; nothing until 1.1 s, when a seller executes the bid (an
# execution and its cancel, one event). The bid sent at the 0.5 s tick reaches the book at
# 0.8 s, ahead of the bid at 100, and the execution at 1.1 s trades through it.
QUIET_DAY = [(0, "A", "B", 100, 5, 1), (0, "A", "A", 102, 5, 2),
             (1_100_000_000, "F", "B", 100, 5, 1), (1_100_000_000, "C", "B", 100, 5, 1)]


@pytest.mark.parametrize(("budget", "ticks", "fills"), [
    pytest.param(None, [500_000_000, 1_000_000_000], [(1_100_000_000, "B", 101, 1)],
                 id="each-tick-at-its-time-the-bid-fills"),
    pytest.param(0, [1_000_000_000], [],
                 id="ticks-merged-into-the-last-the-bid-comes-too-late"),
])
def test_a_timer_acts_at_its_time_in_a_quiet_book(budget, ticks, fills):
    feed = Feed.from_columns(*feed_of(QUIET_DAY).columns(), event_end=[1, 1, 0, 1])
    strategy = HalfSecondBuyer()
    result = backtest(feed, strategy, latency_ns=300_000_000, max_quiet_ticks=budget)
    assert strategy.ticks == ticks
    assert [row[:4] for row in fill_rows(result)] == fills


class PingPong(Strategy):
    """With no latency, cancels each order as it rests and sends it again as it leaves: feed
    time never moves on."""

    def on_start(self, ctx):
        ctx.set_timer(100)

    def on_timer(self, ctx):
        ctx.set_timer(None)
        ctx.place_limit("B", 99, 1)

    def on_order(self, ctx, event):
        if event.kind == "placed":
            ctx.cancel(event.order_id)
        elif event.kind == "cancelled":
            ctx.place_limit("B", 99, 1)


def test_a_loop_of_actions_at_one_feed_time_stops_with_the_result_so_far():
    with pytest.raises(BacktestError) as stopped:
        backtest(feed_of(HAND_DAY), PingPong(), max_actions=1_000)
    message = str(stopped.value)
    assert message.startswith("PingPong took more than 1,000 actions at ts_ns 200 without feed "
                              "time moving on (a loop?); its last calls: ")
    assert message.endswith("place_limit('B', 99, 1, 'GTC'); cancel(500); "
                            "place_limit('B', 99, 1, 'GTC')")
    summary = stopped.value.result.summary
    assert (summary["orders"], summary["cancels"], summary["events"]) == (500, 500, 2)


class RecordingQuoter(QueueAwareQuoter):
    """The default quoter, recording its order events."""

    def __init__(self, **params):
        super().__init__(**params)
        self.events = []

    def on_order(self, ctx, event):
        self.events.append((event.kind, event.ts_ns, event.side, event.price_ticks,
                            event.reason))
        super().on_order(ctx, event)


# The quoter hears the market 1,000 ns late and sends with no latency. At 3,000 the market
# moves up in one event (the offer at 102 leaves, a bid at 103 and an offer at 104 come) and an
# execution at 104 trades through the quoter's offer at 102: it hears its fill at once, but
# still sees the old book, so its new offer at 102 is refused (the market bids 103). It waits
# for the book it sees to change (at 4,000) before quoting that side again.
MOVING_DAY = [
    (100, "A", "B", 100, 5, 1), (100, "A", "A", 102, 5, 2),
    (3000, "C", "A", 102, 5, 2), (3000, "A", "A", 104, 5, 4), (3000, "A", "B", 103, 5, 5),
    (3000, "F", "A", 104, 1, 4),
    (9000, "A", "B", 99, 1, 6),
]


def test_the_quoter_does_not_resend_a_refused_post_only_quote_into_the_same_book():
    feed = Feed.from_columns(*feed_of(MOVING_DAY).columns(), event_end=[0, 1, 0, 0, 0, 1, 1])
    quoter = RecordingQuoter(timer_ms=1_000.0)
    result = backtest(feed, quoter, feed_latency_ns=1_000, max_actions=50)
    refused = [e for e in quoter.events if e[0] == "rejected"]
    assert refused == [("rejected", 3000, "A", 102, "post-only order would take liquidity at 103")]
    assert ("placed", 4000, "A", 104, "") in quoter.events
    assert result.summary["fills"] == 1
