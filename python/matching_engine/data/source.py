"""Feeds in chunks: how a run reads more data than memory holds.

A source is one instrument's day (or any stretch of one session) as an iterable of Feed
chunks in time order, as pyarrow's RecordBatchReader gives record batches: each chunk is a
Feed of a bounded number of rows, and the chunks joined end to end are the day's feed. A chunk
ends where a venue event ends, so the rows that a venue applied together never straddle two
chunks: a run sees the book between events only, and a chunk edge must not open a view of
it in the middle of one. An event longer than the chunk size makes its chunk longer.

What a source knows before its rows are read (tick size, instrument, where it came from, the
clock its times count on) is its `meta`; what the reading found (rows dropped, repaired,
mapped) is its `report`, complete once the chunks are exhausted. Loaders that stream a file
are sources; FeedChunks makes one of a feed held in memory.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Protocol, runtime_checkable

import numpy as np

from matching_engine.data.feed import Feed

# Rows per chunk unless a caller asks for others: about 30 MB of columns, large enough that
# the per-chunk costs vanish against the rows' and small enough that a run's memory is flat.
DEFAULT_CHUNK_ROWS = 1 << 20


@dataclass(frozen=True)
class FeedMeta:
    """What the numbers of a source's rows mean (as the Feed fields of the same names)."""

    tick_size: float | None = None
    instrument: str = ""
    source: str = ""
    time_zone: str = "UTC"

    @classmethod
    def of(cls, feed: Feed) -> FeedMeta:
        return cls(feed.tick_size, feed.instrument, feed.source, feed.time_zone)


@runtime_checkable
class FeedSource(Protocol):
    """A day of one instrument as Feed chunks in time order, each ending at an event's end.

    Iterating starts from the first row again where the source can (FeedChunks can; a file
    read as a stream opens it again)."""

    @property
    def meta(self) -> FeedMeta: ...

    @property
    def report(self) -> Any:
        """What reading the rows found (a LoadReport for a file; None when there is nothing
        to say), complete once the chunks are exhausted."""
        ...

    def __iter__(self) -> Iterator[Feed]: ...


class FeedChunks:
    """A feed held in memory as a source: views of its rows, `chunk_rows` at a time (an event
    longer than that makes its chunk longer), without a copy."""

    def __init__(self, feed: Feed, chunk_rows: int = DEFAULT_CHUNK_ROWS) -> None:
        self.feed = feed
        self.chunk_rows = check_chunk_rows(chunk_rows)

    @property
    def meta(self) -> FeedMeta:
        return FeedMeta.of(self.feed)

    @property
    def report(self) -> Any:
        return self.feed.extra.get("report")

    def __iter__(self) -> Iterator[Feed]:
        feed, start = self.feed, 0
        while start < len(feed):
            stop = chunk_end(feed.event_end, start, self.chunk_rows, len(feed))
            yield feed[start:stop]
            start = stop

    def __repr__(self) -> str:
        return f"FeedChunks({self.feed!r}, chunk_rows={self.chunk_rows})"


def check_chunk_rows(chunk_rows: Any) -> int:
    """chunk_rows as an int if it is a whole number of at least 1; ValueError otherwise."""
    if isinstance(chunk_rows, (bool, np.bool_)) or not isinstance(chunk_rows,
                                                                    (int, np.integer)):
        raise ValueError(f"chunk_rows must be a whole number of rows, got {chunk_rows!r}")
    if chunk_rows < 1:
        raise ValueError(f"chunk_rows must be at least 1, got {chunk_rows}")
    return int(chunk_rows)


def chunk_end(event_end: np.ndarray | None, start: int, chunk_rows: int, rows: int) -> int:
    """The row after the last one of the chunk that begins at `start`: at most chunk_rows on,
    at the last event end within that reach; past it, at the end of an event that is longer
    than chunk_rows. Without event ends every row ends an event."""
    reach = min(start + chunk_rows, rows)
    if event_end is None or reach == rows:
        return reach
    ends = np.flatnonzero(event_end[start:reach])
    if len(ends):
        return start + int(ends[-1]) + 1
    later = np.flatnonzero(event_end[reach:])
    # A checked feed's last row ends an event, so an event always ends by the last row.
    return reach + int(later[0]) + 1 if len(later) else rows


def as_source(item: Feed | FeedSource, chunk_rows: int = DEFAULT_CHUNK_ROWS) -> FeedSource:
    """A feed or a source as a source (a feed in chunks of chunk_rows)."""
    if isinstance(item, Feed):
        return FeedChunks(item, chunk_rows)
    if isinstance(item, FeedSource):
        return item
    raise TypeError(f"expected a Feed or a source of Feed chunks, got {type(item).__name__}")


def read_whole(source: FeedSource) -> Feed:
    """Every chunk of a source joined into one feed in memory (for sources small enough)."""
    chunks = list(source)
    if not chunks:
        raise ValueError(f"{source.meta.source or 'the source'} has no rows")
    return Feed.join(chunks)
