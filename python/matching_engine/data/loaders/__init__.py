"""Loaders of real order-level data into a Feed: LOBSTER message files and DBN MBO files.

Each returns (feed, report): the report says what was read, mapped and dropped, and why.
"""

from matching_engine.data.loaders.common import FeedFormatError, LoadReport
from matching_engine.data.loaders.dbn import load_dbn
from matching_engine.data.loaders.lobster import load_lobster

__all__ = ["FeedFormatError", "LoadReport", "load_dbn", "load_lobster"]
