"""The default quoter over the AAPL hour with no latency: the figures it has always given. A
change to the loop, the schedule or the order book-keeping that moves a single wake-up, fill
or cancel shows here."""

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
        1_428, 3_380, 1_951, -10)
    assert summary["pnl_net"] == pytest.approx(-40.42, abs=0.005)
