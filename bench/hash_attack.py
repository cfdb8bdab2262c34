"""Time to add keys chosen to collide under an unkeyed FNV-1a-64 against
random keys, for HashSet(key=str) and for set.

Each crafted key's FNV-1a-64 hash has its low 16 bits zero, so a table that
took its slots from the low bits of that hash would send all of them to one
home and probe one ever-growing run. With a keyed hash the crafted keys are
as good as random ones and the ratio crafted/random stays near 1.

The crafted and the random keys of one store are timed as timing.race times
contenders: alternating within each repetition, on the thread's CPU time,
runs of at least 50 ms, best of the repetitions. Each body builds a fresh
store, and the store is freed outside the timing.

Run with `python bench/hash_attack.py [--quick] [--keys N] [--repeat R]`
(also part of `make bench`); --quick is a smoke run whose figures are not
to be quoted.
"""

import argparse
import random
import time

import timing
import vellumkeep
from timing import machine_line, race

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK64 = (1 << 64) - 1
LOW = 0xFFFF  # the low bits the crafted keys share
ALPHABET = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
PREFIX_LEN = 8


def fnv1a64(data):
    h = FNV_OFFSET
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & MASK64
    return h


def low_state(data, state=FNV_OFFSET & LOW):
    """The low 16 bits of FNV-1a-64 after data: they depend only on the low
    16 bits of the state and the bytes."""
    prime = FNV_PRIME & LOW
    for b in data:
        state = ((state ^ b) * prime) & LOW
    return state


def suffixes_to_zero():
    """Map each low FNV state that three more alphabet bytes bring to zero
    onto those bytes, by running the step backwards (the prime is odd, so it
    has an inverse modulo 2**16) from the zero state."""
    inverse = pow(FNV_PRIME & LOW, -1, LOW + 1)
    back = lambda after, b: ((after * inverse) & LOW) ^ b
    table = {}
    for b3 in ALPHABET:
        s3 = back(0, b3)
        for b2 in ALPHABET:
            s2 = back(s3, b2)
            for b1 in ALPHABET:
                table.setdefault(back(s2, b1), bytes((b1, b2, b3)))
    return table


def crafted_keys(n, rng):
    table = suffixes_to_zero()
    keys = set()
    while len(keys) < n:
        prefix = bytes(rng.choices(ALPHABET, k=PREFIX_LEN))
        suffix = table.get(low_state(prefix))
        if suffix is not None:
            keys.add((prefix + suffix).decode("ascii"))
    keys = sorted(keys)
    assert all(fnv1a64(k.encode()) & LOW == 0 for k in keys)
    return keys


def random_keys(n, rng):
    keys = set()
    while len(keys) < n:
        keys.add(bytes(rng.choices(ALPHABET, k=PREFIX_LEN + 3)).decode("ascii"))
    return sorted(keys)


def adder(make, keys):
    """A body adding every key to a fresh make(); it returns the container,
    so that freeing it is left out of the timing."""
    def run():
        c = make()
        for k in keys:
            c.add(k)
        return c
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="4,096 keys, one repetition and short timings, for a smoke run")
    parser.add_argument("--keys", type=int, default=None, help="keys of each kind (default 65,536)")
    parser.add_argument("--repeat", type=int, default=None,
                        help=f"repetitions of each race (default {timing.REPEAT}, at least that)")
    args = parser.parse_args()
    if args.quick:
        timing.smoke()
    n = args.keys or (4096 if args.quick else 65536)
    print(machine_line())

    rng = random.Random(11)
    t0 = time.perf_counter()
    crafted = crafted_keys(n, rng)
    craft_s = time.perf_counter() - t0
    rand = random_keys(n, rng)
    # Same order statistics on both sides: neither list is sorted on insert.
    rng.shuffle(crafted)
    rng.shuffle(rand)
    print(f"{n} keys of {PREFIX_LEN + 3} ASCII chars; crafted keys have "
          f"fnv1a64 & 0x{LOW:X} == 0 (crafted in {craft_s:.2f} s)")

    print(f"{'store':<18}{'crafted ms':>12}{'random ms':>12}{'crafted/random':>16}")
    for name, make in (("HashSet(key=str)", lambda: vellumkeep.HashSet(key=str)), ("set", set)):
        t = race({"crafted": adder(make, crafted), "random": adder(make, rand)}, args.repeat)
        tc, tr = t["crafted"], t["random"]
        print(f"{name:<18}{tc * 1e3:>12.3f}{tr * 1e3:>12.3f}{tc / tr:>16.2f}")


if __name__ == "__main__":
    main()
