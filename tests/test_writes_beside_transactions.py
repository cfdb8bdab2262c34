"""A store's own writes beside an open transaction over the same store.

A store-level write lands at once, whatever a transaction of that store
holds for the key: a pending write in its participant, or a version staged
in the store and not yet published. Each write form meets each of those
states, with the key present before or not, and then each way the
transaction can end; the store must then hold what a dict model says, and
go on holding it through churn that would trip over a damaged chain or tree.

What the model allows: below 'snapshot' nothing validates a transaction's
writes, so the last publisher wins; at 'snapshot' and stricter a transaction
whose key was written after its snapshot is refused with WriteConflictError,
at stage() when it was still open and at commit() when already staged. A
write that changes nothing (an absent key's erase, a present member's add, a
present key's setdefault) refuses nobody. clear() and a slice with no bounds
are refused while a transaction keeps a reader (the stamped levels: as long
as it lives) or has versions staged (the monotonic levels).

A damaged store can take the interpreter down, so each family's table runs
in a child process, restarted past a case that crashed or hung, and so does
each family's threaded run.
"""

import faulthandler
import gc
import json
import os
import signal
import subprocess
import sys
import threading
import time
import types
from concurrent.futures import ThreadPoolExecutor

import pytest

import vellumkeep as vk

ISOLATIONS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")
STAMPED = ("snapshot", "serializable", "strict_serializable")
TYPES = ("HashMap", "HashSet", "SortedMap", "SortedSet")

FAMILIES = [
    dict(kind=kind, isolation=isolation, sharing=sharing, value=value)
    for kind in TYPES
    for isolation in ISOLATIONS
    for sharing in SHARINGS
    for value in (("scalar", "object") if kind.endswith("Map") else (None,))
]


def family_id(f):
    return "-".join(x for x in (f["kind"], f["isolation"], f["sharing"], f["value"]) if x)


class Mismatch(AssertionError):
    pass


def expect(ok, what):
    if not ok:
        raise Mismatch(what)


def raises(exc, fn, *args):
    try:
        fn(*args)
    except exc:
        return
    except Exception as e:
        raise Mismatch(f"{getattr(fn, '__name__', fn)} raised {type(e).__name__}: {e}, not {exc.__name__}")
    raise Mismatch(f"{getattr(fn, '__name__', fn)} did not raise {exc.__name__}")


class Family:
    """One store family, the way the cases touch its stores and participants.
    The model is a dict; a set's members map to True."""

    def __init__(self, f):
        self.spec = f
        self.is_map = f["kind"].endswith("Map")
        self.ordered = f["kind"].startswith("Sorted")
        self.stamped = f["isolation"] in STAMPED
        self.objects = f["value"] == "object"

    def make(self):
        extra = {"value": self.spec["value"]} if self.is_map else {}
        return getattr(vk, self.spec["kind"])(key=int, isolation=self.spec["isolation"],
                                              sharing=self.spec["sharing"], **extra)

    def val(self, n):
        # An 'object' map keeps ints as copies: a tuple is held by reference.
        if not self.is_map:
            return True
        return ("v", n) if self.objects else n

    def fill(self, s, pairs):
        s.update(dict(pairs) if self.is_map else [k for k, _ in pairs])

    def put(self, s, k, v):
        """A write of k into a store or a participant: both take it alike."""
        if self.is_map:
            s[k] = v
        else:
            s.add(k)

    def erase(self, s, k):
        if self.is_map:
            del s[k]
        else:
            s.remove(k)

    def txn_read(self, p, k):
        if self.is_map:
            return p.get(k)
        return True if k in p else None


# KEY is the key every store-level write aims at; the transaction also
# writes OTHER, which no store-level write aims at, so a refused commit must
# leave both out. FILLERS sit above KEY so popmin() reaches KEY first when it
# is present; the batch forms add EXTRA beside KEY.
KEY, OTHER, EXTRA = 5, 8, 12
FILLERS = (10, 11)
WINDOW = (3, 7)  # the range erase's window: KEY alone of the model's keys
UNIVERSE = (KEY, OTHER, EXTRA) + FILLERS
ERASED = object()


