"""The LOBSTER loader: each message type's events, times from their text, the opening book
seeded from the orderbook file, every malformed file it refuses, and the real AAPL samples
replayed against the provider's own orderbook rows."""

import datetime
import re
import zoneinfo

import numpy as np
import pytest

from matching_engine import Engine, FeedFormatError, load_lobster
from matching_engine.data.loaders import lobster
from tests.sample_data import SAMPLE_DATA, needs

AAPL = SAMPLE_DATA / "lobster"
AAPL_START = AAPL / "AAPL_2012-06-21_34200000_57600000_message_10.csv"
AAPL_START_BOOK = AAPL / "AAPL_2012-06-21_34200000_57600000_orderbook_10.csv"
AAPL_HOUR = AAPL / "AAPL_2012-06-21_34200000_37800000_message_50.csv"
NAME = "TEST_2012-06-21_34200000_37800000_message_1.csv"

# One message of each type: add bid, add ask, partial cancel, deletion, execution of a
# visible order, execution of a hidden order, cross trade, trading halt.
EVERY_TYPE = """\
34200.000000001,1,10,100,1000000,1
34200.5,1,11,50,1000100,-1
34201,2,10,30,1000000,1
34201.25,3,11,50,1000100,-1
34202,4,10,20,1000000,1
34202,5,0,7,1000100,-1
34203,6,0,100,1000000,-1
34204,7,0,0,-1,-1
"""
S = 1_000_000_000


def write(tmp_path, text, name=NAME):
    path = tmp_path / name
    path.write_text(text)
    return path


def columns(feed):
    return list(zip(feed.ts_ns.tolist(), map(chr, feed.action), map(chr, feed.side),
                    feed.price_ticks.tolist(), feed.size.tolist(), feed.order_id.tolist()))


