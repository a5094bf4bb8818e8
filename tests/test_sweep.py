"""Sweeps: the grid, the tasks on a Dask cluster of worker processes, and the results table.

The tasks here are stand-ins for the backtest (tests/sweep_tasks.py), so that what is tested is
the sweep's own work: which task gets which options, that results come back whole and in order
whatever order the workers finish in, and that one failing task does not stop the others.
"""

import argparse
import csv
import math
import re
from pathlib import Path

import numpy as np
import pytest

from matching_engine.sweep import add_sweep_arguments, parse_grid, run_sweep_command, sweep
from sweep_tasks import counting_backtest, failing_at_size_3, hanging_at_size_3

pytestmark = pytest.mark.python_logic

distributed = pytest.importorskip("distributed", reason="sweeps need dask.distributed")


@pytest.fixture
def day_files(tmp_path):
    """Two files whose stand-in backtests count 7 and 11 events."""
    paths = []
    for name, events in (("day2.txt", 11), ("day1.txt", 7)):
        path = tmp_path / name
        path.write_text(str(events), encoding="utf-8")
        paths.append(path)
    return paths


@pytest.fixture(scope="module")
def scheduler():
    """The address of a running two-worker cluster, shared by the tests that need one."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        yield cluster.scheduler_address


def test_a_local_cluster_gives_what_the_same_tasks_give_one_after_another(day_files):
    grid = {"latency_us": [40.0], "size": [2, 1]}
    table = sweep(day_files, grid, workers=2, progress=False, task=counting_backtest,
                  format="lobster")

    # Sorted by file, then by parameter, whatever order the grid and the files came in.
    day1, day2 = sorted(str(path) for path in day_files)
    assert table["file"].tolist() == [day1, day1, day2, day2]
    assert table["size"].tolist() == [1, 2, 1, 2]
    assert table.dtype.names == ("file", "latency_us", "size", "events", "fills", "pnl_net",
                                 "params", "options", "error")
    for row in table:
        expected = counting_backtest(str(row["file"]), latency_us=float(row["latency_us"]),
                                     params={"size": int(row["size"])}, format="lobster")
        assert {key: row[key].item() for key in expected} == expected
        assert row["error"] == ""
    # latency_us went to the backtest as an option, size to the strategy as a parameter.
    assert set(table["params"]) == {"size"}
    assert set(table["options"]) == {"format"}


def test_a_failing_task_is_listed_with_its_error_and_the_others_complete(day_files, scheduler):
    table = sweep(day_files, {"size": [1, 3]}, scheduler=scheduler, progress=False,
                  task=failing_at_size_3)

    failed = table["size"] == 3
    assert table["error"][failed].tolist() == [
        f"ValueError: cannot quote 3 lots in {path}" for path in sorted(map(str, day_files))
    ]
    assert table["events"][~failed].tolist() == [7, 11]
    assert table["error"][~failed].tolist() == ["", ""]
    # A failed task has no summary: its numbers are NaN, its text empty.
    assert np.isnan(table["events"][failed]).all()
    assert table["params"][failed].tolist() == ["", ""]


def run_command(argv, capsys):
    parser = argparse.ArgumentParser(prog="matching_engine sweep")
    add_sweep_arguments(parser)
    status = run_sweep_command(parser.parse_args(argv))
    return status, capsys.readouterr()


def test_command_writes_every_task_to_the_table_and_fails_when_a_task_failed(
        tmp_path, scheduler, capsys):
    # Files named as feeds that no backtest can read: every task fails, and each is listed
    # with its error.
    paths = [tmp_path / "a.npz", tmp_path / "b.npz"]
    for path in paths:
        path.write_bytes(b"\x00not a feed")
    out = tmp_path / "results.csv"
    status, output = run_command([*map(str, paths), "--grid", "latency_us=0,25", "--scheduler",
                                  scheduler, "--out", str(out)], capsys)

    assert status == 1
    assert output.out == f"4 tasks, 4 failed; results in {out}\n"
    with open(out, newline="", encoding="utf-8") as file:
        rows = list(csv.DictReader(file))
    assert [(row["file"], row["latency_us"]) for row in rows] == [
        (str(paths[0]), "0"), (str(paths[0]), "25"),
        (str(paths[1]), "0"), (str(paths[1]), "25")]
    assert all(row["error"] for row in rows)


@pytest.mark.parametrize(
    "items, grid",
    [
        pytest.param(["latency_us=0,50"], {"latency_us": [0.0, 50.0]},
                     id="backtest-option-values-are-numbers"),
        pytest.param(["fee_unit=lot, notional"], {"fee_unit": ["lot", "notional"]},
                     id="fee-unit-values-stay-text"),
        pytest.param(["feed_latency_us=0,20,data,data+5"],
                     {"feed_latency_us": [0.0, 20.0, "data", "data+5"]},
                     id="market-data-latency-may-be-the-feeds-own"),
        pytest.param(["spread=1,2.5,wide,True"], {"spread": [1, 2.5, "wide", True]},
                     id="strategy-values-read-as-int-float-text-or-bool"),
        pytest.param(["size=1", "maker_fee=-0.2,0"], {"size": [1], "maker_fee": [-0.2, 0.0]},
                     id="several-axes-in-the-order-given"),
    ],
)
def test_grid_options_are_read_as_the_backtest_takes_them(items, grid):
    assert parse_grid(items) == grid


@pytest.mark.parametrize(
    "items, message",
    [
        pytest.param(["latency_us"], "--grid 'latency_us': expected KEY=VALUE[,VALUE...]",
                     id="no-equals-sign"),
        pytest.param(["=1,2"], "--grid '=1,2': expected KEY=VALUE[,VALUE...]", id="no-key"),
        pytest.param(["size=1,,2"], "--grid 'size=1,,2': empty value", id="empty-value"),
        pytest.param(["size="], "--grid 'size=': empty value", id="no-values"),
        pytest.param(["latency_us=fast"], "--grid latency_us: 'fast' is not a number",
                     id="backtest-option-that-is-not-a-number"),
        pytest.param(["size=1", "size=2"], "--grid 'size=2': 'size' is given twice",
                     id="key-given-twice"),
    ],
)
def test_malformed_grid_options_are_refused(items, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        parse_grid(items)


@pytest.mark.parametrize(
    "argv, message",
    [
        pytest.param(["--grid", "size", "--out", "{tmp}/out.csv"],
                     "--grid 'size': expected KEY=VALUE[,VALUE...]", id="malformed-grid"),
        pytest.param(["--grid", "size=1", "--out", "{tmp}/no/out.csv"],
                     "--out {tmp}/no/out.csv: no directory {tmp}/no", id="no-output-directory"),
    ],
)
def test_command_refuses_bad_arguments_as_a_usage_error_before_any_task(
        tmp_path, capsys, argv, message):
    argv = [arg.format(tmp=tmp_path) for arg in argv]
    status, output = run_command(["day.txt", *argv], capsys)
    assert (status, output.out) == (2, "")
    assert output.err == f"matching_engine sweep: error: {message.format(tmp=tmp_path)}\n"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "files, grid, options, error, message",
    [
        pytest.param(["d"], {}, {}, ValueError, "the grid needs at least one key", id="empty-grid"),
        pytest.param(["d"], {"size": []}, {}, ValueError, "grid key 'size' has no values",
                     id="key-without-values"),
        pytest.param(["d"], {"size": "12"}, {}, ValueError,
                     "grid values of 'size' must be a list, got '12'", id="values-given-as-text"),
        pytest.param(["d"], {"size": np.array([1, 1])}, {}, ValueError,
                     "grid key 'size' repeats a value: [1, 1]", id="repeated-value"),
        pytest.param(["d"], {"maker_fee": [0.1]}, {"maker_fee": 0.2}, ValueError,
                     "'maker_fee' is both a grid key and a fixed option", id="key-also-fixed"),
        pytest.param(["d"], {"params": [{}]}, {}, ValueError,
                     "'params' cannot be a grid key; give it to every task as an option",
                     id="params-as-a-key"),
        pytest.param(["d"], {"size": [1]}, {"latency": 5}, TypeError,
                     "sweep() got options the backtest does not take: ['latency']",
                     id="option-the-backtest-does-not-take"),
        pytest.param("day.npz", {"size": [1]}, {}, TypeError,
                     "files must be a list of paths, got the single path 'day.npz'",
                     id="one-path-instead-of-a-list"),
        pytest.param([], {"size": [1]}, {}, ValueError, "a sweep needs at least one file",
                     id="no-files"),
        pytest.param(["d"], {"tick_size": [0.01, 0.0]}, {}, ValueError,
                     "tick_size must be positive and finite, got 0.0", id="a-tick-of-zero"),
        pytest.param(["d"], {"size": [1, 1.5]}, {}, ValueError,
                     "parameter size takes int values, got 1.5", id="fractional-lots"),
        pytest.param(["d"], {"max_position": [True]}, {}, ValueError,
                     "parameter max_position takes int values, got True",
                     id="a-bool-for-a-count"),
        pytest.param(["d"], {"timer_ms": [100, 100.0]}, {}, ValueError,
                     "grid key 'timer_ms' repeats a value: [100.0, 100.0]",
                     id="values-equal-in-the-parameters-type"),
        pytest.param(["d"], {"size": [1]}, {"task_timeout": 0}, ValueError,
                     "task_timeout must be a positive number of seconds, got 0",
                     id="no-time-for-a-task"),
        pytest.param(["d"], {"size": [1]}, {"workers": 0}, ValueError,
                     "workers must be at least 1, got 0", id="no-workers"),
        pytest.param(["d"], {"size": [1]}, {"workers": 2, "scheduler": "tcp://127.0.0.1:1"},
                     ValueError,
                     "workers sizes the local cluster; a scheduler's cluster has its own",
                     id="workers-with-a-scheduler"),
    ],
)
def test_bad_sweeps_are_refused_before_any_cluster_starts(files, grid, options, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        sweep(files, grid, **options)


def test_results_table_and_csv_leave_a_failed_tasks_numbers_empty(tmp_path):
    from matching_engine.sweep import Outcome, TaskSpec, results_table, write_csv

    table = results_table(
        ["size"],
        [TaskSpec("b", (2,)), TaskSpec("a", ("wide",)), TaskSpec("a", (1,))],
        [Outcome({"events": 5, "pnl_net": 1.5}, ""), Outcome({}, "ValueError: bad"),
         Outcome({"events": 4, "pnl_net": math.inf, "size": "x"}, "")],
    )
    out = tmp_path / "table.csv"
    write_csv(table, out)
    # The summary's own "size" may not hide the grid's: it keeps a column of its own.
    assert out.read_text(encoding="utf-8").splitlines() == [
        "file,size,events,pnl_net,summary_size,error",
        "a,1,4,inf,x,",
        "a,wide,,,,ValueError: bad",
        "b,2,5,1.5,,",
    ]


@pytest.mark.slow
@pytest.mark.parametrize(("value", "text"), [
    (6.389999999999873, "6.39"), (0.1 + 0.2, "0.3"), (1234567.125, "1234567.125"),
    (-2.5e-12, "-2.5e-12"), (math.nan, ""), (7, 7),
])
def test_csv_numbers_at_a_sensible_precision(value, text):
    from matching_engine.sweep import csv_cell

    assert csv_cell(value) == text


def test_summary_mappings_and_lists_become_plain_columns():
    from matching_engine.sweep import flat_summary

    flat = flat_summary({"fills": np.int64(3), "markouts_ticks": {"1ms": 0.5, "1s": -1.0},
                         "notes": ["a", "b"]})
    assert flat == {"fills": 3, "markouts_ticks_1ms": 0.5, "markouts_ticks_1s": -1.0,
                    "notes": "a; b"}


@pytest.mark.parametrize(("files", "grid", "message"), [
    pytest.param(["none.npz"], {"size": [1]}, "cannot read none.npz", id="missing-file"),
    pytest.param(["README.md"], {"size": [1]}, "cannot tell the format of README.md",
                 id="file-of-no-format"),
    pytest.param([None], {"size": [1, 0]}, "need 1 <= size <= max_position, got size 0",
                 id="parameter-the-strategy-refuses"),
])
def test_inputs_are_checked_before_any_cluster_starts(files, grid, message, monkeypatch):
    import importlib

    # The module itself: the package's attribute of that name is the sweep function.
    module = importlib.import_module("matching_engine.sweep")

    monkeypatch.chdir(Path(__file__).resolve().parent.parent)
    monkeypatch.setattr(module, "run_on_cluster", lambda *a: pytest.fail("a cluster started"))
    with pytest.raises(ValueError, match=re.escape(message)):
        sweep(files, grid)


def test_real_backtests_on_the_cluster_equal_the_same_backtests_one_after_another(tmp_path,
                                                                                  scheduler):
    from matching_engine.data import synthetic
    from matching_engine.files import backtest_file
    from matching_engine.sweep import flat_summary

    paths = []
    for seed in (1, 2):
        path = tmp_path / f"day{seed}.npz"
        synthetic.generate(60_000, seed=seed).save(path)
        paths.append(str(path))
    grid = {"latency_us": [0.0, 200.0], "max_queue_ahead": [5_000]}
    table = sweep(paths, grid, scheduler=scheduler, progress=False)

    assert table["error"].tolist() == [""] * 4
    # Wall-clock figures differ from run to run; every other figure must be the same.
    timed = {"events_per_second", "wall_seconds"}
    for row in table:
        summary = flat_summary(backtest_file(str(row["file"]),
                                             latency_us=float(row["latency_us"]),
                                             params={"max_queue_ahead": 5_000}).summary)
        for key, value in summary.items():
            if key not in timed and key in table.dtype.names:
                assert row[key].item() == (value if isinstance(value, str) else
                                           pytest.approx(value, nan_ok=True)), key
    assert table["fills"].sum() > 0


def test_a_task_past_its_time_limit_says_so_and_every_row_arrives_as_it_finishes(
        day_files, scheduler):
    rows = []
    table = sweep(day_files, {"size": [1, 3]}, scheduler=scheduler, progress=False,
                  task=hanging_at_size_3, task_timeout=2.0, on_row=rows.append)

    timed_out = table["size"] == 3
    assert table["error"][timed_out].tolist() == [
        "TimeoutError: timed out after 2 s (task_timeout)"] * 2
    assert table["events"][~timed_out].tolist() == [7, 11]
    # Each row went out once, as its task finished, with the table's values.
    assert sorted((row["file"], row["size"], row["error"]) for row in rows) == sorted(
        (row["file"].item(), row["size"].item(), row["error"].item()) for row in table)
