#!/usr/bin/env python3
"""Writes a synthetic release input for the pack/verify benchmark: client executables and an asset
tree of about TOTAL MiB (default 300) in a few thousand files, nested folders, a mix of text-like
(compressible) and random (incompressible) data. The same seed gives the same tree."""

import os
import random
import sys

WORDS = ("mesh texture vertex shader normal albedo roughness metallic emissive bone weight frame "
         "animation clip sound bank script module function return local end if then else while for "
         "in do true false nil player studio server content platform plugin internal 0 1 2 3 4 5 6 "
         "7 8 9 10 16 32 64 128 256 512 1024 = == ~= < > ( ) { } [ ] , ; : . \n \n\t").split(" ")


def text_bytes(rng, size):
    out = []
    total = 0
    while total < size:
        chunk = " ".join(rng.choices(WORDS, k=4096)).encode()
        out.append(chunk)
        total += len(chunk)
    return b"".join(out)[:size]


def file_bytes(rng, size, random_share):
    if rng.random() < random_share:
        return rng.randbytes(size)
    return text_bytes(rng, size)


def file_size(rng, mean):
    # Mostly small files and a few large ones, as game assets tend to be.
    if rng.random() < 0.005:
        return rng.randint(4 << 20, 12 << 20)
    return max(64, int(rng.expovariate(1 / mean)))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_folder(rng, root, budget, mean, random_share, depth=3, fanout=4):
    written = 0
    index = 0
    while written < budget:
        parts = [f"dir{rng.randrange(fanout)}" for _ in range(rng.randrange(depth + 1))]
        path = os.path.join(root, *parts, f"file{index}.{rng.choice(['dat', 'txt', 'bin', 'lua'])}")
        data = file_bytes(rng, min(file_size(rng, mean), budget - written) or 1, random_share)
        write(path, data)
        written += len(data)
        index += 1
    return index


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: make_tree.py OUTPUT [TOTAL_MIB]")
    out = sys.argv[1]
    total = (int(sys.argv[2]) if len(sys.argv) > 2 else 300) << 20
    rng = random.Random(20261217)
    for name in ("VelkinBootstrapper", "VelkinPlayerBeta", "VelkinStudio", "VelkinGvx"):
        write(os.path.join(out, "bin", name), rng.randbytes(2 << 20) + text_bytes(rng, 4 << 20))
    # Shares of the asset budget, mean file size and share of random files per asset folder.
    folders = {
        "content": (0.62, 48 << 10, 0.4),
        "platformcontent": (0.22, 40 << 10, 0.5),
        "shaders": (0.06, 8 << 10, 0.0),
        "builtinplugins": (0.05, 24 << 10, 0.1),
        "internalscripts": (0.05, 24 << 10, 0.1),
    }
    assets_budget = total - 4 * (6 << 20)
    files = 0
    for name, (share, mean, random_share) in folders.items():
        files += make_folder(rng, os.path.join(out, "assets", name), int(assets_budget * share), mean, random_share)
    print(f"{files} asset files in {out}")


if __name__ == "__main__":
    main()
