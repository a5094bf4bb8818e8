"""LOBSTER message files (with their orderbook file when given) into a Feed.

The text is parsed column-wise with numpy over the file's bytes: no Python object per row,
and times go from their decimal text straight to integer nanoseconds, never through a float.
Message types: 1 add; 2 partial cancel; 3 deletion; 4 execution of a visible order (an
execution naming it, then the cancel that carries the book change); 5 execution of a hidden
order (an execution of id 0); 6 cross trade and 7 trading halt are dropped and counted.
"""

from __future__ import annotations

import datetime as dt
import os
import re

import numpy as np

from matching_engine import _replay
from matching_engine.data.feed import Feed
from matching_engine.data.loaders.common import FeedFormatError, LoadReport, make_report, tick_units

PRICE_UNITS_PER_DOLLAR = 10_000
TIME_ZONE = "America/New_York"
_FIELDS = ("time", "type", "order id", "size", "price", "direction")
_DECIMALS = 9  # time: seconds with up to nanoseconds
_MAX_PLACE = 17  # 18 digits: every value fits int64
_MAX_SECONDS = (2**63 - 1) // 10**_DECIMALS  # whole seconds whose nanoseconds may not fit
_MAX_SIZE = 2**31 - 1
_COMMA, _NEWLINE, _DOT, _MINUS, _ZERO = (ord(c) for c in ",\n.-0")
_ADD, _CANCEL, _EXECUTION = ord("A"), ord("C"), ord("F")
_BID, _ASK = ord("B"), ord("A")
_NAME = re.compile(r"^(?P<ticker>[^_]+)_(?P<date>\d{4}-\d{2}-\d{2})_")
_LEVELS = re.compile(r"_message_(?P<levels>\d+)\.csv$")
# A file of fewer levels than this, replayed without its orderbook file, is flagged: prices
# that move out of its window keep orders whose cancels it never carries.
_FEW_LEVELS = 50


