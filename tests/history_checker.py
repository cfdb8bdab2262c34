"""Checks a recorded multi-threaded history against what an isolation level
promises.

A history is a list of `Txn` records over string-valued keys of a few stores.
Every write appends a unique token ("t<txn>.<n>") to the value the writing
transaction read for that key, so each key's final value spells its whole
version order: the committed versions are the prefixes that end at a
transaction's last write of the key. A history therefore must read a key
before writing it, and at the monotonic levels, whose reads are not
validated, must watch it first: an unwatched read-modify-write may be lost
there, and a lost version cannot be placed in the order.

Keys of sorted stores may also be inserted, deleted and read by window
scans. A scan reads every key of the key universe (the keys of `finals`)
inside its window, the absent ones included, so a missed or extra member is
an ordinary stale or future read and phantoms fall out of the same graph.
Absence must name one version, so each key has a one-way life: a `fresh`
key starts absent (its version 0, spelled "init") and may be inserted once,
then updated; any other key starts present and may be updated, then deleted
once. A delete is a write whose token ends the key's order; a key absent at
the end takes the chain its committed deleter wrote, and two committed
deleters (or inserters of one set member) lose a write. Set members carry
no value: a read of one records `PRESENT`, which names the key's only
present version. A scan cut short by its limit read its window only up to
the last key it returned; the keys of one scan were read in one state, so
for fractured reads each of them counts as read after all the others.

From the version order the checker derives the dependency graph of the
committed transactions (write-write, write-read and read-write edges, plus
real-time edges for 'strict_serializable') and looks for what the level
forbids:

  serializable, strict_serializable  any cycle
  snapshot                           a cycle without two adjacent rw edges
  monotonic_atomic_view              a ww/wr-only cycle, or a fractured read
  every level                        aborted, intermediate and dirty reads,
                                     lost or half-published writes

A group that contains a partitioned store commits participant by participant
and its publication is not one instant across stores, so for 'partitioned'
sharing the cycle and fractured-read rules apply to each store's projection
of the history; 'locked' groups validate and publish all participants
together and are checked as one graph.

Pure functions over plain data; nothing here touches the stores, so the
checker runs on hand-made histories as well as recorded ones.
"""

from bisect import bisect_left
from collections import defaultdict
from dataclasses import dataclass, field

INITIAL = "init"
PRESENT = "<present>"  # a set member seen, or a set's final state holding it

STAMPED = ("snapshot", "serializable", "strict_serializable")


@dataclass
class Op:
    kind: str  # "read", "write", "delete", "watch" or "scan"
    store: int
    key: str | None
    # read: what was seen (None: absent, PRESENT: a set member); write and
    # delete: the read value with the writer's token appended
    value: str | None = None
    window: tuple = ()  # scan: (start, stop, limit)
    seen: list = field(default_factory=list)  # scan: [(key, value)] as returned
    group: int | None = None  # reads of one scan, which saw one state


@dataclass
class Txn:
    id: int
    ops: list = field(default_factory=list)
    # "committed", "aborted" (nothing published) or "partial" (the commit
    # raised after earlier participants may have published)
    outcome: str = "committed"
    start: int = 0
    commit_start: int = 0  # just before stage(): nothing is visible earlier
    end: int = 0
    thread: int = 0
    error: str = ""  # the conflict class that refused it, if any

    def stores(self):
        return sorted({op.store for op in self.ops})

    def describe(self):
        def one(op):
            if op.kind == "scan":
                start, stop, limit = op.window
                got = ",".join(k if v is None or v == PRESENT else f"{k}={short(v)}" for k, v in op.seen)
                return f"scan({op.store}:[{start},{stop}){'' if limit is None else f' limit {limit}'} -> {got})"
            if op.kind in ("delete", "watch"):
                return f"{op.kind}({op.store}:{op.key}{'' if op.value is None else '=' + short(op.value)})"
            return f"{op.kind[0]}({op.store}:{op.key}{'' if op.value is None else '=' + short(op.value)})"

        return f"T{self.id} [{self.outcome}, thread {self.thread}] {' '.join(map(one, self.ops))}"


def short(value):
    if value is None:
        return "absent"
    tokens = value.split(" ")
    return value if len(tokens) <= 3 else "..." + " ".join(tokens[-2:])


