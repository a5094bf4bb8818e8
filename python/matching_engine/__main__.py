"""The command line: `python -m matching_engine COMMAND`.

    python -m matching_engine backtest                       # the seeded synthetic day
    python -m matching_engine backtest day_message_10.csv --latency-us 50 --plot day.png

Exit status: 0 done, 1 the run failed (one line on stderr saying why), 2 a usage error.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Sequence
from typing import NoReturn

from matching_engine.run.accounting import FEE_UNITS
from matching_engine.files import FORMATS, SYNTHETIC_EVENTS, guess_format, parse_flatten_at
from matching_engine.strategies import QueueAwareQuoter, parse_params, strategy_params

PROGRAM = "python -m matching_engine"


def _param_help() -> str:
    defaults = ", ".join(f"{key}={value}" for key, value in
                         strategy_params(QueueAwareQuoter).items())
    return (f"a parameter of the QueueAwareQuoter strategy, repeatable (defaults: {defaults})")


def add_backtest_command(commands: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    """The `backtest` sub-command and its options."""
    command = commands.add_parser(
        "backtest", help="backtest the default quoting strategy over a replayed day",
        description="Replays a market-by-order feed with the QueueAwareQuoter strategy trading "
                    "in it, then prints a summary: fills, position, PnL, fees, drawdown and "
                    "replay speed.")
    command.add_argument(
        "file", nargs="?", metavar="FILE",
        help="the feed: a LOBSTER message file (*_message_*.csv, its orderbook file beside it "
             "is used when present), a DBN file (.dbn, .dbn.zst) or a saved Feed (.npz); "
             f"without FILE the seeded synthetic day of --events events")
    command.add_argument("--format", choices=FORMATS,
                         help="the file's format, when its name does not say it")
    command.add_argument("--tick-size", type=float, metavar="X",
                         help="currency value of one price tick (default: the feed's own)")
    command.add_argument("--events", type=int, metavar="N",
                         help=f"events of the synthetic day (default {SYNTHETIC_EVENTS:,}); "
                              "only without FILE")
    command.add_argument("--latency-us", type=float, default=0.0, metavar="N",
                         help="microseconds from sending an order to its arrival at the book "
                              "(default 0)")
    command.add_argument("--cancel-latency-us", type=float, metavar="N",
                         help="microseconds from sending a cancel to its arrival "
                              "(default: --latency-us)")
    command.add_argument("--modify-latency-us", type=float, metavar="N",
                         help="microseconds from sending a modify to its arrival "
                              "(default: --latency-us)")
    command.add_argument("--feed-latency-us", type=feed_latency_option, default=0.0,
                         metavar="N|data|data+N",
                         help="microseconds from a feed event to the strategy hearing of it "
                              "(default 0); 'data': at the receive time the file carries "
                              "beside the venue's (DBN's ts_recv and ts_event), the book "
                              "matching on the venue's times; 'data+N': N microseconds after "
                              "that")
    command.add_argument("--response-latency-us", type=float, default=0.0, metavar="N",
                         help="microseconds from the book's answer (ack, reject, fill) to the "
                              "strategy hearing it (default 0)")
    command.add_argument("--flatten-at", metavar="TIME",
                         help="stop quoting and close out at TIME: HH:MM[:SS] on the feed's "
                              "clock (UTC for epoch times) or seconds before the feed's end")
    command.add_argument("--maker-fee", type=float, default=0.0, metavar="X",
                         help="fee of a fill that rested, per lot or in bps (see --fee-unit); "
                              "negative for a rebate (default 0)")
    command.add_argument("--taker-fee", type=float, default=0.0, metavar="X",
                         help="fee of a fill that took liquidity, per lot or in bps "
                              "(default 0)")
    command.add_argument("--fee-unit", choices=FEE_UNITS, default="lot",
                         help="fees in currency per lot or in basis points of notional "
                              "(default lot)")
    command.add_argument("--multiplier", type=float, default=1.0, metavar="X",
                         help="contract multiplier: one tick of one lot is worth tick size x "
                              "multiplier (default 1)")
    command.add_argument("--param", action="extend", nargs="+", default=[], metavar="K=V",
                         help=_param_help())
    command.add_argument("--date", metavar="YYYY-MM-DD",
                         help="the trading day of a LOBSTER file (default: the date in its "
                              "name, as LOBSTER names files)")
    command.add_argument("--instrument", metavar="ID|SYMBOL",
                         help="the instrument of a DBN file of several, by id or symbol")
    command.add_argument("--time-zone", metavar="ZONE",
                         help="IANA time zone of the clock times shown (default: the venue's, "
                              "America/New_York for LOBSTER, UTC for DBN)")
    command.add_argument("--plot", metavar="PNG",
                         help="draw the market's bid-ask band and mid with own quotes and "
                              "fills (prices in ticks and currency), position, PnL and markouts "
                              "into this PNG file")
    command.add_argument("--json", metavar="FILE", help="write the summary as JSON to FILE")
    command.add_argument("--report", metavar="HTML",
                         help="write an interactive HTML report to this file; it opens without "
                              "a server or network, and its plotting script (4.6 MB) is written "
                              "once beside it as plotly-VERSION.min.js and shared by every "
                              "report in that folder, so a day's page stays small (default)")
    command.add_argument("--report-standalone", action="store_true",
                         help="write the plotting script into the --report page instead, for "
                              "one file that opens on its own wherever it is copied")
    command.set_defaults(run=run_backtest, check=check_backtest_usage, parser=command)


def build_parser() -> argparse.ArgumentParser:
    """The parser of every sub-command."""
    parser = OneLineParser(prog=PROGRAM, description="Backtests on order-level market data.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    add_backtest_command(commands)
    add_sweep_command(commands)
    return parser


def add_sweep_command(commands: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    """The sweep sub-command: one backtest per file and parameter set on a Dask cluster."""
    from matching_engine.sweep import add_sweep_arguments, run_sweep_command

    command = commands.add_parser(
        "sweep", help="backtest every file with every parameter set on a Dask cluster",
        description="Backtests every FILE with every combination of the --grid values, one "
                    "task each, on a Dask cluster (a local one by default), and writes one "
                    "table of the summaries.")
    add_sweep_arguments(command)
    command.set_defaults(run=run_sweep_command, check=lambda args, parser: None,
                         parser=command)


def feed_latency_option(text: str) -> float | str:
    """--feed-latency-us: microseconds, 'data' or 'data+N', checked as backtest_file takes
    it."""
    from matching_engine.files import feed_latency_leg

    try:
        feed_latency_leg(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text if text.replace(" ", "").startswith("data") else float(text)


def check_backtest_usage(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """Usage errors that argparse cannot see (exit 2), found before anything runs: the
    strategy's parameters (by its own checks), the file, the date, zone and instrument, and
    the paths the results go to."""
    latencies = (args.latency_us, args.cancel_latency_us or 0, args.modify_latency_us or 0,
                 args.response_latency_us)
    if not all(0 <= value < math.inf for value in latencies):
        parser.error("latencies must be finite and not negative")
    if args.flatten_at is not None:
        try:
            parse_flatten_at(args.flatten_at)
        except ValueError as error:
            parser.error(str(error))
    if args.report_standalone and args.report is None:
        parser.error("--report-standalone applies only with --report")
    if args.events is not None and (args.file is not None or args.events < 1):
        parser.error("--events takes a positive count and applies only without FILE")
    scales = (args.multiplier, 1.0 if args.tick_size is None else args.tick_size)
    if not all(math.isfinite(scale) and scale > 0 for scale in scales):
        parser.error("--multiplier and --tick-size must be positive and finite")
    try:
        QueueAwareQuoter(**parse_params(QueueAwareQuoter, args.param))
        format = args.format
        if args.file is not None:
            check_readable(args.file)
            format = format or guess_format(args.file)
        check_choices(args, format)
        for option, path in (("--plot", args.plot), ("--json", args.json),
                             ("--report", args.report)):
            if path is not None:
                check_writable(option, path)
    except ValueError as error:
        parser.error(str(error))


def check_choices(args: argparse.Namespace, format: str | None) -> None:
    """--date (a LOBSTER file's), --instrument (a DBN file's) and --time-zone."""
    import datetime as dt

    from matching_engine.results.clock import check_zone

    if args.date is not None:
        if format != "lobster":
            raise ValueError("--date applies to LOBSTER files only")
        try:
            dt.date.fromisoformat(args.date)
        except ValueError:
            raise ValueError(f"--date {args.date!r} is not a date (YYYY-MM-DD)") from None
    if args.instrument is not None:
        if format != "dbn":
            raise ValueError("--instrument applies to DBN files only")
        if args.instrument.isdigit():
            args.instrument = int(args.instrument)
    if args.time_zone is not None:
        check_zone(args.time_zone)


def check_readable(path: str) -> None:
    """ValueError unless path is a file this process can read."""
    if not os.path.exists(path):
        raise ValueError(f"no such file: {path}")
    if not os.path.isfile(path):
        raise ValueError(f"not a file: {path}")
    if not os.access(path, os.R_OK):
        raise ValueError(f"cannot read {path}: permission denied")


def check_writable(option: str, path: str) -> None:
    """ValueError unless a file can be written at path: its folder exists and is writable,
    and path is not a folder."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise ValueError(f"{option} {path}: is a directory")
    if not os.path.isdir(folder):
        raise ValueError(f"{option} {path}: no directory {folder}")
    if not os.access(folder, os.W_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        raise ValueError(f"{option} {path}: not writable")


def run_backtest(args: argparse.Namespace) -> int:
    """Runs the backtest, prints the summary and writes the plot, JSON and report asked for."""
    from matching_engine.results.panels import result_clock
    from matching_engine.results.report import (crossed_warning, merged_ticks_warning, plot,
                                                summary_table, write_json)
    from matching_engine.files import backtest_file

    result = backtest_file(
        args.file, format=args.format, tick_size=args.tick_size, latency_us=args.latency_us,
        cancel_latency_us=args.cancel_latency_us, modify_latency_us=args.modify_latency_us,
        feed_latency_us=args.feed_latency_us, response_latency_us=args.response_latency_us,
        flatten_at=args.flatten_at, maker_fee=args.maker_fee,
        taker_fee=args.taker_fee, fee_unit=args.fee_unit, multiplier=args.multiplier,
        params=args.param, events=args.events or SYNTHETIC_EVENTS,
        progress=sys.stderr.isatty(), date=args.date, instrument=args.instrument,
        time_zone=args.time_zone)
    print(summary_table(result.summary))
    for warning in (crossed_warning(result.summary, result_clock(result)),
                    merged_ticks_warning(result.summary)):
        if warning:
            print(warning, file=sys.stderr)
    if args.json:
        write_json(result, args.json)
        print(f"summary written to {args.json}")
    if args.plot:
        plot(result, args.plot)
        print(f"plot written to {args.plot}")
    if args.report:
        from matching_engine.results.html_report import write_report

        beside = write_report(result, args.report, standalone=args.report_standalone)
        shared = "" if beside is None else f" (its script {beside.name} beside it)"
        print(f"report written to {args.report}{shared}")
    return 0


class OneLineParser(argparse.ArgumentParser):
    """A parser whose usage errors are one line on stderr (exit 2), not the usage block."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    args.check(args, args.parser)  # exits with status 2 on a usage error
    try:
        return int(args.run(args))
    except Exception as error:  # a failed run: one line, no traceback
        text = " ".join(str(error).split()) or type(error).__name__
        print(f"error: {text}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
