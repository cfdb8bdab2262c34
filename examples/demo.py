"""A short tour of vellumkeep's hash stores."""

import threading

import vellumkeep


def show(label, value):
    print(f"{label:<34} {value!r}")


def maps():
    print("-- HashMap")
    m = vellumkeep.HashMap(key=int)
    m[1] = "one"
    m[2] = 2.5
    show("m.setdefault(3, b'three')", m.setdefault(3, b"three"))
    show("m.get(4, 'absent')", m.get(4, "absent"))
    show("m.pop(1)", m.pop(1))
    m.update({10: True, 11: 2**63})
    show("len(m), 10 in m", (len(m), 10 in m))
    show("repr(m)", m)
    show("m.isolation, m.sharing", (m.isolation, m.sharing))

    held = vellumkeep.HashMap(key=str, value="object")
    held["list"] = [1, 2, 3]
    held["list"].append(4)
    show("object mode keeps the same list", held["list"])


def sets():
    print("-- HashSet")
    s = vellumkeep.HashSet(key=str)
    s.update(["apple", "pear", "plum"])
    s.add("fig")
    s.discard("kiwi")
    s.remove("pear")
    show("len(s), 'fig' in s", (len(s), "fig" in s))
    show("repr(s)", s)


def sorted_stores():
    print("-- SortedMap and SortedSet walk their keys in order, lazily")
    m = vellumkeep.SortedMap(key=str)
    m.update({"pear": 3, "apple": 1})
    m["fig"] = 2.5
    show("list(m)", list(m))
    show("list(m.items())", list(m.items()))
    s = vellumkeep.SortedSet(key=int)
    s.update(range(10, 0, -1))
    with vellumkeep.transaction(m, s) as (pm, ps):  # sorted and hash stores mix
        pm["kiwi"] = 4
        ps.discard(3)
    show("after the transaction", (list(m.keys()), list(s)))
    show("m.scan('b', 'l')", m.scan("b", "l"))       # the window [b, l), in one read
    show("s.scan(limit=3)", s.scan(limit=3))
    show("s.popmin()", s.popmin())
    del s[4:8]                                       # erase the window [4, 8)
    show("after del s[4:8]", list(s))
    # A serializable scan is validated: a commit inside its window is a phantom.
    q = vellumkeep.SortedMap(key=int, isolation="serializable")
    q.update({1: "a", 5: "b"})
    t = q.transaction()
    (pq,) = t.begin()
    show("pq.scan(0, 10)", pq.scan(0, 10))
    pq[20] = "c"
    q[7] = "meanwhile"
    try:
        t.stage()
    except vellumkeep.PhantomConflictError as exc:
        print(f"{'stage() after q[7] = ...':<34} {type(exc).__name__}: {exc}")
        t.reset()


def bad_input():
    print("-- bad input is refused and leaves the store as it was")
    m = vellumkeep.HashMap(key=int)
    m.update({1: "a"})
    attempts = [
        ("m['x'] = 1", lambda: m.__setitem__("x", 1)),
        ("m[True] = 1", lambda: m.__setitem__(True, 1)),
        ("m[2**64] = 1", lambda: m.__setitem__(2**64, 1)),
        ("m[2] = None (scalar mode)", lambda: m.__setitem__(2, None)),
        ("m.update([(2, 'b'), (3,)])", lambda: m.update([(2, "b"), (3,)])),
        ("HashSet(key=float)", lambda: vellumkeep.HashSet(key=float)),
    ]
    for label, attempt in attempts:
        try:
            attempt()
        except Exception as exc:  # the point is to show each error
            print(f"{label:<34} {type(exc).__name__}: {exc}")
    show("the map afterwards", (len(m), m.get(1)))


def threads():
    print("-- eight threads write one store split over sixteen partitions")
    m = vellumkeep.HashMap(key=int, sharing="partitioned")
    counts = vellumkeep.HashMap(key=str, isolation="snapshot", sharing="partitioned")

    def writer(t):
        for i in range(10_000):
            m[t * 10_000 + i] = i
        counts.setdefault("winner", t)

    pool = [threading.Thread(target=writer, args=(t,)) for t in range(8)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    show("keys written, none lost", len(m))
    show("one setdefault won", counts["winner"] in range(8))
    show("m.isolation, m.sharing", (m.isolation, m.sharing))


def transactions():
    print("-- transactions span stores: all of the block lands, or none of it")
    stock = vellumkeep.HashMap(key=str, isolation="serializable")
    orders = vellumkeep.HashSet(key=int)
    stock["apples"] = 3

    def buy(order, amount):
        with vellumkeep.transaction(stock, orders) as (s, o):
            left = s["apples"] - amount
            if left < 0:
                raise ValueError("not enough apples")
            s["apples"] = left
            o.add(order)

    buy(1, 2)
    try:
        buy(2, 5)
    except ValueError as exc:
        show("order 2 refused", str(exc))
    show("apples left, orders", (stock["apples"], 1 in orders, 2 in orders))

    # Two transactions read the same count; the second to commit conflicts
    # and retries on fresh data, so no update is lost.
    t1, t2 = stock.transaction(), stock.transaction()
    (p1,), (p2,) = t1.begin(), t2.begin()
    p1["apples"] = p1["apples"] + 10
    p2["apples"] = p2["apples"] + 20
    t1.stage()
    t1.commit()
    try:
        t2.stage()
    except vellumkeep.ConflictError as exc:
        show("second writer", type(exc).__name__)
        t2.reset()
        p2["apples"] = p2["apples"] + 20
        t2.stage()
        t2.commit()
    show("apples after both", stock["apples"])


if __name__ == "__main__":
    print(f"vellumkeep {vellumkeep.__version__}")
    maps()
    sets()
    sorted_stores()
    bad_input()
    threads()
    transactions()
