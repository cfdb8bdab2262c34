"""Time to add keys chosen to collide under an unkeyed FNV-1a-64 against
random keys, for HashSet(key=str) and for set.

Each crafted key's FNV-1a-64 hash has its low 16 bits zero, so a table that
took its slots from the low bits of that hash would send all of them to one
home and probe one ever-growing run. With a keyed hash the crafted keys are
as good as random ones and the ratio crafted/random stays near 1.

Run with `python bench/hash_attack.py [--keys N] [--repeat R]`.
"""

import argparse
import random
import time

import vellumkeep
from run import best_of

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=65536)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    rng = random.Random(11)
    t0 = time.perf_counter()
    crafted = crafted_keys(args.keys, rng)
    craft_s = time.perf_counter() - t0
    rand = random_keys(args.keys, rng)
    # Same order statistics on both sides: neither list is sorted on insert.
    rng.shuffle(crafted)
    rng.shuffle(rand)
    print(f"{args.keys} keys of {PREFIX_LEN + 3} ASCII chars; crafted keys have "
          f"fnv1a64 & 0x{LOW:X} == 0 (crafted in {craft_s:.2f} s)")

    def add_hash_set(keys):
        def run():
            s = vellumkeep.HashSet(key=str)
            for k in keys:
                s.add(k)
        return run

    def add_set(keys):
        def run():
            s = set()
            for k in keys:
                s.add(k)
        return run

    print(f"{'store':<18}{'crafted s':>12}{'random s':>12}{'crafted/random':>16}")
    for name, make in (("HashSet(key=str)", add_hash_set), ("set", add_set)):
        tc = best_of(make(crafted), args.repeat)
        tr = best_of(make(rand), args.repeat)
        print(f"{name:<18}{tc:>12.4f}{tr:>12.4f}{tc / tr:>16.2f}")


if __name__ == "__main__":
    main()
