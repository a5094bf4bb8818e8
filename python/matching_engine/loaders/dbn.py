"""DBN market-by-order files (.dbn, .dbn.zst; DBN versions 1 to 3) into a Feed.

The metadata is read with databento_dbn; the records, 56 bytes each, are decoded with one
np.frombuffer over the body and mapped column-wise, never as a Python object per record.
Prices arrive in units of 1e-9 and leave in ticks; times are ts_recv, nanoseconds since the
epoch (UTC), because snapshot records carry the original order time in ts_event.
"""

from __future__ import annotations

import os
import struct
from typing import Any

import numpy as np

from matching_engine.feed import Feed
from matching_engine.loaders.common import FeedFormatError, LoadReport, make_report, tick_units

PRICE_UNITS_PER_CURRENCY = 1_000_000_000
_MBO_RTYPE = 0xA0
_MBO_SIZE = 56
_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
_PRELUDE = 8  # b"DBN", the version byte, the metadata length (u32)
_UNDEF_PRICE = np.iinfo(np.int64).max
_F_LAST = 128

_A, _C, _M, _T, _F, _R, _N = (ord(c) for c in "ACMTFRN")
_BID, _ASK = ord("B"), ord("A")

# The MBO record, the same in DBN versions 1 to 3 (with ts_out, 8 more bytes follow), as
# seven little-endian 8-byte words: 0 length, rtype, publisher_id (u16), instrument_id (u32);
# 1 ts_event; 2 order_id; 3 price (i64); 4 size (u32), flags, channel_id, action, side;
# 5 ts_recv; 6 ts_in_delta (i32), sequence (u32).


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
    words = _decode_records(name, data, body_start, bool(metadata.ts_out))
    instrument_ids = (words[:, 0] >> np.uint64(32)).astype(np.uint32)
    chosen, symbol = _choose_instrument(name, instrument_ids, metadata, instrument)
    return _map_records(name, words, body_start, instrument_ids, chosen, symbol, tick_size,
                        version, size_up_loses_priority)


def _read_bytes(name: str) -> bytes:
    """The file's bytes; a zstd file (known by its magic number, whatever its name) is
    decompressed frame after frame, and a frame cut short is an error."""
    with open(name, "rb") as source:
        data = source.read()
    if data[:4] != _ZSTD_MAGIC:
        return data
    import zstandard

    parts = []
    rest = data
    try:
        while rest:
            frame = zstandard.ZstdDecompressor().decompressobj()
            parts.append(frame.decompress(rest))
            if not frame.eof:
                raise FeedFormatError(f"{name}: corrupt zstd stream: the last frame is cut off")
            rest = frame.unused_data
    except zstandard.ZstdError as error:
        raise FeedFormatError(f"{name}: corrupt zstd stream: {error}") from None
    return b"".join(parts)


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


