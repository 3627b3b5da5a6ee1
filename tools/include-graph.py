#!/usr/bin/env python3
"""The server's include graph by folder, read from the #include lines under app/, checked against
the layer order: a folder may include its own layer and the ones below it, never one above.

  tools/include-graph.py           print the graph, exit 1 on an include that goes upwards
  tools/include-graph.py --quiet   only the check
"""
import re
import sys
from pathlib import Path

# Bottom first. Folders on one line form one layer and may include each other.
LAYERS = [
    ["core"],
    ["platform"],
    ["filters"],
    ["pixiv"],
    ["settings", "store"],
    ["naming"],
    ["download", "subscriptions", "thumbs"],
    ["http"],
    ["api"],
    ["server"],
    ["."],  # main.cpp
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main() -> int:
    root = Path(__file__).resolve().parent.parent / "app"
    rank = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}
    edges: dict[str, dict[str, int]] = {}
    for src in sorted(root.rglob("*")):
        if src.suffix not in (".cpp", ".hpp"):
            continue
        rel = src.relative_to(root)
        here = rel.parts[0] if len(rel.parts) > 1 else "."
        for target in INCLUDE.findall(src.read_text(encoding="utf-8")):
            parts = target.split("/")
            there = parts[0] if len(parts) > 1 else here
            if there != here:
                edges.setdefault(here, {}).setdefault(there, 0)
                edges[here][there] += 1
    upward = []
    for here, targets in edges.items():
        for there in targets:
            if here not in rank or there not in rank:
                upward.append(f"{here} -> {there}: folder missing from the layer list")
            elif rank[there] > rank[here]:
                upward.append(f"{here} -> {there}")
    if "--quiet" not in sys.argv:
        order = sorted(edges, key=lambda f: (rank.get(f, 99), f))
        for here in order:
            targets = sorted(edges[here], key=lambda f: (rank.get(f, 99), f))
            print(f"{here + '/':16} includes " + ", ".join(f"{t}/ ({edges[here][t]})" for t in targets))
    for line in upward:
        print(f"include against the layer order: {line}", file=sys.stderr)
    return 1 if upward else 0


if __name__ == "__main__":
    sys.exit(main())
