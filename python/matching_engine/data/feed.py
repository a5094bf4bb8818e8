"""The feed container: six event columns, plus what their numbers mean.

Row i is one market-by-order event: ts_ns (int64 nanoseconds), action (uint8 byte, see
ACTIONS), side (uint8 b"B" or b"A"), price_ticks (int64 ticks), size (int32 lots) and order_id
(int64). The columns go to either native face as they are, without a copy.

Two optional columns say more about time: event_end (uint8, 1 where a row is the last of a
venue event, whose rows the venue applied together; absent, every row ends an event) and
ts_event_ns (int64, the venue's own time of the row where the source has one, beside ts_ns,
the time the row was received).
"""

from __future__ import annotations

import math
import os
import zipfile
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np

# The action bytes of the replay and what each does.
ACTIONS: dict[str, str] = {
    "A": "add",
    "C": "cancel",
    "M": "modify",
    "T": "trade (front of the queue first)",
    "F": "execution of the named resting order",
    "R": "clear of the book",
    "S": "add at the front of its queue (quantity that rested there before the feed showed it)",
}

COLUMNS: tuple[tuple[str, np.dtype[Any]], ...] = (
    ("ts_ns", np.dtype(np.int64)),
    ("action", np.dtype(np.uint8)),
    ("side", np.dtype(np.uint8)),
    ("price_ticks", np.dtype(np.int64)),
    ("size", np.dtype(np.int32)),
    ("order_id", np.dtype(np.int64)),
)
_COLUMN_NAMES = tuple(name for name, _ in COLUMNS)
# The optional columns, each None when the source has none.
OPTIONAL_COLUMNS: tuple[tuple[str, np.dtype[Any]], ...] = (
    ("event_end", np.dtype(np.uint8)),
    ("ts_event_ns", np.dtype(np.int64)),
)
_OPTIONAL_NAMES = tuple(name for name, _ in OPTIONAL_COLUMNS)
_FORMAT_VERSION = 1
_CLEAR, _CANCEL = ord("R"), ord("C")
_META_KEYS = ("tick_size", "instrument", "source", "time_zone")


