"""Parameter sweeps: one backtest per (file, parameter set), run on a Dask cluster.

Each task gets a path and plain parameters and sends back the backtest's summary as a plain
dict, so nothing but small data crosses between processes; a task that fails is reported with
its error while the others run on. Without a scheduler address the sweep starts a cluster of
worker processes on this machine and closes it at the end.

    from matching_engine import sweep

    if __name__ == "__main__":  # the local cluster's worker processes import the main module
        table = sweep(["day1.npz", "day2.npz"], {"latency_us": [0, 50], "maker_fee": [-2e-4, 0]})
"""

from __future__ import annotations

import argparse
import csv
import itertools
import math
import os
import sys
import threading
from collections.abc import Callable, Iterable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple, TypeAlias

import numpy as np
import numpy.typing as npt

from matching_engine.data.feed import check_tick_size

if TYPE_CHECKING:
    from distributed import Client

# Grid keys that are options of the backtest itself, with the type their values take; every
# other key is a strategy parameter and goes to the strategy in params.
BACKTEST_OPTIONS: dict[str, type] = {
    "latency_us": float,
    "cancel_latency_us": float,
    "modify_latency_us": float,
    "feed_latency_us": float,
    "response_latency_us": float,
    "flatten_at": str,
    "maker_fee": float,
    "taker_fee": float,
    "fee_unit": str,
    "multiplier": float,
    "tick_size": float,
}
# Options that fit every task of a sweep but make no sense as a grid axis.
FIXED_OPTIONS = ("format", "params")
# The summary keys that lead the table, in this order; any others follow as the summaries
# first name them.
LEADING_SUMMARY_KEYS = ("events", "fills", "position", "pnl_net", "fees", "max_drawdown",
                        "events_per_second")

FilePath: TypeAlias = str | os.PathLike[str] | None
Value: TypeAlias = bool | int | float | str | None
# A task: task(path, **backtest options, params=strategy parameters) -> a result with a
# .summary dict, or the summary itself.
Task: TypeAlias = Callable[..., Any]


class TaskSpec(NamedTuple):
    """One task of a sweep: the file, and the grid point it runs."""

    path: str | None
    point: tuple[Value, ...]  # one value per grid key, in the grid's key order


class Outcome(NamedTuple):
    """What a task sends back: its summary, or the error that stopped it; worker is the
    address of a worker left running a task past its time limit, to be restarted."""

    summary: dict[str, Any]
    error: str
    worker: str = ""


# A task's time limit by default: far beyond any day's backtest, yet a hung task ends.
DEFAULT_TASK_TIMEOUT = 3 * 3600.0
# Called with each finished task's row (file, grid values, summary, error) as it arrives.
RowSink: TypeAlias = Callable[[dict[str, Any]], None]


