"""DBN market-by-order files (.dbn, .dbn.zst; DBN versions 1 to 3) into a Feed.

The metadata is read with databento_dbn; the records, 56 bytes each, are read in place and
mapped to the feed's columns in one native pass (matching_engine._replay.map_dbn_mbo), never
as a Python object per record. Prices arrive in units of 1e-9 and leave in ticks; times are
ts_recv, nanoseconds since the epoch (UTC), because snapshot records carry the original order
time in ts_event. Each row's event_end is 1 where the venue's event ends (a record flagged
last closes the event of the rows before it), so that a strategy sees the book only whole, and
its ts_event_ns is the venue's time: ts_event, but a snapshot record's receive time (its
ts_event is its order's original time), and never before the previous record's (a time going
back is taken as the previous one, and counted in the report's notes). A backtest with
feed_latency_ns="data" matches on those and hears each row at its receive time.
"""

from __future__ import annotations

import os
import struct
from typing import Any

import numpy as np

from matching_engine import _replay
from matching_engine.data.feed import Feed
from matching_engine.data.loaders.common import FeedFormatError, LoadReport, make_report, tick_units

PRICE_UNITS_PER_CURRENCY = 1_000_000_000
_MBO_SIZE = 56
_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
_PRELUDE = 8  # b"DBN", the version byte, the metadata length (u32)

# The MBO record, the same in DBN versions 1 to 3 (with ts_out, 8 more bytes follow):
# length (u8, in 4-byte units), rtype, publisher_id (u16), instrument_id (u32), ts_event,
# order_id (u64), price (i64), size (u32), flags, channel_id, action, side, ts_recv (i64),
# ts_in_delta (i32), sequence (u32).
_RECORD = struct.Struct("<BBHIQQqIBBBBqiI")


def load_dbn(path: str | os.PathLike[str], *, tick_size: float | None = None,
             instrument: int | str | None = None,
             size_up_loses_priority: bool = True) -> tuple[Feed, LoadReport]:
    """Reads a DBN MBO file of one instrument into a Feed and a LoadReport.

    Actions map as A add, C cancel, M modify, R clear, F execution of the named resting order
    on its own side (the cancel or modify of the same event carries the book change). With
    size_up_loses_priority a modify that raises an order's size at its price becomes a cancel
    and an add of the new size, since the venue sends such an order to the back of its queue.
    Dropped and counted: T and N records, F records on the aggressor's side (the side of the
    event's T record) or without a side, and records of other instruments.

    tick_size is the currency value of one tick (0.25 for ES); by default the greatest common
    divisor of the file's prices. instrument chooses the instrument (its id, or a symbol of the
    metadata's mappings) when the file holds several. Raises FeedFormatError naming the byte
    offset for a malformed file, ValueError for a bad choice of tick or instrument.
    """
    name = os.fspath(path)
    return load_dbn_bytes(_read_bytes(name), name=name, tick_size=tick_size,
                          instrument=instrument, size_up_loses_priority=size_up_loses_priority)


def load_dbn_bytes(data: bytes, *, name: str = "<bytes>", tick_size: float | None = None,
                   instrument: int | str | None = None,
                   size_up_loses_priority: bool = True) -> tuple[Feed, LoadReport]:
    """load_dbn of a file's (decompressed) bytes already in memory; name stands for the
    file in messages."""
    version, metadata, body_start = _read_metadata(name, data)
    record_size = _MBO_SIZE + (8 if metadata.ts_out else 0)
    body = _whole_records(name, data, body_start, record_size)
    rows_read = len(body) // record_size
    try:
        units = 0 if tick_size is None else tick_units(tick_size, PRICE_UNITS_PER_CURRENCY)
        bad_tick = None
    except ValueError as error:  # raised after the faults of the file that come before it
        units, bad_tick = 0, error

    times: tuple[np.ndarray, np.ndarray] = (np.empty(0, np.uint8), np.empty(0, np.int64))

    def map_records(instrument_id: int) -> tuple[Any, dict[str, int], Any]:
        nonlocal times
        columns, counts, fault, times = _replay.map_dbn_mbo(body, record_size, instrument_id,
                                                            units, size_up_loses_priority)
        return columns, counts, fault

    # One pass over the instrument asked for, else the first record's. The pass counts the
    # records of other instruments, so the ones present are listed only when there are several;
    # the records' headers are checked first, whatever the instrument.
    guess = _RECORD.unpack_from(body)[3] if rows_read else 0
    if instrument is not None and not isinstance(instrument, str) and 0 <= instrument < 2**32:
        guess = int(instrument)
    columns, counts, fault = map_records(guess)
    if fault is not None and fault[0] in ("record type", "record length"):
        raise _fault_error(name, body, body_start, record_size, fault, tick_size)
    present = [guess] if rows_read and not counts["other_instrument"] else \
        _instruments(body, record_size)
    chosen, symbol = _choose_instrument(name, present, metadata, instrument)
    if chosen is not None and chosen != guess:
        columns, counts, fault = map_records(chosen)
    if fault is not None:
        raise _fault_error(name, body, body_start, record_size, fault, tick_size)
    if bad_tick is not None:
        raise bad_tick
    if chosen is not None:
        mapped = _MappedRecords(body, record_size, chosen)
        mapped.check_sides(name, body_start)
        mapped.check_prices(name, body_start)
        if tick_size is None:
            mapped.check_inferred_tick(name, body_start, counts["tick_units"])
    return _feed_and_report(name, columns, times, counts, rows_read, version, chosen, symbol,
                            tick_size)


