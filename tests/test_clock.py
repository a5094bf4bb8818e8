"""Clock time: feed times shown in the venue's zone with their date, the zone chosen by the
feed's source or by the user, and LOBSTER files dated by their names."""

import numpy as np
import pytest

from matching_engine import Feed, Strategy, backtest
from matching_engine.results.clock import Clock, check_zone
from matching_engine.files import lobster_date

pytestmark = pytest.mark.python_logic

# 2012-06-21 09:30 in New York (EDT, UTC-4) and 2024-01-02 14:30 UTC (09:30 EST).
SUMMER_OPEN_NS = 1_340_285_400 * 10**9
WINTER_NS = 1_704_205_800 * 10**9


def tiny_feed(ts0, span_ns=2 * 10**9, **meta):
    rows = [(ts0, "A", "B", 99, 1, 1), (ts0, "A", "A", 101, 1, 2),
            (ts0 + span_ns, "A", "B", 98, 1, 3)]
    ts, action, side, price, size, order_id = zip(*rows)
    return Feed.from_columns(ts, "".join(action).encode(), "".join(side).encode(), price, size,
                             order_id, tick_size=0.01, **meta)


@pytest.mark.parametrize(("clock", "ts_ns", "date", "time"), [
    pytest.param(Clock("America/New_York"), SUMMER_OPEN_NS + 123_456_789, "2012-06-21",
                 "09:30:00.123", id="new-york-summer"),
    pytest.param(Clock("America/New_York"), WINTER_NS, "2024-01-02", "09:30:00.000",
                 id="new-york-winter"),
    pytest.param(Clock("UTC"), WINTER_NS, "2024-01-02", "14:30:00.000", id="utc"),
    pytest.param(Clock("America/New_York"), 1_704_171_600 * 10**9 - 1, "2024-01-01",
                 "23:59:59.999", id="last-nanosecond-of-a-local-day"),
    pytest.param(Clock("America/New_York", epoch=False), 34_200 * 10**9, "", "09:30:00.000",
                 id="undated-time-of-day"),
])
def test_clock_text(clock, ts_ns, date, time):
    assert (clock.date_text(ts_ns), clock.time_text(ts_ns)) == (date, time)


def test_local_times_follow_a_change_of_offset():
    # 2024-03-10 06:59:59 and 07:00:00 UTC: 01:59:59 EST, then 03:00:00 EDT.
    before = 1_710_053_999 * 10**9
    local = Clock("America/New_York").local([before, before + 10**9])
    assert [str(t)[11:19] for t in local] == ["01:59:59", "03:00:00"]


@pytest.mark.parametrize(("meta", "zone", "start", "label"), [
    pytest.param({"source": "lobster:AAPL_x_message_1.csv", "time_zone": "UTC"}, None,
                 "09:30:00.000", "America/New_York", id="lobster-in-new-york"),
    pytest.param({"source": "dbn:day.dbn", "time_zone": "UTC"}, None, "13:30:00.000", "UTC",
                 id="dbn-in-utc"),
    pytest.param({"source": "dbn:day.dbn", "time_zone": "UTC"}, "Europe/London",
                 "14:30:00.000", "Europe/London", id="dbn-in-a-zone-given"),
])
def test_summary_states_instrument_date_and_clock_range(meta, zone, start, label):
    feed = tiny_feed(SUMMER_OPEN_NS, instrument="AAPL", **meta)
    summary = backtest(feed, Strategy(), time_zone=zone).summary
    assert (summary["instrument"], summary["date"], summary["time_zone"]) == \
        ("AAPL", "2012-06-21", label)
    assert summary["start"] == start
    assert summary["end"][6:] == "02.000"


def test_undated_feed_shows_times_of_day_without_a_date():
    feed = tiny_feed(34_200 * 10**9, source="synthetic", time_zone="ns after midnight")
    summary = backtest(feed, Strategy()).summary
    assert (summary["date"], summary["start"]) == ("-", "09:30:00.000")
    assert "no date" in summary["time_zone"]


@pytest.mark.parametrize(("name", "date"), [
    ("AAPL_2012-06-21_34200000_57600000_message_10.csv", "2012-06-21"),
    ("/data/GOOG_2012-06-21_34200000_57600000_message_1.csv", "2012-06-21"),
    ("day_message_10.csv", None),
])
def test_lobster_date_from_the_file_name(name, date):
    assert lobster_date(name) == date


def test_unknown_zone_is_refused():
    with pytest.raises(ValueError, match="unknown time zone 'Nowhere/City'"):
        check_zone("Nowhere/City")
    assert check_zone("Asia/Tokyo") == "Asia/Tokyo"
    assert np.datetime64("2024-01-02T09:30") == Clock("America/New_York").local([WINTER_NS])[0]