def token(txn_id, n):
    return f"t{txn_id}.{n}"


def last_token(value):
    return value.rsplit(" ", 1)[-1]


@dataclass
class Finding:
    kind: str
    text: str

    def __str__(self):
        return f"{self.kind}: {self.text}"


WRITES = ("write", "delete")


class History:
    """Derived facts of one history: the version order of every key, which
    participants published and what every external read saw."""

    def __init__(self, txns, finals, sharing, fresh=()):
        self.txns = {t.id: t for t in txns}
        self.finals = finals  # (store, key) -> final value, None when absent
        self.fresh = set(fresh)  # (store, key) of the keys that start absent
        self.sharing = sharing
        self.findings = []
        # token -> (txn, (store, key), is the txn's last write of the key, op)
        self.writes = {}
        self.writers_of = defaultdict(list)  # (store, key) -> [(txn, op)] of every write and delete
        for t in txns:
            last = {}
            for n, op in enumerate(t.ops):
                if op.kind in WRITES:
                    last[(op.store, op.key)] = n
            for n, op in enumerate(t.ops):
                if op.kind in WRITES:
                    if op.kind == "delete" and (op.store, op.key) in self.fresh:
                        raise ValueError(f"T{t.id} deletes the fresh key {op.store}:{op.key}; "
                                         "its absence would no longer name one version")
                    tok = last_token(op.value)
                    self.writes[tok] = (t, (op.store, op.key), last[(op.store, op.key)] == n, op)
                    self.writers_of[(op.store, op.key)].append((t, op))
        self.universe = defaultdict(list)  # store -> its keys in order
        for s, k in sorted(finals):
            self.universe[s].append(k)
        self._version_order()
        self._participants()
        self._reads()

    def note(self, kind, text):
        self.findings.append(Finding(kind, text))

    def _final_chain(self, sk, final):
        """The chain of tokens that spells the key's version order."""
        if final is not None and final != PRESENT:
            return final
        fresh = sk in self.fresh
        if fresh == (final is None):  # never inserted, or never deleted
            return INITIAL
        # The last version is an insert of a set member or a delete, whose
        # chain is what its writer wrote.
        kind, verb = ("write", "inserted") if fresh else ("delete", "deleted")
        candidates = [(t, op) for t, op in self.writers_of[sk] if op.kind == kind]
        committed = [c for c in candidates if c[0].outcome == "committed"]
        if len(committed) > 1:
            self.note("lost write", f"{sk} was {verb} by {len(committed)} committed transactions, so all "
                      "but one of them were lost: " + " / ".join(t.describe() for t, _ in committed))
        chosen = committed or [c for c in candidates if c[0].outcome == "partial"]
        if not chosen:
            self.note("unknown write", f"{sk} ends {'present' if fresh else 'absent'}, but no transaction "
                      f"that published {verb} it")
            return INITIAL
        return chosen[0][1].value

    def _version_order(self):
        # versions[(store, key)] = [writer txn id of version 0 (None), ...]
        self.versions = {}
        self.position = {}  # (store, key, value) -> version index
        self.chains = {}
        for sk, final in self.finals.items():
            chain = self.chains[sk] = self._final_chain(sk, final)
            tokens = chain.split(" ")
            writers = [None]
            self.position[(*sk, tokens[0])] = 0
            for i, tok in enumerate(tokens[1:], 1):
                w = self.writes.get(tok)
                if w is None or w[1] != sk:
                    self.note("unknown write", f"{sk} holds {tok}, which no transaction wrote there")
                    continue
                if w[3].kind == "delete" and i != len(tokens) - 1:
                    self.note("write after delete", f"{sk} was written after T{w[0].id} deleted it")
                if w[2]:  # a transaction's last write of the key ends a version
                    writers.append(w[0].id)
                    self.position[(*sk, " ".join(tokens[: i + 1]))] = len(writers) - 1
            self.versions[sk] = writers
        self.published = {tok for chain in self.chains.values() for tok in chain.split(" ")[1:]}

    def _participants(self):
        """committed[(txn, store)]: that participant's reads and writes took
        effect. A partial commit published a canonical prefix of its
        participants; read-only ones beyond the last published are unknown
        and count as not committed."""
        self.committed = {}
        for t in self.txns.values():
            landed = {}
            for op in t.ops:
                if op.kind in WRITES:
                    tok = last_token(op.value)
                    landed.setdefault(op.store, set()).add(tok in self.published)
            for s, flags in landed.items():
                if len(flags) > 1:
                    self.note("half-published participant",
                              f"only some writes of store {s} landed: {t.describe()}")
            landed = {s: all(f) for s, f in landed.items()}
            if t.outcome == "committed":
                for s, ok in landed.items():
                    if not ok:
                        self.note("lost write", f"a committed write is missing from the final value "
                                  f"of store {s} (a lost update): {t.describe()}")
                for s in t.stores():
                    self.committed[(t.id, s)] = True
                continue
            if t.outcome == "aborted" or self.sharing == "locked":
                if any(landed.values()):
                    what = "aborted" if t.outcome == "aborted" else "refused locked-group"
                    self.note("aborted write published", f"a {what} transaction published: {t.describe()}")
                for s in t.stores():
                    self.committed[(t.id, s)] = False
                continue
            stores = t.stores()
            last = max((i for i, s in enumerate(stores) if landed.get(s)), default=-1)
            for i, s in enumerate(stores):
                if i < last and landed.get(s) is False:
                    self.note("partial commit out of order",
                              f"store {s} did not publish but a later store did: {t.describe()}")
                self.committed[(t.id, s)] = i <= last and landed.get(s, True)

    def _expanded(self, t):
        """The transaction's ops with every scan replaced by one read of each
        universe key it covered. A scan cut short by its limit covered its
        window only up to the last key it returned."""
        out = []
        for n, op in enumerate(t.ops):
            if op.kind != "scan":
                out.append(op)
                continue
            start, stop, limit = op.window
            returned = [k for k, _ in op.seen]
            keys = self.universe[op.store]
            inside = keys[0 if start is None else bisect_left(keys, start):
                          len(keys) if stop is None else bisect_left(keys, stop)]
            stray = set(returned) - set(inside)
            if stray or returned != sorted(set(returned)) or (limit is not None and len(returned) > limit):
                self.note("wrong scan", f"keys {sorted(stray)} outside the window, out of order, repeated "
                          f"or beyond the limit: {t.describe()}")
            if limit is not None and len(returned) >= limit:
                inside = [k for k in inside if returned and k <= returned[-1]]
            seen = dict(op.seen)
            out += [Op("read", op.store, k, seen.get(k), group=n) for k in inside]
        return out

    def _resolve(self, sk, raw):
        """The chain a read saw: absence and set membership name the key's
        one absent or present version."""
        if raw is not None and raw != PRESENT:
            return raw
        fresh = sk in self.fresh
        chain = self.chains[sk]
        if fresh == (raw is None):  # a fresh key absent, or a member that never left
            return INITIAL
        w = self.writes.get(last_token(chain))
        if w is not None and w[3].kind == ("write" if fresh else "delete"):
            return chain
        # That version never published: name a writer that made it, so the
        # read is reported as aborted or intermediate.
        kind = "write" if fresh else "delete"
        for _, op in self.writers_of[sk]:
            if op.kind == kind:
                return op.value
        return f"{INITIAL} <{'present' if fresh else 'absent'}>"

    def _reads(self):
        """external[txn] = [(store, key, version index, scan group)] in program
        order, for reads of committed versions before the transaction's own
        write."""
        self.external = defaultdict(list)
        for t in self.txns.values():
            own = {}
            for op in self._expanded(t):
                sk = (op.store, op.key)
                if op.kind in WRITES:
                    own[sk] = op
                    continue
                if op.kind != "read":
                    continue
                if sk in own:
                    mine = own[sk]
                    want = (None,) if mine.kind == "delete" else (mine.value, PRESENT)
                    if op.value not in want:
                        self.note("own write not read", f"read {short(op.value)} of {sk} after writing "
                                  f"{short(want[0])}: {t.describe()}")
                    continue
                if sk not in self.chains:
                    self.note("unknown read", f"{sk} is not a key of the history: {t.describe()}")
                    continue
                value = self._resolve(sk, op.value)
                index = self.position.get((*sk, value))
                if index is not None:
                    writer = self.versions[sk][index]
                    if writer is not None and self.txns[writer].commit_start > t.end:
                        self.note("dirty read", f"T{t.id} read {sk} from T{writer}, which began "
                                  f"committing only after T{t.id} ended: {t.describe()}")
                    self.external[t.id].append((*sk, index, op.group))
                    continue
                w = self.writes.get(last_token(value))
                if w is None:
                    self.note("unknown read", f"{sk} read as {short(op.value)}, which nobody wrote: {t.describe()}")
                elif w[0].id == t.id:
                    self.note("own write read early", f"{sk} read as its own later write: {t.describe()}")
                elif not w[2]:
                    self.note("intermediate read", f"read a write T{w[0].id} overwrote itself: "
                              f"{t.describe()} / {w[0].describe()}")
                elif last_token(value) not in self.published:
                    self.note("aborted read", f"read a write that never published: "
                              f"{t.describe()} / {w[0].describe()}")
                # else: a committed write lost from the order, noted above


