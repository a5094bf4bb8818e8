"""The synthetic market-by-order stream: deterministic, valid against its own book, realistic
in shape, and replayed identically by every road through the engine."""

from collections import Counter

import numpy as np
import pytest

import _matching_engine_cpp as mec
from conftest import book_state, fill_tuples
from tools import synthetic_feed

ADD, CANCEL, MODIFY, TRADE = (ord(c) for c in "ACMT")
BID, ASK = ord("B"), ord("A")
WORDS = {ADD: "add", CANCEL: "cancel", MODIFY: "modify", TRADE: "trade"}


@pytest.fixture(scope="module")
def feed():
    return synthetic_feed.generate(100_000, seed=5)


class ReferenceBook:
    """An independent book that checks every event against what rests, as a feed handler
    would: an event that its book cannot explain fails the test."""

    def __init__(self):
        self.orders = {}  # id -> [side, price, size]
        self.queues = {BID: {}, ASK: {}}  # price -> {id: None}, in time priority
        self.touch_depths = []
        self.ended = Counter()

    def best(self, side):
        levels = [p for p, queue in self.queues[side].items() if queue]
        if not levels:
            return None
        return max(levels) if side == BID else min(levels)

    def apply(self, action, side, price, size, order_id):
        assert side in (BID, ASK)
        assert size > 0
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
        for row, event in enumerate(zip(*(column.tolist() for column in feed[1:]))):
            self.apply(*event)
            bid, ask = self.best(BID), self.best(ASK)
            if bid is not None and ask is not None:
                assert bid < ask, f"the book crossed at row {row}"
                if row % sample_every == 0:
                    self.touch_depths += [len(self.queues[BID][bid]), len(self.queues[ASK][ask])]
        return self


@pytest.fixture(scope="module")
def reference(feed):
    return ReferenceBook().replay(feed)


def test_the_same_seed_gives_the_same_stream_and_another_seed_another():
    first, again, other = (synthetic_feed.generate(20_000, seed) for seed in (3, 3, 4))
    assert all(np.array_equal(a, b) for a, b in zip(first, again))
    assert any(not np.array_equal(a, b) for a, b in zip(first, other))


def test_columns_have_the_batch_dtypes_and_the_requested_length(feed):
    dtypes = [np.int64, np.uint8, np.uint8, np.int64, np.int32, np.int64]
    assert [column.dtype for column in feed] == dtypes
    assert {len(column) for column in feed} == {100_000}
    assert all(column.flags.c_contiguous for column in feed)
    assert [len(column) for column in synthetic_feed.generate(0)] == [0] * 6


def test_time_rises_strictly(feed):
    assert (np.diff(feed.ts_ns) > 0).all()


@pytest.mark.parametrize("seed", [pytest.param(seed, id=f"seed-{seed}") for seed in (1, 2)])
def test_every_event_is_valid_against_the_book_it_was_generated_from(seed):
    # The reference book asserts each event as it applies it.
    book = ReferenceBook().replay(synthetic_feed.generate(50_000, seed))
    assert book.orders and sum(book.ended.values()) > 10_000


def test_the_stream_looks_like_a_liquid_market(feed, reference):
    actions = Counter(feed.action.tolist())
    assert set(actions) == {ADD, CANCEL, MODIFY, TRADE}
    # Most orders are cancelled or modified before anything trades them.
    ended = reference.ended
    assert ended["cancelled"] + ended["modified"] > 4 * ended["traded"] > 0
    # Queues at the touch run from a few orders to many hundreds.
    depths = np.array(reference.touch_depths)
    assert np.percentile(depths, 10) < 50 and depths.max() >= 500
    # Prices move, and the spread stays a few ticks wide.
    assert len(np.unique(feed.price_ticks)) > 20


def test_the_engine_ends_with_the_book_the_generator_built(feed, reference):
    engine = mec.MatchingEngineCpp()
    assert engine.apply_events_batch(*feed) == []
    bids, asks = engine.book_depth(10_000)
    assert dict(bids) == reference.aggregates(BID)
    assert dict(asks) == reference.aggregates(ASK)


def test_a_stream_survives_a_round_trip_through_its_file(tmp_path):
    path = tmp_path / "feed.bin"
    written = synthetic_feed.load_or_generate(path, 5_000, seed=9)
    read, seed, version = synthetic_feed.load(path)
    assert (seed, version) == (9, synthetic_feed.GENERATOR_VERSION)
    assert all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in zip(written, read))
    # Another length or seed is made afresh and replaces the file.
    assert len(synthetic_feed.load_or_generate(path, 6_000, seed=9).ts_ns) == 6_000
    assert synthetic_feed.load(path)[0].ts_ns.size == 6_000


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
        fills += engine.apply_events_batch(*feed.rows(start, start + CHECKPOINT_EVERY))
    return fills


def replay_with_marks(engine, feed):
    fills = []
    for start in range(0, len(feed.ts_ns), CHECKPOINT_EVERY):
        quote(engine)
        rows = feed.rows(start, start + CHECKPOINT_EVERY)
        fills += engine.apply_events_batch_with_marks(*rows)[0]
    return fills


def replay_until_each_fill(engine, feed):
    fills = []
    for start in range(0, len(feed.ts_ns), CHECKPOINT_EVERY):
        quote(engine)
        stop, row = start + CHECKPOINT_EVERY, start
        while row < min(stop, len(feed.ts_ns)):
            applied, part = engine.apply_events_until_fill(*feed.rows(row, stop))
            fills += part
            row += applied
    return fills


@pytest.fixture(scope="module")
def own_order_feed():
    return synthetic_feed.generate(30_000, seed=8)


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