def _read_bytes(name: str) -> bytes:
    """The file's bytes; a zstd file (known by its magic number, whatever its name) is
    decompressed frame after frame (see _decompress)."""
    with open(name, "rb") as source:
        data = source.read()
    if data[:4] != _ZSTD_MAGIC:
        return data
    return _decompress(name, data)


def _decompress(name: str, data: bytes) -> bytes:
    """A zstd stream's bytes, checked while they are made: a DBN file is a header, then
    records of one known size, so the first record whose header is not an MBO record of that
    size ends the decompression with its error, before a bomb (a small file of gigabytes of
    zeros) can fill the memory. Input goes in small pieces, so that no piece can give more
    than 64 MiB, and the records are checked whenever a mebibyte has grown. A frame cut short
    is an error."""
    import zstandard

    out = bytearray()
    records = _RecordCheck(name)
    rest = memoryview(data)
    try:
        while len(rest):
            frame = zstandard.ZstdDecompressor().decompressobj()
            while len(rest) and not frame.eof:
                out += frame.decompress(rest[:_ZSTD_PIECE])
                rest = rest[_ZSTD_PIECE:]
                records.check(out)
            if not frame.eof:
                raise FeedFormatError(f"{name}: corrupt zstd stream: the last frame is cut off")
            rest = memoryview(frame.unused_data + bytes(rest))
        records.check(out, final=True)
    except zstandard.ZstdError as error:
        raise FeedFormatError(f"{name}: corrupt zstd stream: {error}") from None
    return bytes(out)


_ZSTD_PIECE = 2048  # compressed bytes per step: at most 64 MiB out even for runs of one byte
_CHECK_EVERY = 1 << 20  # bytes of new records between two checks


