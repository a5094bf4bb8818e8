"""The module against a plain model of its rules (tests/model.py), over random call streams.

Streams mix well-formed and malformed feed events (unknown ids, repeated adds, sizes of 0 and
below, side bytes other than B and A, trades on a side byte the orders do not rest under, times
that go backwards, unknown actions), own orders and cancels, advance_time, queries, and batches
with continuation after the first fill. Every result and every exception (type and message) must
agree, and so must the whole observable book after every step.

The CI run is bounded by the "differential-ci" settings profile and 20,000 steps per deep
stream; a long run:
    DIFFERENTIAL_PROFILE=differential-long DIFFERENTIAL_DEEP_STEPS=1000000 \
        scripts/run-tests tests/test_differential.py
"""

import os
import random

import numpy as np
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import _matching_engine_cpp as mec
from conftest import fill_tuples
from model import FIRST_OWN_ID, BatchRowError, Model

settings.register_profile(
    "differential-ci", max_examples=300, stateful_step_count=50, deadline=None,
    suppress_health_check=[HealthCheck.too_slow])
settings.register_profile(
    "differential-long", max_examples=20_000, stateful_step_count=200, deadline=None,
    suppress_health_check=[HealthCheck.too_slow])

EXTREME_PRICES = [0, -1, 2**62, 2**63 - 1, -(2**63)]
prices = st.integers(1, 6) | st.integers(1, 6) | st.sampled_from(EXTREME_PRICES)
sizes = st.integers(-2, 8) | st.integers(1, 8) | st.sampled_from([2**31 - 1, -(2**31), 2**31])
# Market ids now and then equal to the first own ids: the two id spaces must stay apart.
market_ids = st.integers(1, 5) | st.sampled_from([0, -1, 2**63 - 1, FIRST_OWN_ID, FIRST_OWN_ID + 1])
sides = (st.sampled_from(["B", "A"]) | st.sampled_from(["B", "A"])
         | st.sampled_from(["X", "b", "\u00e9", "\x00", b"B", bytearray(b"A"), "BB", "", "\u20ac",
                            None, 66]))
actions = (st.sampled_from(["add", "cancel", "modify", "trade"])
           | st.sampled_from(["add", "trade"])
           | st.sampled_from(["ADD", "", "x", b"trade", "trade\x00", None]))
time_steps = st.integers(-3, 20) | st.sampled_from([2**63 - 1, -(2**63), 2**63])
tifs = st.sampled_from(["GTC", "GTC", "IOC", "gtc", "", b"GTC", "GTC\x00"])
depths = st.sampled_from([-1, 0, 1, 2, 3, 2**31 - 1, -(2**31), 2**31])

# Batch rows use raw bytes: the four codes, plus an unknown one now and then.
row_actions = st.sampled_from(b"AACMTT") | st.sampled_from(b"ACMTX")
row_sides = st.sampled_from(b"BA") | st.sampled_from(b"BAXb\xe9")
row_prices = st.integers(1, 6) | st.sampled_from(EXTREME_PRICES)
row_sizes = st.integers(-2, 8) | st.integers(1, 8) | st.sampled_from([2**31 - 1, -(2**31)])
rows = st.lists(st.tuples(st.integers(-3, 20), row_actions, row_sides, row_prices, row_sizes,
                          st.integers(1, 5) | st.sampled_from([0, 2**63 - 1])), max_size=12)
COLUMN_TYPES = [np.int64, np.uint8, np.uint8, np.int64, np.int32, np.int64]

BAD_COLUMNS = [
    "two-dimensional", "zero-dimensional", "wrong-dtype", "signed-bytes", "unsigned-64",
    "big-endian", "strided", "reversed", "shorter", "longer", "list", "bytes",
]


def columns_of(batch, clock, long_long=False):
    """Six columns for rows whose times are steps from the clock (saturated to 64 bits)."""
    times, ts = [], clock
    for row in batch:
        ts = max(-(2**63), min(2**63 - 1, ts + row[0]))
        times.append(ts)
    fields = [times] + [[row[i] for row in batch] for i in range(1, 6)]
    cols = [np.array(values, dtype=dtype) for values, dtype in zip(fields, COLUMN_TYPES)]
    if long_long:
        cols = [c.astype(np.longlong) if c.dtype == np.int64 else c for c in cols]
    return cols