def test_each_message_type_maps_as_the_engine_reads_it(tmp_path):
    feed, report = load_lobster(write(tmp_path, EVERY_TYPE), tick_size=0.01)
    assert columns(feed) == [
        (34200 * S + 1, "A", "B", 10000, 100, 10),
        (34200 * S + S // 2, "A", "A", 10001, 50, 11),
        (34201 * S, "C", "B", 10000, 30, 10),
        (34201 * S + S // 4, "C", "A", 10001, 50, 11),
        (34202 * S, "F", "B", 10000, 20, 10),
        (34202 * S, "C", "B", 10000, 20, 10),
        (34202 * S, "F", "A", 10001, 7, 0),
    ]
    assert (feed.tick_size, feed.instrument, feed.source) == (0.01, "TEST", f"lobster:{NAME}")
    assert "after midnight" in feed.time_zone
    assert report.events == {"A": 2, "C": 3, "F": 2}
    assert report.dropped == {"cross trade (6)": 1, "trading halt (7)": 1}
    assert report.expanded == {"execution: cancel after the F": 1}
    assert report.rows_read == 8 == report.rows_mapped + sum(report.dropped.values())
    assert sum(report.events.values()) == report.rows_mapped + sum(report.expanded.values())
    assert (report.unknown_ids, report.first_ts_ns, report.last_ts_ns) == (
        0, 34200 * S + 1, 34202 * S)
    # Each message is one event: the execution and the cancel that carries its book change.
    assert feed.event_end.tolist() == [1, 1, 1, 1, 0, 1, 1]


def test_the_report_prints_as_an_aligned_table(tmp_path):
    path = write(tmp_path, EVERY_TYPE)
    _, report = load_lobster(path)
    title, *lines = str(report).splitlines()
    table = [line for line in lines if not line.startswith("  note: ")]
    assert title == f"LoadReport of {path}"
    assert "  dropped: trading halt (7)" in table[3] and table[3].endswith(" 1")
    assert len({len(line) for line in table}) == 1  # labels left, values right, one width


def test_without_a_tick_prices_stay_in_ten_thousandths(tmp_path):
    feed, report = load_lobster(write(tmp_path, EVERY_TYPE))
    assert feed.price_ticks[:2].tolist() == [1000000, 1000100]
    assert report.tick_size == feed.tick_size == 0.0001


@pytest.mark.parametrize("text, ns", [
    pytest.param("34200", 34200 * S, id="whole-seconds"),
    pytest.param("34200.1", 34200 * S + 100_000_000, id="trailing-zeros-dropped"),
    pytest.param("0.000000001", 1, id="one-nanosecond"),
    pytest.param("57599.999999999", 57600 * S - 1, id="nine-decimals-exact"),
    pytest.param("35821.088778456004", 35821 * S + 88_778_456, id="float-noise-rounds-down"),
    pytest.param("1.0000000005", S + 1, id="half-a-nanosecond-rounds-up"),
])
def test_times_are_read_from_their_text(tmp_path, text, ns):
    feed, _ = load_lobster(write(tmp_path, f"{text},1,1,1,100,1\n"))
    assert feed.ts_ns.tolist() == [ns]


@pytest.mark.parametrize("day, midnight_utc", [
    pytest.param("2012-06-21", "2012-06-21T04:00", id="summer-time"),
    pytest.param(datetime.date(2012, 1, 3), "2012-01-03T05:00", id="winter-time"),
])
def test_a_date_makes_times_epoch_nanoseconds_from_new_york_midnight(tmp_path, day,
                                                                      midnight_utc):
    feed, _ = load_lobster(write(tmp_path, "1.5,1,1,1,100,1\n"), date=day)
    midnight = datetime.datetime.fromisoformat(midnight_utc).replace(tzinfo=datetime.UTC)
    assert feed.ts_ns.tolist() == [int(midnight.timestamp()) * S + S + S // 2]
    assert feed.time_zone == "UTC"


@pytest.mark.parametrize("day", ["2012-03-10", "2012-03-11", "2012-03-12", "2012-11-03",
                                 "2012-11-04", "2012-11-05", "2023-07-01"])
def test_without_time_zone_data_the_us_rules_give_the_same_midnight(day):
    date = datetime.date.fromisoformat(day)
    expected = datetime.datetime(date.year, date.month, date.day,
                                 tzinfo=zoneinfo.ZoneInfo("America/New_York")).utcoffset()
    assert lobster._new_york_offset(date) == expected


# The book after message 0 (orderbook row 0): asks 100.01 x 200, 100.02 x 300; bids
# 100.00 x 110 (of which message 0 added 10), 99.99 x 40. Then orders older than the file
# are cancelled and executed.
SEED_BOOK = "1000100,200,1000000,110,1000200,300,999900,40\n"
OLD_ORDERS = """\
34200.1,1,20,10,1000000,1
34200.2,2,5,60,1000000,1
34200.3,4,6,40,1000000,1
34200.4,2,7,10,1000000,1
34200.5,3,8,300,1000200,-1
34200.6,2,9,5,999800,1
"""


def test_the_opening_book_is_seeded_and_older_orders_are_aimed_at_it(tmp_path):
    # The seed alone: an orderbook file of the first row, read without reconciliation.
    book = write(tmp_path, SEED_BOOK, "TEST_orderbook_2.csv")
    feed, report = load_lobster(write(tmp_path, OLD_ORDERS), book, tick_size=0.01,
                                reconcile=False)
    first = 34200 * S + S // 10
    assert columns(feed)[:4] == [(first, "A", "B", 10000, 100, -1),
                                 (first, "A", "B", 9999, 40, -2),
                                 (first, "A", "A", 10001, 200, -3),
                                 (first, "A", "A", 10002, 300, -4)]
    # 5 and 6 take the seeded 100 lots at 100.00; 7 would take more, so it passes as it is.
    assert feed.order_id[4:].tolist() == [20, -1, -1, -1, 7, -4, 9]
    assert report.unknown_ids == 2 and report.expanded["opening book seed"] == 4
    engine = Engine()
    engine.replay(feed, stop=8)  # up to the execution's cancel
    assert engine.book_depth(5) == ([(10000, 10), (9999, 40)], [(10001, 200), (10002, 300)])


def test_without_the_orderbook_older_orders_pass_as_they_are(tmp_path):
    feed, report = load_lobster(write(tmp_path, OLD_ORDERS))
    assert feed.order_id.tolist() == [20, 5, 6, 6, 7, 8, 9]
    assert report.unknown_ids == 5


GOOD = "34200.1,1,5,10,1000000,1\n"


@pytest.mark.parametrize("text, message", [
    pytest.param("34200.1,1,5,10,1000000\n", "line 1: expected 6 fields, found 5",
                 id="a-field-missing"),
    pytest.param(GOOD + GOOD + "34200.1,1,5,10,1000000,1,0\n",
                 "line 3: expected 6 fields, found 7", id="a-field-too-many"),
    pytest.param(GOOD + "\n", "line 2: blank line, expected 6 fields", id="blank-line"),
    pytest.param("\ufeff" + GOOD, "line 1: starts with a UTF-8 byte order mark; LOBSTER files "
                 "are plain ASCII", id="a-byte-order-mark"),
    pytest.param(GOOD + "34200.2,1,5,1x,1000000,1\n", "line 2: field 4 is not a number: '1x'",
                 id="letters-in-a-number"),
    pytest.param("34200.1,1,5,10,,1\n", "line 1: field 5 is not a number: ''",
                 id="empty-field"),
    pytest.param("34200.1,1,5,10,1000000.5,1\n", "line 1: field 5 is not a number: '1000000.5'",
                 id="decimals-in-a-price"),
    pytest.param("34200.1.2,1,5,10,1000000,1\n", "line 1: field 1 is not a number: '34200.1.2'",
                 id="two-decimal-points"),
    pytest.param("34200.1,1,5,10,1000000,-\n", "line 1: field 6 is not a number: '-'",
                 id="a-lone-sign"),
    pytest.param("34200.1,1,5, 10,1000000,1\n", "line 1: unexpected byte b' '",
                 id="a-space"),
    pytest.param("34200.1,1,12345678901234567890,10,1000000,1\n",
                 "line 1: field 3 has too many digits: '12345678901234567890'",
                 id="beyond-int64"),
    pytest.param("34200.1,8,5,10,1000000,1\n", "line 1: message type 8 is not one of 1 to 7",
                 id="unknown-type"),
    pytest.param("34200.1,1,5,10,1000000,0\n", "line 1: direction 0 is not 1 (buy) or -1 "
                 "(sell)", id="unknown-direction"),
    pytest.param("34200.1,1,5,-10,1000000,1\n", "line 1: negative size -10",
                 id="negative-size"),
    pytest.param("34200.2,1,5,10,1000000,1\n" + GOOD,
                 "line 2: time 34200.1 is before the previous line's 34200.2",
                 id="time-going-back"),
    pytest.param("34200.1,1,5,3000000000,1000000,1\n",
                 "line 1: size 3000000000 does not fit the feed's 32-bit size",
                 id="size-beyond-int32"),
    pytest.param(GOOD + "34200.2,1,5,10,1000050,1\n",
                 "line 2: price 1000050 is not a multiple of the tick 0.01", id="off-the-tick"),
])
def test_malformed_files_are_refused_naming_the_line(tmp_path, text, message):
    path = write(tmp_path, text)
    with pytest.raises(FeedFormatError, match=re.escape(f"{path}: {message}")):
        load_lobster(path, tick_size=0.01)


@pytest.mark.parametrize("book, message", [
    pytest.param("1000100,200,1000000\n", "line 1: expected 4 fields per level, found 3",
                 id="a-level-cut-short"),
    pytest.param("1000100,200,1000000,5\n", "line 1: the book does not hold message 1's add "
                 "of 10 at 1000000", id="not-the-book-after-message-0"),
])
def test_a_malformed_orderbook_file_is_refused(tmp_path, book, message):
    path = write(tmp_path, book, "TEST_orderbook_1.csv")
    with pytest.raises(FeedFormatError, match=re.escape(f"{path}: {message}")):
        load_lobster(write(tmp_path, GOOD), path)


def test_hidden_executions_between_ticks_pass_the_same_own_orders(tmp_path):
    text = "1,5,0,100,1000050,-1\n2,5,0,100,1000050,1\n"
    feed, report = load_lobster(write(tmp_path, text), tick_size=0.01)
    assert feed.price_ticks.tolist() == [10001, 10000]  # asks up, bids down
    assert "2 hidden executions between ticks" in report.notes[0]


# The real AAPL samples.

def orderbook_levels(row, units):
    """An orderbook row as book_depth gives it: (bids, asks), prices in ticks."""
    levels = [(int(row[i]) // units, int(row[i + 1]), int(row[i + 2]) // units, int(row[i + 3]))
              for i in range(0, len(row), 4)]
    return ([(p, q) for _, _, p, q in levels if q > 0], [(p, q) for p, q, _, _ in levels if q > 0])


@needs(AAPL_START_BOOK)
def test_aapl_start_replays_to_the_providers_orderbook_rows():
    # The messages alone, from the seeded opening book (reconciled: test_lobster_reconcile).
    feed, report = load_lobster(AAPL_START, AAPL_START_BOOK, tick_size=0.01, reconcile=False)
    book = np.loadtxt(AAPL_START_BOOK, delimiter=",", dtype=np.int64)
    kinds = np.loadtxt(AAPL_START, delimiter=",", usecols=1, dtype=np.int64)
    assert report.rows_read == len(kinds) == len(book) == 999
    seeds = report.expanded["opening book seed"]
    stops = seeds + np.cumsum(np.where(kinds == 4, 2, (kinds <= 5).astype(np.int64)))
    engine = Engine()
    engine.replay(feed, stop=seeds)
    # Messages reach the file only while their price is within its ten levels, so a price
    # is known from the seed on only while it has stayed inside every row's ten levels.
    low, high = 0, 1 << 62
    matched = whole_rows = 0
    for k, stop in enumerate(stops):
        engine.replay(feed, start=int(stops[k - 1]) if k else seeds, stop=int(stop))
        bids, asks = orderbook_levels(book[k], 100)
        low, high = max(low, bids[-1][0]), min(high, asks[-1][0])
        mine_bids, mine_asks = engine.book_depth(1_000)
        known = lambda levels: [(p, q) for p, q in levels if low <= p <= high]  # noqa: E731
        matched += (known(mine_bids), known(mine_asks)) == (known(bids), known(asks))
        if bids[-1][0] >= low and asks[-1][0] <= high:
            whole_rows += 1
            assert engine.book_depth(10) == (bids, asks), f"message {k + 1}"
    assert matched == 999 and whole_rows > 0


@needs(AAPL_HOUR)
@pytest.mark.slow
def test_aapl_hour_replays_with_own_orders_filled_through_executions():
    feed, report = load_lobster(AAPL_HOUR, tick_size=0.01)
    with open(AAPL_HOUR, "rb") as lines:
        assert report.rows_read == sum(1 for _ in lines) == 91_997
    assert report.rows_mapped + sum(report.dropped.values()) == report.rows_read
    assert len(feed) == report.rows_mapped + sum(report.expanded.values())

    engine, market = Engine(), Engine()  # the same replay, with and without own orders
    execution, bid_side = ord("F"), ord("B")
    fills = []
    step = 16
    for start in range(0, len(feed), step):
        stop = min(start + step, len(feed))
        # Executions end a step after their cancel, so their book change is applied.
        for row in range(start, stop):
            _, new = engine.replay(feed, start=row, stop=row + 1)
            market.replay(feed, start=row, stop=row + 1)
            fills.extend(new.tolist())
            if feed.action[row] == execution and feed.order_id[row] != 0:
                continue  # its cancel comes next
            bid, ask = engine.book_top()
            if 0 < ask <= bid:
                market_bid, market_ask = market.book_top()
                assert 0 < market_ask <= market_bid, f"own orders crossed the book, row {row}"
            # After an execution's book change (the execution itself when it is hidden):
            # nothing may rest at a better price on the executed order's side.
            hidden = feed.action[row] == execution  # the visible ones were skipped above
            executed = row if hidden else row - 1
            if hidden or (row and feed.action[executed] == execution
                          and feed.order_id[executed] == feed.order_id[row]):
                price = int(feed.price_ticks[executed])
                best = bid if feed.side[executed] == bid_side else ask
                better = best > price if feed.side[executed] == bid_side else 0 < best < price
                assert not better, f"quantity left ahead of the execution at row {executed}"
        # One share at the touch: any execution that passes it fills it whole (an execution
        # fills at most its own size of the own orders it passed).
        bid, ask = engine.book_top()
        if start % 4_000 == 0 and not len(engine.own_orders()) and 0 < bid < ask:
            engine.place_limit("B", bid, 1)
            engine.place_limit("A", ask, 1)
    assert fills and all(not taker for *_, taker in fills)