def _decode_records(name: str, data: bytes, body_start: int, ts_out: bool) -> np.ndarray:
    """The body as an array of 8-byte words, one row per record, every record's length and
    type checked. Columns are read from it one word at a time: each strided pass over the
    body costs about as much as all the arithmetic on the contiguous column it yields."""
    record_size = _MBO_SIZE + (8 if ts_out else 0)
    body = len(data) - body_start
    if body % record_size:
        end = body_start + body - body % record_size
        raise FeedFormatError(f"{name}: byte {end}: truncated record ({body % record_size} "
                              f"of {record_size} bytes)")
    words = np.frombuffer(data, "<u8", offset=body_start).reshape(-1, record_size // 8)
    header = words[:, 0].copy()
    expected = np.uint64(_MBO_RTYPE << 8 | record_size // 4)
    bad = np.flatnonzero((header & np.uint64(0xFFFF)) != expected)
    if len(bad):
        first = int(bad[0])
        offset = body_start + first * record_size
        length, rtype = int(header[first]) & 0xFF, int(header[first]) >> 8 & 0xFF
        if rtype != _MBO_RTYPE:
            raise FeedFormatError(f"{name}: byte {offset}: record type 0x{rtype:02x}, "
                                  f"expected MBO (0xa0)")
        raise FeedFormatError(f"{name}: byte {offset}: record length {length * 4} bytes, "
                              f"expected {record_size}")
    return words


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


def _choose_instrument(name: str, instrument_ids: np.ndarray, metadata: Any,
                       instrument: int | str | None) -> tuple[int | None, str]:
    """(the chosen instrument id, its name); the id is None when the file holds no record."""
    if not len(instrument_ids):
        present: list[int] = []
    elif (instrument_ids == instrument_ids[0]).all():
        present = [int(instrument_ids[0])]
    else:
        present = [int(i) for i in np.unique(instrument_ids)]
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


class _Columns:
    """The record fields the mapping uses, as contiguous columns of the chosen rows."""

    def __init__(self, words: np.ndarray, rows: np.ndarray | None) -> None:
        def column(word: int) -> np.ndarray:
            values = words[:, word]
            return values.copy() if rows is None else values[rows]

        packed = column(4)  # size u32, flags, channel_id, action, side
        as_bytes = packed.view(np.uint8).reshape(-1, 8)
        self.size = (packed & np.uint64(0xFFFFFFFF)).astype(np.int64)
        self.flags = as_bytes[:, 4].copy()
        self.action = as_bytes[:, 6].copy()
        self.side = as_bytes[:, 7].copy()
        self.order_id = column(2)
        self.price = column(3).view(np.int64)
        self.ts_ns = column(5).view(np.int64)


def _map_records(name: str, words: np.ndarray, body_start: int, instrument_ids: np.ndarray,
                 chosen: int | None, symbol: str, tick_size: float | None, version: int,
                 size_up_loses_priority: bool) -> tuple[Feed, LoadReport]:
    record_size = words.shape[1] * 8
    rows_read = len(words)
    index = None
    if chosen is not None and not (instrument_ids == chosen).all():
        index = np.flatnonzero(instrument_ids == chosen)
    columns = _Columns(words, index)
    dropped: dict[str, int] = {"other instrument": rows_read - len(columns.action)}

    def offset(row: int) -> int:
        return int(body_start + (row if index is None else int(index[row])) * record_size)

    action, side, ts = columns.action, columns.side, columns.ts_ns
    _check_time(name, ts, offset)

    # Which records become events. T says where a trade happened (the F records name the
    # orders it executed); an F on the aggressor's side names an order that did not rest.
    is_t = action == _T
    is_f = action == _F
    aggressor = _aggressor_sides(columns.flags, is_t, is_f, side)
    f_no_side = is_f & (side != _BID) & (side != _ASK)
    f_aggressor = is_f & ~f_no_side & (side == aggressor)
    is_clear = action == _R
    keep = (action == _A) | (action == _C) | (action == _M) | is_clear
    keep |= is_f & ~f_no_side & ~f_aggressor
    is_n = action == _N
    dropped["trade (T)"] = int(np.count_nonzero(is_t))
    dropped["fill on the aggressor's side"] = int(np.count_nonzero(f_aggressor))
    dropped["fill without side"] = int(np.count_nonzero(f_no_side))
    dropped["none (N)"] = int(np.count_nonzero(is_n))
    other = ~(keep | is_t | is_f | is_n)
    if other.any():
        first = int(np.flatnonzero(other)[0])
        raise FeedFormatError(f"{name}: byte {offset(first)}: action {chr(action[first])!r} "
                              f"is not one of A, C, M, R, T, F, N")

    kept = np.flatnonzero(keep)
    k_action, k_side, k_size = action[kept], side[kept], columns.size[kept]
    k_id, k_clear = columns.order_id[kept], is_clear[kept]
    _check_fits(name, k_size, k_id, kept, offset)
    ticks, units = _price_ticks(name, columns.price[kept], k_clear, kept, offset, tick_size)
    split, old_size, unknown = _order_history(k_action, k_side, ticks, k_size, k_id, k_clear)
    if not size_up_loses_priority:
        split[:] = False
        old_size = old_size[:0]
    k_side[k_clear] = _BID  # a clear names no side; the engine ignores it

    # A modify that raises the size at the same price leaves as two rows: the cancel of what
    # rested, then the add of the new size at the back of the queue.
    k_ts, k_size32, k_id64 = ts[kept], k_size.astype(np.int32), k_id.view(np.int64)
    if split.any():
        # Each row moves down by the splits before it; a split row's add follows its cancel.
        dest = np.arange(len(split)) + np.cumsum(split) - split
        added = dest[split] + 1
        columns_out = []
        for column in (k_ts, k_action, k_side, ticks, k_size32, k_id64):
            out = np.empty(len(split) + len(added), column.dtype)
            out[dest] = column
            out[added] = column[split]
            columns_out.append(out)
        k_ts, k_action, k_side, ticks, k_size32, k_id64 = columns_out
        k_action[added - 1] = _C
        k_size32[added - 1] = old_size
        k_action[added] = _A
    feed = Feed(
        ts_ns=k_ts, action=k_action, side=k_side, price_ticks=ticks, size=k_size32,
        order_id=k_id64,
        tick_size=units / PRICE_UNITS_PER_CURRENCY,
        instrument=symbol,
        source=f"dbn:{os.path.basename(name)}",
        time_zone="UTC",
        extra={"dbn_version": version, "instrument_id": chosen,
               "price_unit": f"{units} x 1e-9"},
    )
    report = make_report(
        feed, rows_read=rows_read, dropped=dropped,
        expanded={"modify raising the size: cancel + add": int(np.count_nonzero(split))},
        unknown_ids=unknown, source=name,
        notes=() if tick_size is not None else (
            f"tick size {units / PRICE_UNITS_PER_CURRENCY:g}: the greatest common divisor "
            f"of the file's prices",))
    return feed, report


def _aggressor_sides(flags: np.ndarray, is_t: np.ndarray, is_f: np.ndarray,
                     side: np.ndarray) -> np.ndarray:
    """For each F record, the side of a T record of its event (events end at the record
    flagged last, flag 128): the last T before it, else the first after it; 0 where the
    event has none, and for other records. Worked out on the few T and F rows alone."""
    aggressor = np.zeros(len(flags), np.uint8)
    fills = np.flatnonzero(is_f)
    trades = np.flatnonzero(is_t)
    if not len(fills) or not len(trades):
        return aggressor
    ends = np.flatnonzero(flags & _F_LAST)
    # The event of a fill spans from after the last end before it to the next end.
    end_at = np.searchsorted(ends, fills)
    begin = np.where(end_at > 0, ends[np.maximum(end_at - 1, 0)] + 1, 0)
    end = np.where(end_at < len(ends), ends[np.minimum(end_at, len(ends) - 1)], len(flags))
    after = np.searchsorted(trades, fills)
    before_row = trades[np.maximum(after - 1, 0)]
    after_row = trades[np.minimum(after, len(trades) - 1)]
    use_before = (after > 0) & (before_row >= begin)
    use_after = ~use_before & (after < len(trades)) & (after_row <= end)
    aggressor[fills[use_before]] = side[before_row[use_before]]
    aggressor[fills[use_after]] = side[after_row[use_after]]
    return aggressor


def _check_time(name: str, ts: np.ndarray, offset: Any) -> None:
    back = np.flatnonzero(ts[1:] < ts[:-1])
    if len(back):
        row = int(back[0]) + 1
        raise FeedFormatError(f"{name}: byte {offset(row)}: ts_recv {int(ts[row])} is before "
                              f"the previous record's {int(ts[row - 1])}")


def _check_fits(name: str, size: np.ndarray, order_id: np.ndarray, kept: np.ndarray,
                offset: Any) -> None:
    big = np.flatnonzero(size > np.iinfo(np.int32).max)
    if len(big):
        raise FeedFormatError(f"{name}: byte {offset(int(kept[big[0]]))}: size "
                              f"{int(size[big[0]])} does not fit the feed's 32-bit size")
    big = np.flatnonzero(order_id > np.uint64(np.iinfo(np.int64).max))
    if len(big):
        raise FeedFormatError(f"{name}: byte {offset(int(kept[big[0]]))}: order id "
                              f"{int(order_id[big[0]])} does not fit the feed's 64-bit "
                              f"signed id")


def _price_ticks(name: str, price: np.ndarray, is_clear: np.ndarray, kept: np.ndarray,
                 offset: Any, tick_size: float | None) -> tuple[np.ndarray, int]:
    """Prices in ticks (0 for clears, which carry no price) and the tick in units of 1e-9;
    by default the tick is the greatest common divisor of the prices."""
    if is_clear.any():
        price = np.where(is_clear, 0, price)
    undefined = np.flatnonzero(price == _UNDEF_PRICE)
    if len(undefined):
        raise FeedFormatError(f"{name}: byte {offset(int(kept[undefined[0]]))}: "
                              f"undefined price")
    if tick_size is not None:
        units = tick_units(tick_size, PRICE_UNITS_PER_CURRENCY)
    elif len(price):
        # A divisor of the first thousand prices; when it divides them all it is the
        # greatest common divisor of all, found without reducing every price.
        units = max(int(np.gcd.reduce(price[:1000])), 1)
    else:
        units = 1
    ticks, off_grid = _divide(price, units)
    if len(off_grid) and tick_size is None:
        units = max(int(np.gcd.reduce(price)), 1)
        ticks, off_grid = _divide(price, units)
    if len(off_grid):
        row = int(off_grid[0])
        raise FeedFormatError(f"{name}: byte {offset(int(kept[row]))}: price {int(price[row])} "
                              f"x 1e-9 is not a multiple of the tick {tick_size}")
    return ticks, units


def _divide(price: np.ndarray, units: int) -> tuple[np.ndarray, np.ndarray]:
    """(price / units as integers, the rows where it leaves a remainder). Divides in floating
    point, several times faster than integer division and exact for prices below 2**53; the
    product check sends any row it got wrong through integer division."""
    ticks = np.rint(price / units).astype(np.int64)
    wrong = np.flatnonzero(ticks * units != price)
    if len(wrong):
        ticks[wrong] = price[wrong] // units
        wrong = wrong[ticks[wrong] * units != price[wrong]]
    return ticks, wrong


def _group_order(order_id: np.ndarray, epoch: np.ndarray | None) -> tuple[np.ndarray, np.ndarray]:
    """Positions sorted by (epoch, order id, position), and each sorted position's group
    (epoch and id) as one comparable integer. One sort of unique integer keys when they fit
    64 bits (much faster than a stable argsort); a lexsort otherwise."""
    n = len(order_id)
    low, high = int(order_id.min()), int(order_id.max())
    position_bits = max(n - 1, 1).bit_length()
    id_bits = max(high - low, 1).bit_length()
    epoch_bits = 0 if epoch is None else max(int(epoch[-1]), 1).bit_length()
    if position_bits + id_bits + epoch_bits <= 64:
        key = (order_id - np.uint64(low)) << np.uint64(position_bits)
        if epoch is not None:
            key |= epoch.astype(np.uint64) << np.uint64(id_bits + position_bits)
        key |= np.arange(n, dtype=np.uint64)
        key.sort()
        return ((key & np.uint64((1 << position_bits) - 1)).astype(np.intp),
                key >> np.uint64(position_bits))
    zeros = np.zeros(n, np.int64)
    order = np.lexsort((order_id, zeros if epoch is None else epoch))
    group = np.empty(n, np.int64)
    group[0] = 0
    sorted_ids = order_id[order]
    change = sorted_ids[1:] != sorted_ids[:-1]
    if epoch is not None:
        change |= epoch[order][1:] != epoch[order][:-1]
    np.cumsum(change, out=group[1:])
    return order, group


def _order_history(action: np.ndarray, side: np.ndarray, ticks: np.ndarray, size: np.ndarray,
                   order_id: np.ndarray, is_clear: np.ndarray
                   ) -> tuple[np.ndarray, np.ndarray, int]:
    """From the earlier records of each order since the last clear: which kept records are
    modifies raising a resting order's size at the same side and price (a mask), the size
    that rested before each of those, and how many cancels and modifies name an order that
    no add or modify brought in before them.

    Records are grouped by (clears before them, order id) with one sort. Within a group an
    add or modify sets the resting size and a cancel takes its size off; an execution
    changes nothing.
    """
    split = np.zeros(len(action), bool)
    if not len(action):
        return split, np.zeros(0, np.int64), 0
    if is_clear.any():
        rows = np.flatnonzero(~is_clear)
        if not len(rows):
            return split, np.zeros(0, np.int64), 0
        order, group = _group_order(order_id[rows], np.cumsum(is_clear)[rows])
        rows = rows[order]
    else:
        rows, group = _group_order(order_id, None)
    act, sz = action[rows], size[rows]
    m = len(rows)
    index = np.arange(m)
    starts = np.empty(m, bool)
    starts[0] = True
    np.not_equal(group[1:], group[:-1], out=starts[1:])
    sets = (act == _A) | (act == _M)

    # The last add or modify of each record's group up to it, and the cancels since then.
    group_start = np.maximum.accumulate(np.where(starts, index, 0))
    last_set = np.maximum.accumulate(np.where(sets, index, -1))
    known_after = last_set >= group_start
    cancelled = np.cumsum(np.where(act == _C, sz, 0))

    # Modifies that follow a record of their own group where the order rests known.
    modify = np.flatnonzero((act == _M) & ~starts)
    prev = modify - 1
    known_modify = known_after[prev]
    modify, prev = modify[known_modify], prev[known_modify]
    base = last_set[prev]
    before = sz[base] - (cancelled[prev] - cancelled[base])
    place_now, place_then = rows[modify], rows[prev]
    raise_size = ((before > 0) & (sz[modify] > before)
                  & (side[place_now] == side[place_then])
                  & (ticks[place_now] == ticks[place_then]))
    split_rows = place_now[raise_size]
    split[split_rows] = True
    resting = before[raise_size][np.argsort(split_rows)]  # in file order, as split is read

    # Unknown: a cancel or modify with no add or modify of its group before it. (Executions
    # are followed by the cancel or modify of their order, which counts for them.)
    known_before = np.zeros(m, bool)
    known_before[1:] = known_after[:-1] & ~starts[1:]
    unknown = int(np.count_nonzero(~known_before & ((act == _C) | (act == _M))))
    return split, resting, unknown
