"""The timer-driven quoter over the AAPL hour with no latency: the figures it gives. A change
to the loop, the schedule or the order book-keeping that moves a single wake-up, fill or cancel
shows here.

They moved once, on purpose, when the strategy came to see the book only at the ends of venue
events: an execution and the cancel that carries its book change are one message, and the
quoter used to wake on the fill between them and quote into a book that never existed (1,428
fills, 3,380 orders, 1,951 cancels, -40.42 before). Timer ticks firing at their times in quiet
stretches (21,167 ticks here that were merged before) change nothing on this hour."""

import pytest

from matching_engine import backtest, load_lobster
from matching_engine.strategies import QueueAwareQuoter
from tests.sample_data import SAMPLE_DATA, needs

AAPL_HOUR = SAMPLE_DATA / "lobster" / "AAPL_2012-06-21_34200000_37800000_message_50.csv"


@needs(AAPL_HOUR)
def test_timer_quoter_with_gtc_orders_and_no_latency_reproduces_the_aapl_hour():
    feed, _ = load_lobster(AAPL_HOUR)
    quoter = QueueAwareQuoter(on_touch=False, post_only=False, use_modify=False)
    summary = backtest(feed, quoter).summary
    assert (summary["fills"], summary["orders"], summary["cancels"], summary["position"]) == (
        1_154, 3_419, 2_264, -10)
    assert summary["pnl_net"] == pytest.approx(-15.99, abs=0.005)
    assert summary["timer_ticks_merged"] == 0
