"""The installed stubs against the signature lines that pybind11 writes into each method's
docstring. stubtest (scripts/run-typecheck) checks names, classes and properties, but cannot
read a pybind11 method's parameters; this checks every one: count, kind, name where the module
has one, type and default."""

import ast
from pathlib import Path

import pytest

import _matching_engine_cpp as mec
import matching_engine
from matching_engine import _replay

pytestmark = pytest.mark.python_logic

# The stubs' aliases for what pybind11 spells out in full.
ALIASES = {
    "typing.SupportsInt | typing.SupportsIndex": "_Int",
    "collections.abc.Buffer": "Buffer",
    "_matching_engine_cpp.": "",
    "matching_engine._replay.": "",
}


def stub_classes(module):
    """{class name: {member name: ast node}} of the stub installed beside the module."""
    path = Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")
    tree = ast.parse(path.read_text(encoding="utf-8"))
    return {node.name: {member.name: member for member in node.body
                        if isinstance(member, ast.FunctionDef)}
            for node in tree.body if isinstance(node, ast.ClassDef)}


def runtime_signature(name, function):
    """pybind11's signature line of a method, as a parsed def."""
    line = function.__doc__.splitlines()[0]
    line = line if line.startswith(name) else name + line
    for full, alias in ALIASES.items():
        line = line.replace(full, alias)
    return ast.parse(f"def {line}: ...").body[0]


def text(node):
    return None if node is None else ast.unparse(node)


def parameters(signature):
    """(kind, name, annotation, default) of each parameter after self."""
    args = signature.args
    positional = [("positional-only", a) for a in args.posonlyargs] + [
        ("positional", a) for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    rows = [(kind, a.arg, text(a.annotation), text(d))
            for (kind, a), d in zip(positional, defaults)]
    rows += [("keyword-only", a.arg, text(a.annotation), text(d))
             for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return rows[1:]


def returned(stub, runtime):
    """The stub's result type where pybind11 names it exactly; where it only says tuple or
    object (a result built by hand), the stub's own more precise type."""
    given = text(runtime.returns)
    if given in ("tuple", "object"):
        assert given == "object" or text(stub.returns).startswith("tuple[")
        return text(stub.returns)
    return given


METHODS = [
    pytest.param(mec, "MatchingEngineCpp", name, id=f"MatchingEngineCpp.{name}")
    for name in stub_classes(mec)["MatchingEngineCpp"]
] + [
    pytest.param(_replay, "Engine", name, id=f"Engine.{name}")
    for name, node in stub_classes(_replay)["Engine"].items()
    if not node.decorator_list and name != "apply"  # apply has a text signature: stubtest's
]


@pytest.mark.parametrize("module, class_name, name", METHODS)
def test_stub_method_takes_what_the_method_takes(module, class_name, name):
    stub = stub_classes(module)[class_name][name]
    runtime = runtime_signature(name, getattr(getattr(module, class_name), name))
    expected = parameters(runtime)
    assert len(parameters(stub)) == len(expected)
    if module is mec:
        # The exact module names no argument, so no call can pass one by keyword.
        expected = [("positional-only", stub_name, annotation, default)
                    for (_, _, annotation, default), (_, stub_name, _, _)
                    in zip(expected, parameters(stub))]
    assert parameters(stub) == expected
    assert text(stub.returns) == returned(stub, runtime)


PROPERTIES = [
    pytest.param(mec.FillRow, stub_classes(mec)["FillRow"], id="FillRow"),
    pytest.param(_replay.Engine, stub_classes(_replay)["Engine"], id="Engine"),
]


@pytest.mark.parametrize("cls, stub", PROPERTIES)
def test_stub_properties_are_the_read_only_properties_with_their_types(cls, stub):
    stub_properties = {name: text(node.returns) for name, node in stub.items()
                       if [text(d) for d in node.decorator_list] == ["property"]}
    runtime = {name: runtime_signature("get", prop.fget).returns
               for name, prop in vars(cls).items() if isinstance(prop, property)}
    assert stub_properties == {name: text(result) for name, result in runtime.items()}
    assert all(getattr(cls, name).fset is None for name in runtime)


def test_installed_types_are_where_type_checkers_look():
    assert (Path(matching_engine.__file__).parent / "py.typed").is_file()
    # mypy reads a top-level module's stub from site-packages only as a stub-only package.
    beside = Path(mec.__file__).with_name("_matching_engine_cpp.pyi")
    package = Path(mec.__file__).with_name("_matching_engine_cpp-stubs") / "__init__.pyi"
    assert package.read_text(encoding="utf-8") == beside.read_text(encoding="utf-8")
