"""The DBN MBO loader: the mapping of each action, the choices of tick and instrument, every
malformed file it refuses, and on the real ES day the book it replays, event by event."""

import bisect
import datetime
import gc
import pickle
import re
import struct
from types import SimpleNamespace

import numpy as np
import pytest

databento_dbn = pytest.importorskip("databento_dbn")
zstandard = pytest.importorskip("zstandard")

from matching_engine import Engine, FeedFormatError, load_dbn  # noqa: E402
from tests.sample_data import SAMPLE_DATA, needs  # noqa: E402

ES_DAY = SAMPLE_DATA / "dbn" / "esh4-glbx-mdp3-20231225.mbo.dbn.zst"
TICK = 250_000_000  # ES: 0.25 in units of 1e-9
LAST = 128
ACTION = {c: getattr(databento_dbn.Action, n) for c, n in
          [("A", "ADD"), ("C", "CANCEL"), ("M", "MODIFY"), ("R", "CLEAR"), ("T", "TRADE"),
           ("F", "FILL"), ("N", "NONE")]}
SIDE = {"B": databento_dbn.Side.BID, "A": databento_dbn.Side.ASK, "N": databento_dbn.Side.NONE}


def mbo(ts, action, side, price_ticks, size, order_id, *, flags=LAST, instrument_id=7,
        ts_event=None):
    """One record as DBN bytes; price in ES ticks; ts_event is ts unless given."""
    return bytes(databento_dbn.MBOMsg(
        publisher_id=1, instrument_id=instrument_id,
        ts_event=ts if ts_event is None else ts_event, order_id=order_id,
        price=price_ticks * TICK, size=size, action=ACTION[action], side=SIDE[side],
        ts_recv=ts, flags=flags))


def header(version=3, symbols=None, ts_out=False):
    symbols = symbols or {"ESH4": 7}
    mappings = [SimpleNamespace(raw_symbol=symbol, intervals=[SimpleNamespace(
        start_date=datetime.date(2023, 12, 25), end_date=datetime.date(2023, 12, 26),
        symbol=str(instrument_id))]) for symbol, instrument_id in symbols.items()]
    return databento_dbn.Metadata(
        dataset="GLBX.MDP3", start=0, stype_in=databento_dbn.SType.RAW_SYMBOL,
        stype_out=databento_dbn.SType.INSTRUMENT_ID, schema=databento_dbn.Schema.MBO,
        symbols=list(symbols), mappings=mappings, version=version, ts_out=ts_out).encode()


def write(path, body, *, version=3, symbols=None, compress=False):
    data = header(version, symbols) + body
    if compress:
        data = zstandard.ZstdCompressor().compress(data)
    path.write_bytes(data)
    return path


# One book's life: adds, a modify down (keeps its place), a modify up (to the back), a move,
# a trade event (T, the resting order's F, the aggressor's own F, the book change), an
# auction fill without side, a record of action N, and a clear.
DAY = [
    mbo(1, "A", "B", 100, 5, 11),
    mbo(2, "A", "B", 100, 3, 12),
    mbo(3, "A", "A", 102, 4, 21),
    mbo(4, "M", "B", 100, 2, 11),          # size down: stays first
    mbo(5, "M", "B", 100, 6, 12),          # size up: cancel + add
    mbo(6, "M", "A", 103, 4, 21),          # new price
    mbo(7, "T", "A", 100, 2, 0, flags=0),  # a seller hits the bid
    mbo(7, "F", "B", 100, 2, 11, flags=0),
    mbo(7, "F", "A", 100, 2, 31, flags=0),  # the aggressor's fill: no resting order
    mbo(7, "C", "B", 100, 2, 11),
    mbo(8, "F", "N", 100, 1, 12),
    mbo(9, "N", "N", 0, 0, 0),
    mbo(10, "R", "N", 0, 0, 0),
]


def columns(feed):
    return list(zip(feed.ts_ns.tolist(), map(chr, feed.action), map(chr, feed.side),
                    feed.price_ticks.tolist(), feed.size.tolist(), feed.order_id.tolist()))