@dataclass(frozen=True, eq=False)
class Feed:
    """Six parallel event columns of one instrument and what their numbers mean.

    tick_size is the currency value of one price tick (None when unknown: prices are then in
    the source's own units); instrument and source name where the rows came from; time_zone
    says what ts_ns counts from ("UTC" for nanoseconds since the epoch).

    event_end (uint8, or None) marks with 1 the last row of each venue event: a strategy sees
    the book only between events, never between the rows of one (a message and its
    reconciliation rows, a trade and the cancels it causes). Without it every row ends an
    event. ts_event_ns (int64, or None) is the venue's time of each row where the source
    has one (DBN's ts_event); ts_ns is then the time the row was received.

    A feed is checked when made: times never go backwards (ts_event_ns neither), sizes are not
    negative, prices are positive (a clear's and a cancel's are ignored), event_end holds only
    0 and 1 and marks the last row, and tick_size is None or positive and finite; a ValueError
    names the first row or field that breaks a rule.
    """

    ts_ns: np.ndarray
    action: np.ndarray
    side: np.ndarray
    price_ticks: np.ndarray
    size: np.ndarray
    order_id: np.ndarray
    tick_size: float | None = None
    instrument: str = ""
    source: str = ""
    time_zone: str = "UTC"
    extra: dict[str, Any] = field(default_factory=dict)
    event_end: np.ndarray | None = field(default=None, kw_only=True)
    ts_event_ns: np.ndarray | None = field(default=None, kw_only=True)

    def __post_init__(self) -> None:
        length = None
        for name, dtype in COLUMNS:
            column = getattr(self, name)
            if not isinstance(column, np.ndarray):
                raise TypeError(f"Feed.{name} must be a numpy array, not {type(column).__name__}")
            if column.dtype != dtype or column.ndim != 1:
                raise ValueError(f"Feed.{name} must be a one-dimensional {dtype} array, "
                                 f"got {column.ndim}-dimensional {column.dtype}")
            if not column.flags.c_contiguous:
                raise ValueError(f"Feed.{name} must be contiguous")
            if length is not None and len(column) != length:
                raise ValueError("Feed columns must have equal length")
            length = len(column)
        for name, dtype in OPTIONAL_COLUMNS:
            column = getattr(self, name)
            if column is None:
                continue
            if not isinstance(column, np.ndarray):
                raise TypeError(f"Feed.{name} must be a numpy array or None, not "
                                f"{type(column).__name__}")
            if column.dtype != dtype or column.ndim != 1 or not column.flags.c_contiguous:
                raise ValueError(f"Feed.{name} must be a one-dimensional contiguous {dtype} "
                                 f"array, got {column.ndim}-dimensional {column.dtype}")
            if len(column) != length:
                raise ValueError(f"Feed.{name} must have one value per row ({length}), got "
                                 f"{len(column)}")
        check_tick_size(self.tick_size)
        self._check_rows()
        self._check_times()

    def _check_rows(self) -> None:
        """ValueError naming the first row whose time goes back, size is negative or price is
        not positive. A time going back would stall the run's clock; a negative size would
        queue negative lots; a price of 0 or below reads as an empty side."""
        problems: list[tuple[int, str]] = []
        back = np.flatnonzero(self.ts_ns[1:] < self.ts_ns[:-1])
        if len(back):
            row = int(back[0]) + 1
            problems.append((row, f"ts_ns {int(self.ts_ns[row])} is before the previous row's "
                                  f"{int(self.ts_ns[row - 1])}"))
        negative = np.flatnonzero(self.size < 0)
        if len(negative):
            row = int(negative[0])
            problems.append((row, f"size {int(self.size[row])} is negative"))
        # A clear has no price and a cancel finds its order by id, as the replay reads them.
        priced = (self.action != _CLEAR) & (self.action != _CANCEL)
        unpriced = np.flatnonzero((self.price_ticks <= 0) & priced)
        if len(unpriced):
            row = int(unpriced[0])
            problems.append((row, f"price_ticks {int(self.price_ticks[row])} is not positive"))
        if problems:
            row, what = min(problems)
            raise ValueError(f"Feed row {row}: {what}")

    def _check_times(self) -> None:
        """ValueError naming the first row of the optional columns that breaks a rule: a venue
        time going back, an event-end mark other than 0 or 1, or a last row that ends no
        event (its event would never be seen whole)."""
        if self.ts_event_ns is not None:
            back = np.flatnonzero(self.ts_event_ns[1:] < self.ts_event_ns[:-1])
            if len(back):
                row = int(back[0]) + 1
                raise ValueError(f"Feed row {row}: ts_event_ns {int(self.ts_event_ns[row])} is "
                                 f"before the previous row's {int(self.ts_event_ns[row - 1])}")
        if self.event_end is not None and len(self.event_end):
            odd = np.flatnonzero(self.event_end > 1)
            if len(odd):
                row = int(odd[0])
                raise ValueError(f"Feed row {row}: event_end {int(self.event_end[row])} is not "
                                 f"0 or 1")
            if not self.event_end[-1]:
                raise ValueError(f"Feed row {len(self) - 1}: the last row must end an event "
                                 f"(event_end 1)")

    @classmethod
    def from_columns(cls, ts_ns: Any, action: Any, side: Any, price_ticks: Any, size: Any,
                     order_id: Any, *, event_end: Any = None, ts_event_ns: Any = None,
                     **meta: Any) -> Feed:
        """A feed from any array-likes, converted to the column types (actions and sides may
        be given as bytes such as b"AACT"; event_end as bools or 0/1)."""
        values = (ts_ns, action, side, price_ticks, size, order_id)
        columns: dict[str, Any] = {}
        for (name, dtype), value in zip(COLUMNS, values):
            if isinstance(value, (bytes, bytearray)):
                value = np.frombuffer(value, np.uint8)
            columns[name] = np.ascontiguousarray(value, dtype=dtype)
        for (name, dtype), value in zip(OPTIONAL_COLUMNS, (event_end, ts_event_ns)):
            if value is not None:
                columns[name] = np.ascontiguousarray(value, dtype=dtype)
        return cls(**columns, **meta)

    def columns(self) -> tuple[np.ndarray, ...]:
        """The six columns in the order the replay methods take them."""
        return (self.ts_ns, self.action, self.side, self.price_ticks, self.size, self.order_id)

    def event_ends(self) -> np.ndarray:
        """The event-end marks, every row ending an event when the feed has none."""
        if self.event_end is not None:
            return self.event_end
        return np.ones(len(self), np.uint8)

    def __len__(self) -> int:
        return len(self.ts_ns)

    def __getitem__(self, rows: slice) -> Feed:
        """Rows by slice, as views of the same memory."""
        if not isinstance(rows, slice) or rows.step not in (None, 1):
            raise TypeError("a Feed is sliced by a contiguous row range, e.g. feed[10:20]")
        # The rows of a checked feed keep its rules, so the views skip the checks.
        part = object.__new__(type(self))
        for name, value in vars(self).items():
            sliced = name in _COLUMN_NAMES or (name in _OPTIONAL_NAMES and value is not None)
            object.__setattr__(part, name, value[rows] if sliced else value)
        return part

    def between(self, start_ts: int | None = None, stop_ts: int | None = None) -> Feed:
        """The rows with start_ts <= ts_ns < stop_ts (times must not go backwards)."""
        first = 0 if start_ts is None else int(np.searchsorted(self.ts_ns, start_ts, "left"))
        last = len(self) if stop_ts is None else int(np.searchsorted(self.ts_ns, stop_ts, "left"))
        return self[first:max(first, last)]

    @classmethod
    def concat(cls, feeds: Sequence[Feed]) -> Feed:
        """Feeds one after another (days of one instrument), with the first feed's meaning.

        Several feeds must count time since the epoch (time_zone "UTC": days loaded with their
        dates), each starting no earlier than the one before ends; ValueError otherwise.
        """
        if not feeds:
            raise ValueError("Feed.concat needs at least one feed")
        first = feeds[0]
        for other in feeds[1:]:
            if other.tick_size != first.tick_size:
                raise ValueError(f"cannot concatenate feeds of tick sizes {first.tick_size} "
                                 f"and {other.tick_size}")
        if len(feeds) > 1:
            _check_days_in_order(feeds)
        return _joined(feeds, "Feed.concat")

    @classmethod
    def join(cls, chunks: Sequence[Feed]) -> Feed:
        """Consecutive chunks of one stretch of a feed (as a source gives them) as one feed,
        with the first chunk's meaning; the joined rows are checked as any feed's are."""
        if not chunks:
            raise ValueError("Feed.join needs at least one chunk")
        first = chunks[0]
        for chunk in chunks[1:]:
            if (chunk.tick_size, chunk.time_zone) != (first.tick_size, first.time_zone):
                raise ValueError("Feed.join: the chunks differ in tick size or time zone")
        return _joined(chunks, "Feed.join")

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the feed to one .npz file (columns, the optional ones it has, and
        meaning)."""
        meta = np.array([repr({"version": _FORMAT_VERSION, "tick_size": self.tick_size,
                               "instrument": self.instrument, "source": self.source,
                               "time_zone": self.time_zone})])
        optional = {name: getattr(self, name) for name in _OPTIONAL_NAMES
                    if getattr(self, name) is not None}
        with open(path, "wb") as out:
            np.savez(out, meta=meta, **{name: getattr(self, name) for name in _COLUMN_NAMES},
                     **optional)

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Feed:
        """Reads a feed written by save. Every column's declared size is checked against the
        bytes the file holds for it before anything is read; ValueError names the file and
        the column or field that is wrong."""
        import ast

        name = os.fspath(path)
        _check_saved_columns(name)
        with np.load(name, allow_pickle=False) as data:
            try:
                meta = ast.literal_eval(str(data["meta"][0]))
            except (ValueError, SyntaxError, IndexError, TypeError, MemoryError,
                    RecursionError):
                meta = None
            if not isinstance(meta, dict):
                raise ValueError(f"{name}: the feed's meta is not readable")
            if meta.get("version") != _FORMAT_VERSION:
                raise ValueError(f"{name}: unknown feed file version {meta.get('version')!r}")
            missing = [key for key in _META_KEYS if key not in meta]
            if missing:
                raise ValueError(f"{name}: the feed's meta has no {', '.join(missing)}")
            columns: dict[str, Any] = {name: np.ascontiguousarray(data[name])
                                       for name in _COLUMN_NAMES + _OPTIONAL_NAMES
                                       if name in data}
        try:
            return cls(**columns, **{key: meta[key] for key in _META_KEYS})
        except (TypeError, ValueError) as error:
            raise ValueError(f"{name}: {error}") from None

    def summary(self) -> dict[str, Any]:
        """Rows, counts per action, time span and price range."""
        codes, counts = np.unique(self.action, return_counts=True)
        priced = self.price_ticks[self.action != ord("R")]
        return {
            "rows": len(self),
            "actions": {chr(int(c)): int(n) for c, n in zip(codes, counts)},
            "first_ts_ns": int(self.ts_ns[0]) if len(self) else None,
            "last_ts_ns": int(self.ts_ns[-1]) if len(self) else None,
            "min_price_ticks": int(priced.min()) if len(priced) else None,
            "max_price_ticks": int(priced.max()) if len(priced) else None,
            "tick_size": self.tick_size,
            "instrument": self.instrument,
            "source": self.source,
        }

    def __repr__(self) -> str:
        span = ""
        if len(self):
            span = f", ts_ns {int(self.ts_ns[0])}..{int(self.ts_ns[-1])}"
        return (f"Feed({len(self)} rows{span}, tick_size={self.tick_size}, "
                f"instrument={self.instrument!r}, source={self.source!r})")


def _joined(feeds: Sequence[Feed], caller: str) -> Feed:
    """The feeds' rows one after another, optional columns included, with the first feed's
    meaning."""
    merged: dict[str, Any] = {name: np.concatenate([getattr(f, name) for f in feeds])
                              for name in _COLUMN_NAMES}
    if any(f.event_end is not None for f in feeds):
        merged["event_end"] = np.concatenate([f.event_ends() for f in feeds])
    venue = [f.ts_event_ns is not None for f in feeds]
    if any(venue) and not all(venue):
        raise ValueError(f"{caller}: some feeds have venue times (ts_event_ns) and others not")
    if all(venue):
        merged["ts_event_ns"] = np.concatenate([f.ts_event_ns for f in feeds])
    return replace(feeds[0], **merged)


def check_tick_size(tick_size: Any) -> None:
    """ValueError unless tick_size is None or a positive, finite number."""
    if tick_size is None:
        return
    if isinstance(tick_size, bool) or not isinstance(tick_size, (int, float, np.integer,
                                                                np.floating)):
        raise ValueError(f"tick_size must be a number, got {tick_size!r}")
    if not (math.isfinite(tick_size) and tick_size > 0):
        raise ValueError(f"tick_size must be positive and finite, got {tick_size!r}")


def _check_days_in_order(feeds: Sequence[Feed]) -> None:
    """Feeds to join must count time from one origin, the epoch, and follow each other: times
    after midnight of two days would restart, and day 2 would replay on day 1's book."""
    for index, feed in enumerate(feeds):
        if feed.time_zone != "UTC":
            raise ValueError(f"Feed.concat: feed {index} ({feed.source or 'no source'}) counts "
                             f"time as {feed.time_zone!r}, not since the epoch; load each day "
                             f"with its date")
    for index in range(1, len(feeds)):
        before, after = feeds[index - 1], feeds[index]
        if len(before) and len(after) and after.ts_ns[0] < before.ts_ns[-1]:
            raise ValueError(f"Feed.concat: feed {index} starts at ts_ns {int(after.ts_ns[0])}, "
                             f"before feed {index - 1} ends at {int(before.ts_ns[-1])}")