def spoil(cols, index, how):
    col = cols[index]
    if how == "two-dimensional":
        col = col.reshape(-1, 1)
    elif how == "zero-dimensional":
        col = np.array(col[0] if len(col) else 0, dtype=col.dtype)
    elif how == "wrong-dtype":
        col = col.astype(np.int16)
    elif how == "signed-bytes":
        col = col.astype(np.int8)
    elif how == "unsigned-64":
        col = col.astype(np.uint64)
    elif how == "big-endian":
        col = col.astype(col.dtype.newbyteorder(">"))
    elif how == "strided":
        col = np.repeat(col, 2)[::2]
    elif how == "reversed":
        col = col[::-1]
    elif how == "shorter":
        col = col[:-1]
    elif how == "longer":
        col = np.concatenate([col, col[:1] if len(col) else np.zeros(1, col.dtype)])
    elif how == "list":
        col = col.tolist()
    elif how == "bytes":
        col = col.tobytes()
    return cols[:index] + [col] + cols[index + 1:]


def normalise(value):
    """FillRow objects become tuples; everything else is compared as it is."""
    if isinstance(value, list):
        return [normalise(v) for v in value]
    if isinstance(value, tuple):
        return tuple(normalise(v) for v in value)
    if isinstance(value, mec.FillRow):
        return fill_tuples([value])[0]
    return value


def outcome(call):
    try:
        return ("result", normalise(call()))
    except BatchRowError as error:
        return ("raised", type(error.error), str(error.error), error.rows_applied,
                normalise(error.fills))
    except Exception as error:  # noqa: BLE001 - any exception is an outcome to compare
        if hasattr(error, "rows_applied"):
            return ("raised", type(error), str(error), error.rows_applied,
                    normalise(error.fills))
        return ("raised", type(error), str(error))


# Figures for long runs (written where DIFFERENTIAL_STATS names): state machines run, and calls
# compared, not counting the book comparison that follows every step.
STATS = {"cases": 0, "steps": 0}


