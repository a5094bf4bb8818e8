"""The two classes as Python sees them: read-only fills that are independent copies, no instance
dictionaries, subclassing, one module per interpreter, and instances that never ran __init__."""

import copy
import gc
import importlib
import pickle
import re
import sys

import numpy as np
import pytest

import _matching_engine_cpp as mec
from conftest import book_state, fill_tuple, fill_tuples

FIELDS = ["order_id", "side", "price_ticks", "size", "ts_ns"]
NO_CONSTRUCTOR = "_matching_engine_cpp.FillRow: No constructor defined!"
NO_PICKLE = "cannot pickle '_matching_engine_cpp.FillRow' object"


@pytest.fixture
def fill():
    engine = mec.MatchingEngineCpp()
    engine.apply_event(1, "add", "A", 101, 5, 1)
    (row,) = engine.place_market("B", 2)
    return row


@pytest.mark.parametrize(
    "change, exc_type, message",
    [
        pytest.param(
            lambda f: setattr(f, "size", 1),
            AttributeError,
            "property of 'FillRow' object has no setter",
            id="field-cannot-be-set",
        ),
        pytest.param(
            lambda f: delattr(f, "side"),
            AttributeError,
            "property of 'FillRow' object has no deleter",
            id="field-cannot-be-deleted",
        ),
        pytest.param(
            lambda f: setattr(f, "note", 1),
            AttributeError,
            "'_matching_engine_cpp.FillRow' object has no attribute 'note'",
            id="no-new-attribute-on-a-fill",
        ),
        pytest.param(
            lambda f: setattr(mec.MatchingEngineCpp(), "note", 1),
            AttributeError,
            "'_matching_engine_cpp.MatchingEngineCpp' object has no attribute 'note'",
            id="no-new-attribute-on-an-engine",
        ),
        pytest.param(
            lambda f: setattr(mec.MatchingEngineCpp(), "position", 1),
            AttributeError,
            "'_matching_engine_cpp.MatchingEngineCpp' object attribute 'position' is read-only",
            id="methods-cannot-be-replaced-on-an-instance",
        ),
        pytest.param(lambda f: mec.FillRow(), TypeError, NO_CONSTRUCTOR, id="fill-row-has-no-constructor"),
        pytest.param(
            lambda f: mec.FillRow(1, "B", 100, 1, 1), TypeError, NO_CONSTRUCTOR, id="not-even-with-every-field"
        ),
        pytest.param(lambda f: pickle.dumps(f), TypeError, NO_PICKLE, id="fill-cannot-be-pickled"),
        pytest.param(lambda f: copy.copy(f), TypeError, NO_PICKLE, id="fill-cannot-be-copied"),
        pytest.param(
            lambda f: copy.deepcopy(mec.MatchingEngineCpp()),
            TypeError,
            "cannot pickle '_matching_engine_cpp.MatchingEngineCpp' object",
            id="engine-cannot-be-copied",
        ),
    ],
)
def test_class_rules(fill, change, exc_type, message):
    with pytest.raises(exc_type, match=f"^{re.escape(message)}$"):
        change(fill)
    assert fill_tuple(fill) == (1_000_000_000, "B", 101, 2, 1)


def test_neither_class_gives_instances_a_dict(fill):
    assert not hasattr(fill, "__dict__")
    assert not hasattr(mec.MatchingEngineCpp(), "__dict__")


class CallsBase(mec.MatchingEngineCpp):
    def __init__(self):
        super().__init__()
        self.label = "mine"


class SkipsBase(mec.MatchingEngineCpp):
    def __init__(self):
        self.label = "mine"


class KeepsBase(mec.MatchingEngineCpp):
    pass


def replay(engine):
    engine.apply_event(1, "add", "B", 100, 5, 1)
    engine.apply_event(2, "add", "A", 102, 4, 2)
    order_id, fills = engine.place_limit("B", 101, 3, "GTC")
    fills += engine.apply_event(3, "trade", "B", 101, 2, 0)
    return order_id, fill_tuples(fills), book_state(engine)


@pytest.mark.parametrize("cls", [CallsBase, KeepsBase], ids=["calls-super-init", "inherits-init"])
def test_subclass_that_runs_the_base_init_behaves_like_the_base(cls):
    engine = cls()
    assert isinstance(engine, mec.MatchingEngineCpp)
    assert replay(engine) == replay(mec.MatchingEngineCpp())