def _check_saved_columns(name: str) -> None:
    """ValueError unless the file is a zip of the meta and the six columns (and any optional
    ones), each stored as written (not compressed) with a declared shape that matches its
    bytes in the file: a small compressed file must not make the loader allocate
    gigabytes."""
    try:
        archive = zipfile.ZipFile(name)
    except (zipfile.BadZipFile, OSError) as error:
        if isinstance(error, FileNotFoundError):
            raise
        raise ValueError(f"{name} is not a saved feed: {error}") from None
    with archive:
        members = {info.filename: info for info in archive.infolist()}
        missing = [n for n in ("meta", *_COLUMN_NAMES) if f"{n}.npy" not in members]
        if missing:
            raise ValueError(f"{name} is not a saved feed: no {', '.join(missing)}")
        file_size = os.path.getsize(name)
        optional = [n for n in _OPTIONAL_NAMES if f"{n}.npy" in members]
        for column in ("meta", *_COLUMN_NAMES, *optional):
            info = members[f"{column}.npy"]
            if info.compress_type != zipfile.ZIP_STORED:
                raise ValueError(f"{name}: column {column} is compressed; a saved feed stores "
                                 f"its columns as Feed.save writes them")
            if info.header_offset + info.compress_size > file_size:
                raise ValueError(f"{name}: column {column} claims {info.compress_size} bytes "
                                 f"at byte {info.header_offset}, past the file's end")
            with archive.open(info) as member:
                try:
                    version = np.lib.format.read_magic(member)
                    read_header = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                                   else np.lib.format.read_array_header_2_0)
                    shape, _, dtype = read_header(member)
                except ValueError as error:
                    raise ValueError(f"{name}: column {column}: {error}") from None
                declared = math.prod(shape) * dtype.itemsize
                held = info.file_size - member.tell()
            if declared != held:
                raise ValueError(f"{name}: column {column} declares shape {shape} of {dtype} "
                                 f"({declared} bytes) but the file holds {held} bytes of it")