class _RecordCheck:
    """Checks the records of a DBN file's bytes as they grow: the header once it is whole,
    then each new record's type and length."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.body_start = -1
        self.record_size = 0
        self.checked = 0  # bytes of whole records checked so far

    def check(self, data: bytearray, final: bool = False) -> None:
        if self.body_start < 0:
            if len(data) < _PRELUDE:
                return
            (length,) = struct.unpack_from("<I", data, 4)
            if len(data) < _PRELUDE + length:
                return
            _, metadata, self.body_start = _read_metadata(self.name, bytes(data[:_PRELUDE
                                                                                 + length]))
            self.record_size = _MBO_SIZE + (8 if metadata.ts_out else 0)
            self.checked = self.body_start
        if len(data) - self.checked < _CHECK_EVERY and not final:
            return
        whole = (len(data) - self.checked) // self.record_size * self.record_size
        if not whole:
            return
        headers = np.frombuffer(bytes(data[self.checked:self.checked + whole]),
                                np.uint8).reshape(-1, self.record_size)[:, :2]
        wrong_type = headers[:, 1] != 0xA0
        wrong_length = headers[:, 0].astype(np.int64) * 4 != self.record_size
        bad = np.flatnonzero(wrong_type | wrong_length)
        if len(bad):
            row = int(bad[0])
            offset = self.checked + row * self.record_size
            message = (f"record type 0x{int(headers[row, 1]):02x}, expected MBO (0xa0)"
                       if wrong_type[row] else
                       f"record length {int(headers[row, 0]) * 4} bytes, expected "
                       f"{self.record_size}")
            raise FeedFormatError(f"{self.name}: byte {offset}: {message}")
        self.checked += whole


def _read_metadata(name: str, data: bytes) -> tuple[int, Any, int]:
    """(DBN version, metadata, offset of the first record)."""
    import databento_dbn

    if data[:3] != b"DBN":
        raise FeedFormatError(f"{name}: byte 0: not a DBN file (no 'DBN' magic)")
    if len(data) < _PRELUDE:
        raise FeedFormatError(f"{name}: byte 3: file ends inside the DBN header")
    version = data[3]
    if not 1 <= version <= 3:
        raise FeedFormatError(f"{name}: byte 3: DBN version {version} is not supported (1 to 3)")
    (length,) = struct.unpack_from("<I", data, 4)
    body_start = _PRELUDE + length
    if len(data) < body_start:
        raise FeedFormatError(f"{name}: byte {_PRELUDE}: metadata of {length} bytes is cut off "
                              f"at byte {len(data)}")
    try:
        metadata = databento_dbn.Metadata.decode(data[:body_start])
    except Exception as error:  # the decoder raises its own DBNError
        raise FeedFormatError(f"{name}: byte {_PRELUDE}: bad metadata: {error}") from None
    schema = metadata.schema
    if schema is not None and schema != databento_dbn.Schema.MBO:
        raise FeedFormatError(f"{name}: byte {_PRELUDE}: schema is {schema}, not mbo")
    return version, metadata, body_start


def _whole_records(name: str, data: bytes, body_start: int, record_size: int) -> memoryview:
    """The body of the file, read in place; a record cut short is an error."""
    body = len(data) - body_start
    if body % record_size:
        end = body_start + body - body % record_size
        raise FeedFormatError(f"{name}: byte {end}: truncated record ({body % record_size} "
                              f"of {record_size} bytes)")
    return memoryview(data)[body_start:]


class _MappedRecords:
    """The fields of the chosen instrument's records that the feed keeps, read in place:
    their record numbers, actions, sides and prices."""

    def __init__(self, body: memoryview, record_size: int, instrument_id: int) -> None:
        def field(offset: int, dtype: str) -> np.ndarray:
            view: np.ndarray = np.ndarray(shape=(len(body) // record_size,), dtype=dtype,
                                          buffer=body, offset=offset, strides=(record_size,))
            return view

        self.record_size = record_size
        chosen = field(4, "<u4") == instrument_id
        self.index = np.flatnonzero(chosen)
        self.action = field(38, "u1")[chosen]
        self.side = field(39, "u1")[chosen]
        self.price = field(24, "<i8")[chosen]

    def fail(self, name: str, body_start: int, rows: np.ndarray, what: str) -> None:
        """FeedFormatError at the first of rows (a mask), naming its byte and what is wrong
        ({price} and {side} in `what` are filled in)."""
        found = np.flatnonzero(rows)
        if len(found):
            row = int(found[0])
            side = chr(int(self.side[row]))
            offset = body_start + int(self.index[row]) * self.record_size
            raise FeedFormatError(f"{name}: byte {offset}: "
                                  + what.format(price=int(self.price[row]), side=side))

    def check_sides(self, name: str, body_start: int) -> None:
        """An add, cancel or modify must name its book side; the replay would refuse it."""
        orders = np.isin(self.action, np.frombuffer(b"ACM", np.uint8))
        sided = (self.side == ord("B")) | (self.side == ord("A"))
        self.fail(name, body_start, orders & ~sided,
                  "side {side!r} of an add, cancel or modify is not B or A")

    def priced(self) -> np.ndarray:
        """Rows whose price reaches the feed: adds, cancels, modifies and fills, with a price."""
        kept = np.isin(self.action, np.frombuffer(b"ACMF", np.uint8))
        rows: np.ndarray = kept & (self.price != np.iinfo(np.int64).max)
        return rows

    def check_prices(self, name: str, body_start: int) -> None:
        """A price of 0 or below would read as an empty side of the book."""
        self.fail(name, body_start, self.priced() & (self.price <= 0),
                  "price {price} x 1e-9 is not positive")

    def check_inferred_tick(self, name: str, body_start: int, inferred: int) -> None:
        """Refuses a tick that a few odd prices made: the divisor that most stretches of the
        file share (their median) is the tick the file means, and when the prices off it are
        at most 1 in 1,000, they are faults, not a finer tick."""
        prices = self.price[self.priced()]
        if len(prices) < 2:
            return
        blocks = np.array_split(prices, min(64, len(prices)))
        divisors = np.array([np.gcd.reduce(block) for block in blocks])
        median = int(np.median(divisors))
        shared = int(np.gcd.reduce(divisors[divisors >= median]))
        if shared <= inferred:
            return
        off = self.priced() & (self.price % shared != 0)
        if np.count_nonzero(off) * 1000 <= len(prices):
            self.fail(name, body_start, off,
                      f"price {{price}} x 1e-9 is off the tick {shared / 1e9:g} of the file's "
                      f"other prices; give tick_size to read it")


def _instruments(body: memoryview, record_size: int) -> list[int]:
    """The instrument ids of the records, each once, in ascending order."""
    ids = np.frombuffer(body, "<u4").reshape(-1, record_size // 4)[:, 1]
    return [int(i) for i in np.unique(ids)]


def _symbols_by_id(metadata: Any) -> dict[int, list[str]]:
    """Instrument id -> the symbols the metadata's mappings give it."""
    found: dict[int, list[str]] = {}
    for symbol, intervals in (metadata.mappings or {}).items():
        for interval in intervals:
            try:
                instrument_id = int(interval["symbol"])
            except (KeyError, ValueError):
                continue
            names = found.setdefault(instrument_id, [])
            if symbol not in names:
                names.append(symbol)
    return found


