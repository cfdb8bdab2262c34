"""What a transaction's snapshot costs over 'locked' stamped stores, this
build against a baseline build of vellumkeep, in one run on one machine.

- Operations, each over 1 and over 3 stores (HashMap and SortedMap, int
  keys, 'locked' sharing, isolation 'snapshot', 'serializable' and
  'strict_serializable'), every store filled with random keys:
  open      transaction(*stores), dropped at once (open and close);
  reset     reset() of one kept transaction;
  commit    one write per store, stage(), commit(), on one kept transaction;
  with      a with block: open, one write per store, exit (stage, commit).
  Writes go to filled keys in a shuffled order.
- The baseline is a second instance of the module, loaded from another .so
  (the module uses multi-phase init, so one process can hold both). Each
  instance builds its own stores; the two of one operation are timed as
  timing.race times contenders (alternating within each repetition, on
  CPU time, runs of at least 50 ms), over PAIRS repetitions in each of
  ROUNDS passes over the grid. The ns figures are the best run of each.
  The ratio current / baseline is the median of the repetitions' own
  ratios, shown with its interquartile range: on a shared machine whose
  speed changes every second or so, unseen by CPU time, two adjacent runs
  share a phase far more often than two bests do (on a busy machine the
  two bests of one cell can differ by far more than its ratio says).
- Goals, each of open and reset, at every level: over 3 stores within
  1.25x the baseline; over 1 store no slower than the baseline, read with
  a SAME_CODE_NOISE margin (what two builds of one commit differ by in
  this bench). Commit and with are reported.

Making a baseline, a build of an earlier commit in its own worktree and venv
beside this checkout, from the checkout's top directory:

    git worktree add ../vellumkeep-baseline <commit> --detach
    make -C ../vellumkeep-baseline build
    ls ../vellumkeep-baseline/.venv/lib/python3*/site-packages/vellumkeep*.so

then, still there (after this checkout's own `make build`):

    .venv/bin/python bench/snapshot_cut.py --baseline ../vellumkeep-baseline

--baseline takes the .so, the directory holding it, or a worktree whose
.venv holds it. Without --baseline only this build's figures are printed
(as in `make bench`). --quick is a smoke run whose figures are not to be
quoted.
"""

import argparse
import gc
import importlib.machinery
import importlib.util
import os
import pathlib
import statistics
import sys
from typing import NamedTuple

import timing
import vellumkeep
from timing import machine_line, random_ints, shuffled_copy

LEVELS = ("snapshot", "serializable", "strict_serializable")
STORE_COUNTS = (1, 3)
OPS = ("open", "reset", "commit", "with")
FILL = 1000        # keys per store
PER_CALL = 64      # operations per timed call, so the call's own cost is spread
MANY_BOUND = 1.25  # open and reset over 3 stores: current / baseline
ONE_BOUND = 1.00   # open and reset over 1 store
# Two builds of one commit, two runs at a load average near 30 on 8 CPUs:
# every median ratio within 0.97..1.03.
SAME_CODE_NOISE = 0.03
ROUNDS = 3         # passes over the whole grid
PAIRS = 8          # paired repetitions of each cell in a pass


# --- loading the baseline ------------------------------------------------------------


def baseline_file(path):
    """The baseline extension at `path`: the file itself, the directory
    holding it, or a worktree whose .venv holds it."""
    p = pathlib.Path(path).expanduser()
    if p.is_file():
        return p.resolve()
    names = [f"vellumkeep{suffix}" for suffix in importlib.machinery.EXTENSION_SUFFIXES]
    for where in [p, *sorted(p.glob(".venv/lib/python*/site-packages"))]:
        for name in names:
            if (where / name).is_file():
                return (where / name).resolve()
    sys.exit(f"error: no {' or '.join(names)} in {p} or its .venv")


def mapped_files():
    """Files mapped into this process, where /proc tells."""
    try:
        with open("/proc/self/maps") as f:
            fields = [line.split(None, 5) for line in f]
    except OSError:
        return None
    return {f[5].strip() for f in fields if len(f) == 6}


