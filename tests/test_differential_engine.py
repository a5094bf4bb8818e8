"""The package's Engine against the plain model of its rules (tests/model.py, EngineModel).

The same kind of random call streams as tests/test_differential.py, through the package's face
and with its two further feed events: executions of named resting orders (often of an order
queued behind ours, often followed by the feed's cancel of what it executed) and clears. Every
result and exception (type, message, and a failing replay's rows_applied and fills) must agree,
and so must the whole observable book (top, depth, own orders with what is queued ahead of them,
position, clock) after every step.

Bounded in CI by the settings profile that tests/test_differential.py registers; a long run:
    DIFFERENTIAL_PROFILE=differential-long DIFFERENTIAL_DEEP_STEPS=1000000 \\
        scripts/run-tests tests/test_differential_engine.py
"""

import os
import random

import numpy as np
import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

from conftest import fill_records, own_records
from matching_engine import FILL_DTYPE, OWN_ORDER_DTYPE, Engine
from model import FIRST_OWN_ID, EngineModel
from test_differential import EXTREME_PRICES, market_ids, prices, time_steps

INT64_MAX = 2**63 - 1

# apply takes str or bytes for action and side; anything else is refused.
actions = (st.sampled_from(["A", "C", "M", "T", "F", "R"])
           | st.sampled_from(["A", "F", "F", b"T", b"R"])
           | st.sampled_from(["X", "", "add", "\u20ac", "\x00", b"F\x00", bytearray(b"A"), None,
                              70]))
sides = (st.sampled_from(["B", "A"]) | st.sampled_from(["B", "A", b"B", b"A"])
         | st.sampled_from(["X", "b", "\u00e9", "", "BB", b"\xff", None]))
sizes = st.integers(-2, 8) | st.integers(1, 8) | st.sampled_from([2**31 - 1, -(2**31), 2**31])
numbers = st.integers(1, 6) | st.sampled_from([1.0, 2**63, "1"])  # now and then refused by apply
# place_limit and place_market convert through pybind11: draw only values it converts.
order_sides = st.sampled_from(["B", "A"]) | st.sampled_from(["X", "", b"B", b"\xff", "\u00e9"])
order_sizes = st.integers(-1, 8) | st.sampled_from([2**31 - 1, 2**31, -(2**31)])
order_prices = st.integers(1, 6) | st.sampled_from([0, -1, INT64_MAX])
tifs = st.sampled_from(["GTC", "GTC", "IOC", "gtc", "", b"IOC", b"\xff"])
levels = st.sampled_from([-1, 0, 1, 2, 3, 2**31 - 1, 2**31, -(2**31)])

row_actions = st.sampled_from(b"AACMTFFRS") | st.sampled_from(b"AFX\x00")
row_sides = st.sampled_from(b"BA") | st.sampled_from(b"BAx\xe9")
row_sizes = st.integers(-2, 8) | st.integers(1, 8)
rows = st.lists(st.tuples(st.integers(-3, 20), row_actions, row_sides,
                          st.integers(1, 6) | st.sampled_from(EXTREME_PRICES), row_sizes,
                          st.integers(0, 5)), max_size=12)
COLUMN_TYPES = [np.int64, np.uint8, np.uint8, np.int64, np.int32, np.int64]


def normalise(value):
    """Fills and own orders arrays become lists of tuples; other arrays become lists."""
    if isinstance(value, np.ndarray):
        if value.dtype == FILL_DTYPE:
            return fill_records(value)
        if value.dtype == OWN_ORDER_DTYPE:
            return own_records(value)
        return value.tolist()
    if isinstance(value, (list, tuple)):
        return type(value)(normalise(v) for v in value)
    return value


def outcome(call):
    try:
        return ("result", normalise(call()))
    except Exception as error:  # noqa: BLE001 - any exception is an outcome to compare
        if hasattr(error, "rows_applied"):
            return ("raised", type(error), str(error), error.rows_applied,
                    normalise(error.fills))
        return ("raised", type(error), str(error))


def rows_with_times(batch, clock):
    """Rows whose times are steps from the clock, saturated to 64 bits."""
    timed, ts = [], clock
    for step, *rest in batch:
        ts = max(-(2**63), min(INT64_MAX, ts + step))
        timed.append((ts, *rest))
    return timed