def check(f, s, m, when):
    for k in UNIVERSE:
        if f.is_map:
            got = s.get(k)
            expect(got == m.get(k), f"{when}: get({k}) is {got!r}, the model has {m.get(k)!r}")
        expect((k in s) == (k in m), f"{when}: {k} in store is {k in s}, the model {k in m}")
    expect(len(s) == len(m), f"{when}: len {len(s)}, the model {len(m)}")
    if f.ordered:
        want = sorted(m.items()) if f.is_map else sorted(m)
        got = list(s.items()) if f.is_map else list(s)
        expect(got == want, f"{when}: the store holds {got}, the model {want}")
        expect(s.scan() == want, f"{when}: scan() gives {s.scan()}, the model {want}")


# Store-level write forms: each applies itself to the store and the model,
# checks what the call answered, and returns whether it wrote a version of
# KEY (what refuses a stamped transaction that writes KEY).

def w_setitem(f, s, m, staged):
    s[KEY] = m[KEY] = f.val(20)
    return True


def w_update(f, s, m, staged):
    wrote = f.is_map or KEY not in m  # a set's update leaves a present member alone
    batch = {KEY: f.val(20), EXTRA: f.val(120)}
    f.fill(s, batch.items())
    m.update(batch)
    return wrote


def w_setdefault(f, s, m, staged):
    wrote = KEY not in m
    got, want = s.setdefault(KEY, f.val(20)), m.setdefault(KEY, f.val(20))
    expect(got == want, f"setdefault() answered {got!r}, the model {want!r}")
    return wrote


def w_pop(f, s, m, staged):
    if KEY not in m:
        raises(KeyError, s.pop, KEY)
        expect(s.pop(KEY, "none") == "none", "pop() of an absent key did not answer its default")
        return False
    got, want = s.pop(KEY), m.pop(KEY)
    expect(got == want, f"pop() answered {got!r}, the model {want!r}")
    return True


def w_delitem(f, s, m, staged):
    if KEY not in m:
        raises(KeyError, f.erase, s, KEY)
        return False
    f.erase(s, KEY)
    del m[KEY]
    return True


def w_add(f, s, m, staged):
    wrote = KEY not in m
    expect(s.add(KEY) is None, "add() answered something")
    m[KEY] = True
    return wrote


def w_discard(f, s, m, staged):
    wrote = KEY in m
    expect(s.discard(KEY) is None, "discard() answered something")
    m.pop(KEY, None)
    return wrote


def w_range(f, s, m, staged):
    wrote = KEY in m
    del s[WINDOW[0]:WINDOW[1]]
    for k in [k for k in m if WINDOW[0] <= k < WINDOW[1]]:
        del m[k]
    return wrote


def w_popmin(f, s, m, staged):
    least = min(m)
    value = m.pop(least)
    want = (least, value) if f.is_map else least
    got = s.popmin()
    expect(got == want, f"popmin() answered {got!r}, the model {want!r}")
    return least == KEY


def w_put_erase(f, s, m, staged):
    # Beside a version only the transaction has, the key's own committed
    # version comes and goes again.
    f.put(s, KEY, f.val(20))
    f.erase(s, KEY)
    m.pop(KEY, None)
    return True


def w_erase_update(f, s, m, staged):
    if KEY in m:
        f.erase(s, KEY)
        del m[KEY]
    return w_update(f, s, m, staged)


def clearing(how):
    def w_clear(f, s, m, staged):
        if f.stamped or staged:
            raises(vk.StateError, how, s)
            return False
        wrote = KEY in m
        how(s)
        m.clear()
        return wrote
    return w_clear


def clear_method(s):
    s.clear()


def clear_slice(s):
    del s[:]


FORMS = {
    "setitem": (w_setitem, "map"),
    "update": (w_update, "any"),
    "setdefault": (w_setdefault, "map"),
    "pop": (w_pop, "map"),
    "delitem": (w_delitem, "map"),
    "add": (w_add, "set"),
    "discard": (w_discard, "set"),
    "remove": (w_delitem, "set"),
    "put_erase": (w_put_erase, "any"),
    "erase_update": (w_erase_update, "any"),
    "range": (w_range, "sorted"),
    "popmin": (w_popmin, "sorted"),
    "clear": (clearing(clear_method), "any"),
    "clear_slice": (clearing(clear_slice), "sorted"),
}