def dependency_edges(h, scope, realtime):
    """Edges among the committed participants of the stores in `scope`:
    {u: [(v, kind, detail)]}. Real-time edges go through barrier nodes
    ("rt", i) so their count stays linear."""
    def member(tid, s):
        return h.committed.get((tid, s), False)

    edges = defaultdict(list)
    nodes = {t.id for t in h.txns.values() if any(member(t.id, s) for s in scope) and any(
        op.store in scope for op in t.ops)}
    for (s, k), writers in h.versions.items():
        if s not in scope:
            continue
        for i in range(1, len(writers) - 1):
            edges[writers[i]].append((writers[i + 1], "ww", (s, k)))
    for tid, reads in h.external.items():
        for s, k, index, group in reads:
            if s not in scope or not member(tid, s):
                continue
            writers = h.versions[(s, k)]
            detail = (s, k) if group is None else (s, k, "scan")
            if writers[index] is not None and writers[index] != tid:
                edges[writers[index]].append((tid, "wr", detail))
            if index + 1 < len(writers) and writers[index + 1] != tid:
                edges[tid].append((writers[index + 1], "rw", detail))
    if realtime:
        # At equal times a start sorts first: only a strictly earlier end orders.
        events = sorted([(h.txns[n].start, 0, n, True) for n in nodes] +
                        [(h.txns[n].end, 1, n, False) for n in nodes], key=lambda e: e[:2])
        barrier, pending_end = 0, False
        for _, _, n, is_start in events:
            if is_start:
                if pending_end:  # every end so far precedes this start
                    edges[("rt", barrier)].append((("rt", barrier + 1), "rt", None))
                    barrier += 1
                    pending_end = False
                if barrier:
                    edges[("rt", barrier)].append((n, "rt", None))
            else:
                edges[n].append((("rt", barrier + 1), "rt", None))
                pending_end = True
    return edges


