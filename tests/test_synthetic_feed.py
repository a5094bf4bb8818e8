"""The synthetic day: deterministic, valid against a plain book, realistic in shape, kept in
its file, and replayed identically by every road through the engine."""

import datetime as dt
import re
from collections import Counter

import numpy as np
import pytest

import _matching_engine_cpp as mec
from conftest import book_state, fill_records, fill_tuples
from matching_engine import Engine, Feed
from matching_engine.data import synthetic
from matching_engine.data.synthetic import FeedShape

ADD, CANCEL, MODIFY, TRADE, EXECUTION = (ord(c) for c in "ACMTF")
BID, ASK = ord("B"), ord("A")
WORDS = {ADD: "add", CANCEL: "cancel", MODIFY: "modify", TRADE: "trade"}
TRADES = FeedShape(trade_action="T")
HALF_HOUR_NS = 1_800_000_000_000
OPEN_NS = 34_200_000_000_000  # 09:30


@pytest.fixture(scope="module")
def feed():
    return synthetic.generate(100_000, seed=5)


class ReferenceBook:
    """A plain book that checks every event against what rests, as a feed handler would: an
    event that it cannot explain fails the test. An aggressor's rows share one time; every
    other event comes later than the one before."""

    def __init__(self):
        self.orders = {}  # id -> [side, price, size]
        self.queues = {BID: {}, ASK: {}}  # price -> {id: None}, in time priority
        self.touch_depths = []  # orders queued at the best bid and ask, sampled
        self.spreads = []
        self.ended = Counter()
        self.last_ts = -1
        self.trading = False  # the last row was part of an aggressor's
        self.executed = None  # (id, ts, size, lots left) of an execution awaiting its change

    def best(self, side):
        levels = [p for p, queue in self.queues[side].items() if queue]
        if not levels:
            return None
        return max(levels) if side == BID else min(levels)

    def apply(self, ts, action, side, price, size, order_id):
        assert side in (BID, ASK)
        assert size > 0 and price > 0
        if self.executed is not None:
            # The book change of an execution comes next, at its time: the cancel of what
            # traded, or a modify down to what is left, which keeps the order's place.
            executed_id, executed_ts, traded, left = self.executed
            assert (order_id, ts) == (executed_id, executed_ts), "an execution without its change"
            order_side, order_price, _ = self.orders[order_id]
            assert (action, side, price, size) == (
                (MODIFY, order_side, order_price, left) if left
                else (CANCEL, order_side, order_price, traded))
            self.executed = None
            self.orders[order_id][2] = left
            if not left:
                del self.orders[order_id]
                del self.queues[side][price][order_id]
                self.ended["traded"] += 1
            return
        if ts == self.last_ts:
            assert self.trading and action in (TRADE, EXECUTION), "two events share a time"
        else:
            assert ts > self.last_ts, "time went backwards"
        self.trading = action in (TRADE, EXECUTION)
        self.last_ts = ts
        if action == ADD:
            assert order_id not in self.orders, "an add reuses a resting id"
            self.orders[order_id] = [side, price, size]
            self.queues[side].setdefault(price, {})[order_id] = None
            return
        if action in (TRADE, EXECUTION):
            assert price == self.best(side), "a trade away from the best price"
            assert next(iter(self.queues[side][price])) == order_id, "a trade behind the front"
        order = self.orders[order_id]  # KeyError: the event names no resting order
        assert order[0] == side
        if action == EXECUTION:
            assert order[1] == price and size <= order[2]
            self.executed = (order_id, ts, size, order[2] - size)
            return
        if action == MODIFY:
            self.ended["modified"] += 1
            if price != order[1]:
                del self.queues[side][order[1]][order_id]
                self.queues[side].setdefault(price, {})[order_id] = None
            order[1:] = [price, size]
            return
        assert order[1] == price and size <= order[2]
        order[2] -= size
        if order[2] == 0:
            del self.orders[order_id]
            del self.queues[side][price][order_id]
            self.ended["cancelled" if action == CANCEL else "traded"] += 1

    def aggregates(self, side):
        levels = Counter()
        for order_side, price, size in self.orders.values():
            if order_side == side:
                levels[price] += size
        return levels

    def replay(self, feed, sample_every=1_000):
        for row, event in enumerate(zip(*(column.tolist() for column in feed.columns()))):
            self.apply(*event)
            bid, ask = self.best(BID), self.best(ASK)
            if bid is not None and ask is not None:
                assert bid < ask, f"the book crossed or locked at row {row}"
                if row % sample_every == 0:
                    self.touch_depths += [len(self.queues[BID][bid]), len(self.queues[ASK][ask])]
                    self.spreads.append(ask - bid)
        return self


