"""Feeds in chunks: every chunk ends where an event ends, and the chunks join into the feed."""

import numpy as np
import pytest

from matching_engine import Feed
from matching_engine.data.source import FeedChunks, FeedSource, as_source, chunk_end, read_whole


def feed_of_events(event_lengths, venue_times=False):
    """A feed of adds at rising prices whose events have the given numbers of rows."""
    rows = sum(event_lengths)
    ends = np.zeros(rows, np.uint8)
    ends[np.cumsum(event_lengths) - 1] = 1
    ts = np.repeat(np.arange(len(event_lengths), dtype=np.int64) * 10, event_lengths)
    extra = {"ts_event_ns": ts - 1} if venue_times else {}
    return Feed.from_columns(ts, b"A" * rows, b"B" * rows, np.arange(1, rows + 1), np.ones(rows),
                             np.arange(1, rows + 1), event_end=ends, instrument="X", **extra)


@pytest.mark.parametrize(("ends", "start", "chunk_rows", "expected"), [
    pytest.param(None, 0, 3, 3, id="without-event-ends-any-row-is-an-edge"),
    pytest.param([0, 1, 0, 1, 1], 0, 3, 2, id="the-last-event-end-within-reach"),
    pytest.param([0, 0, 0, 1, 1], 0, 2, 4, id="an-event-longer-than-a-chunk-makes-it-longer"),
    pytest.param([1, 0, 1, 0, 1], 1, 10, 5, id="the-last-chunk-ends-with-the-feed"),
    pytest.param([1, 1, 1, 1, 1], 4, 1, 5, id="one-row-chunks"),
])
def test_a_chunk_ends_at_an_event_end(ends, start, chunk_rows, expected):
    column = None if ends is None else np.array(ends, np.uint8)
    assert chunk_end(column, start, chunk_rows, 5) == expected


@pytest.mark.parametrize("chunk_rows", [1, 2, 7, 1000])
@pytest.mark.parametrize("venue_times", [False, True], ids=["one-clock", "two-clocks"])
def test_chunks_end_at_event_ends_and_join_into_the_feed(chunk_rows, venue_times):
    feed = feed_of_events([1, 3, 2, 1, 4, 1, 1], venue_times)
    chunks = list(FeedChunks(feed, chunk_rows))
    assert all(chunk.event_end[-1] == 1 for chunk in chunks)
    assert all(len(chunk) <= max(chunk_rows, 4) for chunk in chunks)
    joined = read_whole(FeedChunks(feed, chunk_rows))
    for name in ("ts_ns", "action", "side", "price_ticks", "size", "order_id", "event_end"):
        np.testing.assert_array_equal(getattr(joined, name), getattr(feed, name))
    if venue_times:
        np.testing.assert_array_equal(joined.ts_event_ns, feed.ts_event_ns)
    assert (joined.instrument, joined.tick_size) == ("X", None)


def test_a_feed_is_a_source_and_a_source_stays_itself():
    feed = feed_of_events([2, 2])
    source = as_source(feed, chunk_rows=2)
    assert isinstance(source, FeedSource) and source.meta.instrument == "X"
    assert as_source(source) is source
    with pytest.raises(TypeError, match="expected a Feed or a source of Feed chunks, got list"):
        as_source([feed])


@pytest.mark.parametrize("chunk_rows", [0, -5, 2.5, True, "10"])
def test_a_chunk_size_below_one_row_or_not_whole_is_refused(chunk_rows):
    with pytest.raises(ValueError, match="chunk_rows must be"):
        FeedChunks(feed_of_events([1]), chunk_rows)