def find_cycle(edges, rule):
    """A cycle the rule forbids, as a list of (u, v, kind, detail), or None.
    rule "any": any cycle; "no-rw": a cycle of ww/wr edges only;
    "no-adjacent-rw": a cycle in which no two consecutive edges (the last
    and the first included) are rw. The last runs on a product graph whose
    state says whether the walk arrived by an rw edge."""
    def succ(node):
        u, state = node
        for v, kind, detail in edges.get(u, ()):
            if kind == "rw":
                if rule == "no-rw" or (rule == "no-adjacent-rw" and state):
                    continue
                yield (v, 1 if rule == "no-adjacent-rw" else 0), kind, detail
            else:
                yield (v, 0), kind, detail

    starts = [(u, 0) for u in list(edges)] + ([(u, 1) for u in list(edges)] if rule == "no-adjacent-rw" else [])
    # Tarjan's strongly connected components, iteratively.
    index, low, on_stack, stack, counter = {}, {}, set(), [], [0]
    for root in starts:
        if root in index:
            continue
        work = [(root, iter(list(succ(root))))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt, _, _ in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(list(succ(nxt)))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = set()
                while True:
                    x = stack.pop()
                    on_stack.discard(x)
                    component.add(x)
                    if x == node:
                        break
                cycle = cycle_in(component, succ)
                if cycle:
                    return cycle
    return None


def cycle_in(component, succ):
    """Shortest cycle through some non-barrier node of a strongly connected
    component, by breadth-first search back to the start."""
    for start in sorted(component, key=lambda n: (isinstance(n[0], tuple), str(n))):
        if isinstance(start[0], tuple):
            continue
        parent = {}
        frontier = [start]
        while frontier:
            nxt_frontier = []
            for node in frontier:
                for nxt, kind, detail in succ(node):
                    if nxt not in component:
                        continue
                    if nxt == start:
                        path = [(node, nxt, kind, detail)]
                        while node != start:
                            prev, k, d = parent[node]
                            path.append((prev, node, k, d))
                            node = prev
                        path.reverse()
                        return [(u[0], v[0], k, d) for u, v, k, d in path]
                    if nxt not in parent:
                        parent[nxt] = (node, kind, detail)
                        nxt_frontier.append(nxt)
            frontier = nxt_frontier
        return None
    return None


def fractured_reads(h, scope):
    """Once a transaction has seen a write of another, each later read of a
    key that other transaction also wrote must see that write or a newer
    version. The reads of one scan saw one state, so each of them counts as
    later than all the others."""
    found = []
    for tid, reads in h.external.items():
        seen = {}  # writer -> where its write was seen
        reads = [r for r in reads if r[0] in scope]
        i = 0
        while i < len(reads):
            j = i + 1
            while reads[i][3] is not None and j < len(reads) and reads[j][3] == reads[i][3]:
                j += 1
            batch = reads[i:j]
            i = j
            for s, k, index, _ in batch:
                writer = h.versions[(s, k)][index]
                if writer is not None and writer != tid:
                    seen.setdefault(writer, (s, k))
            for s, k, index, group in batch:
                for w in h.versions[(s, k)][index + 1:]:
                    if w in seen:
                        where = seen[w]
                        how = "in the same scan " if group is not None and where in [
                            r[:2] for r in batch] else ""
                        found.append(Finding("fractured read", f"T{tid} saw T{w}'s write of {where} and "
                                             f"{how}read {(s, k)} at version {index}, older than T{w}'s: "
                                             f"{h.txns[tid].describe()} / {h.txns[w].describe()}"))
                        break
    return found


def rule_of(level):
    return {"serializable": "any", "strict_serializable": "any", "snapshot": "no-adjacent-rw",
            "monotonic_atomic_view": "no-rw"}.get(level)


def check(txns, finals, level, sharing, per_store=None, fresh=()):
    """Every violation found, as a list of `Finding`; empty when the history
    keeps the level's promises. `per_store` overrides whether the cycle and
    fractured-read rules run per store (the default for 'partitioned');
    `fresh` names the keys that start absent."""
    if level not in STAMPED:
        for t in txns:
            watched = set()
            for op in t.ops:
                if op.kind == "watch":
                    watched.add((op.store, op.key))
                elif op.kind in WRITES and (op.store, op.key) not in watched:
                    raise ValueError(f"T{t.id} writes {op.store}:{op.key} unwatched; "
                                     "its place in the version order is unknown")
    h = History(txns, finals, sharing, fresh)
    findings = list(h.findings)
    stores = sorted({s for s, _ in finals})
    if per_store is None:
        per_store = sharing != "locked"
    scopes = [{s} for s in stores] if per_store else [set(stores)]
    rule = rule_of(level)
    for scope in scopes:
        if rule:
            edges = dependency_edges(h, scope, realtime=level == "strict_serializable")
            cycle = find_cycle(edges, rule)
            if cycle:
                findings.append(Finding(f"{level} cycle", describe_cycle(h, cycle)))
        if level != "read_committed":
            findings.extend(fractured_reads(h, scope)[:3])
    return findings


def describe_cycle(h, cycle):
    lines = []
    for u, v, kind, detail in cycle:
        name = lambda n: "real time" if isinstance(n, tuple) else f"T{n}"
        lines.append(f"  {name(u)} -{kind}{'' if detail is None else detail}-> {name(v)}")
    involved = [n for n, *_ in cycle if not isinstance(n, tuple)]
    lines += ["  " + h.txns[n].describe() for n in dict.fromkeys(involved)]
    return "\n" + "\n".join(lines)