def sweep(
    files: Iterable[FilePath],
    grid: Mapping[str, Iterable[Value]],
    *,
    scheduler: str | None = None,
    workers: int | None = None,
    progress: bool | None = None,
    task: Task | None = None,
    task_timeout: float | None = DEFAULT_TASK_TIMEOUT,
    on_row: RowSink | None = None,
    **backtest_options: Any,
) -> npt.NDArray[np.void]:
    """Runs one backtest for every file and every combination of the grid's values.

    grid maps each key to its values: a backtest option (latency_us, cancel_latency_us,
    maker_fee, taker_fee, fee_unit, multiplier, tick_size) or, for any other key, a strategy
    parameter. backtest_options (format, tick_size, fees, params, ...) are given to every task
    as they are. A path of None is the seeded synthetic day.

    scheduler is the address of a running Dask scheduler ("tcp://host:8786"); without it a
    cluster of `workers` processes (the machine's cores by default) is started on this machine
    and closed afterwards. progress shows a bar as tasks finish (by default on a terminal).
    task replaces the backtest (matching_engine.files.backtest_file): it is called as
    task(path, **options, params=strategy_params) in a worker and returns a result with a
    .summary dict, or that dict. The workers must be able to load it: a function of an
    installed module, or one defined in the script that runs the sweep.

    task_timeout (seconds; None for none) ends a task that runs longer: its row's error says
    it timed out, and its worker is restarted so that the task stops using it. on_row is
    called with each task's row (a dict of file, the grid keys, the summary and error) as the
    task finishes, so that a caller can keep what an interrupted sweep finished.

    Returns a structured array sorted by file and parameters, with the columns file, the grid
    keys, the summary keys and error (empty when the task ran). A failed task's summary columns
    hold NaN (numbers) or "" (text). Before any task starts, raises ValueError for a bad grid,
    no files or a bad workers count, and TypeError for a single path given as files or an
    option the backtest does not take; ImportError when dask.distributed is not installed and
    OSError when the scheduler cannot be reached.
    """
    if isinstance(files, (str, bytes, os.PathLike)):
        raise TypeError(f"files must be a list of paths, got the single path {files!r}")
    paths = [None if path is None else os.fspath(path) for path in files]
    if not paths:
        raise ValueError("a sweep needs at least one file")
    if task is None:
        unknown = sorted(set(backtest_options) - set(BACKTEST_OPTIONS) - set(FIXED_OPTIONS))
        if unknown:
            raise TypeError(f"sweep() got options the backtest does not take: {unknown}")
    keys, values = check_grid(grid, backtest_options)
    if task is None:
        values = default_strategy_values(keys, values)
    if task_timeout is not None and not (math.isfinite(task_timeout) and task_timeout > 0):
        raise ValueError(f"task_timeout must be a positive number of seconds, got "
                         f"{task_timeout!r}")
    if workers is not None and workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    if workers is not None and scheduler is not None:
        raise ValueError("workers sizes the local cluster; a scheduler's cluster has its own")
    specs = [TaskSpec(path, point) for path in paths for point in itertools.product(*values)]
    if task is None:
        check_inputs(paths, keys, specs, backtest_options)
    run = backtest_summary if task is None else task
    calls = [task_arguments(spec, keys, backtest_options) for spec in specs]
    def finished(index: int, outcome: Outcome) -> None:
        if on_row is not None:
            on_row(task_row(keys, specs[index], outcome))

    outcomes = run_on_cluster(run, calls, scheduler, workers, show_progress(progress),
                              task_timeout, finished)
    return results_table(keys, specs, outcomes)


def task_row(keys: Sequence[str], spec: TaskSpec, outcome: Outcome) -> dict[str, Any]:
    """One task's row as plain data: file, the grid values, the summary and error."""
    row: dict[str, Any] = {"file": spec.path or ""}
    row.update(zip(keys, spec.point))
    row.update({key: value for key, value in outcome.summary.items() if key not in row})
    row["error"] = outcome.error
    return row


def check_inputs(paths: Sequence[str | None], keys: Sequence[str], specs: Sequence[TaskSpec],
                 backtest_options: Mapping[str, Any]) -> None:
    """What the default task would fail on, found before a cluster starts: files that cannot
    be read or whose format their names do not tell, and strategy parameters that the
    strategy refuses at some grid point. Raises ValueError naming the first."""
    from matching_engine.files import guess_format
    from matching_engine.strategies import QueueAwareQuoter, parse_params

    for path in dict.fromkeys(paths):
        if path is None:
            continue
        if not os.path.isfile(path) or not os.access(path, os.R_OK):
            raise ValueError(f"cannot read {path}: no such file, or not readable")
        if backtest_options.get("format") is None:
            guess_format(path)
    strategy_keys = [i for i, key in enumerate(keys) if key not in BACKTEST_OPTIONS]
    fixed = backtest_options.get("params") or {}
    for point in dict.fromkeys(tuple(spec.point[i] for i in strategy_keys) for spec in specs):
        values = {**parse_params(QueueAwareQuoter, fixed),
                  **parse_params(QueueAwareQuoter, {keys[i]: v for i, v in
                                                    zip(strategy_keys, point)})}
        QueueAwareQuoter(**values)


def check_grid(grid: Mapping[str, Iterable[Value]],
               backtest_options: Mapping[str, Any]) -> tuple[list[str], list[list[Value]]]:
    """The grid's keys and value lists, checked; ValueError names the first problem."""
    keys = list(grid)
    if not keys:
        raise ValueError("the grid needs at least one key")
    values = []
    for key in keys:
        if key in FIXED_OPTIONS:
            raise ValueError(f"{key!r} cannot be a grid key; give it to every task as an option")
        if key in backtest_options:
            raise ValueError(f"{key!r} is both a grid key and a fixed option")
        given = grid[key]
        if isinstance(given, (str, bytes, Mapping)) or not isinstance(given, Iterable):
            raise ValueError(f"grid values of {key!r} must be a list, got {given!r}")
        given = [plain_value(value) for value in given]
        if not given:
            raise ValueError(f"grid key {key!r} has no values")
        if key == "tick_size":
            for value in given:
                check_tick_size(value)
        check_no_repeats(key, given)
        values.append(given)
    return keys, values


