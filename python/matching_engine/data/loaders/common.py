"""What every loader shares: the report of what it read, mapped and dropped, and its error."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from matching_engine.data.feed import Feed


class FeedFormatError(ValueError):
    """A file that is not what its format says; the message names the file and the line
    (text formats, 1-based) or the byte offset (binary formats) where it goes wrong."""


@dataclass(frozen=True)
class LoadReport:
    """What a loader read and what it made of it.

    rows_read counts the file's rows (records); each is either mapped to events or dropped
    for a reason: rows_read == rows_mapped + sum(dropped.values()). events counts the feed's
    rows per action letter; a mapped row gives one event, and expanded counts the events
    beyond that one (an execution followed by the cancel that carries its book change, a
    modify split into cancel and add, the orders that seed the opening book):
    sum(events.values()) == rows_mapped + sum(expanded.values()). unknown_ids counts rows
    that name an order the file never added before them. tick_size is the currency value of
    one price tick of the feed.

    crossed_rows and locked_rows count the feed's rows after which its book, replayed alone,
    had the best bid above (crossed) or at (locked) the best ask; crossed_seconds and
    locked_seconds the feed time it spent so, of feed_seconds from the first row to the last;
    first_crossed_ts_ns the time it first crossed (None: never).
    """

    rows_read: int
    rows_mapped: int
    events: dict[str, int]
    dropped: dict[str, int]
    expanded: dict[str, int]
    unknown_ids: int
    first_ts_ns: int | None
    last_ts_ns: int | None
    tick_size: float | None
    source: str = ""
    notes: tuple[str, ...] = field(default=())
    crossed_rows: int = 0
    locked_rows: int = 0
    feed_seconds: float = 0.0
    crossed_seconds: float = 0.0
    locked_seconds: float = 0.0
    first_crossed_ts_ns: int | None = None

    def __str__(self) -> str:
        counts: list[tuple[str, int]] = [("rows read", self.rows_read),
                                         ("rows mapped", self.rows_mapped)]
        counts += [(f"dropped: {reason}", n) for reason, n in self.dropped.items()]
        counts += [(f"events {action}", n) for action, n in self.events.items()]
        counts += [(f"added: {reason}", n) for reason, n in self.expanded.items()]
        counts.append(("unknown ids", self.unknown_ids))
        counts += [("crossed rows", self.crossed_rows), ("locked rows", self.locked_rows)]
        rows = [(label, f"{n:,}") for label, n in counts]
        rows += [("crossed seconds", f"{self.crossed_seconds:,.3f}"),
                 ("locked seconds", f"{self.locked_seconds:,.3f}")]
        rows += [("first ts_ns", str(self.first_ts_ns)), ("last ts_ns", str(self.last_ts_ns)),
                 ("tick size", str(self.tick_size))]
        label_width = max(len(label) for label, _ in rows)
        value_width = max(len(value) for _, value in rows)
        lines = [f"LoadReport of {self.source}"] if self.source else []
        lines += [f"  {label:<{label_width}}  {value:>{value_width}}" for label, value in rows]
        lines += [f"  note: {note}" for note in self.notes]
        return "\n".join(lines)


def count_actions(action: np.ndarray) -> dict[str, int]:
    """Events per action letter, in the feed's action order."""
    counts = {letter: int(np.count_nonzero(action == ord(letter))) for letter in "ACMTFRS"}
    return {letter: n for letter, n in counts.items() if n}


def make_report(feed: Feed, *, rows_read: int, dropped: dict[str, int],
                expanded: dict[str, int], unknown_ids: int, source: str,
                notes: tuple[str, ...] = ()) -> LoadReport:
    """The report of a finished load; dropped and expanded keep only their non-zero counts."""
    dropped = {reason: int(n) for reason, n in dropped.items() if n}
    expanded = {reason: int(n) for reason, n in expanded.items() if n}
    rows_mapped = rows_read - sum(dropped.values())
    integrity = book_integrity(feed)
    return LoadReport(
        rows_read=int(rows_read),
        rows_mapped=int(rows_mapped),
        events=count_actions(feed.action),
        dropped=dropped,
        expanded=expanded,
        unknown_ids=int(unknown_ids),
        first_ts_ns=int(feed.ts_ns[0]) if len(feed) else None,
        last_ts_ns=int(feed.ts_ns[-1]) if len(feed) else None,
        tick_size=feed.tick_size,
        source=source,
        notes=notes,
        crossed_rows=integrity["crossed_rows"],
        locked_rows=integrity["locked_rows"],
        feed_seconds=integrity["feed_ns"] / 1e9,
        crossed_seconds=integrity["crossed_ns"] / 1e9,
        locked_seconds=integrity["locked_ns"] / 1e9,
        first_crossed_ts_ns=(None if integrity["first_crossed_ts_ns"] < 0
                             else integrity["first_crossed_ts_ns"]),
    )


def book_integrity(feed: Feed) -> dict[str, int]:
    """How the feed's book stood after each of its rows, replayed alone natively: the counts
    of Engine.book_integrity. A feed whose rows a replay refuses counts the rows before."""
    from matching_engine.engine import Engine

    engine = Engine()
    try:
        engine.replay(feed)
    except ValueError:
        pass  # the counts cover the rows before the refused one
    return engine.book_integrity()


def tick_units(tick_size: float, units_per_currency: int) -> int:
    """A tick size in currency as a whole number of the file's price units; ValueError when it
    is not one (a tick of 0.003 cannot be expressed in units of 0.01)."""
    if not (isinstance(tick_size, (int, float)) and math.isfinite(tick_size) and tick_size > 0):
        raise ValueError(f"tick_size must be positive and finite, got {tick_size!r}")
    if tick_size * units_per_currency >= 2**62:
        raise ValueError(f"tick_size {tick_size!r} is too large: it must be below "
                         f"{2**62 / units_per_currency:g}")
    units = round(tick_size * units_per_currency)
    if units < 1 or abs(units - tick_size * units_per_currency) > 1e-6 * units:
        raise ValueError(f"tick_size {tick_size!r} is not a whole number of the file's price "
                         f"unit 1/{units_per_currency:,}")
    return int(units)