def load_lobster(message_path: str | os.PathLike[str],
                 orderbook_path: str | os.PathLike[str] | None = None, *,
                 tick_size: float | None = None,
                 date: dt.date | str | None = None,
                 reconcile: bool = True) -> tuple[Feed, LoadReport]:
    """Reads a LOBSTER message file into a Feed and a LoadReport.

    With the orderbook file, the book before the first message (orderbook row 0 with message
    0 undone) is seeded as one add per level, ids -1, -2, ..., at the first message's time;
    cancels and executions of orders the file never added are aimed at the seeded order of
    their side and price while it holds quantity. Without it such rows pass as they are and
    are counted as unknown ids.

    With the orderbook file and reconcile (the default), the market's first N levels are made
    equal to the orderbook row of every message: events added behind the message's own rows
    take lots off where the file shows none or fewer (a level's newest orders first) and put
    lots the file shows but the replay lacks at the front of their level ('S', fresh negative
    ids), since they rested there before the file showed them. See reconcile_with_orderbook.
    The feed's extra["message_end"] then holds the row after each message's rows and patches.

    Each message ends a venue event: the feed's event_end marks its last row (an execution's
    cancel, the last reconciliation row), so that a strategy sees the book only as the
    orderbook file does, after whole messages. The opening seed is one event.

    tick_size (dollars, e.g. 0.01) gives prices in ticks; without it the price unit is the
    file's 1/10,000 dollar. date (a datetime.date or "YYYY-MM-DD") makes ts_ns nanoseconds
    since the epoch, from that day's midnight in New York; without it ts_ns counts from
    midnight. Raises FeedFormatError naming the file and line for malformed input.
    """
    name = os.fspath(message_path)
    with open(name, "rb") as source:
        text = source.read()
    _check_no_bom(name, text)
    table, rounded = _parse_table(name, text, len(_FIELDS), decimal_column=0)
    time_ns, kind, order_id, size, price, direction = table
    _check_messages(name, time_ns, kind, size, direction)

    units = 1 if tick_size is None else tick_units(tick_size, PRICE_UNITS_PER_DOLLAR)
    notes: list[str] = []
    if rounded:
        notes.append(f"{rounded} times with more than 9 decimals rounded to the nanosecond")
    midnight_ns, time_zone = _midnight(date, notes)
    _check_epoch_range(name, time_ns, midnight_ns)

    # Rows that become events, and how many each gives (an execution gives two).
    mapped = kind <= 5
    events_per_row = np.where(kind == 4, 2, 1) * mapped
    # A hidden execution may trade between ticks (a midpoint order). It changes no book, and
    # only decides which own orders it passed, those at a strictly better price; so it goes
    # to the tick that keeps that set: an ask's price up, a bid's down.
    between = (kind == 5) & (price % units != 0)
    if between.any():
        price = price.copy()
        price[between] -= price[between] % units
        price[between & (direction == -1)] += units
        notes.append(f"{int(np.count_nonzero(between))} hidden executions between ticks "
                     f"placed on the next tick away from the spread")
    _check_grid(name, price, mapped, units, tick_size)
    _check_size(name, size, mapped)
    side = np.where(direction == 1, _BID, _ASK).astype(np.uint8)

    # Which cancels and executions name orders the file never added before them.
    names_order = (kind >= 2) & (kind <= 4)
    unknown = names_order & ~_added_before(order_id, kind == 1)
    aimed_id = order_id.copy()
    seeds = None
    if orderbook_path is not None:
        seeds = _read_seed(os.fspath(orderbook_path), kind, size, price, direction, units,
                           tick_size)
        _aim_at_seeds(seeds, unknown, side, price, size, aimed_id)
    unknown_passed = unknown & (aimed_id == order_id)

    # The events: each mapped row in file order, an execution as F then C.
    rows = np.repeat(np.arange(len(kind)), events_per_row)
    second = np.zeros(len(rows), bool)
    second[1:] = rows[1:] == rows[:-1]
    row_kind = kind[rows]
    action = np.full(len(rows), _CANCEL, np.uint8)
    action[row_kind == 1] = _ADD
    action[((row_kind == 4) & ~second) | (row_kind == 5)] = _EXECUTION
    columns = [time_ns[rows] + midnight_ns, action, side[rows], price[rows] // units,
               size[rows].astype(np.int32), np.where(row_kind == 5, 0, aimed_id[rows])]
    if seeds is not None:
        first_ns = int(time_ns[0]) + midnight_ns if len(time_ns) else midnight_ns
        seed_columns = [np.full(len(seeds.price), first_ns, np.int64),
                        np.full(len(seeds.price), _ADD, np.uint8), seeds.side,
                        seeds.price // units, seeds.size.astype(np.int32), seeds.order_id]
        columns = [np.concatenate([s, c]) for s, c in zip(seed_columns, columns)]

    patches: dict[str, int] = {}
    extra: dict[str, np.ndarray] = {}
    seed_rows = 0 if seeds is None else len(seeds.price)
    message_end = seed_rows + np.cumsum(events_per_row)
    if orderbook_path is not None and reconcile:
        columns, patches, message_end = reconcile_with_orderbook(
            os.fspath(orderbook_path), columns, seed_rows=seed_rows,
            message_end=message_end, message_ts_ns=time_ns + midnight_ns, units=units,
            tick_size=tick_size)
        extra["message_end"] = message_end
        notes.extend(_reconcile_notes(patches))
    elif orderbook_path is None:
        notes.extend(_window_note(name))
    event_end = _event_ends(len(columns[0]), seed_rows, message_end)

    ticker = _NAME.match(os.path.basename(name))
    feed = Feed.from_columns(
        *columns,
        tick_size=(units / PRICE_UNITS_PER_DOLLAR),
        instrument=ticker.group("ticker") if ticker else "",
        source=f"lobster:{os.path.basename(name)}",
        time_zone=time_zone,
        extra=extra,
        event_end=event_end,
    )
    n_exec = int(np.count_nonzero(kind == 4))
    report = make_report(
        feed, rows_read=len(kind),
        dropped={"cross trade (6)": int(np.count_nonzero(kind == 6)),
                 "trading halt (7)": int(np.count_nonzero(kind == 7))},
        expanded={"execution: cancel after the F": n_exec,
                  "opening book seed": 0 if seeds is None else len(seeds.price),
                  **{label: patches.get(key, 0) for key, label in _PATCH_KINDS.items()}},
        unknown_ids=int(np.count_nonzero(unknown_passed)), source=name,
        notes=tuple(notes) + (() if seeds is None else (
            f"{int(np.count_nonzero(unknown & ~unknown_passed))} rows of orders older than "
            f"the file aimed at the seeded levels",)))
    return feed, report


def _event_ends(rows: int, seed_rows: int, message_end: np.ndarray) -> np.ndarray:
    """The event-end marks of the feed: the opening seed is one event, and each message with
    the rows it gives (an execution and its cancel) and its reconciliation rows is another."""
    event_end = np.zeros(rows, np.uint8)
    ends = message_end[message_end > 0] - 1
    event_end[ends] = 1
    if seed_rows:
        event_end[seed_rows - 1] = 1
    if rows:
        event_end[-1] = 1
    return event_end


# The patch events of reconciliation by kind, as the report names them.
_PATCH_KINDS = {
    "left_window": "reconcile: cancel where the file shows no level",
    "trimmed": "reconcile: cancel of a level's newest lots",
    "restored": "reconcile: front add of lots the file shows",
}


def reconcile_with_orderbook(orderbook_path: str, columns: list[np.ndarray], *, seed_rows: int,
                             message_end: np.ndarray, message_ts_ns: np.ndarray, units: int,
                             tick_size: float | None
                             ) -> tuple[list[np.ndarray], dict[str, int], np.ndarray]:
    """The feed's six columns with each message's patches appended behind its rows, the
    patch counts, and the row after each message's rows and patches; one native pass over the
    events and the orderbook file's rows.

    After message k's rows, the market's levels of each side (own orders play no part) within
    the file's window (its best price to its last listed level; the whole side when it lists
    fewer levels than it has room for) equal orderbook row k:
    - lots at a price of the window that the row does not list leave, by cancels of every
      order there;
    - a listed level holding more than the row loses the difference from its newest orders,
      by cancels, so own orders keep the quantity ahead of them that they can;
    - a listed level holding less gains the difference as a front add ('S') of a fresh id,
      standing ahead of every own order there.
    Later cancels and executions of orders the replay never saw are aimed at such restored
    lots of their level (a cancel that finds none takes the level's newest order).
    """
    book = read_orderbook(orderbook_path, len(message_end), units, tick_size)
    ts_ns, action, side, price_ticks, size, order_id = (np.ascontiguousarray(c) for c in columns)
    first_patch_id = min(-1, int(order_id.min()) - 1 if len(order_id) else -1)
    reconciled, counts, message_end = _replay.reconcile_lobster(
        ts_ns.astype(np.int64, copy=False), action.astype(np.uint8, copy=False),
        side.astype(np.uint8, copy=False), price_ticks.astype(np.int64, copy=False),
        size.astype(np.int32, copy=False), order_id.astype(np.int64, copy=False),
        seed_rows=seed_rows, message_end=np.ascontiguousarray(message_end, np.int64),
        message_ts_ns=np.ascontiguousarray(message_ts_ns, np.int64), book=book,
        first_patch_id=first_patch_id)
    patches = {key: int(value) for key, value in counts.items()}
    return list(reconciled), patches, message_end


def read_orderbook(name: str, rows: int, units: int, tick_size: float | None) -> np.ndarray:
    """The orderbook file as a (rows, 4 x levels) int64 array in ticks: per level ask price,
    ask size, bid price, bid size; an empty level (LOBSTER's dummy price, size 0) reads as
    price 0, size 0. Raises FeedFormatError when its rows are not one per message, a size is
    negative or a listed price is off the tick."""
    with open(name, "rb") as source:
        data = source.read()
    first_line = data[:data.find(b"\n")] if b"\n" in data else data
    fields = first_line.count(b",") + 1
    if not first_line.strip() or fields % 4:
        raise FeedFormatError(f"{name}: line 1: expected 4 fields per level, found {fields}")
    table, _ = _parse_table(name, data, fields, decimal_column=None)
    book = np.stack(table, axis=1) if table else np.zeros((0, fields), np.int64)
    if len(book) != rows:
        raise FeedFormatError(f"{name}: {len(book):,} rows for {rows:,} messages; the "
                              f"orderbook file has one row per message")
    sizes = book[:, 1::2]
    negative = np.flatnonzero((sizes < 0).any(axis=1))
    if len(negative):
        raise FeedFormatError(f"{name}: line {int(negative[0]) + 1}: negative size")
    prices = book[:, 0::2]
    listed = sizes > 0
    off = np.flatnonzero((listed & (prices % units != 0)).any(axis=1))
    if len(off):
        raise FeedFormatError(f"{name}: line {int(off[0]) + 1}: a price is not a multiple of "
                              f"the tick {tick_size}")
    book[:, 0::2] = np.where(listed, prices // units, 0)
    return np.ascontiguousarray(book)


def _reconcile_notes(patches: dict[str, int]) -> list[str]:
    notes = [f"reconciled with the orderbook file after every message: "
             f"{patches['left_window_lots']:,} lots left where the file shows no level, "
             f"{patches['trimmed_lots']:,} trimmed from levels' newest orders, "
             f"{patches['restored_lots']:,} restored at the front of their levels"]
    aimed = patches["aimed_restored"] + patches["aimed_newest"]
    if aimed:
        notes.append(f"{aimed:,} rows of orders the replay never saw aimed at their level "
                     f"({patches['aimed_restored']:,} at restored lots, "
                     f"{patches['aimed_newest']:,} cancels at the newest order)")
    return notes


def _window_note(name: str) -> list[str]:
    """The note of a file of few levels read without its orderbook file."""
    found = _LEVELS.search(os.path.basename(name))
    if found is None or int(found.group("levels")) >= _FEW_LEVELS:
        return []
    levels = int(found.group("levels"))
    return [f"a file of {levels} level{'s' if levels != 1 else ''} without its orderbook "
            f"file: orders whose price leaves the first {levels} levels get no cancel, so "
            f"the replayed book drifts from the market's (give the orderbook file to "
            f"reconcile it)"]


def _midnight(date: dt.date | str | None, notes: list[str]) -> tuple[int, str]:
    """(epoch nanoseconds of the day's New York midnight, Feed.time_zone)."""
    if date is None:
        return 0, f"{TIME_ZONE}, nanoseconds after midnight (date not given)"
    day = _day(date)
    try:
        from zoneinfo import ZoneInfo, ZoneInfoNotFoundError
        try:
            offset = dt.datetime(day.year, day.month, day.day,
                                 tzinfo=ZoneInfo(TIME_ZONE)).utcoffset()
        except ZoneInfoNotFoundError:
            offset = None
    except ImportError:
        offset = None
    if offset is None:
        offset = _new_york_offset(day)
        notes.append(f"no time zone data for {TIME_ZONE}: used the US daylight-saving rules "
                     f"of 2007 on (UTC{offset.total_seconds() / 3600:+g} at midnight)")
    days = (day - dt.date(1970, 1, 1)).days
    seconds = days * 86_400 - int(offset.total_seconds())
    return seconds * 1_000_000_000, "UTC"


def _day(date: dt.date | str) -> dt.date:
    """The date asked for, within the years whose nanoseconds since the epoch fit int64."""
    try:
        day = dt.date.fromisoformat(date) if isinstance(date, str) else date
    except ValueError:
        raise ValueError(f"date {date!r} is not a date of the form YYYY-MM-DD") from None
    if not dt.date(1970, 1, 2) <= day <= dt.date(2262, 4, 10):
        raise ValueError(f"date {day.isoformat()} is outside 1970-01-02..2262-04-10, the days "
                         f"whose nanoseconds since the epoch fit int64")
    return day


def _new_york_offset(day: dt.date) -> dt.timedelta:
    """New York's offset at midnight by the rules in force since 2007: daylight time from the
    second Sunday of March to the first Sunday of November (both switch at 2:00)."""
    def sunday(month: int, nth: int) -> dt.date:
        first = dt.date(day.year, month, 1)
        return first + dt.timedelta(days=(6 - first.weekday()) % 7 + 7 * (nth - 1))

    summer = sunday(3, 2) < day <= sunday(11, 1)
    return dt.timedelta(hours=-4 if summer else -5)


def _check_no_bom(name: str, data: bytes) -> None:
    """A byte order mark (added by some editors) would read as part of the first time."""
    if data.startswith(b"\xef\xbb\xbf"):
        raise FeedFormatError(f"{name}: line 1: starts with a UTF-8 byte order mark; LOBSTER "
                              f"files are plain ASCII")


def _parse_table(name: str, data: bytes, n_fields: int,
                 decimal_column: int | None) -> tuple[list[np.ndarray], int]:
    """A comma-separated table of integers as n_fields int64 columns, and how many values
    were rounded; the column decimal_column holds decimals, returned as integer billionths
    rounded to the nearest one.

    Works on the file's bytes at once: the separators give every field's span; then each
    column is read eight digits at a time (see _Words), right-aligned at the field's end or
    decimal point, and every byte it reads is checked to be a digit.
    """
    if b"\r" in data:
        data = data.replace(b"\r\n", b"\n")
    if data and not data.endswith(b"\n"):
        data += b"\n"
    raw = np.frombuffer(data, np.uint8)
    # Separators are the only bytes at or below ',' in a valid file (digits, '-' and '.' lie
    # above it), so one comparison finds them; what else it finds is reported below.
    separator = np.flatnonzero(raw <= _COMMA)
    kind = raw[separator]
    is_newline = kind == _NEWLINE
    n_lines = int(np.count_nonzero(is_newline))
    if not n_lines:
        return [np.zeros(0, np.int64) for _ in range(n_fields)], 0
    if (len(separator) != n_lines * n_fields or not is_newline[n_fields - 1::n_fields].all()
            or not ((kind == _COMMA) | is_newline).all()):
        _raise_field_count(name, raw, separator, kind, n_fields)

    words = _Words(data, name, separator, n_fields)
    columns = []
    rounded = 0
    for column in range(n_fields):
        # A field runs from after the separator before it to the one that ends it.
        stop = separator[column::n_fields]
        if column:
            start = separator[column - 1::n_fields] + 1
        else:
            start = np.empty(n_lines, np.int64)
            start[0] = 0
            start[1:] = separator[n_fields - 1:-1:n_fields] + 1
        negative = raw[start] == _MINUS
        first = start + negative
        if column == decimal_column:
            dot = words.decimal_points(raw, first, stop, column)
            whole = words.integers(first, dot, column)
            words.check_time_range(whole, column)
            value = whole * 10 ** _DECIMALS
            fraction, rounded = words.billionths(dot, stop, column)
            value += fraction
            words.require_digits(stop - first - (dot < stop), column)
        else:
            value = words.integers(first, stop, column)
            words.require_digits(stop - first, column)
        np.negative(value, out=value, where=negative)
        columns.append(value)
    return columns, rounded


# Masks of a word's k high or k low bytes, k = 0..8.
_HIGH_BYTES = np.array([0] + [((1 << 8 * k) - 1) << 8 * (8 - k) for k in range(1, 9)],
                       np.uint64)
_LOW_BYTES = np.array([(1 << 8 * k) - 1 for k in range(9)], np.uint64)


class _Words:
    """The text as 8-byte little-endian words starting at every byte, so that eight digits
    are checked and read by one load and turned into their value by three multiply-and-mask
    steps. Knows the fields' spans to name the line and field of a bad one."""

    _PAD = 16
    _ZEROS = np.uint64(0x3030303030303030)

    def __init__(self, data: bytes, name: str, separator: np.ndarray, n_fields: int) -> None:
        padded = b"0" * self._PAD + data + b"0" * self._PAD
        self._buffer = padded
        self._words = np.ndarray(shape=(len(padded) - 7,), dtype="<u8", buffer=padded,
                                 strides=(1,))
        self._name, self._separator, self._n_fields = name, separator, n_fields

    def fail(self, row: int, column: int, what: str = "is not a number") -> FeedFormatError:
        field = row * self._n_fields + column
        start = int(self._separator[field - 1]) + 1 if field else 0
        text = self._buffer[self._PAD + start:
                            self._PAD + int(self._separator[field])].decode("latin-1")
        return FeedFormatError(f"{self._name}: line {row + 1}: field {column + 1} {what}: "
                               f"{text!r}")

    def _check(self, bad: np.ndarray, column: int, what: str = "is not a number") -> None:
        if bad.any():
            raise self.fail(int(np.argmax(bad)), column, what)

    def check_time_range(self, seconds: np.ndarray, column: int) -> None:
        """Whole seconds whose nanoseconds (with any fraction) fit int64: larger ones would
        wrap around to a time near midnight."""
        self._check(seconds >= _MAX_SECONDS, column, "is 2**63 ns or more")

    def require_digits(self, count: np.ndarray, column: int) -> None:
        """Every field of the column holds at least one digit."""
        self._check(count <= 0, column)

    def _value_of(self, word: np.ndarray, keep: np.ndarray, column: int) -> np.ndarray:
        """The kept bytes of each word (eight ASCII digits, the first in the lowest byte; the
        others read as '0') as their integer value; a kept byte that is no digit fails."""
        word = (word & keep) | (self._ZEROS & ~keep)
        high = word & np.uint64(0xF0F0F0F0F0F0F0F0)
        low = word & np.uint64(0x0F0F0F0F0F0F0F0F)
        # A digit is 0x30 to 0x39: high nibble 3, and a low nibble that stays below 16 + 6.
        self._check((high != np.uint64(0x3030303030303030))
                    | ((low + np.uint64(0x0606060606060606)) & np.uint64(0xF0F0F0F0F0F0F0F0)
                       != 0), column)
        x = low
        x = (x * np.uint64(10) + (x >> np.uint64(8))) & np.uint64(0x00FF00FF00FF00FF)
        x = (x * np.uint64(100) + (x >> np.uint64(16))) & np.uint64(0x0000FFFF0000FFFF)
        x = (x * np.uint64(10000) + (x >> np.uint64(32))) & np.uint64(0xFFFFFFFF)
        return x.astype(np.int64)

    def integers(self, first: np.ndarray, stop: np.ndarray, column: int) -> np.ndarray:
        """The integers written in text[first:stop] of each row (digits only, may be empty),
        eight digits per load from the end."""
        width = stop - first
        self._check(width > _MAX_PLACE + 1, column, "has too many digits")
        widest = int(width.max()) if len(width) else 0
        value = np.zeros(len(first), np.int64)
        for chunk in range((widest + 7) // 8):
            # The chunk's digits are the high bytes of the word that ends where they end.
            keep = _HIGH_BYTES[np.clip(width - 8 * chunk, 0, 8)]
            word = self._words[stop - 8 * chunk + (self._PAD - 8)]
            value += self._value_of(word, keep, column) * 10 ** (8 * chunk)
        return value

    def decimal_points(self, raw: np.ndarray, first: np.ndarray, stop: np.ndarray,
                       column: int) -> np.ndarray:
        """Each row's decimal point in the column, or the field's end when it has none."""
        dots = np.flatnonzero(raw == _DOT)
        if len(dots) == len(stop):
            row = np.arange(len(stop))  # one point per row: the common case, no search
        else:
            row = np.minimum(np.searchsorted(stop, dots), len(stop) - 1)
        inside = (dots >= first[row]) & (dots < stop[row])
        point = stop.copy()
        if not inside.all():
            # A decimal point outside the decimal column: name its field.
            where = int(dots[np.argmin(inside)])
            field = int(np.searchsorted(self._separator, where))
            raise self.fail(field // self._n_fields, field % self._n_fields)
        twice = np.flatnonzero(row[1:] == row[:-1])
        if len(twice):
            raise self.fail(int(row[twice[0]]), column)
        point[row] = dots
        return point

    def billionths(self, dot: np.ndarray, stop: np.ndarray, column: int
                   ) -> tuple[np.ndarray, int]:
        """The digits after each decimal point as billionths, rounded to the nearest one (text
        written from a binary float can carry more, 35821.088778456004); and how many were
        rounded. A field without a point has its dot at its end."""
        decimals = stop - dot - 1
        keep = _LOW_BYTES[np.clip(decimals, 0, 8)]
        value = self._value_of(self._words[dot + 1 + self._PAD], keep, column) * 10
        raw = np.frombuffer(self._buffer, np.uint8)[self._PAD:]
        more = np.flatnonzero(decimals > 8)
        ninth = raw[dot[more] + 9].astype(np.int64) - _ZERO
        self._check(np.bincount(more[(ninth < 0) | (ninth > 9)], minlength=len(dot)) > 0,
                    column)
        value[more] += ninth
        # Beyond the ninth decimal (rare): the tenth rounds, every one must be a digit.
        beyond = np.flatnonzero(decimals > 9)
        for row in beyond:
            tail = raw[dot[row] + 10:stop[row]]
            if not ((tail >= _ZERO) & (tail <= _ZERO + 9)).all():
                raise self.fail(int(row), column)
        value[beyond] += raw[dot[beyond] + 10] >= _ZERO + 5
        return value, len(beyond)


def _raise_field_count(name: str, raw: np.ndarray, separator: np.ndarray, kind: np.ndarray,
                       n_fields: int) -> None:
    newline = separator[kind == _NEWLINE]
    stray = separator[(kind != _NEWLINE) & (kind != _COMMA)]
    commas_before = np.cumsum(kind == _COMMA)[kind == _NEWLINE]
    per_line = np.diff(commas_before, prepend=0)
    wrong = np.flatnonzero(per_line != n_fields - 1)
    line = int(wrong[0]) if len(wrong) else len(newline)
    if len(stray) and int(np.searchsorted(newline, stray[0])) <= line:
        line = int(np.searchsorted(newline, stray[0]))
        raise FeedFormatError(f"{name}: line {line + 1}: unexpected byte "
                              f"{bytes(raw[stray[0]:stray[0] + 1])!r}")
    line_start = int(newline[line - 1]) + 1 if line else 0
    if line < len(newline) and int(newline[line]) == line_start:
        raise FeedFormatError(f"{name}: line {line + 1}: blank line, expected {n_fields} fields")
    raise FeedFormatError(f"{name}: line {line + 1}: expected {n_fields} fields, found "
                          f"{int(per_line[line]) + 1}")


def _time_text(ns: int) -> str:
    return f"{ns // 1_000_000_000}.{ns % 1_000_000_000:09d}".rstrip("0").rstrip(".")


def _check_messages(name: str, time_ns: np.ndarray, kind: np.ndarray, size: np.ndarray,
                    direction: np.ndarray) -> None:
    """Raises FeedFormatError for the first line that breaks a rule of the format."""
    problems: list[tuple[int, str]] = []

    def first(mask: np.ndarray) -> int | None:
        found = np.flatnonzero(mask)
        return int(found[0]) if len(found) else None

    row = first((kind < 1) | (kind > 7))
    if row is not None:
        problems.append((row, f"message type {int(kind[row])} is not one of 1 to 7"))
    row = first((direction != 1) & (direction != -1))
    if row is not None:
        problems.append((row, f"direction {int(direction[row])} is not 1 (buy) or -1 (sell)"))
    row = first(size < 0)
    if row is not None:
        problems.append((row, f"negative size {int(size[row])}"))
    row = first(time_ns < 0)
    if row is not None:
        problems.append((row, f"negative time {int(time_ns[row])} ns"))
    back = first(time_ns[1:] < time_ns[:-1])
    if back is not None:
        row = back + 1
        problems.append((row, f"time {_time_text(int(time_ns[row]))} is before the previous "
                              f"line's {_time_text(int(time_ns[row - 1]))}"))
    if problems:
        row, what = min(problems)
        raise FeedFormatError(f"{name}: line {row + 1}: {what}")


def _check_epoch_range(name: str, time_ns: np.ndarray, midnight_ns: int) -> None:
    """Times after the day's midnight must stay within int64 nanoseconds since the epoch."""
    if len(time_ns) and int(time_ns.max()) + midnight_ns > 2**63 - 1:
        row = int(np.argmax(time_ns))
        raise FeedFormatError(f"{name}: line {row + 1}: time {_time_text(int(time_ns[row]))} "
                              f"after the date's midnight is 2**63 ns or more since the epoch")


def _check_grid(name: str, price: np.ndarray, mapped: np.ndarray, units: int,
                tick_size: float | None) -> None:
    if units == 1:
        return
    off = np.flatnonzero(mapped & (price % units != 0))
    if len(off):
        row = int(off[0])
        raise FeedFormatError(f"{name}: line {row + 1}: price {int(price[row])} is not a "
                              f"multiple of the tick {tick_size}")


def _check_size(name: str, size: np.ndarray, mapped: np.ndarray) -> None:
    big = np.flatnonzero(mapped & (size > np.iinfo(np.int32).max))
    if len(big):
        row = int(big[0])
        raise FeedFormatError(f"{name}: line {row + 1}: size {int(size[row])} does not fit "
                              f"the feed's 32-bit size")


def _added_before(order_id: np.ndarray, is_add: np.ndarray) -> np.ndarray:
    """For each row, whether an add of its order id comes at an earlier row."""
    add_rows = np.flatnonzero(is_add)
    known, first_index = np.unique(order_id[add_rows], return_index=True)
    if not len(known):
        return np.zeros(len(order_id), bool)
    at = np.minimum(np.searchsorted(known, order_id), len(known) - 1)
    later = add_rows[first_index][at] < np.arange(len(order_id))
    found: np.ndarray = (known[at] == order_id) & later
    return found


class _Seed:
    """The opening book as one order per level: side, price (file units), size, id."""

    def __init__(self, levels: list[tuple[int, int, int]]) -> None:
        self.side = np.array([side for side, _, _ in levels], np.uint8)
        self.price = np.array([price for _, price, _ in levels], np.int64)
        self.size = np.array([size for _, _, size in levels], np.int64)
        self.order_id = -np.arange(1, len(levels) + 1, dtype=np.int64)


def _read_seed(name: str, kind: np.ndarray, size: np.ndarray, price: np.ndarray,
               direction: np.ndarray, units: int, tick_size: float | None) -> _Seed:
    """The book before message 0: orderbook row 0 (the book after it) with message 0 undone.
    Dummy levels (size 0) are left out. Bids come best first, then asks best first."""
    with open(name, "rb") as source:
        line = source.readline()
    fields = line.count(b",") + 1
    if not line.strip() or fields % 4:
        raise FeedFormatError(f"{name}: line 1: expected 4 fields per level, found {fields}")
    row = [int(column[0]) for column in _parse_table(name, line, fields, decimal_column=None)[0]]
    book: dict[tuple[int, int], int] = {}
    for level in range(fields // 4):
        ask_price, ask_size, bid_price, bid_size = (int(v) for v in row[4 * level:4 * level + 4])
        for side, level_price, level_size in ((_ASK, ask_price, ask_size),
                                              (_BID, bid_price, bid_size)):
            _check_level_size(name, level_size)
            if level_size:
                book[(side, level_price)] = book.get((side, level_price), 0) + level_size
    if len(kind) and kind[0] <= 4:
        key = (_BID if direction[0] == 1 else _ASK, int(price[0]))
        change = -int(size[0]) if kind[0] == 1 else int(size[0])
        book[key] = book.get(key, 0) + change
        if book[key] < 0:
            raise FeedFormatError(f"{name}: line 1: the book does not hold message 1's add of "
                                  f"{int(size[0])} at {key[1]}")
    for (_, level_price) in book:
        if level_price % units:
            raise FeedFormatError(f"{name}: line 1: price {level_price} is not a multiple "
                                  f"of the tick {tick_size}")
    bids = sorted(((s, p, q) for (s, p), q in book.items() if s == _BID and q),
                  key=lambda level: -level[1])
    asks = sorted(((s, p, q) for (s, p), q in book.items() if s == _ASK and q),
                  key=lambda level: level[1])
    return _Seed(bids + asks)


def _check_level_size(name: str, size: int) -> None:
    """An orderbook level's size seeds an order of the feed's 32-bit size."""
    if size < 0:
        raise FeedFormatError(f"{name}: line 1: negative size {size}")
    if size > _MAX_SIZE:
        raise FeedFormatError(f"{name}: line 1: size {size} does not fit the feed's 32-bit "
                              f"size")


def _aim_at_seeds(seed: _Seed, unknown: np.ndarray, side: np.ndarray, price: np.ndarray,
                  size: np.ndarray, aimed_id: np.ndarray) -> None:
    """Points the rows of orders older than the file at the seeded order of their side and
    price, in file order, while the quantity they take stays within the seeded size."""
    rows = np.flatnonzero(unknown)
    if not len(rows) or not len(seed.price):
        return
    seed_key = seed.price * 2 + (seed.side == _BID)
    order = np.argsort(seed_key)
    row_key = price[rows] * 2 + (side[rows] == _BID)
    at = np.minimum(np.searchsorted(seed_key[order], row_key), len(order) - 1)
    matched = seed_key[order][at] == row_key
    rows, level = rows[matched], order[at][matched]
    # Rows per level in file order (a stable sort keeps it), the quantity taken before each.
    by_level = np.argsort(level, kind="stable")
    rows, level = rows[by_level], level[by_level]
    taken = np.cumsum(size[rows])
    starts = np.flatnonzero(np.r_[True, level[1:] != level[:-1]])
    group = np.cumsum(np.r_[True, level[1:] != level[:-1]]) - 1
    taken_before = taken - size[rows] - (taken - size[rows])[starts][group]
    hits = taken_before < seed.size[level]
    aimed_id[rows[hits]] = seed.order_id[level[hits]]