def test_subclass_that_skips_the_base_init_cannot_be_created():
    message = "_matching_engine_cpp.MatchingEngineCpp.__init__() must be called when overriding __init__"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        SkipsBase()


def test_fill_row_can_be_subclassed_but_not_constructed():
    class Tagged(mec.FillRow):
        pass

    with pytest.raises(TypeError, match=f"^{re.escape('Tagged: No constructor defined!')}$"):
        Tagged()


def import_again_after_removal():
    saved = sys.modules.pop("_matching_engine_cpp")
    try:
        return importlib.import_module("_matching_engine_cpp")
    finally:
        sys.modules["_matching_engine_cpp"] = saved


@pytest.mark.parametrize(
    "import_again",
    [
        pytest.param(lambda: importlib.import_module("_matching_engine_cpp"), id="second-import"),
        pytest.param(import_again_after_removal, id="import-after-removal-from-sys-modules"),
        pytest.param(lambda: importlib.reload(mec), id="reload"),
    ],
)
def test_module_and_classes_are_the_same_objects_after_another_import(import_again):
    fill_row, engine_class = mec.FillRow, mec.MatchingEngineCpp
    module = import_again()
    assert module is mec
    assert module.FillRow is fill_row
    assert module.MatchingEngineCpp is engine_class
    assert module.MatchingEngineCpp().book_top() == (-1, -1)


def fills_of_every_road():
    """Fills from each method that returns them, with the engine that made them."""
    engine = mec.MatchingEngineCpp()
    engine.apply_event(1, "add", "A", 101, 5, 1)
    roads = {"place_market": engine.place_market("B", 1)}
    _, roads["place_limit"] = engine.place_limit("B", 101, 1, "GTC")
    engine.place_limit("\u00e9", 200, 5, "GTC")  # an ask: every byte but B counts as the ask side
    roads["apply_event"] = engine.apply_event(2, "trade", "A", 200, 1, 0)
    batch = [
        np.array([3], np.int64),
        np.frombuffer(b"T", np.uint8),
        np.frombuffer(b"A", np.uint8),
        np.array([200], np.int64),
        np.array([1], np.int64).astype(np.int32),
        np.array([0], np.int64),
    ]
    roads["apply_events_batch"] = engine.apply_events_batch(*batch)
    batch[0] = np.array([4], np.int64)
    roads["apply_events_batch_with_marks"] = engine.apply_events_batch_with_marks(*batch)[0]
    batch[0] = np.array([5], np.int64)
    roads["apply_events_until_fill"] = engine.apply_events_until_fill(*batch)[1]
    return engine, roads


def test_every_road_hands_out_independent_fill_rows():
    engine, roads = fills_of_every_road()
    expected = {
        "place_market": [(1_000_000_000, "B", 101, 1, 1)],
        "place_limit": [(1_000_000_001, "B", 101, 1, 1)],
        "apply_event": [(1_000_000_002, "A", 200, 1, 2)],
        "apply_events_batch": [(1_000_000_002, "A", 200, 1, 3)],
        "apply_events_batch_with_marks": [(1_000_000_002, "A", 200, 1, 4)],
        "apply_events_until_fill": [(1_000_000_002, "A", 200, 1, 5)],
    }
    assert {road: fill_tuples(fills) for road, fills in roads.items()} == expected

    # Later events, the clock, mutating a returned list and the engine's end change nothing.
    roads["apply_event"].clear()
    engine.apply_event(9, "trade", "A", 200, 1, 0)
    engine.advance_time(10)
    del engine
    gc.collect()
    expected["apply_event"] = []
    assert {road: fill_tuples(fills) for road, fills in roads.items()} == expected


def test_taker_fill_keeps_the_callers_byte_decoded_as_latin_1():
    engine = mec.MatchingEngineCpp()
    engine.apply_event(1, "add", "B", 99, 5, 1)
    (fill,) = engine.place_market("\u00e9", 1)
    assert fill.side == "\u00e9"
    assert type(fill.side) is str


def test_equal_fills_from_two_calls_are_distinct_objects():
    engine = mec.MatchingEngineCpp()
    engine.apply_event(1, "add", "A", 101, 5, 1)
    first = engine.place_market("B", 1)[0]
    second = engine.place_market("B", 1)[0]
    assert fill_tuple(first)[1:] == fill_tuple(second)[1:]
    assert first is not second
    assert first != second  # equality is identity
    assert first == first