def load_baseline(path):
    """The module instance of the extension at `path`, beside the installed
    vellumkeep. The file must be another one than the installed module's:
    the loader would hand back the code already mapped for the same file."""
    so = baseline_file(path)
    if os.path.samefile(so, vellumkeep.__file__):
        sys.exit(f"error: {so} is the installed vellumkeep itself; the baseline must be another build")
    spec = importlib.util.spec_from_file_location("vellumkeep", so)
    if not isinstance(getattr(spec, "loader", None), importlib.machinery.ExtensionFileLoader):
        sys.exit(f"error: {so} is not an extension module for this interpreter")
    try:
        module = importlib.util.module_from_spec(spec)  # looks up PyInit_vellumkeep
        spec.loader.exec_module(module)
    except ImportError as exc:
        sys.exit(f"error: cannot load {so} as vellumkeep: {exc}")
    if module.__name__ != "vellumkeep" or module.HashMap is vellumkeep.HashMap:
        sys.exit(f"error: {so} did not give a second instance of vellumkeep")
    maps = mapped_files()
    if maps is not None and not {str(so), os.path.realpath(vellumkeep.__file__)} <= maps:
        sys.exit("error: the two builds are not both mapped into this process")
    return module


# --- the operations ------------------------------------------------------------------


def filled_stores(vk, kind, level, count, keys):
    stores = []
    for _ in range(count):
        s = getattr(vk, kind)(key=int, isolation=level, sharing="locked")
        s.update((k, k) for k in keys)
        stores.append(s)
    return stores


def op_body(vk, op, stores, write_keys):
    """A callable running PER_CALL operations `op` over `stores` of module
    instance vk; writes go to write_keys (PER_CALL of them)."""
    txn = vk.transaction
    calls = range(PER_CALL)
    if op == "open":
        def run():
            for _ in calls:
                txn(*stores)
    elif op == "reset":
        reset = txn(*stores).reset

        def run():
            for _ in calls:
                reset()
    elif op == "commit":
        t = txn(*stores)
        views = t.begin()
        stage, commit = t.stage, t.commit

        def run():
            for k in write_keys:
                for v in views:
                    v[k] = k
                stage()
                commit()
    else:
        def run():
            for k in write_keys:
                with txn(*stores) as vs:
                    for v in vs:
                        v[k] = k
    return run


def paired(contenders, repeat):
    """{name: [seconds per call of each repetition]}. timing.race's
    discipline (calls calibrated to timings of at least MIN_TIME, CPU time,
    contenders alternating and reversed every other repetition, collector
    run before and off during each timing), but every repetition is kept:
    the two timings of one repetition are adjacent, so their ratio is taken
    in one phase of the machine, and this machine's slow phases (other
    guests of its host, unseen by CPU time) are shorter than a whole race
    and longer than a repetition."""
    # timing's own calibration and timed loop, so both stay those of race.
    entries = [(name, body, timing._calls_for(body, None)) for name, body in contenders.items()]
    runs = {name: [] for name in contenders}
    enabled = gc.isenabled()
    try:
        for r in range(repeat):
            for name, body, calls in (entries if r % 2 == 0 else entries[::-1]):
                gc.collect()
                gc.disable()
                elapsed = timing._timed(body, None, [None] * calls)
                if enabled:
                    gc.enable()
                runs[name].append(elapsed / calls)
    finally:
        if enabled:
            gc.enable()
    return runs


class Cell(NamedTuple):
    ns: dict       # name -> best ns per operation
    ratios: list   # current / baseline of each repetition

    def ratio(self):
        return statistics.median(self.ratios)

    def iqr(self):
        if len(self.ratios) < 2:
            return None
        q1, _, q3 = statistics.quantiles(self.ratios, n=4)
        return q3 - q1