def _choose_instrument(name: str, present: list[int], metadata: Any,
                       instrument: int | str | None) -> tuple[int | None, str]:
    """(the chosen instrument id, its name) of the instruments present; the id is None when
    the file holds no record."""
    symbols = _symbols_by_id(metadata)

    def label(instrument_id: int) -> str:
        return "/".join(symbols.get(instrument_id, [])) or str(instrument_id)

    if instrument is None:
        if len(present) > 1:
            listed = ", ".join(f"{i} ({label(i)})" for i in present)
            raise ValueError(f"{name} holds several instruments: {listed}; choose one with "
                             f"instrument=")
        return (present[0] if present else None), (label(present[0]) if present else "")
    if isinstance(instrument, str):
        candidates = [i for i in present if instrument in symbols.get(i, [])]
        if not candidates:
            raise ValueError(f"{name} holds no records of symbol {instrument!r}")
        if len(candidates) > 1:
            raise ValueError(f"symbol {instrument!r} names several instruments in {name}: "
                             f"{', '.join(map(str, candidates))}")
        return candidates[0], instrument
    if int(instrument) not in present:
        raise ValueError(f"{name} holds no records of instrument {instrument}")
    return int(instrument), label(int(instrument))


def _fault_error(name: str, body: memoryview, body_start: int, record_size: int,
                 fault: tuple[str, int, int], tick_size: float | None) -> FeedFormatError:
    """The error of a fault the native pass found, naming the byte offset of its record."""
    kind, row, before = fault
    r = _RECORD.unpack_from(body, row * record_size)
    match kind:
        case "record type":
            message = f"record type 0x{r[1]:02x}, expected MBO (0xa0)"
        case "record length":
            message = f"record length {r[0] * 4} bytes, expected {record_size}"
        case "time back":
            previous = _RECORD.unpack_from(body, before * record_size)
            message = f"ts_recv {r[12]} is before the previous record's {previous[12]}"
        case "action":
            message = f"action {chr(r[10])!r} is not one of A, C, M, R, T, F, N"
        case "size range":
            message = f"size {r[7]} does not fit the feed's 32-bit size"
        case "order id range":
            message = f"order id {r[5]} does not fit the feed's 64-bit signed id"
        case "undefined price":
            message = "undefined price"
        case _:
            message = f"price {r[6]} x 1e-9 is not a multiple of the tick {tick_size}"
    return FeedFormatError(f"{name}: byte {body_start + row * record_size}: {message}")


def _feed_and_report(name: str, columns: tuple[np.ndarray, ...],
                     times: tuple[np.ndarray, np.ndarray], counts: dict[str, int],
                     rows_read: int, version: int, chosen: int | None, symbol: str,
                     tick_size: float | None) -> tuple[Feed, LoadReport]:
    units = counts["tick_units"]
    ts_ns, action, side, price_ticks, size, order_id = columns
    event_end, ts_event_ns = times
    feed = Feed(
        ts_ns=ts_ns, action=action, side=side, price_ticks=price_ticks, size=size,
        order_id=order_id, event_end=event_end, ts_event_ns=ts_event_ns,
        tick_size=units / PRICE_UNITS_PER_CURRENCY,
        instrument=symbol,
        source=f"dbn:{os.path.basename(name)}",
        time_zone="UTC",
        extra={"dbn_version": version, "instrument_id": chosen,
               "price_unit": f"{units} x 1e-9"},
    )
    report = make_report(
        feed, rows_read=rows_read,
        dropped={"other instrument": counts["other_instrument"],
                 "trade (T)": counts["trades"],
                 "fill on the aggressor's side": counts["aggressor_fills"],
                 "fill without side": counts["fills_without_side"],
                 "none (N)": counts["nones"]},
        expanded={"modify raising the size: cancel + add": counts["splits"]},
        unknown_ids=counts["unknown_ids"], source=name,
        notes=_notes(counts, units, tick_size))
    return feed, report


def _notes(counts: dict[str, int], units: int, tick_size: float | None) -> tuple[str, ...]:
    """The load report's notes: an inferred tick, and venue times that went back."""
    notes = []
    if tick_size is None:
        notes.append(f"tick size {units / PRICE_UNITS_PER_CURRENCY:g}: the greatest common "
                     f"divisor of the file's prices")
    repairs = counts["venue_time_repairs"]
    if repairs:
        notes.append(f"{repairs:,} venue times (ts_event) before the previous record's taken "
                     f"as that one")
    return tuple(notes)