def columns_of(timed):
    fields = [[row[i] for row in timed] for i in range(6)]
    return [np.array(values, dtype=dtype) for values, dtype in zip(fields, COLUMN_TYPES)]


class EngineDifferential(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.engine = Engine()
        self.model = EngineModel()
        self.own_ids = []

    def both(self, method, *args, **kwargs):
        got = outcome(lambda: getattr(self.engine, method)(*args, **kwargs))
        want = outcome(lambda: getattr(self.model, method)(*args, **kwargs))
        assert got == want, f"{method}{args!r}{kwargs!r}"
        return got

    def clock_plus(self, step):
        now = self.model.model.now
        return step if abs(step) >= 2**62 else max(-(2**63), min(INT64_MAX, now + step))

    @rule(step=time_steps.filter(lambda s: s < 2**63), action=actions, side=sides,
          price=prices | numbers, size=sizes | numbers, order_id=market_ids | numbers)
    def feed_event(self, step, action, side, price, size, order_id):
        self.both("apply", self.clock_plus(step), action, side, price, size, order_id)

    @precondition(lambda self: self.model.model.orders)
    @rule(data=st.data())
    def execution_of_a_resting_order(self, data):
        """An execution of a market order that rests (often behind ours), at its own side and
        price or at another, and mostly the feed's cancel of what it executed."""
        orders = self.model.model.orders
        order_id = data.draw(st.sampled_from(sorted(orders)), label="executed id")
        side, price, _ = orders[order_id]
        side = chr(side) if side in (ord("B"), ord("A")) else "B"
        side = data.draw(st.sampled_from([side, side, side, "B", "A"]), label="side")
        price = data.draw(st.sampled_from([price, price, price - 1, price + 1]), label="price")
        size = data.draw(st.integers(1, 12), label="size")
        now = self.model.model.now
        self.both("apply", now + 1, "F", side, price, size, order_id)
        if data.draw(st.booleans(), label="then cancelled"):
            self.both("apply", now + 1, "C", side, price, size, order_id)

    @rule(side=order_sides, price=order_prices, size=order_sizes, tif=tifs)
    def place_limit(self, side, price, size, tif):
        got = self.both("place_limit", side, price, size, tif)
        if got[0] == "result" and got[1][0] != -1:
            self.own_ids.append(got[1][0])

    @rule(side=order_sides, size=order_sizes)
    def place_market(self, side, size):
        self.both("place_market", side, size)

    @rule(data=st.data())
    def cancel(self, data):
        choices = st.sampled_from(self.own_ids) if self.own_ids else st.nothing()
        order_id = data.draw(choices | market_ids | st.just(FIRST_OWN_ID + 1000), label="id")
        self.both("cancel", order_id)

    @rule(step=st.integers(-3, 20))
    def advance_time(self, step):
        self.both("advance_time", self.clock_plus(step))

    @rule(n=levels)
    def book_depth(self, n):
        self.both("book_depth", n)

    @rule()
    def pop_cleared(self):
        self.both("pop_cleared")

    @rule(batch=rows, data=st.data())
    def replay(self, batch, data):
        timed = rows_with_times(batch, self.model.model.now)
        count = len(timed)
        start = data.draw(st.sampled_from([0, 0, 0, 1, count, -1, count + 1]), label="start")
        stop = data.draw(st.sampled_from([None, None, count, count - 1, start - 1]), label="stop")
        until = data.draw(st.sampled_from([None, None] + [row[0] for row in timed[:3]]),
                          label="until_ts")
        window = {"start": start, "stop": stop, "until_ts": until}
        got = outcome(lambda: self.engine.replay(*columns_of(timed), **window))
        want = outcome(lambda: self.model.replay(timed, **window))
        assert got == want, f"replay{timed!r}{window!r}"

    @rule(batch=rows)
    def replay_until_fill_and_continue(self, batch):
        timed = rows_with_times(batch, self.model.model.now)
        cols = columns_of(timed)
        start = 0
        while start < len(timed):
            got = outcome(lambda: self.engine.replay(*cols, start=start, stop_on_fill=True))
            want = outcome(lambda: self.model.replay(timed, start=start, stop_on_fill=True))
            assert got == want, f"replay{timed!r} from {start}, stop_on_fill"
            self.check_book()
            if got[0] != "result":
                break
            start += got[1][0]

    @rule(side=st.sampled_from(["B", "A"]), price=st.integers(1, 6), size=st.integers(1, 8),
          order_id=st.sampled_from([0, 4, 5]), before=st.booleans(), after=st.booleans())
    def own_order_among_market_orders(self, side, price, size, order_id, before, after):
        """An own order with a market order just ahead of it, behind it, or both under one id
        (the later add takes the id over), so that executions of that id find own orders on
        either side of its place, and id 0, the hidden execution's, rests now and then."""
        event = (self.model.model.now, "A", side, price, size, order_id)
        if before:
            self.both("apply", *event)
        self.place_limit(side, price, size, "GTC")
        if after:
            self.both("apply", *event)

    @precondition(lambda self: self.own_ids)
    @rule(data=st.data())
    def trade_at_own_order(self, data):
        order_id = data.draw(st.sampled_from(self.own_ids), label="own id")
        if order_id not in self.model.model.own:
            return
        side, price, _ = self.model.model.own[order_id]
        size = data.draw(st.integers(1, 12), label="size")
        self.both("apply", self.model.model.now + 1, "T", chr(side), price, size, 0)

    @invariant()
    def check_book(self):
        state = (self.engine.book_top(), self.engine.book_depth(2**31 - 1),
                 own_records(self.engine.own_orders()), self.engine.position, self.engine.now)
        assert state == self.model.state()


EngineDifferential.TestCase.settings = settings.get_profile(
    os.environ.get("DIFFERENTIAL_PROFILE", "differential-ci"))
TestEngineDifferential = EngineDifferential.TestCase


def deep_stream(seed, steps):
    """A long seeded stream over thousands of ids, so that queues get long and hold own orders
    among market orders, with executions of resting orders and, rarely, clears."""
    rng = random.Random(seed)
    machine = EngineDifferential()
    live = []
    for step in range(steps):
        roll = rng.random()
        side = rng.choice("BA")
        price = rng.randint(90, 110)
        now = machine.model.model.now
        if roll < 0.45 or not live:
            order_id = rng.randint(1, 20_000)
            live.append(order_id)
            machine.both("apply", now + rng.randint(0, 5), "A", side, price, rng.randint(1, 50),
                         order_id)
        elif roll < 0.58:
            order_id = live.pop(rng.randrange(len(live)))
            machine.both("apply", now + 1, "C", side, price, rng.randint(0, 60), order_id)
        elif roll < 0.64:
            machine.both("apply", now + 1, "M", side, rng.choice([price, 100]),
                         rng.randint(0, 60), rng.choice(live))
        elif roll < 0.70:
            machine.both("apply", now + 1, "T", side, price, rng.randint(1, 80), 0)
        elif roll < 0.80:
            order_id = rng.choice(live)
            record = machine.model.model.orders.get(order_id)
            if record is not None:
                side, price = chr(record[0]), record[1]
            size = rng.randint(1, 40)
            executed = order_id if rng.random() < 0.9 else 0
            machine.both("apply", now + 1, "F", side, price, size, executed)
            machine.both("apply", now + 1, "C", side, price, size, order_id)
        elif roll < 0.9:
            machine.both("place_limit", side, price, rng.randint(1, 30),
                         rng.choice(["GTC", "GTC", "IOC"]))
        elif roll < 0.93 and machine.model.model.own:
            machine.both("cancel", rng.choice(sorted(machine.model.model.own)))
        elif roll < 0.9995:
            machine.both("place_market", side, rng.randint(1, 40))
        else:
            machine.both("apply", now + 1, "R", side, 0, 0, 0)
            machine.both("pop_cleared")
            live.clear()
        if step % 50 == 0:
            machine.check_book()
    machine.check_book()


@pytest.mark.parametrize("seed", range(3))
def test_a_long_stream_over_a_deep_book_agrees_with_the_model(seed):
    deep_stream(seed, int(os.environ.get("DIFFERENTIAL_DEEP_STEPS", "20000")))