class Differential(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.engine = mec.MatchingEngineCpp()
        self.model = Model(repr(self.engine))
        self.own_ids = []
        STATS["cases"] += 1

    def both(self, method, *args):
        got = outcome(lambda: getattr(self.engine, method)(*args))
        want = outcome(lambda: getattr(self.model, method)(*args))
        assert got == want, f"{method}{args!r}"
        STATS["steps"] += 1
        return got

    def clock_plus(self, step):
        return step if abs(step) >= 2**62 else self.model.now + step

    @rule(step=time_steps, action=actions, side=sides, price=prices, size=sizes,
          order_id=market_ids)
    def feed_event(self, step, action, side, price, size, order_id):
        self.both("apply_event", self.clock_plus(step), action, side, price, size, order_id)

    @rule(side=sides, price=prices, size=sizes, tif=tifs)
    def place_limit(self, side, price, size, tif):
        got = self.both("place_limit", side, price, size, tif)
        if got[0] == "result" and got[1][0] != -1:
            self.own_ids.append(got[1][0])

    @rule(side=sides, size=sizes)
    def place_market(self, side, size):
        self.both("place_market", side, size)

    @rule(data=st.data())
    def cancel(self, data):
        choices = st.sampled_from(self.own_ids) if self.own_ids else st.nothing()
        order_id = data.draw(choices | market_ids | st.just(FIRST_OWN_ID + 1000), label="id")
        self.both("cancel", order_id)

    @rule(step=time_steps)
    def advance_time(self, step):
        self.both("advance_time", self.clock_plus(step))

    @rule(n=depths)
    def book_depth(self, n):
        self.both("book_depth", n)

    @rule(method=st.sampled_from(["apply_events_batch", "apply_events_batch_with_marks"]),
          batch=rows, long_long=st.booleans())
    def batch(self, method, batch, long_long):
        self.both(method, *columns_of(batch, self.model.now, long_long))

    @rule(batch=rows)
    def until_fill_and_continue(self, batch):
        cols = columns_of(batch, self.model.now)
        start = 0
        while True:
            got = self.both("apply_events_until_fill", *[c[start:] for c in cols])
            self.check_book()
            if got[0] != "result" or got[1][0] == 0:
                break
            start += got[1][0]

    @rule(batch=rows, index=st.integers(0, 5), how=st.sampled_from(BAD_COLUMNS),
          method=st.sampled_from(["apply_events_batch", "apply_events_batch_with_marks",
                                  "apply_events_until_fill"]))
    def spoiled_batch(self, batch, index, how, method):
        self.both(method, *spoil(columns_of(batch, self.model.now), index, how))

    @rule(side=st.sampled_from(["B", "A"]), price=st.integers(1, 6), size=st.integers(1, 8))
    def own_order_behind_its_namesake(self, side, price, size):
        """A market order carrying the id that the next own order receives, then that order."""
        self.both("apply_event", self.model.now, "add", side, price, size, self.model.next_own_id)
        self.place_limit(side, price, size, "GTC")

    @precondition(lambda self: self.own_ids)
    @rule(data=st.data())
    def trade_at_own_order(self, data):
        """A trade aimed at a resting own order, so maker fills happen often."""
        order_id = data.draw(st.sampled_from(self.own_ids), label="own id")
        if order_id not in self.model.own:
            return
        side, price, _ = self.model.own[order_id]
        size = data.draw(st.integers(1, 12), label="size")
        self.both("apply_event", self.model.now + 1, "trade", chr(side), price, size, 0)

    @invariant()
    def check_book(self):
        for method in ("book_top", "own_orders", "position"):
            self.both(method)
        self.both("book_depth", 2**31 - 1)
        STATS["steps"] -= 4  # the four comparisons above are not steps

    def teardown(self):
        path = os.environ.get("DIFFERENTIAL_STATS")
        if path:
            with open(path, "w", encoding="utf-8") as out:
                out.write(f"cases {STATS['cases']} steps {STATS['steps']}\n")


Differential.TestCase.settings = settings.get_profile(
    os.environ.get("DIFFERENTIAL_PROFILE", "differential-ci"))
TestDifferential = Differential.TestCase


def prices_near_100(rng, step):
    return rng.randint(90, 110)


# Regions of prices further apart than the engine's window of prices, visited in turn, one of
# them drifting upwards: levels keep arising outside the window, and the window moves.
PRICE_REGIONS = [100, 300_000, 2**62, 70_000]


def prices_in_distant_regions(rng, step):
    region = PRICE_REGIONS[(step // 1_500) % len(PRICE_REGIONS)]
    drift = step // 40 if region == 70_000 else 0
    return region + drift + rng.randint(-80, 80)


def deep_stream(seed, steps, price_of=prices_near_100):
    """A long seeded stream over thousands of ids, so that the book gets deep: long queues,
    many ids resting at once, ids re-added while they rest, and own orders among them."""
    rng = random.Random(seed)
    machine = Differential()
    live = []
    for step in range(steps):
        roll = rng.random()
        side = rng.choice("BA") if rng.random() < 0.97 else rng.choice(["X", "\u00e9"])
        price = price_of(rng, step)
        if roll < 0.5 or not live:
            order_id = rng.randint(1, 20_000)
            live.append(order_id)
            machine.feed_event(rng.randint(-1, 5), "add", side, price, rng.randint(-1, 50),
                               order_id)
        elif roll < 0.65:
            order_id = live.pop(rng.randrange(len(live)))
            machine.feed_event(1, "cancel", side, price, rng.randint(0, 60), order_id)
        elif roll < 0.75:
            machine.feed_event(1, "modify", side, rng.choice([price, 100]), rng.randint(0, 60),
                               rng.choice(live))
        elif roll < 0.85:
            machine.feed_event(1, "trade", side, price, rng.randint(1, 80), 0)
        elif roll < 0.93:
            machine.place_limit(side, price, rng.randint(1, 30), rng.choice(["GTC", "GTC", "IOC"]))
        elif roll < 0.96 and machine.own_ids:
            machine.both("cancel", rng.choice(machine.own_ids))
        else:
            machine.place_market(side, rng.randint(1, 40))
        if step % 50 == 0:
            machine.check_book()
    machine.check_book()


@pytest.mark.parametrize("seed", range(3))
def test_a_long_stream_over_a_deep_book_agrees_with_the_model(seed):
    deep_stream(seed, int(os.environ.get("DIFFERENTIAL_DEEP_STEPS", "20000")))


def test_a_long_stream_over_distant_price_regions_agrees_with_the_model():
    deep_stream(3, int(os.environ.get("DIFFERENTIAL_DEEP_STEPS", "20000")),
                prices_in_distant_regions)