def forms_of(f):
    fit = {"any": True, "map": f.is_map, "set": not f.is_map, "sorted": f.ordered}
    return [name for name, (_, where) in FORMS.items() if fit[where]]


# Endings. `c` carries the transaction, its participant, the model, what
# the transaction would publish, whether it is staged and whether its level
# must refuse it.

def publish(c):
    if not c.staged:
        c.t.stage()
    c.t.commit()


def apply(m, writes):
    for k, v in writes.items():
        if v is ERASED:
            m.pop(k, None)
        else:
            m[k] = v


def e_commit(c):
    if c.conflict:
        raises(vk.WriteConflictError, publish, c)
    else:
        publish(c)
        apply(c.m, c.writes)


def roll_back(c):
    """Stage (when open) and roll back; False when the stage was refused."""
    if not c.staged:
        if c.conflict:
            raises(vk.WriteConflictError, c.t.stage)
            raises(vk.StateError, c.t.rollback)
            return False
        c.t.stage()
    c.t.rollback()
    c.staged = False
    got = c.f.txn_read(c.p, KEY)
    want = None if c.writes[KEY] is ERASED else c.writes[KEY]
    expect(got == want, f"after rollback() the participant reads {got!r} at {KEY}, its own write was {want!r}")
    return True


def e_rollback(c):
    roll_back(c)


def e_rollback_commit(c):
    if roll_back(c):
        e_commit(c)


def e_reset(c):
    # A fresh round over a fresh snapshot: nothing refuses it.
    c.t.reset()
    c.f.put(c.p, KEY, c.f.val(60))
    c.t.stage()
    c.t.commit()
    c.m[KEY] = c.f.val(60)


def e_drop(c):
    pass


ENDINGS = {"commit": e_commit, "rollback": e_rollback, "rollback_commit": e_rollback_commit,
           "reset": e_reset, "drop": e_drop}
STATES = ("pending_put", "pending_erase", "staged_put", "staged_erase")


def cases_of(f):
    return [(form, state, present, ending)
            for form in forms_of(f) for state in STATES
            for present in (True, False) for ending in ENDINGS]


def case_id(case):
    form, state, present, ending = case
    return f"{form} beside {state} of a {'present' if present else 'absent'} key, then {ending}"


CHURN_ROUNDS = 6
CHURN_WIDTH = 96


def churn(f, s, m):
    """Writes and erases many keys: first beside the model's keys, then over
    them (leaving the store empty), checking the contents after each."""
    for lo, covers in ((100, False), (0, True)):
        keys = range(lo, lo + CHURN_WIDTH)
        for r in range(CHURN_ROUNDS):
            f.fill(s, ((k, f.val(k)) for k in keys))
            half = lo + CHURN_WIDTH // 2
            if f.ordered:
                del s[half:lo + CHURN_WIDTH]
                if covers:
                    for _ in range(r):
                        s.popmin()
            else:
                for k in range(half, lo + CHURN_WIDTH):
                    f.erase(s, k)
            for k in keys:
                if k < half and k in s:
                    if f.is_map:
                        s.pop(k)
                    else:
                        s.discard(k)
        if covers:
            m.clear()
        check(f, s, m, f"after churn from {lo}")