def test_each_action_maps_as_the_engine_reads_it(tmp_path):
    feed, report = load_dbn(write(tmp_path / "day.dbn", b"".join(DAY)))
    assert columns(feed) == [
        (1, "A", "B", 100, 5, 11),
        (2, "A", "B", 100, 3, 12),
        (3, "A", "A", 102, 4, 21),
        (4, "M", "B", 100, 2, 11),
        (5, "C", "B", 100, 3, 12),
        (5, "A", "B", 100, 6, 12),
        (6, "M", "A", 103, 4, 21),
        (7, "F", "B", 100, 2, 11),
        (7, "C", "B", 100, 2, 11),
        (10, "R", "B", 0, 0, 0),
    ]
    assert (feed.tick_size, feed.instrument, feed.time_zone) == (0.25, "ESH4", "UTC")
    assert report.events == {"A": 4, "C": 2, "M": 2, "F": 1, "R": 1}
    assert report.dropped == {"trade (T)": 1, "fill on the aggressor's side": 1,
                              "fill without side": 1, "none (N)": 1}
    assert report.expanded == {"modify raising the size: cancel + add": 1}
    assert report.rows_read == len(DAY) == report.rows_mapped + sum(report.dropped.values())
    assert sum(report.events.values()) == report.rows_mapped + sum(report.expanded.values())
    assert (report.unknown_ids, report.first_ts_ns, report.last_ts_ns) == (0, 1, 10)
    # A record flagged last closes its event: the split modify's two rows are one event, and
    # so are the execution and cancel of 7 (whose T and aggressor's fill are dropped).
    assert feed.event_end.tolist() == [1, 1, 1, 1, 0, 1, 1, 0, 1, 1]


def test_venue_times_are_kept_beside_receive_times(tmp_path):
    # A snapshot record carries its order's original time: its venue time is its receive
    # time. A venue time going back is taken as the previous one, and counted.
    body = b"".join([mbo(100, "A", "B", 100, 5, 11, flags=LAST | 32, ts_event=5),
                     mbo(160, "A", "A", 102, 5, 21, ts_event=150),
                     mbo(170, "A", "A", 103, 5, 22, ts_event=140),
                     mbo(190, "C", "A", 103, 5, 22, ts_event=180)])
    feed, report = load_dbn(write(tmp_path / "day.dbn", body))
    assert feed.ts_ns.tolist() == [100, 160, 170, 190]
    assert feed.ts_event_ns.tolist() == [100, 150, 150, 180]
    assert "1 venue times (ts_event) before the previous record's taken as that one" in (
        report.notes)


@pytest.mark.parametrize("loses_priority, filled", [
    pytest.param(True, [(1_000_000_000, 1)], id="by-default-behind-an-order-that-was-after-it"),
    pytest.param(False, [], id="on-request-kept-in-place"),
])
def test_a_modify_raising_the_size_goes_to_the_back(tmp_path, loses_priority, filled):
    path = write(tmp_path / "day.dbn", b"".join(DAY[:5]))
    feed, _ = load_dbn(path, tick_size=0.25, size_up_loses_priority=loses_priority)
    engine = Engine()
    rows, _ = engine.replay(feed, until_ts=5)
    engine.place_limit("B", 100, 1)  # queue at 100: 11, 12, own
    engine.replay(feed, start=rows)
    assert not len(engine.apply(8, "F", "B", 100, 2, 11))  # 11 kept its place ahead
    fills = engine.apply(9, "F", "B", 100, 6, 12)
    assert fills[["order_id", "size"]].tolist() == filled


def test_unknown_ids_are_counted_and_passed(tmp_path):
    body = b"".join([mbo(1, "C", "B", 100, 1, 5), mbo(2, "A", "B", 100, 1, 6),
                     mbo(3, "C", "B", 100, 1, 6), mbo(4, "M", "A", 101, 2, 9),
                     mbo(5, "R", "N", 0, 0, 0), mbo(6, "C", "B", 100, 1, 6)])
    feed, report = load_dbn(write(tmp_path / "f.dbn", body))
    assert len(feed) == 6
    assert report.unknown_ids == 3  # 5 never added, 9 first seen by a modify, 6 after a clear