def check_no_repeats(key: str, given: Sequence[Value]) -> None:
    if len(set(map(repr, given))) != len(given):
        raise ValueError(f"grid key {key!r} repeats a value: {list(given)!r}")


def default_strategy_values(keys: Sequence[str],
                            values: Sequence[list[Value]]) -> list[list[Value]]:
    """The grid's strategy parameters in the types of the default strategy's parameters
    (size=1.5 is refused for a whole number of lots); a value that repeats once converted
    (timer_ms=100,100.0) is refused too."""
    from matching_engine.strategies import QueueAwareQuoter, parse_params, strategy_params

    defaults = strategy_params(QueueAwareQuoter)
    typed = []
    for key, given in zip(keys, values):
        if key in BACKTEST_OPTIONS:
            typed.append(given)
            continue
        if key not in defaults:
            parse_params(QueueAwareQuoter, {key: None})  # raises naming the valid keys
        converted = [parse_params(QueueAwareQuoter, {key: value})[key] for value in given]
        check_no_repeats(key, converted)
        typed.append(converted)
    return typed


def task_arguments(spec: TaskSpec, keys: Sequence[str],
                   backtest_options: Mapping[str, Any]) -> tuple[str | None, dict[str, Any]]:
    """The path and keyword arguments of one task: fixed options, the point's backtest
    options, and its strategy parameters merged over any fixed ones in params."""
    options = dict(backtest_options)
    params = dict(options.pop("params", None) or {})
    for key, value in zip(keys, spec.point):
        if key in BACKTEST_OPTIONS:
            options[key] = value
        else:
            params[key] = value
    options["params"] = params
    return spec.path, options


def backtest_summary(path: str | None, **options: Any) -> dict[str, Any]:
    """The default task: one backtest of the file with the default strategy, in a worker."""
    from matching_engine.files import backtest_file

    summary: dict[str, Any] = backtest_file(path, **options).summary
    return summary


def run_task(task: Task, path: str | None, options: dict[str, Any],
             timeout: float | None = None) -> Outcome:
    """Runs one task and turns its result, or its error, into plain data. Runs in a worker.

    With a timeout the task runs in a thread of its own; one still running after timeout
    seconds gives a timed-out row naming this worker, which the sweep then restarts (a Python
    thread cannot be stopped from outside)."""
    if timeout is None:
        return task_outcome(task, path, options)
    outcome: list[Outcome] = []
    runner = threading.Thread(target=lambda: outcome.append(task_outcome(task, path, options)),
                              name="sweep-task", daemon=True)
    runner.start()
    runner.join(timeout)
    if outcome:
        return outcome[0]
    return Outcome({}, f"TimeoutError: timed out after {timeout:g} s (task_timeout)",
                   worker_address())


def task_outcome(task: Task, path: str | None, options: dict[str, Any]) -> Outcome:
    try:
        result = task(path, **options)
        summary = result if isinstance(result, Mapping) else result.summary
        return Outcome(flat_summary(summary), "")
    except Exception as error:  # every failure becomes the task's row; the others run on
        return Outcome({}, error_text(error))


def worker_address() -> str:
    """The address of the worker running this task ("" outside a worker)."""
    try:
        from distributed import get_worker

        address: str = get_worker().address
        return address
    except (ImportError, ValueError):
        return ""


def error_text(error: BaseException) -> str:
    """One line naming the exception's type and message."""
    message = " ".join(str(error).split())
    return f"{type(error).__name__}: {message}" if message else type(error).__name__


def flat_summary(summary: Mapping[str, Any]) -> dict[str, Any]:
    """A summary as one plain value per column: a mapping (markouts by horizon) becomes one
    column per entry, key_entry, and a list (notes) one text joined by "; "."""
    flat: dict[str, Any] = {}
    for key, value in summary.items():
        if isinstance(value, Mapping):
            flat.update({f"{key}_{k}": plain_value(v) for k, v in value.items()})
        elif isinstance(value, (list, tuple)):
            flat[str(key)] = "; ".join(map(str, value))
        else:
            flat[str(key)] = plain_value(value)
    return flat


