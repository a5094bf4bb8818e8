"""What the module shows of itself: its attributes, the signature line of every method, and the
TypeError that call matching raises. The texts are pybind11's, generated from the native types;
a changed parameter type, an added name or docstring, or a second overload changes them."""

import re

import pytest

import _matching_engine_cpp as mec
from conftest import book_state

ENGINE = "_matching_engine_cpp.MatchingEngineCpp"
FILL_ROW = "_matching_engine_cpp.FillRow"
INT = "typing.SupportsInt | typing.SupportsIndex"
BUFFER = "collections.abc.Buffer"
SIX_COLUMNS = ", ".join(f"arg{i}: {BUFFER}" for i in range(6))

# Methods in registration order, each with its signature line as pybind11 prints it after the name.
SIGNATURES = {
    "apply_event": f"(self: {ENGINE}, arg0: {INT}, arg1: str, arg2: str, arg3: {INT}, "
    f"arg4: {INT}, arg5: {INT}) -> list[{FILL_ROW}]",
    "apply_events_batch": f"(self: {ENGINE}, {SIX_COLUMNS}) -> list[{FILL_ROW}]",
    "apply_events_batch_with_marks": f"(self: {ENGINE}, {SIX_COLUMNS}) -> tuple",
    "apply_events_until_fill": f"(self: {ENGINE}, {SIX_COLUMNS}) -> tuple",
    "place_limit": f"(self: {ENGINE}, arg0: str, arg1: {INT}, arg2: {INT}, arg3: str) "
    f"-> tuple[int, list[{FILL_ROW}]]",
    "place_market": f"(self: {ENGINE}, arg0: str, arg1: {INT}) -> list[{FILL_ROW}]",
    "cancel": f"(self: {ENGINE}, arg0: {INT}) -> bool",
    "book_top": f"(self: {ENGINE}) -> tuple[int, int]",
    "book_depth": f"(self: {ENGINE}, arg0: {INT}) "
    "-> tuple[list[tuple[int, int]], list[tuple[int, int]]]",
    "position": f"(self: {ENGINE}) -> int",
    "advance_time": f"(self: {ENGINE}, arg0: {INT}) -> None",
    "own_orders": f"(self: {ENGINE}) -> list[tuple[int, str, int, int, int]]",
}

FILL_FIELDS = {"order_id": "int", "side": "str", "price_ticks": "int", "size": "int", "ts_ns": "int"}


def test_module_holds_the_two_classes_and_nothing_of_its_own():
    assert dir(mec) == [
        "FillRow",
        "MatchingEngineCpp",
        "__doc__",
        "__file__",
        "__loader__",
        "__name__",
        "__package__",
        "__spec__",
    ]
    assert mec.__doc__ is None
    assert mec.FillRow.__doc__ is None
    assert mec.MatchingEngineCpp.__doc__ is None


def test_classes_hold_their_members_in_registration_order_and_pybind11s_attributes_only():
    def registered(cls):
        # copyreg caches __slotnames__ on a class once an instance has been pickled or copied.
        return [name for name in cls.__dict__ if name != "__slotnames__"]

    base = ["__init__", "__doc__", "__module__", "_pybind11_conduit_v1_"]
    assert registered(mec.MatchingEngineCpp) == base + list(SIGNATURES)
    assert registered(mec.FillRow) == base + list(FILL_FIELDS)


@pytest.mark.parametrize(
    "name, docstring",
    [pytest.param("__init__", f"__init__(self: {ENGINE}) -> None\n", id="constructor")]
    + [pytest.param(name, f"{name}{line}\n", id=name) for name, line in SIGNATURES.items()],
)
def test_docstring_is_the_generated_signature_line_alone(name, docstring):
    assert getattr(mec.MatchingEngineCpp, name).__doc__ == docstring


@pytest.mark.parametrize("field, result", FILL_FIELDS.items(), ids=list(FILL_FIELDS))
def test_fill_row_property_has_an_empty_docstring_and_a_generated_getter_only(field, result):
    prop = mec.FillRow.__dict__[field]
    assert isinstance(prop, property)
    assert prop.__doc__ == ""
    assert prop.fget.__doc__ == f"(self: {FILL_ROW}) -> {result}\n"
    assert prop.fset is None
    assert prop.fdel is None


class ReprRaises:
    def __repr__(self):
        raise RuntimeError("no repr")


def incompatible(name, signature, invoked_with, kind="function"):
    return (
        f"{name}(): incompatible {kind} arguments. The following argument types are supported:\n"
        f"    1. {signature}\n\nInvoked with: {invoked_with}"
    )


@pytest.mark.parametrize(
    "call, name, args_shown",
    [
        pytest.param(lambda e: e.cancel("x"), "cancel", "{e}, 'x'", id="refused-argument-shows-its-repr"),
        pytest.param(
            lambda e: e.cancel(order_id=5), "cancel", "{e}; kwargs: order_id=5", id="keyword-never-matches"
        ),
        pytest.param(
            lambda e: e.cancel(5, extra=1), "cancel", "{e}, 5; kwargs: extra=1", id="keyword-after-a-full-call"
        ),
        pytest.param(lambda e: e.position(1), "position", "{e}, 1", id="too-many-arguments"),
        pytest.param(
            lambda e: e.apply_event(1, "add"), "apply_event", "{e}, 1, 'add'", id="too-few-arguments"
        ),
        pytest.param(
            lambda e: e.place_limit("B", ReprRaises(), 1, "GTC"),
            "place_limit",
            "{e}, 'B', <repr raised Error>, 1, 'GTC'",
            id="argument-whose-repr-raises",
        ),
        pytest.param(
            lambda e: e.apply_events_batch([1], [65], [66], [100], [5], [1]),
            "apply_events_batch",
            "{e}, [1], [65], [66], [100], [5], [1]",
            id="batch-method-given-lists",
        ),
    ],
)
def test_call_matching_type_error_names_the_method_its_signature_and_the_call(
    engine, call, name, args_shown
):
    message = incompatible(name, SIGNATURES[name], args_shown.format(e=repr(engine)))
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        call(engine)


@pytest.mark.parametrize(
    "args, kwargs, args_shown",
    [
        pytest.param((5,), {}, "5", id="positional-argument"),
        pytest.param((), {"n": 1}, "kwargs: n=1", id="keyword-argument"),
        pytest.param((ReprRaises(),), {}, "<repr raised Error>", id="argument-whose-repr-raises"),
    ],
)
def test_constructor_refuses_every_argument_and_leaves_the_instance_out_of_the_message(
    args, kwargs, args_shown
):
    message = incompatible("__init__", f"{ENGINE}()", args_shown, kind="constructor")
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        mec.MatchingEngineCpp(*args, **kwargs)


def test_refused_call_leaves_the_engine_untouched(engine):
    engine.apply_event(1, "add", "B", 100, 5, 1)
    before = book_state(engine)
    for call in (
        lambda: engine.apply_event(2, "trade", "B", 100, 5, order_id=1),
        lambda: engine.apply_event(2, "trade", "B", 100, 5.0, 1),
        lambda: engine.advance_time(2**63),
    ):
        with pytest.raises(TypeError):
            call()
    assert book_state(engine) == before
    engine.advance_time(1)  # the clock stayed at 1: no refused call reached the engine