def test_the_aggressor_is_the_side_of_the_events_trade_before_or_after_its_fills(tmp_path):
    body = b"".join([
        mbo(1, "A", "B", 100, 5, 11), mbo(2, "A", "A", 101, 5, 21),
        mbo(3, "F", "A", 101, 1, 21, flags=0), mbo(3, "F", "B", 101, 1, 31, flags=0),
        mbo(3, "T", "B", 101, 1, 0, flags=0), mbo(3, "M", "A", 101, 4, 21),
        mbo(4, "F", "B", 100, 1, 11, flags=0),  # no trade in this event: kept
        mbo(4, "M", "B", 100, 4, 11),
    ])
    feed, report = load_dbn(write(tmp_path / "f.dbn", body))
    fills = feed.order_id[feed.action == ord("F")].tolist()
    assert fills == [21, 11] and report.dropped["fill on the aggressor's side"] == 1


@pytest.mark.parametrize("records, rows, unknown", [
    pytest.param([mbo(1, "A", "B", 100, 3, 5), mbo(2, "M", "B", 100, 6, 5)],
                 [("C", 3), ("A", 6)], 0, id="split-while-the-order-rests"),
    pytest.param([mbo(1, "A", "B", 100, 3, 5), mbo(2, "C", "B", 100, 1, 5),
                  mbo(3, "M", "B", 100, 4, 5)],
                 [("C", 1), ("C", 2), ("A", 4)], 0, id="split-from-what-partial-cancels-left"),
    pytest.param([mbo(1, "A", "B", 100, 3, 5), mbo(2, "C", "B", 100, 3, 5),
                  mbo(3, "M", "B", 100, 4, 5)],
                 [("C", 3), ("M", 4)], 0, id="kept-when-nothing-rests"),
    pytest.param([mbo(1, "A", "B", 100, 3, 5), mbo(2, "M", "B", 101, 6, 5)],
                 [("M", 6)], 0, id="kept-when-the-price-moves"),
    pytest.param([mbo(1, "A", "B", 100, 3, 5), mbo(2, "R", "N", 0, 0, 0),
                  mbo(3, "M", "B", 100, 6, 5)],
                 [("R", 0), ("M", 6)], 1, id="kept-and-unknown-after-a-clear"),
    pytest.param([mbo(1, "A", "B", 100, 3, 5), mbo(2, "R", "N", 0, 0, 0),
                  mbo(3, "A", "B", 100, 2, 5), mbo(4, "M", "B", 100, 6, 5)],
                 [("R", 0), ("A", 2), ("C", 2), ("A", 6)], 0,
                 id="split-from-the-add-after-a-clear"),
])
def test_a_modify_splits_only_when_it_raises_what_rests_since_the_last_clear(
        tmp_path, records, rows, unknown):
    feed, report = load_dbn(write(tmp_path / "f.dbn", b"".join(records)))
    after_first = [(chr(a), s) for a, s in zip(feed.action[1:].tolist(), feed.size[1:].tolist())]
    assert (after_first, report.unknown_ids) == (rows, unknown)


def test_the_order_state_holds_for_many_orders_across_a_clear(tmp_path):
    # More orders than one per four records, the room the loader's order table starts with.
    before = [mbo(1, "A", "B", 100, 1, i) for i in range(600)]
    after = [mbo(3, "A", "B", 100, 1, 1000 + i) for i in range(1200)]
    raised = [mbo(4, "M", "B", 100, 2, i) for i in [*range(1000, 2200), 0]]
    body = b"".join([*before, mbo(2, "R", "N", 0, 0, 0), *after, *raised])
    _, report = load_dbn(write(tmp_path / "f.dbn", body))
    assert report.expanded == {"modify raising the size: cancel + add": 1200}
    assert report.unknown_ids == 1  # order 0 was added before the clear


