"""Every failure this module can raise reaches Python as its mapped exception type with its
message: a Python error raised by a column's exporter unchanged, pybind11's value_error as
ValueError, the length error as ValueError, and the engine's runtime errors as RuntimeError."""

import re

import numpy as np
import pytest

from conftest import book_state


class RefusesView:
    """A buffer exporter whose view request fails with a prepared error."""

    def __init__(self, error):
        self.error = error

    def __buffer__(self, flags):
        raise self.error


def columns(**replaced):
    base = {
        "ts_ns": np.array([1, 2], np.int64),
        "action": np.frombuffer(b"AA", np.uint8),
        "side": np.frombuffer(b"BB", np.uint8),
        "price_ticks": np.array([100, 101], np.int64),
        "size": np.array([5, 5], np.int32),
        "order_id": np.array([1, 2], np.int64),
    }
    base.update(replaced)
    return list(base.values())


# (call, exception type, message)
ERROR_MAPPING = [
    pytest.param(
        lambda e: e.apply_events_batch(*columns(side=np.array([[66, 66]], np.uint8))),
        ValueError,
        "side must be one-dimensional",
        id="column-check-value-error-is-value-error",
    ),
    pytest.param(
        lambda e: e.apply_events_until_fill(*columns(size=np.array([5], np.int32))),
        ValueError,
        "batch columns must have equal length",
        id="length-check-value-error-is-value-error",
    ),
    pytest.param(
        lambda e: e.apply_event(1, "add", "", 100, 5, 1),
        ValueError,
        "Cannot convert empty string to a character",
        id="character-value-error-is-value-error",
    ),
    pytest.param(lambda e: e.book_depth(-1), ValueError, "vector too long", id="length-error-is-value-error"),
    pytest.param(
        lambda e: e.book_depth(-(2**31)),
        ValueError,
        "vector too long",
        id="most-negative-depth-is-a-length-error",
    ),
    pytest.param(
        lambda e: e.apply_event(1, "ADD", "B", 100, 5, 1),
        RuntimeError,
        "unknown MBO action",
        id="unknown-action-is-runtime-error",
    ),
    pytest.param(
        lambda e: e.apply_events_batch(*columns(action=np.frombuffer(b"AX", np.uint8))),
        RuntimeError,
        "unknown MBO action",
        id="unknown-action-byte-in-a-batch-is-runtime-error",
    ),
    pytest.param(
        lambda e: e.place_market("B", 0),
        RuntimeError,
        "size must be positive",
        id="zero-market-size-is-runtime-error",
    ),
    pytest.param(
        lambda e: e.place_limit("A", 100, -1, "GTC"),
        RuntimeError,
        "size must be positive",
        id="negative-limit-size-is-runtime-error",
    ),
    pytest.param(
        lambda e: e.place_limit("B", 0, 1, "GTC"),
        RuntimeError,
        "price must be positive",
        id="zero-price-is-runtime-error",
    ),
    pytest.param(
        lambda e: e.advance_time(-(2**63)),
        RuntimeError,
        "cannot move engine time backwards",
        id="clock-going-back-is-runtime-error",
    ),
]


@pytest.mark.parametrize("call, exc_type, message", ERROR_MAPPING)
def test_failure_reaches_python_with_its_type_and_message(engine, call, exc_type, message):
    with pytest.raises(exc_type, match=f"^{re.escape(message)}$") as excinfo:
        call(engine)
    assert type(excinfo.value) is exc_type


@pytest.mark.parametrize(
    "error",
    [
        pytest.param(BufferError("no view today"), id="buffer-error"),
        pytest.param(KeyError("view"), id="key-error"),
        pytest.param(MemoryError(), id="memory-error"),
    ],
)
@pytest.mark.parametrize("column", range(6))
def test_error_of_a_column_exporter_is_raised_unchanged(engine, error, column):
    cols = columns()
    cols[column] = RefusesView(error)
    before = book_state(engine)
    with pytest.raises(type(error)) as excinfo:
        engine.apply_events_batch_with_marks(*cols)
    assert excinfo.value is error
    assert any(entry.name == "__buffer__" for entry in excinfo.traceback)
    assert book_state(engine) == before


def test_engine_stays_usable_after_each_kind_of_failure(engine):
    engine.apply_event(5, "add", "A", 101, 5, 1)
    before = book_state(engine)
    for call, exc_type in (
        (lambda: engine.advance_time(4), RuntimeError),
        (lambda: engine.place_limit("B", 0, 1, "GTC"), RuntimeError),
        (lambda: engine.book_depth(-1), ValueError),
        (lambda: engine.place_market("BB", 1), ValueError),
        (lambda: engine.place_market("B", 1.0), TypeError),
    ):
        with pytest.raises(exc_type):
            call()
        assert book_state(engine) == before
    (fill,) = engine.place_market("B", 2)
    assert (fill.price_ticks, fill.size, fill.ts_ns) == (101, 2, 5)