def measure(contenders, kinds, keys, rounds, repeat):
    """{(kind, level, count, op): Cell} from `rounds` passes over the whole
    grid, each pass in another order and with fresh stores (so that no
    transaction one operation keeps holds back another's reclamation, and
    the heap is laid out anew), each cell `repeat` paired repetitions per
    pass."""
    write_keys = shuffled_copy(keys, seed=5)[:PER_CALL]
    cells = [(kind, level, count, op) for kind in kinds for level in LEVELS
             for count in STORE_COUNTS for op in OPS]
    got = {cell: Cell({name: float("inf") for name in contenders}, []) for cell in cells}
    for r in range(rounds):
        for cell in shuffled_copy(cells, seed=r):
            kind, level, count, op = cell
            bodies = {name: op_body(vk, op, filled_stores(vk, kind, level, count, keys), write_keys)
                      for name, vk in contenders.items()}
            runs = paired(bodies, repeat)
            for name, seconds in runs.items():
                got[cell].ns[name] = min(got[cell].ns[name], min(seconds) / PER_CALL * 1e9)
            if "baseline" in runs:
                got[cell].ratios.extend(c / b for b, c in zip(runs["baseline"], runs["current"]))
    return got


# --- tables --------------------------------------------------------------------------


def print_tables(got, kinds, compared, pairs):
    per_level = 33 if compared else 21
    for kind in kinds:
        what = ("best baseline, best current; median of the repetitions' current / baseline "
                f"and its interquartile range, {pairs} repetitions") if compared else "best of all runs"
        print(f"\n{kind}, 'locked' sharing, {FILL:,} random int keys per store: ns per operation "
              f"({what})")
        print(f"  {'stores':>6} {'op':<7}" + "".join(f"{level:>{per_level}}" for level in LEVELS))
        if compared:
            print(f"  {'':>14}" + f"{'baseline':>10}{'current':>9}{'ratio':>7}{'iqr':>7}" * len(LEVELS))
        for count in STORE_COUNTS:
            for op in OPS:
                line = f"  {count:>6} {op:<7}"
                for level in LEVELS:
                    c = got[(kind, level, count, op)]
                    if compared:
                        iqr = "-" if c.iqr() is None else f"{c.iqr():.2f}"
                        line += (f"{c.ns['baseline']:>10.1f}{c.ns['current']:>9.1f}"
                                 f"{c.ratio():>7.2f}{iqr:>7}")
                    else:
                        line += f"{c.ns['current']:>{per_level}.1f}"
                print(line)


def print_goals(got, kinds, compared):
    print("\nGoals (time ratio current / baseline, median of the repetitions, worst isolation level)")
    for count, bound in ((3, MANY_BOUND), (1, ONE_BOUND)):
        for op in OPS:
            for kind in kinds:
                label = f"{op}, {count} store{'s' * (count > 1)}, {kind}"
                if not compared:
                    print(f"  {label:<34}{'n/a':>6}   (no --baseline)")
                    continue
                ratio, level = max((got[(kind, lv, count, op)].ratio(), lv) for lv in LEVELS)
                if op not in ("open", "reset"):
                    print(f"  {label:<34}{ratio:>6.2f}   ({level}; reported)")
                    continue
                margin = SAME_CODE_NOISE if bound == ONE_BOUND else 0.0
                met = ratio <= bound + margin
                shown = f"<= {bound:.2f}" + (f" + {margin:.2f} noise" if margin else "")
                print(f"  {label:<34}{ratio:>6.2f}   ({level}; target {shown})  "
                      f"{'met' if met else 'NOT met'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", metavar="PATH",
                    help="baseline build: its vellumkeep .so, the directory holding it, or its worktree")
    ap.add_argument("--quick", action="store_true",
                    help="one pass of two repetitions, short timings, HashMap only, for a smoke run")
    args = ap.parse_args()
    if args.quick:
        timing.smoke()
    contenders = {"current": vellumkeep}
    if args.baseline:
        contenders = {"baseline": load_baseline(args.baseline), "current": vellumkeep}
    print(machine_line())
    for name, vk in contenders.items():
        print(f"  {name}: vellumkeep {vk.__version__} from {vk.__file__}")
    kinds = ("HashMap",) if args.quick else ("HashMap", "SortedMap")
    rounds, repeat = (1, 2) if args.quick else (ROUNDS, PAIRS)
    got = measure(contenders, kinds, random_ints(FILL), rounds, repeat)
    compared = "baseline" in contenders
    print_tables(got, kinds, compared, rounds * repeat)
    print_goals(got, kinds, compared)


if __name__ == "__main__":
    main()