def plain_value(value: Any) -> Any:
    """A summary value as a plain Python scalar (numpy scalars unwrapped; None, numbers and
    text kept; anything else as its text)."""
    if isinstance(value, np.generic):
        value = value.item()
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def run_on_cluster(task: Task, calls: Sequence[tuple[str | None, dict[str, Any]]],
                   scheduler: str | None, workers: int | None, progress: bool,
                   timeout: float | None = None,
                   finished: Callable[[int, Outcome], None] | None = None) -> list[Outcome]:
    """Runs every call as one task on the cluster; outcomes in the order of calls."""
    try:
        import dask
        from distributed import Client, LocalCluster
    except ImportError as error:
        raise ImportError("sweeps run on dask.distributed: pip install "
                          "'matching-engine[dask]'") from error

    if scheduler is not None:
        with Client(scheduler) as client:
            return gather_outcomes(client, task, calls, progress, timeout, finished)
    # One thread per worker process: a replay holds the interpreter lock throughout. Without a
    # dashboard nobody reads the workers' statistical profile, whose sampling thread would take
    # that lock from the replay every 10 ms.
    with dask.config.set({"distributed.worker.profile.enabled": False}):
        cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                               processes=True, host="127.0.0.1", dashboard_address=None)
    with cluster, Client(cluster) as client:
        return gather_outcomes(client, task, calls, progress, timeout, finished)


def gather_outcomes(client: Client, task: Task,
                    calls: Sequence[tuple[str | None, dict[str, Any]]],
                    progress: bool, timeout: float | None = None,
                    on_outcome: Callable[[int, Outcome], None] | None = None) -> list[Outcome]:
    """Submits the calls and collects their outcomes as they finish, passing each to
    on_outcome. A task that the cluster itself failed (a worker lost, a task that would not
    unpickle) gets that error as its row; a worker left running a timed-out task is
    restarted."""
    from distributed import as_completed

    futures = {client.submit(run_task, task, path, options, timeout, pure=False): index
               for index, (path, options) in enumerate(calls)}
    outcomes: list[Outcome | None] = [None] * len(calls)
    bar = progress_bar(len(calls), progress)
    try:
        for future in as_completed(futures):
            index = futures[future]
            try:
                outcomes[index] = future.result()
            except Exception as error:
                outcomes[index] = Outcome({}, error_text(error))
            outcome = outcomes[index]
            assert outcome is not None
            if outcome.worker:
                restart_worker(client, outcome.worker)
            if on_outcome is not None:
                on_outcome(index, outcome)
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    finished = [outcome for outcome in outcomes if outcome is not None]
    assert len(finished) == len(calls), "as_completed yields every future once"
    return finished


def restart_worker(client: Client, address: str) -> None:
    """Restarts a worker whose task thread runs on past its time limit; the tasks it held
    go to the other workers. A cluster that cannot restart it keeps it as it is."""
    try:
        client.restart_workers([address], raise_for_error=False)
    except Exception as error:  # a worker without a nanny cannot be restarted
        print(f"sweep: could not restart worker {address}: {error_text(error)}",
              file=sys.stderr)


def show_progress(progress: bool | None) -> bool:
    """Whether to show the bar: as asked, by default only on a terminal."""
    return sys.stderr.isatty() if progress is None else progress


def progress_bar(total: int, shown: bool) -> Any:
    if not shown:
        return None
    from tqdm import tqdm

    return tqdm(total=total, unit="task", desc="sweep")