def run_case(f, form, state, present, ending):
    c = types.SimpleNamespace(f=f)
    s = f.make()
    m = c.m = {k: f.val(k * 10) for k in FILLERS}
    if present:
        m[KEY] = f.val(1)
    f.fill(s, m.items())
    before = m.get(KEY)
    t = c.t = s.transaction()
    (p,) = t.begin()
    c.p = p
    c.writes = {OTHER: f.val(70)}
    f.put(p, OTHER, f.val(70))
    if state.endswith("put"):
        f.put(p, KEY, f.val(50))
        c.writes[KEY] = f.val(50)
    else:
        if not present:  # the transaction erases a key it wrote itself
            f.put(p, KEY, f.val(50))
        expect(p.discard(KEY) is True, "the participant's discard() did not see the key")
        c.writes[KEY] = ERASED
    c.staged = state.startswith("staged")
    if c.staged:
        t.stage()
    wrote = FORMS[form][0](f, s, m, c.staged)
    check(f, s, m, "after the store's write")
    # The participant's own view of KEY: its pending write while open; once
    # staged, the committed state (of its snapshot, at the stamped levels).
    got = f.txn_read(p, KEY)
    if not c.staged:
        want = None if c.writes[KEY] is ERASED else c.writes[KEY]
    else:
        want = before if f.stamped else m.get(KEY)
    expect(got == want, f"the participant reads {got!r} at {KEY}, expected {want!r}")
    c.conflict = f.stamped and wrote
    ENDINGS[ending](c)
    del t, p, c.t, c.p
    gc.collect()  # a participant and its transaction hold each other
    check(f, s, m, f"after {ending}")
    # KEY's chain goes on working for store-level writes and a new transaction.
    for n in (91, 92):
        f.put(s, KEY, f.val(n))
        m[KEY] = f.val(n)
        check(f, s, m, "after a later store-level put")
        f.erase(s, KEY)
        del m[KEY]
    with s.transaction() as (q,):
        f.put(q, KEY, f.val(93))
    m[KEY] = f.val(93)
    del q
    gc.collect()
    check(f, s, m, "after a later transaction")
    churn(f, s, m)
    s.clear()  # refused if anything was left staged or registered
    expect(len(s) == 0 and KEY not in s, "clear() left something")


def table_child(spec, start):
    """Runs the family's cases from `start`, one line each on stdout: the
    index when it begins, then 'ok' or the mismatch as JSON."""
    f = Family(spec)
    cases = cases_of(f)
    out = sys.stdout
    faulthandler.enable()  # a crash names the line it came from
    gc.freeze()  # each case's collections then walk only what the cases made
    for i in range(start, len(cases)):
        out.write(f"case {i}\n")
        out.flush()
        faulthandler.dump_traceback_later(CASE_TIMEOUT, exit=True)
        try:
            run_case(f, *cases[i])
        except Exception as e:
            out.write("bad " + json.dumps(f"{type(e).__name__}: {e}") + "\n")
        else:
            out.write("ok\n")
        out.flush()
        faulthandler.cancel_dump_traceback_later()
    out.write("done\n")


# Threads: committers of one-key transactions, store-level writers of
# batches and range erases over the same keys, a transaction that stages
# and rolls back or is dropped staged, and a reader. Values tell who wrote
# them: committers positive, store writers negative, the stager's (which
# must never be seen) carry STAGER in their tag.
KEYS = 64
STAGER = 9
SECONDS = 1.0


def tag(f, k, who, n, sign=1):
    if not f.is_map:
        return True
    code = sign * (k * 10**8 + who * 10**7 + n)
    return ("v", code) if f.objects else code


def untag(v):
    return v[1] if isinstance(v, tuple) else v


