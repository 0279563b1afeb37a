#!/usr/bin/env python3
"""Writes a small demo asset tree (the folders a client needs to start) for the demo release.

Usage: make-demo-assets.py ASSETS_FOLDER
Textures are random bytes (they do not compress) so that the download shows some progress; everything
else is short text. The output is the same on every run.
"""
import os
import random
import sys


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def main():
    root = sys.argv[1]
    rng = random.Random(1818)
    content = os.path.join(root, "content")
    for folder in ("fonts", "scripts", "sky", "textures", "animations"):
        write(os.path.join(content, folder, "README.txt"), f"demo {folder}\n".encode())
    for i in range(4):
        write(os.path.join(content, "textures", f"terrain{i}.tex"), rng.randbytes(4 * 1024 * 1024))
    write(os.path.join(content, "scripts", "core", "init.lua"), b"print('hello from the demo')\n" * 200)
    sky = os.path.join(root, "platformcontent", "pc", "textures", "sky")
    for face in ("rt", "lf", "up", "dn", "bk", "ft"):
        write(os.path.join(sky, f"sky512_{face}.tex"), rng.randbytes(512 * 1024))
    for name in ("default.vert", "default.frag"):
        write(os.path.join(root, "shaders", name), b"// demo shader\nvoid main() {}\n")
    write(os.path.join(root, "builtinplugins", "README.txt"), b"demo plugins\n")
    write(os.path.join(root, "internalscripts", "README.txt"), b"demo server scripts\n")


if __name__ == "__main__":
    main()