# A record gives at most two rows: a file of raising modifies gives that many, and one of many
# orders each raised once more rows than records while the order table grows; both are large
# enough for memory mapped on its own. A file of adds alone gives exactly one row per record.
@pytest.mark.parametrize("records, rows, last", [
    pytest.param([], 0, None, id="no-record-gives-empty-columns"),
    pytest.param([mbo(1, "A", "B", 100, 1, 5),
                  *(mbo(2, "M", "B", 100, size, 5) for size in range(2, 6001))],
                 11_999, (2, "A", "B", 100, 6000, 5),
                 id="every-modify-raising-the-size-fills-two-rows-per-record"),
    pytest.param([*(mbo(1, "A", "B", 100, 1, i) for i in range(20_000)),
                  *(mbo(2, "M", "B", 100, 2, i) for i in range(20_000))],
                 60_000, (2, "A", "B", 100, 2, 19_999), id="many-orders-each-raised-once"),
    pytest.param([mbo(1, "A", "B", 100, 1, i) for i in range(20_000)],
                 20_000, (1, "A", "B", 100, 1, 19_999), id="adds-alone-give-one-row-each"),
])
def test_the_columns_hold_every_row_the_records_give(tmp_path, records, rows, last):
    feed, report = load_dbn(write(tmp_path / "f.dbn", b"".join(records)), tick_size=0.25)
    assert (len(feed), report.unknown_ids) == (rows, 0)
    assert all(column.flags.writeable and len(column) == rows for column in feed.columns())
    assert (columns(feed[rows - 1:])[0] if rows else None) == last


def test_a_column_stays_valid_when_the_feed_and_the_other_columns_are_gone(tmp_path):
    records = [mbo(1, "A", "B", 100, 1, i) for i in range(10_000)]
    feed, _ = load_dbn(write(tmp_path / "f.dbn", b"".join(records)))
    order_id = feed.order_id
    del feed, _
    gc.collect()
    reuse = [np.full(2**16, -1) for _ in range(64)]  # would land on freed column memory
    order_id[0] = 7
    assert order_id.tolist() == [7, *range(1, 10_000)] and len(reuse) == 64
    assert pickle.loads(pickle.dumps(order_id)).tolist() == order_id.tolist()


def test_the_aggressor_is_found_past_the_records_of_other_instruments(tmp_path):
    body = b"".join([
        mbo(1, "A", "A", 101, 5, 21), mbo(1, "A", "B", 99, 5, 22, instrument_id=8),
        mbo(2, "F", "A", 101, 1, 21, flags=0), mbo(2, "F", "B", 101, 1, 31, flags=0),
        mbo(2, "F", "A", 99, 1, 22, instrument_id=8),  # the last of another event
        mbo(2, "T", "B", 101, 1, 0, flags=0), mbo(2, "M", "A", 101, 4, 21),
    ])
    path = write(tmp_path / "f.dbn", body, symbols={"ESH4": 7, "ESM4": 8})
    feed, report = load_dbn(path, tick_size=0.25, instrument=7)
    assert columns(feed) == [(1, "A", "A", 101, 5, 21), (2, "F", "A", 101, 1, 21),
                             (2, "M", "A", 101, 4, 21)]
    assert report.dropped == {"other instrument": 2, "trade (T)": 1,
                              "fill on the aggressor's side": 1}


def test_records_that_never_end_an_event_are_one_event(tmp_path):
    body = b"".join([mbo(1, "A", "B", 100, 5, 11, flags=0),
                     mbo(2, "F", "B", 100, 1, 11, flags=0), mbo(2, "F", "A", 100, 1, 31, flags=0),
                     mbo(2, "T", "A", 100, 1, 0, flags=0)])
    feed, report = load_dbn(write(tmp_path / "f.dbn", body))
    assert feed.order_id.tolist() == [11, 11] and report.dropped == {
        "trade (T)": 1, "fill on the aggressor's side": 1}
    assert feed.event_end.tolist() == [0, 1]  # the file's end closes its last event


@pytest.mark.parametrize("version", [1, 2, 3])
@pytest.mark.parametrize("compress", [False, True], ids=["plain", "zstd"])
def test_every_dbn_version_reads_alike(tmp_path, version, compress):
    path = write(tmp_path / "day.dbn.zst", b"".join(DAY), version=version, compress=compress)
    feed, report = load_dbn(path)
    assert len(feed) == 10 and feed.extra["dbn_version"] == version