@pytest.fixture(scope="module")
def reference(feed):
    return ReferenceBook().replay(feed)


def same_columns(a, b):
    return all(np.array_equal(x, y) and x.dtype == y.dtype for x, y in zip(a.columns(),
                                                                             b.columns()))


def as_trades(feed):
    """The day with each execution and the book change after it written as one trade."""
    executions = np.flatnonzero(feed.action == EXECUTION)
    columns = [np.delete(column, executions + 1) for column in feed.columns()]
    columns[1][columns[1] == EXECUTION] = TRADE
    return columns


def test_the_same_seed_and_shape_give_the_same_day_and_another_seed_or_shape_another():
    first, again, other = (synthetic.generate(20_000, seed) for seed in (3, 3, 4))
    assert same_columns(first, again)
    assert not same_columns(first, other)
    assert not same_columns(first, synthetic.generate(20_000, 3, FeedShape(trade_share=0.05)))
    # A shorter day is the start of a longer one.
    assert same_columns(synthetic.generate(5_000, 3), first[:5_000])


def test_the_trade_shape_is_the_same_day_with_one_trade_per_execution():
    executions = synthetic.generate(20_000, seed=3)
    trades = synthetic.generate(20_000, seed=3, shape=TRADES)
    assert set(trades.action.tolist()) == {ADD, CANCEL, MODIFY, TRADE}
    collapsed = as_trades(executions)
    assert all(np.array_equal(a, b[:len(a)]) for a, b in zip(collapsed, trades.columns()))
    assert len(collapsed[0]) < 19_000  # the executions' book changes took a row each


def test_the_day_is_a_feed_of_the_requested_length_and_meaning(feed):
    assert isinstance(feed, Feed) and len(feed) == 100_000
    assert (feed.tick_size, feed.instrument, feed.source, feed.time_zone) == (
        0.01, "SYNTH", "synthetic", "ns after midnight")
    assert feed.extra == {"seed": 5, "generator_version": synthetic.GENERATOR_VERSION}
    assert all(column.flags.c_contiguous and column.flags.writeable for column in feed.columns())
    assert len(synthetic.generate(0)) == 0
    # The default day opens at 09:30, its prices sit around $100.00 and the busy open gives
    # 100,000 events in under half an hour.
    assert OPEN_NS < feed.ts_ns[0] < OPEN_NS + 10**9
    assert OPEN_NS + 60 * 10**9 < feed.ts_ns[-1] < OPEN_NS + HALF_HOUR_NS
    assert abs(int(np.median(feed.price_ticks)) - 10_000) < 100


def test_each_aggressor_shares_one_time_and_every_other_event_comes_later(feed):
    steps = np.diff(feed.ts_ns)
    assert (steps >= 0).all()
    # Rows at the time of the row before are an aggressor's next execution, or the book
    # change of its execution (the reference book checks which order each names).
    shared = np.flatnonzero(steps == 0) + 1
    after_execution = feed.action[shared - 1] == EXECUTION
    assert (feed.action[shared][~after_execution] == EXECUTION).all()
    assert np.isin(feed.action[shared][after_execution], [CANCEL, MODIFY]).all()
    assert len(shared) > 5_000
    # An aggressor's rows are one venue event: only the last of them ends it.
    assert (feed.event_end[shared - 1] == 0).all()
    assert feed.event_end.sum() == len(feed) - len(shared) and feed.event_end[-1] == 1