def threads_child(spec):
    f = Family(spec)
    s = f.make()
    stop = time.monotonic() + SECONDS
    committed = [set() for _ in range(KEYS)]  # values some writer made visible
    problems = []
    lock = threading.Lock()
    faulthandler.enable()
    # A thread spinning with the interpreter lock held would keep the joins
    # below from timing out; this watchdog needs no interpreter lock.
    faulthandler.dump_traceback_later(SECONDS + THREAD_DEADLINE + 10, exit=True)

    def problem(text):
        if len(problems) < 20:
            problems.append(text)

    def seen(k, v, where):
        if not f.is_map:
            return
        code = untag(v)
        if abs(code) // 10**8 != k or (abs(code) // 10**7) % 10 == STAGER:
            problem(f"{where}: key {k} held {v!r}")

    def committer(who):
        n = 0
        while time.monotonic() < stop:
            n += 1
            k = (n * 7 + who) % KEYS
            v = tag(f, k, who, n)
            try:
                with s.transaction() as (p,):
                    if f.is_map or n % 3:
                        f.put(p, k, v)
                    else:
                        p.discard(k)
            except vk.ConflictError:
                continue
            if f.is_map:
                with lock:
                    committed[k].add(untag(v))

    def store_writer(who):
        n = 0
        while time.monotonic() < stop:
            n += 1
            b = (n * 8) % KEYS
            batch = {k: tag(f, k, who, n, -1) for k in range(b, b + 8)}
            f.fill(s, batch.items())
            if f.is_map:
                with lock:
                    for k, v in batch.items():
                        committed[k].add(untag(v))
            if f.ordered:
                del s[b + n % 4:b + 8]
            else:
                for k in range(b + n % 4, b + 8):
                    if f.is_map:
                        s.pop(k, None)
                    else:
                        s.discard(k)

    def stager(who):
        n = 0
        while time.monotonic() < stop:
            n += 1
            t = s.transaction()
            (p,) = t.begin()
            for k in range(n % KEYS, n % KEYS + 4):
                k %= KEYS
                if n % 2:
                    f.put(p, k, tag(f, k, STAGER, n))
                else:
                    p.discard(k)
            try:
                t.stage()
            except vk.ConflictError:
                continue
            time.sleep(0)
            if n % 3 == 0:
                t.rollback()
            elif n % 3 == 1:
                t.reset()
            del t, p  # dropped while staged when n % 3 == 2

    def reader(who):
        while time.monotonic() < stop:
            if f.ordered:
                got = list(s.items()) if f.is_map else [(k, True) for k in s]
                keys = [k for k, _ in got]
                if keys != sorted(set(keys)) or any(not 0 <= k < KEYS for k in keys):
                    problem(f"iteration gave {keys}")
                for k, v in got:
                    seen(k, v, "iteration")
            else:
                for k in range(KEYS):
                    v = s.get(k) if f.is_map else (k in s or None)
                    if v is not None:
                        seen(k, v, "get")
            len(s)

    def body(target, who):
        try:
            target(who)
        except BaseException as e:
            problem(f"{target.__name__} raised {type(e).__name__}: {e}")

    roles = [(committer, 1), (committer, 2), (store_writer, 3), (store_writer, 4), (stager, 5), (reader, 6)]
    threads = [threading.Thread(target=body, args=r, daemon=True) for r in roles]
    for th in threads:
        th.start()
    for th in threads:
        th.join(THREAD_DEADLINE)
    stuck = [r[0].__name__ for r, th in zip(roles, threads) if th.is_alive()]
    if stuck:
        print(json.dumps([f"threads still running after {THREAD_DEADLINE}s: {stuck}"]), flush=True)
        os._exit(3)  # a thread stuck inside the store would hold up the exit
    gc.collect()  # the stager's last transaction, if dropped
    present = [k for k in range(KEYS) if k in s]
    if len(s) != len(present):
        problem(f"len {len(s)}, but {len(present)} keys are present")
    if f.ordered and list(s) != present:
        problem(f"iteration gives {list(s)}, the present keys are {present}")
    if f.is_map:
        for k in present:
            v = s.get(k)
            seen(k, v, "at the end")
            if untag(v) not in committed[k]:
                problem(f"key {k} holds {v!r}, which no writer made visible")
    s.clear()
    f.fill(s, ((k, tag(f, k, 0, 1)) for k in range(KEYS)))
    if len(s) != KEYS:
        problem(f"after clear() and {KEYS} writes len is {len(s)}")
    print(json.dumps(problems), flush=True)


# Parent side.

CASE_TIMEOUT = 20      # one case in the child, faulthandler's watchdog
THREAD_DEADLINE = 60   # each thread's join in the threaded child
CHILD_TIMEOUT = 300    # a whole child, the backstop
MAX_CRASHES = 12       # restarts of one family's table before giving up on it
PARALLEL = os.cpu_count() or 2
# Where a child's stderr says what went wrong, in the order to look.
REPORT_STARTS = ("ERROR: AddressSanitizer", "runtime error:", "Assertion", "Fatal Python error", "Timeout (")


