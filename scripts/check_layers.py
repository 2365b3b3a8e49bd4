#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a higher layer (scripts/layers.txt)."""
import os
import re
import sys

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
src = os.path.join(top, "src")

layers = []  # (rank, name, [prefixes])
with open(os.path.join(top, "scripts", "layers.txt")) as f:
    for line in f:
        line = line.split("#", 1)[0].split()
        if line:
            layers.append((len(layers), line[0], line[1:]))


def layer_of(rel):
    """Rank and name of the layer a path below src/ belongs to, or None."""
    best = None
    for rank, name, prefixes in layers:
        for p in prefixes:
            if rel == p or rel.startswith(p + "/"):
                if best is None or len(p) > best[2]:
                    best = (rank, name, len(p))
    return best


include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
bad = 0
for root, _, files in os.walk(src):
    for fn in files:
        if not fn.endswith((".h", ".cpp", ".c", ".hpp")):
            continue
        path = os.path.join(root, fn)
        rel = os.path.relpath(path, src)
        own = layer_of(rel)
        if own is None:
            print(f"{rel}: in no layer of scripts/layers.txt")
            bad += 1
            continue
        with open(path, errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = include_re.match(line)
                if not m:
                    continue
                inc = m.group(1)
                target = None
                for base in ("lib/", "opt/"):
                    if os.path.exists(os.path.join(src, base + inc)):
                        target = layer_of(base + inc)
                        break
                if target is None:  # a header beside the file
                    continue
                if target[0] > own[0]:
                    print(f"{rel}:{n}: layer {own[1]} includes \"{inc}\" of layer {target[1]}")
                    bad += 1
if bad:
    print(f"check_layers: {bad} include(s) go up the layer order")
    sys.exit(1)
print("check_layers: every include stays in its layer or goes down")