@pytest.mark.parametrize(
    "seed, shape",
    [
        pytest.param(1, FeedShape(), id="seed-1"),
        pytest.param(2, TRADES, id="trades-instead-of-executions"),
        pytest.param(3, FeedShape(max_size=1, level_decay=0.0, max_levels=0),
                     id="one-lot-orders-all-at-the-touch"),
        pytest.param(4, FeedShape(trade_share=0.5, aggressor_size_factor=20.0),
                     id="aggressors-sweeping-several-levels"),
        pytest.param(5, FeedShape(modify_share=1.0, partial_cancel_share=1.0,
                                  modify_down_share=0.0, modify_up_share=0.0),
                     id="every-order-moved-and-cancelled-in-parts"),
        pytest.param(6, FeedShape(session_open_ns=OPEN_NS, session_close_ns=OPEN_NS + 10**9,
                                  open_activity=100.0, close_activity=100.0,
                                  activity_decay=0.001),
                     id="many-short-sessions-of-sharp-activity"),
    ],
)
def test_every_event_is_valid_against_the_book_it_was_generated_from(seed, shape):
    # The reference book asserts each event as it applies it, and the time it comes at.
    book = ReferenceBook().replay(synthetic.generate(50_000, seed, shape))
    assert book.orders and sum(book.ended.values()) > 5_000


def test_the_mix_of_events_is_that_of_a_liquid_market():
    # Once the patient orders have come to their ends: about 41% adds, 43.5% cancels (a tenth
    # of them after executions), 9% modifies and 6.5% executions.
    actions = Counter(synthetic.generate(500_000, seed=6).action.tolist())
    shares = [actions[code] / 500_000 for code in (ADD, CANCEL, MODIFY, EXECUTION)]
    assert shares == pytest.approx([0.41, 0.435, 0.09, 0.065], abs=0.015)


def test_the_book_looks_like_a_liquid_market(feed, reference):
    # Most orders are cancelled or modified before anything trades them.
    ended = reference.ended
    assert ended["cancelled"] + ended["modified"] > 4 * ended["traded"] > 0
    # Queues at the touch hold several orders as a rule: one or two just after the price
    # moved, a few dozen where it rested a while.
    depths = np.array(reference.touch_depths)
    assert 4 <= np.median(depths) <= 20
    assert np.percentile(depths, 10) <= 2 and depths.max() >= 30
    # The spread is one tick most of the time, and prices move.
    spreads = Counter(reference.spreads)
    assert spreads[1] >= 0.85 * len(reference.spreads) and max(spreads) <= 5
    assert len(np.unique(feed.price_ticks)) > 50


def test_a_low_start_price_keeps_every_price_above_zero():
    shape = FeedShape(start_price_ticks=12, max_levels=4, fair_move_share=0.3)
    day = synthetic.generate(50_000, seed=1, shape=shape)
    assert day.price_ticks.min() >= 1 and day.price_ticks.max() > 20
    ReferenceBook().replay(day)


@pytest.mark.parametrize(
    "shape",
    [
        pytest.param(FeedShape(), id="executions"),
        pytest.param(TRADES, id="trades"),
    ],
)
def test_the_engine_ends_with_the_book_the_generator_built(shape):
    day = synthetic.generate(100_000, seed=5, shape=shape)
    reference = ReferenceBook().replay(day)
    expected = dict(reference.aggregates(BID)), dict(reference.aggregates(ASK))
    engine = Engine()
    rows, fills = engine.replay(day)
    assert (rows, len(fills)) == (len(day), 0)
    assert tuple(map(dict, engine.book_depth(10_000))) == expected
    # The exact module takes no executions; without own orders they change nothing.
    exact = mec.MatchingEngineCpp()
    assert exact.apply_events_batch(*(column[day.action != EXECUTION]
                                      for column in day.columns())) == []
    assert tuple(map(dict, exact.book_depth(10_000))) == expected


@pytest.mark.parametrize(
    "rows, fills, bids_left",
    [
        pytest.param([("F", 5), ("C", 5)], [(100, 1)], [],
                     id="an-execution-and-its-cancel-fill-us-and-take-the-order-away"),
        pytest.param([("F", 3), ("M", 2)], [(100, 1)], [(100, 2)],
                     id="a-partial-execution-and-its-modify-leave-what-is-left"),
        pytest.param([("T", 5)], [(100, 1)], [(100, 1)],
                     id="a-trade-leaves-the-lot-we-absorbed-as-a-phantom-behind-us"),
    ],
)
def test_our_fill_ahead_of_a_traded_order_leaves_the_market_its_own_book(rows, fills, bids_left):
    # We bid 1 lot at 100; order 7 bids 5 lots behind us and is then traded as the day
    # writes it. An execution fills us and leaves the book to the feed's own change; a trade
    # gives our lot to the aggressor, so the feed's order keeps the lot it believes traded.
    engine = Engine()
    engine.apply(1, "A", "A", 101, 10, 9)
    engine.place_limit("B", 100, 1)
    engine.apply(2, "A", "B", 100, 5, 7)
    got = [record for action, size in rows
           for record in fill_records(engine.apply(3, action, "B", 100, size, 7))]
    assert [(price, size) for _, _, price, size, _, _ in got] == fills
    assert engine.book_depth(5)[0] == bids_left


