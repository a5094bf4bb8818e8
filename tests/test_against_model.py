"""The engine against the plain model of tests/model.py, over seeded malformed feeds.

The engine removes orders from their queues in constant time, reaching an id's other entries
through a chain; the model scans its queues. Any call sequence must give both the same
results, failures and observable book. The seeded sequences here crowd a few ids and prices
together, so that ids are re-added while they rest and entries go stale far more often than
the state machine of test_differential.py makes them.
"""

import random

import pytest

import _matching_engine_cpp as mec
from conftest import fill_tuple
from model import FIRST_OWN_ID, Model

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


def plain(value):
    """FillRow objects become tuples, as the model gives them; all else is compared as it is."""
    if isinstance(value, (list, tuple)):
        return type(value)(plain(v) for v in value)
    if isinstance(value, mec.FillRow):
        return fill_tuple(value)
    return value


def observe(book):
    return (book.book_top(), book.book_depth(1_000_000), book.own_orders(), book.position())


def outcome(book, call):
    name, *args = call
    try:
        return plain(getattr(book, name)(*args))
    except (RuntimeError, ValueError) as error:
        return type(error), str(error)


def engine_and_model():
    engine = mec.MatchingEngineCpp()
    return engine, Model(repr(engine))


def random_calls(rng, count, ids, prices):
    """Feed events and own-order calls over a few ids, prices and side bytes, so that ids are
    added twice, orders move between queues and entries go stale often; sizes include zero,
    negatives and the 32-bit extremes, times go back now and then."""
    sizes = list(range(-2, 8)) + [0, INT32_MAX, INT32_MIN]
    calls, ts = [], 0
    for step in range(count):
        roll = rng.random()
        ts += rng.randint(-1, 3)
        side = rng.choice("BAX")
        price = rng.randint(100, 99 + prices)
        if roll < 0.68:
            action = rng.choice(["add", "add", "cancel", "modify", "trade", "trade"])
            calls.append(
                ("apply_event", ts, action, side, price, rng.choice(sizes), rng.randint(1, ids))
            )
        elif roll < 0.70:
            calls.append(("apply_event", ts, "Add", side, price, 1, 1))
        elif roll < 0.82:
            tif = rng.choice(["GTC", "GTC", "IOC"])
            calls.append(
                ("place_limit", side, rng.randint(-1, 99 + prices), rng.randint(-1, 9), tif)
            )
        elif roll < 0.87:
            calls.append(("place_market", side, rng.randint(-1, 9)))
        elif roll < 0.95:
            calls.append(("cancel", FIRST_OWN_ID + rng.randint(-1, step // 4 + 1)))
        elif roll < 0.98:
            calls.append(("advance_time", ts + rng.randint(-2, 2)))
        else:
            calls.append(("book_depth", rng.randint(-1, 2)))
    return calls


@pytest.mark.parametrize(
    "ids, prices",
    [
        pytest.param(2, 2, id="two ids at two prices"),
        pytest.param(3, 2, id="three ids at two prices"),
        pytest.param(4, 4, id="four ids at four prices"),
    ],
)
def test_short_malformed_feeds_match_the_scanning_model(ids, prices):
    for seed in range(150):
        calls = random_calls(random.Random(seed), 100, ids, prices)
        engine, model = engine_and_model()
        for step, call in enumerate(calls):
            assert outcome(engine, call) == outcome(model, call), (seed, step, call)
            assert observe(engine) == observe(model), (seed, step, call)


@pytest.mark.parametrize("seed", [1, 2])
def test_long_feed_over_many_ids_and_prices_matches_the_model(seed):
    # Thousands of ids and prices across the whole 64-bit range, so that the id and price
    # indexes grow and shrink many times and queue entries are reused.
    rng = random.Random(seed)
    ids = [rng.randint(-(2**63), 2**63 - 1) for _ in range(2_000)] + list(range(2_000))
    levels = [rng.randint(-(2**40), 2**40) for _ in range(200)] + list(range(1, 100))
    calls = []
    for ts in range(20_000):
        roll = rng.random()
        side = rng.choice("BAX")
        price = rng.choice(levels)
        if roll < 0.45:
            calls.append(
                ("apply_event", ts, "add", side, price, rng.randint(-1, 9), rng.choice(ids))
            )
        elif roll < 0.65:
            calls.append(
                ("apply_event", ts, "cancel", side, price, rng.randint(-1, 12), rng.choice(ids))
            )
        elif roll < 0.75:
            calls.append(
                ("apply_event", ts, "modify", side, price, rng.randint(-1, 12), rng.choice(ids))
            )
        elif roll < 0.93:
            calls.append(("apply_event", ts, "trade", side, price, rng.randint(-1, 30), 0))
        elif roll < 0.97:
            calls.append(("place_limit", side, rng.choice(levels[200:]), rng.randint(1, 30), "GTC"))
        elif roll < 0.98:
            calls.append(("place_market", side, rng.randint(1, 30)))
        else:
            calls.append(("cancel", FIRST_OWN_ID + rng.randrange(ts // 25 + 1)))

    engine, model = engine_and_model()
    for step, call in enumerate(calls):
        assert outcome(engine, call) == outcome(model, call), (step, call)
        if step % 2_000 == 0:
            assert observe(engine) == observe(model), step
    assert observe(engine) == observe(model)
