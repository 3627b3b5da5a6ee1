#!/usr/bin/env python3
"""The server's include graph by folder, read from the #include lines under app/, checked against
the layer order: a folder may include its own layer and the ones below it, never one above.

  tools/include-graph.py           print the graph with the number of #include lines per edge
  tools/include-graph.py --check   only the checks: the layer order, and that the graph in
                                   docs/architecture.md is the one the sources have
Exits 1 when a check fails.
"""
import re
import sys
from pathlib import Path

# Bottom first. Folders on one line form one layer and may include each other.
LAYERS = [
    ["platform"],
    ["core"],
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

REPO = Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
DOCS = REPO / "docs" / "architecture.md"
DOCS_BLOCK = re.compile(r"<!-- include-graph -->\n```\n(.*?)```", re.S)


def read_edges() -> dict[str, dict[str, int]]:
    root = REPO / "app"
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
    return edges


def render(edges: dict[str, dict[str, int]], rank: dict[str, int], counts: bool) -> str:
    lines = []
    for here in sorted(edges, key=lambda f: (rank.get(f, 99), f)):
        targets = sorted(edges[here], key=lambda f: (rank.get(f, 99), f))
        shown = [f"{t}/ ({edges[here][t]})" if counts else f"{t}/" for t in targets]
        lines.append(f"{here + '/':16} includes " + ", ".join(shown))
    return "\n".join(lines) + "\n"


def main() -> int:
    rank = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}
    edges = read_edges()
    problems = []
    for here, targets in edges.items():
        for there in targets:
            if here not in rank or there not in rank:
                problems.append(f"{here} -> {there}: folder missing from the layer list")
            elif rank[there] > rank[here]:
                problems.append(f"include against the layer order: {here} -> {there}")
    if "--check" in sys.argv:
        documented = DOCS_BLOCK.search(DOCS.read_text(encoding="utf-8"))
        actual = render(edges, rank, counts=False)
        if documented is None or documented.group(1) != actual:
            problems.append("docs/architecture.md shows another include graph; put this one in its "
                            "include-graph block:\n" + actual)
    else:
        print(render(edges, rank, counts=True), end="")
    for line in problems:
        print(line, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