def test_a_day_survives_a_round_trip_through_its_file(tmp_path):
    path = tmp_path / "feed.bin"
    written = synthetic.load_or_generate(path, 5_000, seed=9)
    read, seed, version = synthetic.load(path)
    assert (seed, version) == (9, synthetic.GENERATOR_VERSION)
    assert same_columns(written, read) and same_columns(read, synthetic.generate(5_000, 9))
    assert (read.tick_size, read.instrument, read.time_zone) == (0.01, "SYNTH",
                                                                  "ns after midnight")
    # Another length, seed or shape is made afresh and replaces the file.
    assert len(synthetic.load_or_generate(path, 6_000, seed=9)) == 6_000
    assert len(synthetic.load(path)[0]) == 6_000
    assert synthetic.load_or_generate(path, 6_000, seed=10).extra["seed"] == 10
    assert synthetic.load(path)[1] == 10
    other = FeedShape(trade_share=0.05)
    assert same_columns(synthetic.load_or_generate(path, 6_000, seed=10, shape=other),
                        synthetic.generate(6_000, 10, other))
    assert same_columns(synthetic.load(path)[0], synthetic.generate(6_000, 10, other))
    assert same_columns(synthetic.load_or_generate(path, 6_000, seed=10),
                        synthetic.generate(6_000, 10))


def test_a_file_of_another_generator_version_is_made_again(tmp_path):
    path = tmp_path / "feed.bin"
    synthetic.save(synthetic.generate(1_000, 2), path, seed=2, shape=FeedShape())
    data = bytearray(path.read_bytes())
    data[24:32] = (synthetic.GENERATOR_VERSION - 1).to_bytes(8, "little")
    path.write_bytes(bytes(data))
    assert synthetic.load(path)[2] == synthetic.GENERATOR_VERSION - 1
    synthetic.load_or_generate(path, 1_000, seed=2)
    assert synthetic.load(path)[2] == synthetic.GENERATOR_VERSION


@pytest.mark.parametrize(
    "content, message",
    [
        pytest.param(b"NOTAFEED" + bytes(32), "is not a market-by-order stream file",
                     id="other-magic-bytes"),
        pytest.param(b"MBOFEED\x01" + bytes(32), "is not a market-by-order stream file",
                     id="file-of-the-layout-without-the-shape"),
        pytest.param(b"MBOFEED\x02" + bytes(24), "is truncated", id="header-cut-short"),
        pytest.param(b"MBOFEED\x02" + (3).to_bytes(8, "little") + bytes(24 + 8 * 3),
                     "is truncated", id="columns-cut-short"),
    ],
)
def test_a_broken_file_is_refused_on_load_and_made_again_by_load_or_generate(
    tmp_path, content, message
):
    path = tmp_path / "feed.bin"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=re.escape(f"{path} {message}")):
        synthetic.load(path)
    assert same_columns(synthetic.load_or_generate(path, 500, seed=1),
                        synthetic.generate(500, 1))


@pytest.mark.parametrize(
    "date, open_utc",
    [
        pytest.param("2024-03-15", "2024-03-15T13:30:00", id="summer-time-opens-at-13-30-utc"),
        pytest.param(dt.date(2024, 1, 16), "2024-01-16T14:30:00",
                     id="winter-time-opens-at-14-30-utc"),
    ],
)
def test_a_dated_day_is_the_same_day_in_epoch_time_of_its_new_york_session(date, open_utc):
    undated = synthetic.generate(3_000, seed=4)
    dated = synthetic.generate(3_000, seed=4, date=date)
    assert dated.time_zone == "UTC"
    open_ns = int(dt.datetime.fromisoformat(open_utc + "+00:00").timestamp()) * 10**9
    assert (dated.ts_ns - undated.ts_ns == open_ns - OPEN_NS).all()
    assert all(np.array_equal(a, b) for a, b in zip(dated.columns()[1:], undated.columns()[1:]))


