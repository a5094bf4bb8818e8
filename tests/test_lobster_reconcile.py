"""LOBSTER files reconciled with their orderbook file after every message: the three rules on
small files written here, own orders' queue ahead after each, and the sample days."""

import numpy as np
import pytest

from conftest import own_records
from matching_engine import Engine, load_lobster
from matching_engine.files import backtest_file
from matching_engine.data.loaders.lobster import read_orderbook
from sample_data import SAMPLE_DATA, needs

NO_ASK, NO_BID = (9999999999, 0), (-9999999999, 0)
SECOND = 1_000_000_000


def write_files(tmp_path, messages, books, levels=1):
    """A message file and its orderbook file of `levels` levels. messages: (time, type, id,
    size, price, direction); books: per message, ((ask price, size), (bid price, size)) per
    level, best first."""
    message = tmp_path / f"TEST_2012-06-21_34200000_57600000_message_{levels}.csv"
    orderbook = tmp_path / f"TEST_2012-06-21_34200000_57600000_orderbook_{levels}.csv"
    message.write_text("".join(",".join(str(v) for v in row) + "\n" for row in messages))
    lines = []
    for row in books:
        values = []
        for ask, bid in row:
            values += [*ask, *bid]
        lines.append(",".join(str(v) for v in values) + "\n")
    orderbook.write_text("".join(lines))
    return message, orderbook


def market_levels(engine, levels):
    """The engine's first levels per side with own orders' lots taken out."""
    own = {}
    for order_id, side, price, size, _ in own_records(engine.own_orders()):
        own[(side, price)] = own.get((side, price), 0) + size
    bids, asks = engine.book_depth(levels + len(own))
    market = []
    for side, depth in (("B", bids), ("A", asks)):
        kept = [(p, q - own.get((side, p), 0)) for p, q in depth if q > own.get((side, p), 0)]
        market.append(kept[:levels])
    return tuple(market)


def file_levels(book_row, levels):
    """An orderbook row's listed levels per side, as market_levels gives them."""
    asks = [(int(book_row[4 * i]), int(book_row[4 * i + 1])) for i in range(levels)]
    bids = [(int(book_row[4 * i + 2]), int(book_row[4 * i + 3])) for i in range(levels)]
    return ([level for level in bids if level[1]], [level for level in asks if level[1]])


# Messages 1-3 build: ask 200 x 10; bid 100 x 5 (id 1); an own lot at 100 joins behind it before
# message 3; bid 100 x 3 (id 2). The orderbook rows (one level each) from message 3 on and the
# messages after it are the case's.
OPENING = [(34200.1, 1, 9, 10, 20000, -1), (34200.2, 1, 1, 5, 10000, 1),
           (34200.3, 1, 2, 3, 10000, 1)]
OPENING_BOOKS = [[(( 20000, 10), NO_BID)], [((20000, 10), (10000, 5))]]
OWN_AT = 34200.3

RULE_CASES = [
    pytest.param([((20000, 10), (10000, 8))], [], 5, ([(100, 8)], [(200, 10)]), {},
                 id="a-level-as-the-file-says-is-left-alone"),
    pytest.param([((20000, 10), (10000, 6))], [], 5, ([(100, 6)], [(200, 10)]),
                 {"trimmed": 1}, id="a-level-above-the-file-loses-its-newest-lots-behind-own"),
    pytest.param([((20000, 10), (10000, 3))], [], 3, ([(100, 3)], [(200, 10)]),
                 {"trimmed": 2}, id="trimming-past-own-orders-takes-the-next-newest-ahead"),
    pytest.param([((20000, 10), (10000, 11))], [], 8, ([(100, 11)], [(200, 10)]),
                 {"restored": 1}, id="a-level-below-the-file-gains-lots-ahead-of-own-orders"),
    pytest.param([((20000, 10), (9900, 4))], [], 0, ([(99, 4)], [(200, 10)]),
                 {"left_window": 2, "restored": 1},
                 id="lots-better-than-the-files-best-leave-and-its-level-is-restored"),
    pytest.param([((20000, 10), (10000, 11)), ((20000, 10), (10000, 8))],
                 [(34200.4, 3, 77, 3, 10000, 1)], 5, ([(100, 8)], [(200, 10)]),
                 {"restored": 1}, id="a-cancel-of-an-unseen-order-takes-the-restored-lots"),
    pytest.param([((20000, 10), (10000, 11)), ((20000, 10), (10000, 9))],
                 [(34200.4, 4, 77, 2, 10000, 1)], 6, ([(100, 9)], [(200, 10)]),
                 {"restored": 1}, id="an-execution-of-an-unseen-order-passes-no-own-order"),
    pytest.param([((20000, 10), NO_BID)], [], 0, ([], [(200, 10)]), {"left_window": 2},
                 id="a-side-the-file-shows-empty-is-emptied"),
]


