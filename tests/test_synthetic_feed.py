"""The synthetic day: deterministic, valid against a plain book, realistic in shape, kept in
its file, and replayed identically by every road through the engine."""

import re
from collections import Counter

import numpy as np
import pytest

import _matching_engine_cpp as mec
from conftest import book_state, fill_tuples
from matching_engine import Engine, Feed, synthetic
from matching_engine.synthetic import FeedShape

ADD, CANCEL, MODIFY, TRADE = (ord(c) for c in "ACMT")
BID, ASK = ord("B"), ord("A")
WORDS = {ADD: "add", CANCEL: "cancel", MODIFY: "modify", TRADE: "trade"}


@pytest.fixture(scope="module")
def feed():
    return synthetic.generate(100_000, seed=5)


class ReferenceBook:
    """A plain book that checks every event against what rests, as a feed handler would: an
    event that it cannot explain fails the test."""

    def __init__(self):
        self.orders = {}  # id -> [side, price, size]
        self.queues = {BID: {}, ASK: {}}  # price -> {id: None}, in time priority
        self.touch_depths = []  # orders queued at the best bid and ask, sampled
        self.spreads = []
        self.ended = Counter()

    def best(self, side):
        levels = [p for p, queue in self.queues[side].items() if queue]
        if not levels:
            return None
        return max(levels) if side == BID else min(levels)

    def apply(self, action, side, price, size, order_id):
        assert side in (BID, ASK)
        assert size > 0 and price > 0
        if action == ADD:
            assert order_id not in self.orders, "an add reuses a resting id"
            self.orders[order_id] = [side, price, size]
            self.queues[side].setdefault(price, {})[order_id] = None
            return
        if action == TRADE:
            assert price == self.best(side), "a trade away from the best price"
            assert next(iter(self.queues[side][price])) == order_id, "a trade behind the front"
        order = self.orders[order_id]  # KeyError: the event names no resting order
        assert order[0] == side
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
        for row, event in enumerate(zip(*(column.tolist() for column in feed.columns()[1:]))):
            self.apply(*event)
            bid, ask = self.best(BID), self.best(ASK)
            if bid is not None and ask is not None:
                assert bid < ask, f"the book crossed at row {row}"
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


def test_the_same_seed_and_shape_give_the_same_day_and_another_seed_or_shape_another():
    first, again, other = (synthetic.generate(20_000, seed) for seed in (3, 3, 4))
    assert same_columns(first, again)
    assert not same_columns(first, other)
    assert not same_columns(first, synthetic.generate(20_000, 3, FeedShape(trade_share=0.05)))
    # A shorter day is the start of a longer one.
    assert same_columns(synthetic.generate(5_000, 3), first[:5_000])


def test_the_day_is_a_feed_of_the_requested_length_and_meaning(feed):
    assert isinstance(feed, Feed) and len(feed) == 100_000
    assert (feed.tick_size, feed.instrument, feed.source, feed.time_zone) == (
        0.01, "SYNTH", "synthetic", "ns after midnight")
    assert feed.extra == {"seed": 5, "generator_version": synthetic.GENERATOR_VERSION}
    assert all(column.flags.c_contiguous and column.flags.writeable for column in feed.columns())
    assert len(synthetic.generate(0)) == 0
    # The default day opens at 09:30 and its prices sit around the start price.
    assert 34_200_000_000_000 < feed.ts_ns[0] < 34_200_001_000_000
    assert abs(int(np.median(feed.price_ticks)) - 100_000) < 50


def test_time_rises_strictly(feed):
    assert (np.diff(feed.ts_ns) > 0).all()


@pytest.mark.parametrize(
    "seed, shape",
    [
        pytest.param(1, FeedShape(), id="seed-1"),
        pytest.param(2, FeedShape(), id="seed-2"),
        pytest.param(3, FeedShape(max_size=1, level_decay=0.0, max_levels=0),
                     id="one-lot-orders-all-at-the-touch"),
        pytest.param(4, FeedShape(trade_share=0.5, aggressor_size_factor=20.0),
                     id="aggressors-sweeping-several-levels"),
        pytest.param(5, FeedShape(modify_share=1.0, partial_cancel_share=1.0,
                                  modify_down_share=0.0, modify_up_share=0.0),
                     id="every-order-moved-and-cancelled-in-parts"),
    ],
)
def test_every_event_is_valid_against_the_book_it_was_generated_from(seed, shape):
    # The reference book asserts each event as it applies it.
    book = ReferenceBook().replay(synthetic.generate(50_000, seed, shape))
    assert book.orders and sum(book.ended.values()) > 5_000


def test_the_mix_of_events_is_that_of_a_liquid_market():
    # Once the patient orders have come to their ends: about 43% adds, 41% cancels, 10%
    # modifies and 6% trades.
    actions = Counter(synthetic.generate(500_000, seed=6).action.tolist())
    shares = [actions[code] / 500_000 for code in (ADD, CANCEL, MODIFY, TRADE)]
    assert shares == pytest.approx([0.43, 0.41, 0.10, 0.06], abs=0.015)


def test_the_book_looks_like_a_liquid_market(feed, reference):
    # Most orders are cancelled or modified before anything trades them.
    ended = reference.ended
    assert ended["cancelled"] + ended["modified"] > 4 * ended["traded"] > 0
    # Queues at the touch hold hundreds of orders as a rule, from a few dozen to over a
    # thousand.
    depths = np.array(reference.touch_depths)
    assert 150 <= np.median(depths) <= 1_000
    assert np.percentile(depths, 10) < 100 and depths.max() >= 1_000
    # The spread is one or two ticks, and prices move.
    assert set(reference.spreads) <= {1, 2} and Counter(reference.spreads)[1] > 50
    assert len(np.unique(feed.price_ticks)) > 20


def test_a_low_start_price_keeps_every_price_above_zero():
    shape = FeedShape(start_price_ticks=12, max_levels=4, fair_move_share=0.05)
    day = synthetic.generate(50_000, seed=1, shape=shape)
    assert day.price_ticks.min() >= 1 and day.price_ticks.max() > 20
    ReferenceBook().replay(day)


def test_the_engine_ends_with_the_book_the_generator_built(feed, reference):
    expected = dict(reference.aggregates(BID)), dict(reference.aggregates(ASK))
    exact = mec.MatchingEngineCpp()
    assert exact.apply_events_batch(*feed.columns()) == []
    assert tuple(map(dict, exact.book_depth(10_000))) == expected
    engine = Engine()
    rows, fills = engine.replay(feed)
    assert (rows, len(fills)) == (len(feed), 0)
    assert tuple(map(dict, engine.book_depth(10_000))) == expected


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
    ],
)
def test_arguments_out_of_range_are_refused(arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        synthetic.generate(*arguments)


# Replays with own orders: at fixed rows a small strategy cancels what it has resting and
# joins the best bid and ask. Every road must place the same orders at the same rows and so
# end with the same fills and the same book.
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
    return synthetic.generate(30_000, seed=8)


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