def results_table(keys: Sequence[str], specs: Sequence[TaskSpec],
                  outcomes: Sequence[Outcome]) -> npt.NDArray[np.void]:
    """One row per task, sorted by file and parameters: file, the grid keys, the summary keys
    and error."""
    summary_keys = [key for key in LEADING_SUMMARY_KEYS
                    if any(key in outcome.summary for outcome in outcomes)]
    for outcome in outcomes:
        summary_keys += [key for key in outcome.summary if key not in summary_keys]
    # A summary key named like another column (a strategy parameter "position") keeps its
    # values under "summary_<key>" rather than failing the sweep after every task has run.
    taken = {"file", "error", *keys}
    names = {key: f"summary_{key}" if key in taken else key for key in summary_keys}

    order = sorted(range(len(specs)), key=lambda i: row_order(specs[i]))
    columns: dict[str, list[Any]] = {"file": [specs[i].path or "" for i in order]}
    for position, key in enumerate(keys):
        columns[key] = [specs[i].point[position] for i in order]
    for key in summary_keys:
        columns[names[key]] = [outcomes[i].summary.get(key) for i in order]
    columns["error"] = [outcomes[i].error for i in order]

    dtype = np.dtype([(name, column_dtype(values)) for name, values in columns.items()])
    table = np.zeros(len(order), dtype=dtype)
    for name, values in columns.items():
        kind = dtype[name].kind
        missing: Any = math.nan if kind == "f" else ""
        table[name] = [missing if value is None else value for value in values]
    return table


def row_order(spec: TaskSpec) -> tuple[Any, ...]:
    """Sort key of a row: the file, then each parameter, numbers before text."""
    def value_key(value: Value) -> tuple[int, Any]:
        return (0, value) if isinstance(value, (int, float)) else (1, str(value))

    return (spec.path or "", *map(value_key, spec.point))


def column_dtype(values: Sequence[Any]) -> np.dtype[Any]:
    """The narrowest of bool, int64, float64 and text that holds a column (None = missing,
    which needs NaN or "")."""
    present = [value for value in values if value is not None]
    missing = len(present) != len(values)
    if present and not missing and all(isinstance(v, bool) for v in present):
        return np.dtype(np.bool_)
    if present and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in present):
        if not missing and all(isinstance(v, int) for v in present):
            return np.dtype(np.int64)
        return np.dtype(np.float64)
    width = max([len(str(v)) for v in present] + [1])
    return np.dtype(f"U{width}")


def write_csv(table: npt.NDArray[np.void], path: str | os.PathLike[str]) -> None:
    """Writes the table with a header line; missing numbers as empty cells."""
    names = table.dtype.names or ()
    with open(path, "w", newline="", encoding="utf-8") as out:
        writer = csv.writer(out)
        writer.writerow(names)
        for row in table:
            writer.writerow([csv_cell(row[name]) for name in names])


class RowWriter:
    """Writes the sweep's rows to a CSV file as they finish (in that order), so that an
    interrupted sweep keeps every row it finished. The columns are file, the grid keys, the
    summary keys of a backtest and error; a row's other keys are left out."""

    def __init__(self, path: str | os.PathLike[str], keys: Sequence[str]) -> None:
        from matching_engine.results.summary import summary_keys

        self.path = path
        taken = {"file", "error", *keys}
        self.names = ["file", *keys, *(k for k in summary_keys() if k not in taken), "error"]
        self.out: Any = None

    def __enter__(self) -> RowWriter:
        self.out = open(self.path, "w", newline="", encoding="utf-8")
        self.writer = csv.writer(self.out)
        self.writer.writerow(self.names)
        self.out.flush()
        return self

    def write(self, row: Mapping[str, Any]) -> None:
        self.writer.writerow([csv_cell(row.get(name, "")) for name in self.names])
        self.out.flush()

    def __exit__(self, *exc: object) -> None:
        self.out.close()


def csv_cell(value: Any) -> Any:
    """A cell's text: numbers to 10 significant digits, which keeps every figure a backtest
    reports and drops the binary noise of sums (6.39, not 6.389999999999873)."""
    value = value.item() if isinstance(value, np.generic) else value
    if isinstance(value, float):
        return "" if math.isnan(value) else f"{value:.10g}"
    return value


# The command line: python -m matching_engine sweep FILE... --grid k=v1,v2 --out results.csv


def parse_grid(items: Iterable[str]) -> dict[str, list[Value]]:
    """The grid of --grid k=v1,v2 options. Values of backtest options take the option's type;
    strategy parameters are read as int, float, true/false or else text. ValueError names the
    first malformed item."""
    grid: dict[str, list[Value]] = {}
    for item in items:
        key, equals, text = item.partition("=")
        key = key.strip()
        if not equals or not key:
            raise ValueError(f"--grid {item!r}: expected KEY=VALUE[,VALUE...]")
        if key in grid:
            raise ValueError(f"--grid {item!r}: {key!r} is given twice")
        words = [word.strip() for word in text.split(",")]
        if any(not word for word in words):
            raise ValueError(f"--grid {item!r}: empty value")
        grid[key] = [parse_value(key, word) for word in words]
    return grid


