"""The feed container: six event columns, plus what their numbers mean.

Row i is one market-by-order event: ts_ns (int64 nanoseconds), action (uint8 byte, see
ACTIONS), side (uint8 b"B" or b"A"), price_ticks (int64 ticks), size (int32 lots) and order_id
(int64). The columns go to either native face as they are, without a copy.
"""

from __future__ import annotations

import os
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
_FORMAT_VERSION = 1


@dataclass(frozen=True, eq=False)
class Feed:
    """Six parallel event columns of one instrument and what their numbers mean.

    tick_size is the currency value of one price tick (None when unknown: prices are then in
    the source's own units); instrument and source name where the rows came from; time_zone
    says what ts_ns counts from ("UTC" for nanoseconds since the epoch).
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

    @classmethod
    def from_columns(cls, ts_ns: Any, action: Any, side: Any, price_ticks: Any, size: Any,
                     order_id: Any, **meta: Any) -> Feed:
        """A feed from any array-likes, converted to the column types (actions and sides may
        be given as bytes such as b"AACT")."""
        values = (ts_ns, action, side, price_ticks, size, order_id)
        columns: dict[str, Any] = {}
        for (name, dtype), value in zip(COLUMNS, values):
            if isinstance(value, (bytes, bytearray)):
                value = np.frombuffer(value, np.uint8)
            columns[name] = np.ascontiguousarray(value, dtype=dtype)
        return cls(**columns, **meta)

    def columns(self) -> tuple[np.ndarray, ...]:
        """The six columns in the order the replay methods take them."""
        return (self.ts_ns, self.action, self.side, self.price_ticks, self.size, self.order_id)

    def __len__(self) -> int:
        return len(self.ts_ns)

    def __getitem__(self, rows: slice) -> Feed:
        """Rows by slice, as views of the same memory."""
        if not isinstance(rows, slice) or rows.step not in (None, 1):
            raise TypeError("a Feed is sliced by a contiguous row range, e.g. feed[10:20]")
        views: dict[str, Any] = {name: getattr(self, name)[rows] for name in _COLUMN_NAMES}
        return replace(self, **views)

    def between(self, start_ts: int | None = None, stop_ts: int | None = None) -> Feed:
        """The rows with start_ts <= ts_ns < stop_ts (times must not go backwards)."""
        first = 0 if start_ts is None else int(np.searchsorted(self.ts_ns, start_ts, "left"))
        last = len(self) if stop_ts is None else int(np.searchsorted(self.ts_ns, stop_ts, "left"))
        return self[first:max(first, last)]

    @classmethod
    def concat(cls, feeds: Sequence[Feed]) -> Feed:
        """Feeds one after another (days of one instrument), with the first feed's meaning."""
        if not feeds:
            raise ValueError("Feed.concat needs at least one feed")
        first = feeds[0]
        for other in feeds[1:]:
            if other.tick_size != first.tick_size:
                raise ValueError(f"cannot concatenate feeds of tick sizes {first.tick_size} "
                                 f"and {other.tick_size}")
        merged: dict[str, Any] = {name: np.concatenate([getattr(f, name) for f in feeds])
                  for name in _COLUMN_NAMES}
        return replace(first, **merged)

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the feed to one .npz file (columns and meaning)."""
        meta = np.array([repr({"version": _FORMAT_VERSION, "tick_size": self.tick_size,
                               "instrument": self.instrument, "source": self.source,
                               "time_zone": self.time_zone})])
        with open(path, "wb") as out:
            np.savez(out, meta=meta, **{name: getattr(self, name) for name in _COLUMN_NAMES})

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Feed:
        """Reads a feed written by save."""
        import ast

        with np.load(path, allow_pickle=False) as data:
            missing = [n for n in ("meta", *_COLUMN_NAMES) if n not in data.files]
            if missing:
                raise ValueError(f"{os.fspath(path)} is not a saved feed: no {', '.join(missing)}")
            meta = ast.literal_eval(str(data["meta"][0]))
            if meta.get("version") != _FORMAT_VERSION:
                raise ValueError(f"{os.fspath(path)}: unknown feed file version "
                                 f"{meta.get('version')!r}")
            columns: dict[str, Any] = {name: np.ascontiguousarray(data[name])
                                       for name in _COLUMN_NAMES}
        return cls(**columns, tick_size=meta["tick_size"], instrument=meta["instrument"],
                   source=meta["source"], time_zone=meta["time_zone"])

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