def test_a_stream_file_refuses_a_feed_whose_meaning_it_would_lose(tmp_path):
    dated = synthetic.generate(100, seed=4, date="2024-03-15")
    with pytest.raises(ValueError, match=re.escape(
            "a stream file keeps the columns of an undated synthetic day only, not of a feed "
            "with tick_size, instrument, source and time_zone (0.01, 'SYNTH', 'synthetic', "
            "'UTC'); Feed.save keeps that")):
        synthetic.save(dated, tmp_path / "feed.bin")
    assert not (tmp_path / "feed.bin").exists()


def test_a_day_longer_than_a_session_goes_on_at_the_next_days_open():
    # A session of one second holds a few dozen events.
    shape = FeedShape(session_open_ns=OPEN_NS, session_close_ns=OPEN_NS + 10**9)
    ts_ns = synthetic.generate(5_000, seed=2, shape=shape).ts_ns
    day, time_of_day = np.divmod(ts_ns, 86_400 * 10**9)
    assert ((time_of_day >= OPEN_NS) & (time_of_day < OPEN_NS + 10**9)).all()
    assert day[0] == 0 and (np.diff(day) >= 0).all() and day[-1] > 20


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        pytest.param((-1,), ValueError, "events must not be negative", id="negative-count"),
        pytest.param((10.0,), TypeError, "events must be an int, not float", id="float-count"),
        pytest.param((10, -1), ValueError, "seed must be from 0 to 2**63 - 1",
                     id="negative-seed"),
        pytest.param((10, 2**63), ValueError, "seed must be from 0 to 2**63 - 1",
                     id="seed-beyond-the-file-header"),
        pytest.param((10, 0, FeedShape(level_decay=1.0)), ValueError,
                     "level_decay must be at least 0 and below 1", id="adds-never-land"),
        pytest.param((10, 0, FeedShape(fair_move_share=0.5, trade_share=0.5)), ValueError,
                     "fair_move_share + trade_share must be below 1, leaving a share for adds",
                     id="no-share-left-for-adds"),
        pytest.param((10, 0, FeedShape(lifetimes=())), ValueError,
                     "lifetimes must name at least one (weight, mean) kind", id="no-lifetimes"),
        pytest.param((10, 0, FeedShape(lifetimes=((1.0, 0.0),))), ValueError,
                     "lifetimes means must be above 0 and at most 1e12 ns",
                     id="lifetime-of-no-time"),
        pytest.param((10, 0, FeedShape(mean_arrival_gap_ns=float("nan"))), ValueError,
                     "mean_arrival_gap_ns must be above 0 and at most 1e12 ns", id="gap-nan"),
        pytest.param((10, 0, FeedShape(start_price_ticks=40)), ValueError,
                     "start_price_ticks must be from max_levels + 8 to 2**52",
                     id="start-price-too-close-to-zero"),
        pytest.param((10, 0, FeedShape(max_size=0)), ValueError, "max_size must be at least 1",
                     id="orders-of-no-lots"),
        pytest.param((10, 0, FeedShape(stale_cancel_mean_ns=0.0)), ValueError,
                     "stale_cancel_mean_ns must be above 0 and at most 1e12 ns",
                     id="stale-orders-pulled-in-no-time"),
        pytest.param((10, 0, FeedShape(trade_action="X")), ValueError,
                     "trade_action must be 'F' or 'T'", id="trades-as-another-action"),
        pytest.param((10, 0, FeedShape(trade_action="FT")), ValueError,
                     "trade_action must be 'F' or 'T'", id="trades-as-two-actions"),
        pytest.param((10, 0, FeedShape(session_close_ns=OPEN_NS)), ValueError,
                     "session_open_ns and session_close_ns must be times of one day, open "
                     "before close", id="session-closing-as-it-opens"),
        pytest.param((10, 0, FeedShape(session_close_ns=86_400 * 10**9 + 1)), ValueError,
                     "session_open_ns and session_close_ns must be times of one day, open "
                     "before close", id="session-closing-the-next-day"),
        pytest.param((10, 0, FeedShape(open_activity=0.5)), ValueError,
                     "open_activity must be from 1 to 100", id="open-quieter-than-midday"),
        pytest.param((10, 0, FeedShape(activity_decay=0.0)), ValueError,
                     "activity_decay must be from 0.001 to 1", id="activity-fading-at-once"),
        pytest.param((10, 0, FeedShape(), "2024-02-30"), ValueError,
                     "date must be a datetime.date or 'YYYY-MM-DD' from 1970 to 2199, got "
                     "'2024-02-30'", id="date-that-is-not-one"),
        pytest.param((10, 0, FeedShape(), dt.datetime(2024, 3, 15, 9)), ValueError,
                     "date must be a datetime.date or 'YYYY-MM-DD' from 1970 to 2199, got "
                     "datetime.datetime(2024, 3, 15, 9, 0)", id="date-with-a-time"),
        pytest.param((10, 0, FeedShape(), dt.date(1969, 12, 31)), ValueError,
                     "date must be a datetime.date or 'YYYY-MM-DD' from 1970 to 2199, got "
                     "datetime.date(1969, 12, 31)", id="date-before-the-epoch"),
    ],
)
def test_arguments_out_of_range_are_refused(arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        synthetic.generate(*arguments)


# Replays with own orders through the exact module, which takes trades but no executions: at
# fixed rows a small strategy cancels what it has resting and joins the best bid and ask. Every
# road must place the same orders at the same rows and so end with the same fills and the same
# book.
CHECKPOINT_EVERY = 1_500


def quote(engine):
    for order_id, *_ in engine.own_orders()[:-2]:
        engine.cancel(order_id)
    bid, ask = engine.book_top()
    if bid > 0:
        engine.place_limit("B", bid, 3, "GTC")
    if ask > 0:
        engine.place_limit("A", ask, 3, "GTC")


def replay_event_by_event(engine, feed):
    fills = []
    columns = [feed.ts_ns.tolist(), [WORDS[a] for a in feed.action.tolist()],
               [chr(s) for s in feed.side.tolist()], feed.price_ticks.tolist(),
               feed.size.tolist(), feed.order_id.tolist()]
    for row, event in enumerate(zip(*columns)):
        if row % CHECKPOINT_EVERY == 0:
            quote(engine)
        fills += engine.apply_event(*event)
    return fills


def replay_in_batches(engine, feed):
    fills = []
    for start in range(0, len(feed.ts_ns), CHECKPOINT_EVERY):
        quote(engine)
        fills += engine.apply_events_batch(*feed[start:start + CHECKPOINT_EVERY].columns())
    return fills


def replay_with_marks(engine, feed):
    fills = []
    for start in range(0, len(feed.ts_ns), CHECKPOINT_EVERY):
        quote(engine)
        rows = feed[start:start + CHECKPOINT_EVERY].columns()
        fills += engine.apply_events_batch_with_marks(*rows)[0]
    return fills


def replay_until_each_fill(engine, feed):
    fills = []
    for start in range(0, len(feed.ts_ns), CHECKPOINT_EVERY):
        quote(engine)
        stop, row = start + CHECKPOINT_EVERY, start
        while row < min(stop, len(feed.ts_ns)):
            applied, part = engine.apply_events_until_fill(*feed[row:stop].columns())
            fills += part
            row += applied
    return fills


@pytest.fixture(scope="module")
def own_order_feed():
    # Busy trading, so that own orders reach the front of their queues within the day.
    return synthetic.generate(30_000, seed=8, shape=FeedShape(trade_action="T", trade_share=0.3))


@pytest.fixture(scope="module")
def event_by_event(own_order_feed):
    engine = mec.MatchingEngineCpp()
    fills = fill_tuples(replay_event_by_event(engine, own_order_feed))
    return fills, book_state(engine)


@pytest.mark.parametrize(
    "replay",
    [
        pytest.param(replay_in_batches, id="apply-events-batch-between-quotes"),
        pytest.param(replay_with_marks, id="apply-events-batch-with-marks-between-quotes"),
        pytest.param(replay_until_each_fill, id="apply-events-until-fill-resumed-after-each-fill"),
    ],
)
def test_batch_replay_equals_event_by_event_replay_with_own_orders_resting(
    own_order_feed, event_by_event, replay
):
    engine = mec.MatchingEngineCpp()
    fills = fill_tuples(replay(engine, own_order_feed))
    expected_fills, expected_state = event_by_event
    assert len(expected_fills) > 10  # own orders did rest and trade
    assert fills == expected_fills
    assert book_state(engine) == expected_state