NOT_INITIALISED = "MatchingEngineCpp instance is not initialised: __init__() was not called"
FILL_ROW_NOT_INITIALISED = "FillRow instance is not initialised: fills come only from the engine"

ONE_ROW = [
    np.array([1], np.int64),
    np.frombuffer(b"A", np.uint8),
    np.frombuffer(b"B", np.uint8),
    np.array([100], np.int64),
    np.array([5], np.int32),
    np.array([1], np.int64),
]

EVERY_METHOD = {
    "apply_event": (1, "add", "B", 100, 5, 1),
    "apply_events_batch": ONE_ROW,
    "apply_events_batch_with_marks": ONE_ROW,
    "apply_events_until_fill": ONE_ROW,
    "place_limit": ("B", 100, 1, "GTC"),
    "place_market": ("B", 1),
    "cancel": (1,),
    "book_top": (),
    "book_depth": (3,),
    "position": (),
    "advance_time": (5,),
    "own_orders": (),
}

UNINITIALISED = [
    pytest.param(lambda: mec.MatchingEngineCpp.__new__(mec.MatchingEngineCpp), id="base-new"),
    pytest.param(lambda: KeepsBase.__new__(KeepsBase), id="subclass-new"),
    pytest.param(lambda: CallsBase.__new__(CallsBase), id="subclass-new-skipping-its-init"),
    pytest.param(lambda: mec.MatchingEngineCpp.__new__(SkipsBase), id="base-new-of-a-subclass"),
]


@pytest.mark.parametrize("method, args", EVERY_METHOD.items(), ids=list(EVERY_METHOD))
@pytest.mark.parametrize("make", UNINITIALISED)
def test_every_method_refuses_an_instance_that_never_ran_init(make, method, args):
    instance = make()
    for _ in range(2):  # the refusal leaves nothing behind that a second call could trip on
        with pytest.raises(TypeError, match=f"^{re.escape(NOT_INITIALISED)}$"):
            getattr(instance, method)(*args)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda e: e.place_market("BB", 1), id="before-a-bad-character"),
        pytest.param(lambda e: e.apply_event(1.5, "add", "B", 100, 5, 1), id="before-a-refused-integer"),
        pytest.param(lambda e: e.apply_events_batch([1], [2], [3], [4], [5], [6]), id="before-refused-columns"),
    ],
)
def test_uninitialised_self_is_refused_before_the_other_arguments(call):
    instance = mec.MatchingEngineCpp.__new__(mec.MatchingEngineCpp)
    with pytest.raises(TypeError, match=f"^{re.escape(NOT_INITIALISED)}$"):
        call(instance)


@pytest.mark.parametrize("field", FIELDS)
def test_fill_row_made_by_new_refuses_every_getter(field):
    row = mec.FillRow.__new__(mec.FillRow)
    with pytest.raises(TypeError, match=f"^{re.escape(FILL_ROW_NOT_INITIALISED)}$"):
        getattr(row, field)


@pytest.mark.parametrize("make", UNINITIALISED)
def test_init_after_refused_calls_gives_a_working_engine(make):
    instance = make()
    with pytest.raises(TypeError):
        instance.apply_event(1, "add", "B", 100, 5, 1)
    mec.MatchingEngineCpp.__init__(instance)
    assert replay(instance) == replay(mec.MatchingEngineCpp())


def test_second_init_is_ignored_and_keeps_the_engine():
    engine = mec.MatchingEngineCpp.__new__(mec.MatchingEngineCpp)
    engine.__init__()
    engine.apply_event(1, "add", "B", 100, 5, 1)
    state = book_state(engine)
    engine.__init__()
    mec.MatchingEngineCpp.__init__(engine)
    assert book_state(engine) == state


def test_many_uninitialised_instances_come_and_go_without_harm():
    # Each cycle goes through the paths that touch an instance's storage: a refused call, a late
    # __init__, deallocation with and without an engine.
    for i in range(2_000):
        cls = KeepsBase if i % 2 else mec.MatchingEngineCpp
        instance = cls.__new__(cls)
        with pytest.raises(TypeError):
            instance.position()
        if i % 3 == 0:
            instance.__init__()
            instance.apply_event(i, "add", "B", 100, 5, i)
            assert instance.book_depth(1) == ([(100, 5)], [])
        row = mec.FillRow.__new__(mec.FillRow)
        with pytest.raises(TypeError):
            row.size
        del instance, row
    gc.collect()