def run_child(*args):
    try:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), *args],
                              capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        return None, out, ""
    return done.returncode, done.stdout, done.stderr


def outcome(code, err):
    """How a child ended, with the part of its stderr that tells why."""
    text = "hung" if code is None else signal.Signals(-code).name if code < 0 else f"exit {code}"
    err = err.strip()
    if err:
        at = min((i for i in (err.find(s) for s in REPORT_STARTS) if i >= 0), default=max(0, len(err) - 1500))
        text += ":\n" + err[at:at + 1500]
    return text


def run_table(spec):
    """Every case of the family, restarting the child past one that crashed
    or hung; a list of failures, each (case index or None, text)."""
    cases = cases_of(Family(spec))
    failures, start, crashes = [], 0, 0
    while start < len(cases):
        code, out, err = run_child("table", json.dumps(spec), str(start))
        last, done = None, False
        for line in out.splitlines():
            if line.startswith("case "):
                last = int(line.split()[1])
            elif line.startswith("bad "):
                failures.append((last, json.loads(line[4:])))
            done = line == "done"
        if code == 0 and done:
            break
        # A crash after a case's last line still belongs to it: the store it
        # damaged is released then.
        failures.append((None if done else last, outcome(code, err) + (" (at exit)" if done else "")))
        crashes += 1
        if done or last is None:
            break
        if crashes >= MAX_CRASHES:
            failures.append((None, f"stopped after {crashes} crashes: the cases after this one did not run"))
            break
        start = last + 1
    return failures


def run_threads(spec):
    code, out, err = run_child("threads", json.dumps(spec))
    lines = out.strip().splitlines()
    if code != 0 or not lines:
        return (json.loads(lines[-1]) if lines else []) + [outcome(code, err)]
    return json.loads(lines[-1])


def build_or_skip(spec):
    try:
        Family(spec).make()
    except ValueError as e:
        if "cannot be built with this combination" not in str(e):
            raise
        pytest.skip(f"{family_id(spec)} is not in this build")


def children_for(request, test_name, job):
    """Starts `job` for every family `test_name` runs with in this session,
    all at once (pytest runs the tests one after another); the returned
    function waits for one family's result."""
    pool = ThreadPoolExecutor(PARALLEL)
    request.addfinalizer(lambda: pool.shutdown(cancel_futures=True))
    futures = {}
    for item in request.session.items:
        if getattr(item, "originalname", None) != test_name:
            continue
        spec = item.callspec.params["family"]
        try:
            Family(spec).make()
        except ValueError:
            continue  # its test skips
        futures[family_id(spec)] = pool.submit(job, spec)
    return lambda spec: futures[family_id(spec)].result() if family_id(spec) in futures else job(spec)


@pytest.fixture(scope="module")
def table_runs(request):
    return children_for(request, "test_store_writes_beside_every_transaction_state", run_table)


@pytest.fixture(scope="module")
def thread_runs(request):
    return children_for(request, "test_threads_beside_store_writes_stay_consistent", run_threads)


@pytest.mark.parametrize("family", FAMILIES, ids=family_id)
def test_store_writes_beside_every_transaction_state(family, table_runs):
    build_or_skip(family)
    failures = table_runs(family)
    if failures:
        cases = cases_of(Family(family))
        # The first failure in full; the rest by their first line.
        lines = [f"{case_id(cases[i]) if i is not None else '...'}: {text if n == 0 else text.splitlines()[0]}"
                 for n, (i, text) in enumerate(failures)]
        pytest.fail(f"{len(failures)} failures over {len(cases)} cases:\n" + "\n".join(lines[:30]), pytrace=False)


@pytest.mark.parametrize("family", FAMILIES, ids=family_id)
def test_threads_beside_store_writes_stay_consistent(family, thread_runs):
    build_or_skip(family)
    problems = thread_runs(family)
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


if __name__ == "__main__":
    if sys.argv[1] == "table":
        table_child(json.loads(sys.argv[2]), int(sys.argv[3]))
    else:
        threads_child(json.loads(sys.argv[2]))