def parse_value(key: str, word: str) -> Value:
    wanted = BACKTEST_OPTIONS.get(key)
    if key == "feed_latency_us" and word.replace(" ", "").startswith("data"):
        return word  # the feed's own receive times (backtest_file checks the rest)
    if wanted is float:
        try:
            return float(word)
        except ValueError:
            raise ValueError(f"--grid {key}: {word!r} is not a number") from None
    if wanted is str:
        return word
    for number in (int, float):
        try:
            return number(word)
        except ValueError:
            pass
    lowered = word.lower()
    if lowered in ("true", "false"):
        return lowered == "true"
    return word


def parse_param(item: str) -> tuple[str, Value]:
    """One --param k=v strategy parameter, its value read as parse_grid reads one."""
    key, equals, word = item.partition("=")
    if not equals or not key.strip() or not word.strip():
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {item!r}")
    return key.strip(), parse_value("", word.strip())


def positive_seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got {text!r}") from None
    if not (math.isfinite(seconds) and seconds > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text}")
    return seconds


def positive_int(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if number < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {number}")
    return number


def add_sweep_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds the sweep command's arguments to its (sub-command) parser."""
    parser.add_argument("files", nargs="+", metavar="FILE",
                        help="market-by-order files (LOBSTER message files, DBN, saved feeds)")
    parser.add_argument("--grid", action="append", required=True, metavar="KEY=V1,V2",
                        help="one axis of the grid: a backtest option (latency_us, "
                        "cancel_latency_us, maker_fee, taker_fee, fee_unit, multiplier, "
                        "tick_size) or a strategy parameter, with its values; repeat for "
                        "more axes")
    parser.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                        help="a running Dask scheduler; by default a cluster is started on "
                        "this machine")
    parser.add_argument("--workers", type=positive_int, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--out", required=True, type=Path, metavar="CSV",
                        help="where the results table is written")
    parser.add_argument("--format", choices=("lobster", "dbn", "feed"),
                        help="the files' format (default: from each file's name)")
    parser.add_argument("--tick-size", type=float, metavar="X",
                        help="currency per price tick, where the files do not say")
    parser.add_argument("--param", action="append", default=[], type=parse_param,
                        metavar="KEY=VALUE", help="a strategy parameter fixed for every task")
    parser.add_argument("--task-timeout", type=positive_seconds, default=DEFAULT_TASK_TIMEOUT,
                        metavar="SECONDS",
                        help="time limit of one task; a task past it gets a timed-out row "
                        f"(default {DEFAULT_TASK_TIMEOUT:g})")


def run_sweep_command(args: argparse.Namespace) -> int:
    """Runs the sweep command; 0 when every task ran, 1 when some failed or the cluster could
    not be reached, 2 for a bad grid or output path. Errors go to stderr as one line."""
    try:
        grid = parse_grid(args.grid)
        if not args.out.parent.is_dir():
            raise ValueError(f"--out {args.out}: no directory {args.out.parent}")
    except ValueError as error:
        print(f"matching_engine sweep: error: {error}", file=sys.stderr)
        return 2
    options: dict[str, Any] = {"params": dict(args.param)}
    if args.format is not None:
        options["format"] = args.format
    if args.tick_size is not None:
        options["tick_size"] = args.tick_size
    try:
        with RowWriter(args.out, list(grid)) as rows:
            table = sweep(args.files, grid, scheduler=args.scheduler, workers=args.workers,
                          task_timeout=args.task_timeout, on_row=rows.write, **options)
    except ValueError as error:
        print(f"matching_engine sweep: error: {error}", file=sys.stderr)
        return 2
    except (ImportError, OSError) as error:
        print(f"matching_engine sweep: error: {error_text(error)}", file=sys.stderr)
        return 1
    write_csv(table, args.out)  # the finished table, sorted, replaces the rows as they came
    failed = int(np.count_nonzero(table["error"]))
    print(f"{len(table)} tasks, {failed} failed; results in {args.out}")
    for row in table[table["error"] != ""]:
        point = " ".join(f"{key}={row[key].item()}" for key in grid)
        print(f"failed: {row['file']} {point}: {row['error']}", file=sys.stderr)
    return 1 if failed else 0
