"""A strategy's own record of its orders (matching_engine.records.OpenOrders): what it shows
after each thing sent and heard, and that it agrees with the book's own listing whenever
nothing is in flight."""

import pytest

from matching_engine import Strategy, backtest
from matching_engine.data.synthetic import generate
from matching_engine.records import Fill, OpenOrders, OrderEvent
from matching_engine.strategies import QueueAwareQuoter


def event(kind, order_id, price=100, size=2, reason=""):
    return OrderEvent(kind, order_id, 0, "B", price, size, reason)


def fill(order_id, size, taker=False):
    return Fill(order_id, "B", 100, size, 0, taker, 0.0)


def send(record, order_id, tif="GTX", size=3):
    record.sent(order_id, "B", 100, size, tif)


@pytest.mark.parametrize(("steps", "listing"), [
    pytest.param([send], [(1, "B", 100, 3, "sent", -1)], id="sent-until-heard"),
    pytest.param([send, lambda r, i: r.heard_event(event("placed", i, size=3))],
                 [(1, "B", 100, 3, "resting", 7)], id="placed-rests-with-its-queue"),
    pytest.param([send, lambda r, i: r.heard_fill(fill(i, 1))],
                 [(1, "B", 100, 2, "resting", 7)], id="a-fill-before-the-ack-shows-it-rests"),
    pytest.param([lambda r, i: send(r, i, tif="IOC"), lambda r, i: r.heard_fill(fill(i, 1))],
                 [(1, "B", 100, 2, "sent", -1)], id="an-ioc-partly-filled-never-rests"),
    pytest.param([send, lambda r, i: r.cancel_sent(i)], [(1, "B", 100, 3, "sent", -1)],
                 id="a-cancel-of-an-order-not-yet-resting-leaves-it-sent"),
    pytest.param([send, lambda r, i: r.heard_event(event("placed", i, size=3)),
                  lambda r, i: r.cancel_sent(i)],
                 [(1, "B", 100, 3, "cancelling", 7)], id="a-cancel-of-a-resting-order"),
    pytest.param([send, lambda r, i: r.heard_event(event("placed", i, size=3)),
                  lambda r, i: r.heard_fill(fill(i, 3))], [], id="filled-whole-it-leaves"),
    pytest.param([send, lambda r, i: r.heard_event(event("placed", i, size=3)),
                  lambda r, i: r.modify_sent(i, 101, 5),
                  lambda r, i: r.heard_fill(fill(i, 2, taker=True))],
                 [(1, "B", 101, 3, "resting", 7)],
                 id="a-crossing-modify-takes-its-price-and-size-before-its-fill"),
    pytest.param([send, lambda r, i: r.heard_event(event("placed", i, size=3)),
                  lambda r, i: r.modify_sent(i, 99, None),
                  lambda r, i: r.heard_event(event("modified", i, price=99, size=3))],
                 [(1, "B", 99, 3, "resting", 7)], id="a-modify-heard"),
    pytest.param([send, lambda r, i: r.heard_event(event("rejected", i, reason="post-only"))],
                 [], id="rejected-it-leaves"),
])
def test_the_record_follows_what_was_sent_and_heard(steps, listing):
    record = OpenOrders()
    for step in steps:
        step(record, 1)
    assert [tuple(o) for o in record.listing({1: 7})] == listing


class Checked(QueueAwareQuoter):
    """The default quoter, comparing its record with the book's listing at every callback."""

    def __init__(self):
        super().__init__(size=2, max_position=6, post_only=False)
        self.checks = 0

    def requote(self, ctx):
        known = [(o.order_id, o.side, o.price_ticks, o.size, o.status)
                 for o in self.own.listing()]
        listed = [(o.order_id, o.side, o.price_ticks, o.size, o.status) for o in ctx.orders()]
        assert known == listed
        self.checks += 1
        super().requote(ctx)


def test_with_nothing_in_flight_the_quoters_record_is_the_books_listing():
    strategy = Checked()
    result = backtest(generate(20_000, seed=5), strategy)
    assert strategy.checks > 1_000 and result.summary["fills"] > 50