@pytest.mark.parametrize("books, later, ahead, after, patches", RULE_CASES)
def test_each_message_leaves_the_market_levels_of_its_orderbook_row(tmp_path, books, later,
                                                                    ahead, after, patches):
    message, orderbook = write_files(tmp_path, OPENING + later,
                                     OPENING_BOOKS + [[level] for level in books])
    feed, report = load_lobster(message, orderbook, tick_size=0.01)
    engine = Engine()
    applied, _ = engine.replay(feed, until_ts=int(OWN_AT * SECOND))
    engine.place_limit("B", 100, 1)
    engine.replay(feed, start=applied)
    assert engine.position == 0
    assert own_records(engine.own_orders())[0][4] == ahead
    assert market_levels(engine, 1) == after
    kinds = {"left_window": "reconcile: cancel where the file shows no level",
             "trimmed": "reconcile: cancel of a level's newest lots",
             "restored": "reconcile: front add of lots the file shows"}
    assert {key: report.expanded[label] for key, label in kinds.items()
            if label in report.expanded} == patches
    assert sum(report.events.values()) == report.rows_mapped + sum(report.expanded.values())


def test_a_level_the_window_does_not_list_leaves_and_levels_beyond_it_stay(tmp_path):
    # Two levels: bids 100 and 99 and 97; the file then lists 100 and 97 (98 and 99 gone).
    messages = [(34200.1, 1, 1, 5, 10000, 1), (34200.2, 1, 2, 5, 9900, 1),
                (34200.3, 1, 3, 5, 9700, 1), (34200.4, 1, 4, 5, 9600, 1),
                (34200.5, 1, 9, 1, 20000, -1)]
    books = [[(NO_ASK, (10000, 5)), (NO_ASK, NO_BID)],
             [(NO_ASK, (10000, 5)), (NO_ASK, (9900, 5))],
             [(NO_ASK, (10000, 5)), (NO_ASK, (9900, 5))],
             [(NO_ASK, (10000, 5)), (NO_ASK, (9900, 5))],
             [((20000, 1), (10000, 5)), (NO_ASK, (9700, 5))]]
    message, orderbook = write_files(tmp_path, messages, books, levels=2)
    feed, report = load_lobster(message, orderbook, tick_size=0.01)
    engine = Engine()
    engine.replay(feed)
    assert engine.book_depth(5) == ([(100, 5), (97, 5), (96, 5)], [(200, 1)])
    assert report.expanded["reconcile: cancel where the file shows no level"] == 1


def test_reconciliation_adds_rows_behind_each_message_and_can_be_turned_off(tmp_path):
    message, orderbook = write_files(tmp_path, OPENING, OPENING_BOOKS + [
        [((20000, 10), (10000, 11))]])
    plain, plain_report = load_lobster(message, orderbook, tick_size=0.01, reconcile=False)
    feed, report = load_lobster(message, orderbook, tick_size=0.01)
    assert bytes(plain.action) == b"AAA" and "message_end" not in plain.extra
    assert bytes(feed.action) == b"AAAS" and feed.extra["message_end"].tolist() == [1, 2, 4]
    assert feed.order_id[-1] < 0 and feed.ts_ns[-1] == feed.ts_ns[-2]
    assert plain_report.rows_read == report.rows_read == 3
    # The front add that reconciles the third message is seen with it, as one event.
    assert feed.event_end.tolist() == [1, 1, 0, 1] and plain.event_end.tolist() == [1, 1, 1]


def test_without_the_orderbook_file_a_file_of_few_levels_gets_a_note(tmp_path):
    message, _ = write_files(tmp_path, OPENING, OPENING_BOOKS + [[((20000, 10), NO_BID)]])
    _, report = load_lobster(message)
    assert any("without its orderbook file" in note for note in report.notes)
    deep = tmp_path / "TEST_2012-06-21_34200000_57600000_message_50.csv"
    deep.write_bytes(message.read_bytes())
    assert not any("orderbook" in note for note in load_lobster(deep)[1].notes)