def test_a_day_of_records_with_their_send_time_maps_as_without(tmp_path):
    # Each record 8 bytes longer (its length byte counts 4-byte units), the send time last.
    with_send_time = b"".join(bytes([64 // 4]) + r[1:] + struct.pack("<Q", 99) for r in DAY)
    path = tmp_path / "ts_out.dbn"
    path.write_bytes(header(ts_out=True) + with_send_time)
    feed, report = load_dbn(path)
    plain, plain_report = load_dbn(write(tmp_path / "day.dbn", b"".join(DAY)))
    assert columns(feed) == columns(plain) and str(report) == str(plain_report).replace(
        "day.dbn", "ts_out.dbn")


def test_records_that_carry_their_send_time_read_alike(tmp_path):
    record = databento_dbn.MBOMsg(
        publisher_id=1, instrument_id=7, ts_event=1, order_id=5, price=100 * TICK, size=2,
        action=ACTION["A"], side=SIDE["B"], ts_recv=3, flags=LAST, ts_out=9)
    path = tmp_path / "ts_out.dbn"
    path.write_bytes(header(ts_out=True) + bytes(record) * 2)
    feed, _ = load_dbn(path)
    assert columns(feed) == [(3, "A", "B", 1, 2, 5)] * 2


@pytest.mark.parametrize("tick_size, expected", [
    pytest.param(None, [2, 3], id="by-default-the-gcd-of-the-prices"),
    pytest.param(0.25, [4, 6], id="given-in-currency"),
    pytest.param(0.5, [2, 3], id="coarser-when-the-prices-allow"),
])
def test_prices_leave_in_ticks(tmp_path, tick_size, expected):
    body = mbo(1, "A", "B", 4, 1, 1) + mbo(2, "A", "A", 6, 1, 2)
    feed, report = load_dbn(write(tmp_path / "f.dbn", body), tick_size=tick_size)
    assert feed.price_ticks.tolist() == expected
    assert report.tick_size == (tick_size or 0.5)


TWO = b"".join([mbo(1, "A", "B", 100, 1, 1, instrument_id=7),
                mbo(2, "A", "B", 200, 1, 2, instrument_id=8),
                mbo(3, "A", "A", 101, 1, 3, instrument_id=7)])


@pytest.mark.parametrize("instrument", [7, "ESH4"], ids=["by-id", "by-symbol"])
def test_one_instrument_is_chosen_from_several(tmp_path, instrument):
    path = write(tmp_path / "two.dbn", TWO, symbols={"ESH4": 7, "ESM4": 8})
    feed, report = load_dbn(path, instrument=instrument)
    assert feed.order_id.tolist() == [1, 3] and feed.instrument == "ESH4"
    assert report.dropped == {"other instrument": 1} and report.rows_read == 3


@pytest.mark.parametrize("instrument, message", [
    pytest.param(None, "{path} holds several instruments: 7 (ESH4), 8 (ESM4); choose one "
                 "with instrument=", id="none-chosen"),
    pytest.param(9, "{path} holds no records of instrument 9", id="absent-id"),
    pytest.param("NQH4", "{path} holds no records of symbol 'NQH4'", id="absent-symbol"),
])
def test_an_unclear_instrument_is_refused(tmp_path, instrument, message):
    path = write(tmp_path / "two.dbn", TWO, symbols={"ESH4": 7, "ESM4": 8})
    with pytest.raises(ValueError, match=re.escape(message.format(path=path))):
        load_dbn(path, instrument=instrument)


GOOD = mbo(1, "A", "B", 100, 1, 1)
START = len(header())  # the first record's offset


def with_word(record, offset, fmt, value):
    data = bytearray(record)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


@pytest.mark.parametrize("data, message", [
    pytest.param(b"DBX\x03" + header()[4:] + GOOD, "byte 0: not a DBN file (no 'DBN' magic)",
                 id="wrong-magic"),
    pytest.param(b"DBN\x04" + header()[4:] + GOOD, "byte 3: DBN version 4 is not supported "
                 "(1 to 3)", id="unknown-version"),
    pytest.param(header()[:40], f"byte 8: metadata of {START - 8} bytes is cut off at byte 40",
                 id="cut-in-the-metadata"),
    pytest.param(header() + GOOD + GOOD[:20], f"byte {START + 56}: truncated record (20 of 56 "
                 "bytes)", id="truncated-body"),
    pytest.param(header() + GOOD + with_word(GOOD, 1, "B", 0x01),
                 f"byte {START + 56}: record type 0x01, expected MBO (0xa0)",
                 id="wrong-record-type"),
    pytest.param(header() + with_word(GOOD, 0, "B", 15) + GOOD,
                 f"byte {START}: record length 60 bytes, expected 56", id="wrong-length"),
    pytest.param(header() + mbo(5, "A", "B", 100, 1, 1) + mbo(4, "A", "B", 100, 1, 2),
                 f"byte {START + 56}: ts_recv 4 is before the previous record's 5",
                 id="time-going-back"),
    pytest.param(header() + mbo(1, "A", "B", 100, 1, 5) + mbo(2, "M", "B", 100, 2, 5)
                 + mbo(2, "M", "B", 100, 3, 5) + mbo(1, "A", "B", 100, 1, 6),
                 f"byte {START + 3 * 56}: ts_recv 1 is before the previous record's 2",
                 id="time-going-back-after-more-rows-than-records"),
    pytest.param(header() + mbo(1, "A", "B", 100, 2**31, 1),
                 f"byte {START}: size 2147483648 does not fit the feed's 32-bit size",
                 id="size-beyond-int32"),
    pytest.param(header() + mbo(1, "A", "B", 100, 1, 2**63),
                 f"byte {START}: order id 9223372036854775808 does not fit the feed's 64-bit "
                 "signed id", id="order-id-beyond-int64"),
    pytest.param(header() + GOOD + with_word(GOOD, 24, "<q", 100 * TICK + 1),
                 f"byte {START + 56}: price 25000000001 x 1e-9 is not a multiple of the tick "
                 "0.25", id="price-off-the-tick"),
    pytest.param(header() + with_word(GOOD, 38, "B", ord("X")),
                 f"byte {START}: action 'X' is not one of A, C, M, R, T, F, N",
                 id="unknown-action"),
])
def test_malformed_files_are_refused_naming_the_byte(tmp_path, data, message):
    path = tmp_path / "bad.dbn"
    path.write_bytes(data)
    tick = 0.25 if "tick" in message else None
    with pytest.raises(FeedFormatError, match=re.escape(f"{path}: {message}")):
        load_dbn(path, tick_size=tick)


def test_a_corrupt_zstd_stream_is_refused(tmp_path):
    data = zstandard.ZstdCompressor().compress(header() + GOOD * 100)
    path = tmp_path / "bad.dbn.zst"
    path.write_bytes(data[:-9])
    message = f"{path}: corrupt zstd stream: the last frame is cut off"
    with pytest.raises(FeedFormatError, match=re.escape(message)):
        load_dbn(path)


# The real ES day.

needs_es_day = needs(ES_DAY)


def load_bytes(path):
    with path.open("rb") as source, zstandard.ZstdDecompressor().stream_reader(source) as data:
        return data.read()


def es_records():
    data = load_bytes(ES_DAY)
    (length,) = struct.unpack_from("<I", data, 4)
    return np.frombuffer(data, np.dtype(databento_dbn.MBOMsg._dtypes), offset=8 + length)


class PlainBook:
    """The venue's book rebuilt from A, C, M and R alone, kept as the (price, size) lists that
    book_depth gives, best first, so that a comparison costs no rebuilding."""

    def __init__(self):
        self.orders = {}
        self.keys = {b"B": [], b"A": []}  # prices, negated for bids: ascending is best first
        self.levels = {b"B": [], b"A": []}

    def change(self, side, price, qty):
        keys, levels = self.keys[side], self.levels[side]
        key = -price if side == b"B" else price
        at = bisect.bisect_left(keys, key)
        if at < len(keys) and keys[at] == key:
            total = levels[at][1] + qty
            if total:
                levels[at] = (price, total)
            else:
                del keys[at], levels[at]
        elif qty:
            keys.insert(at, key)
            levels.insert(at, (price, qty))

    def apply(self, action, side, price, size, order_id):
        if action == b"A":
            self.orders[order_id] = [side, price, size]
            self.change(side, price, size)
        elif action == b"C" and order_id in self.orders:
            order = self.orders[order_id]
            taken = min(size, order[2])
            self.change(order[0], order[1], -taken)
            order[2] -= taken
            if not order[2]:
                del self.orders[order_id]
        elif action == b"M":
            old = self.orders.pop(order_id, None)
            if old:
                self.change(old[0], old[1], -old[2])
            if size:
                self.orders[order_id] = [side, price, size]
                self.change(side, price, size)
        elif action == b"R":
            self.__init__()

    def depth(self):
        return self.levels[b"B"], self.levels[b"A"]


def feed_rows_per_record(records, feed):
    """How many feed rows each record became, found by walking both in order: a record
    matches the next feed row of its time and id, or two rows (cancel + add) for a modify."""
    ts, ids, actions = feed.ts_ns.tolist(), feed.order_id.tolist(), feed.action.tolist()
    counts = np.zeros(len(records), np.int64)
    row = 0
    for i, (t, oid, action) in enumerate(zip(records["ts_recv"].tolist(),
                                             records["order_id"].tolist(),
                                             records["action"].tolist())):
        if row < len(ts) and ts[row] == t and ids[row] == oid and actions[row] in (
                action[0], ord("C")):
            split = action == b"M" and actions[row] == ord("C")
            counts[i] = 2 if split else 1
            row += counts[i]
    assert row == len(ts)
    return counts


@needs_es_day
@pytest.mark.slow
def test_es_day_book_equals_the_plain_rebuild_after_every_event():
    records = es_records()
    feed, report = load_dbn(ES_DAY)
    assert report.rows_read == len(records) == 68_792
    assert report.rows_mapped + sum(report.dropped.values()) == report.rows_read
    stops = np.cumsum(feed_rows_per_record(records, feed))
    columns = feed.columns()
    engine, book = Engine(), PlainBook()
    done = boundaries = exact = 0
    first_difference = None
    for i, (action, side, price, size, order_id, flags) in enumerate(zip(
            records["action"].tolist(), records["side"].tolist(),
            (records["price"] // TICK).tolist(), records["size"].tolist(),
            records["order_id"].tolist(), records["flags"].tolist())):
        book.apply(action, side, price, size, order_id)
        if not flags & LAST:
            continue
        engine.replay(*columns, start=done, stop=int(stops[i]))
        done = int(stops[i])
        boundaries += 1
        if engine.book_depth(1 << 30) == book.depth():  # every level of both sides
            exact += 1
        elif first_difference is None:
            first_difference = i
    assert boundaries == 47_022
    assert (exact, first_difference) == (boundaries, None)


@needs_es_day
def test_es_day_quotes_at_the_touch_fill_through_executions():
    feed, _ = load_dbn(ES_DAY)
    engine = Engine()
    start = int(np.flatnonzero(feed.ts_ns > feed.ts_ns[0])[0])  # after the snapshot
    engine.replay(feed, stop=start)
    fills, placed = [], 0
    step = 500
    for stop in range(start + step, len(feed), step):
        # One lot at the touch on each side: an own order the touch has left is withdrawn.
        bid, ask = engine.book_top()
        touch = {b"B": bid, b"A": ask}
        for order in engine.own_orders():
            if order["price_ticks"] != touch[order["side"]]:
                engine.cancel(int(order["order_id"]))
        resting = set(engine.own_orders()["side"].tolist())
        for side, price in ((b"B", bid), (b"A", ask)):
            if side not in resting and 0 < bid < ask:
                engine.place_limit(side.decode(), price, 1)
                placed += 1
        _, new = engine.replay(feed, start=stop - step, stop=stop)
        fills.extend(new.tolist())
    sides = [side for _, side, *_ in fills]
    assert sides.count(b"B") >= 10 and sides.count(b"A") >= 10 and placed >= len(fills)
    assert all(size == 1 and not taker for _, _, _, size, _, taker in fills)
    assert engine.position == sides.count(b"B") - sides.count(b"A")