def test_an_orderbook_file_of_other_rows_than_messages_is_refused(tmp_path):
    message, orderbook = write_files(tmp_path, OPENING, OPENING_BOOKS)
    with pytest.raises(ValueError, match="2 rows for 3 messages"):
        load_lobster(message, orderbook, tick_size=0.01)


def test_the_report_counts_a_crossed_replay(tmp_path):
    # A level-1 file: the ask of 110 leaves the window under 105 and is gone unseen when 105
    # trades; the file shows the next ask at 120. Replayed alone, a bid of 115 crosses it.
    messages = [(34200.1, 1, 1, 5, 10000, 1), (34200.2, 1, 2, 5, 11000, -1),
                (34200.3, 1, 3, 5, 10500, -1), (34200.4, 4, 3, 5, 10500, -1),
                (34201, 1, 5, 5, 11500, 1), (34202, 1, 6, 5, 10100, 1)]
    books = [[(NO_ASK, (10000, 5))], [((11000, 5), (10000, 5))],
             [((10500, 5), (10000, 5))], [((12000, 5), (10000, 5))],
             [((12000, 5), (11500, 5))], [((12000, 5), (11500, 5))]]
    message, orderbook = write_files(tmp_path, messages, books)
    _, plain = load_lobster(message, orderbook, tick_size=0.01, reconcile=False)
    _, reconciled = load_lobster(message, orderbook, tick_size=0.01)
    assert (plain.crossed_rows, plain.crossed_seconds) == (2, pytest.approx(1.0))
    assert plain.first_crossed_ts_ns == 34201 * SECOND
    assert (reconciled.crossed_rows, reconciled.crossed_seconds) == (0, 0.0)
    assert "crossed rows" in str(plain)


# ---- the sample days


LOBSTER = SAMPLE_DATA / "lobster"
GOOG = LOBSTER / "GOOG_2012-06-21_34200000_57600000_message_1.csv"
AAPL = LOBSTER / "AAPL_2012-06-21_34200000_57600000_message_10.csv"


def orderbook_of(message):
    return message.with_name(message.name.replace("_message_", "_orderbook_"))


@pytest.mark.parametrize("message, levels", [
    pytest.param(GOOG, 1, marks=needs(GOOG), id="GOOG-level-1-day"),
    pytest.param(AAPL, 10, marks=needs(AAPL), id="AAPL-10-level-sample"),
])
def test_the_sample_days_equal_their_orderbook_file_after_every_message(message, levels):
    feed, report = load_lobster(message, orderbook_of(message), tick_size=0.01)
    book = read_orderbook(str(orderbook_of(message)), report.rows_read, 100, 0.01)
    engine = Engine()
    start, differing = 0, []
    for row, end in enumerate(feed.extra["message_end"]):
        engine.replay(feed, start=start, stop=int(end))
        start = int(end)
        if market_levels(engine, levels) != file_levels(book[row], levels):
            differing.append(row)
    assert differing == []
    assert report.crossed_rows == 0 and engine.book_integrity()["crossed_rows"] == 0


@needs(GOOG)
def test_the_default_strategy_quotes_through_the_goog_day_at_the_files_mid():
    result = backtest_file(GOOG, tick_size=0.01)
    fills = result.fills
    times = np.loadtxt(GOOG, delimiter=",", usecols=0)
    message_ns = np.round(times * SECOND).astype(np.int64)
    # The file's times count from its day's midnight; the feed's from the epoch (its date).
    midnight = int(result.summary["first_ts_ns"]) - int(message_ns[0])
    half_hours = ((fills["ts_ns"] - midnight) // SECOND - 34200) // 1800
    assert len(np.unique(half_hours)) >= 10, np.bincount(half_hours).tolist()
    assert result.summary["crossed_rows"] == 0
    # The file's mid after the last message before each grid mark.
    _, report = load_lobster(GOOG, orderbook_of(GOOG), tick_size=0.01)
    book = read_orderbook(str(orderbook_of(GOOG)), report.rows_read, 100, 0.01)
    message_ns = message_ns + midnight
    # A grid mark sees the rows before its time; the last mark, at the end, sees them all.
    grid = result.equity[result.equity["grid"]]
    row = np.searchsorted(message_ns, grid["ts_ns"], side="left") - 1
    row[-1] = len(message_ns) - 1
    seen = row >= 0
    file_mid = (book[row[seen], 0] + book[row[seen], 2]) / 2
    assert len(file_mid) > 900
    assert np.abs(grid["mid_ticks"][seen] - file_mid).max() <= 1.0
