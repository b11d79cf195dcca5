#!/usr/bin/python3
"""Draws which rooms of the code include which: reads the `#include "src/..."`
and `#include "python/..."` lines of src/, python/ and programs/, prints a
summary (each room with the rooms it includes, and how many includes make
each arrow) and, with --dot, the same graph for Graphviz.

The rooms stand ground-up: platform, common, subtitles, model_host,
runner_kit, the three runners side by side, the Python bindings, the
programs. An arrow may only point down. The script exits with status 1 when
one points up (a lower room including a higher one), joins two runners, or
closes a cycle (of rooms, or of files including each other); the summary
names each include that does so, with its file and line.

Run with the system interpreter:
    /usr/bin/python3 scripts/include_graph.py [--root DIR] [--dot FILE|-]
"""

import argparse
import re
import sys
from collections import defaultdict
from pathlib import Path

# Ground-up, one level a row; rooms on one level may not include each other.
LEVELS = (
    ("platform",),
    ("common",),
    ("subtitles",),
    ("model_host",),
    ("runner_kit",),
    ("cadence_runner", "parlance_runner", "scribe_runner"),
    ("python",),
    ("programs",),
)
LEVEL_OF = {room: level for level, rooms in enumerate(LEVELS) for room in rooms}
SCANNED = ("src", "python", "programs")
SOURCE_SUFFIXES = {".h", ".hpp", ".inc", ".cpp", ".cc", ".cxx"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:src|python)/[^"]+)"')


def room_of(relative):
    """The room of a repository path ("src/common/files.h" -> "common"), or
    None for a path outside the scanned folders."""
    parts = Path(relative).parts
    if not parts or parts[0] not in SCANNED:
        return None
    if parts[0] == "src":
        return parts[1] if len(parts) > 2 else None
    return parts[0]


def source_files(root):
    for top in SCANNED:
        folder = root / top
        if folder.is_dir():
            for path in sorted(folder.rglob("*")):
                if path.is_file() and path.suffix in SOURCE_SUFFIXES:
                    yield path


def read_includes(root):
    """Every include of a scanned path: (file, line, included path), the paths
    relative to the root with "/" separators."""
    includes = []
    for path in source_files(root):
        relative = path.relative_to(root).as_posix()
        text = path.read_text(encoding="utf-8", errors="surrogateescape")
        for number, line in enumerate(text.splitlines(), start=1):
            match = INCLUDE.match(line)
            if match:
                includes.append((relative, number, match.group(1)))
    return includes


def arrow_fault(source, target):
    """Why an arrow from room `source` to room `target` may not stand, or None."""
    if source not in LEVEL_OF or target not in LEVEL_OF:
        unknown = source if source not in LEVEL_OF else target
        return "room %r has no place in the order" % unknown
    if LEVEL_OF[target] > LEVEL_OF[source]:
        return "points up, from %s to %s" % (source, target)
    if LEVEL_OF[target] == LEVEL_OF[source]:
        return "joins %s and %s, which stand side by side" % (source, target)
    return None


def strong_components(edges):
    """The strongly connected components of a directed graph ({node: set of
    nodes}) that hold more than one node, each as a sorted list (Tarjan's
    algorithm, without recursion)."""
    nodes = sorted(set(edges) | {n for targets in edges.values() for n in targets})
    order, low, on_stack, stack, components = {}, {}, set(), [], []
    for root in nodes:
        if root in order:
            continue
        work = [(root, iter(sorted(edges.get(root, ()))))]
        order[root] = low[root] = len(order)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, targets = work[-1]
            for target in targets:
                if target not in order:
                    order[target] = low[target] = len(order)
                    stack.append(target)
                    on_stack.add(target)
                    work.append((target, iter(sorted(edges.get(target, ())))))
                    break
                if target in on_stack:
                    low[node] = min(low[node], order[target])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == order[node]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member == node:
                            break
                    if len(component) > 1:
                        components.append(sorted(component))
    return sorted(components)


def find_cycles(edges):
    """One shortest cycle through the smallest node of each strongly connected
    component, as the list of its nodes; self-loops are not cycles."""
    cycles = []
    for component in strong_components(edges):
        members = set(component)
        start = component[0]
        came_from = {}
        frontier = [start]
        while start not in came_from:
            following = []
            for node in frontier:
                for target in sorted(edges.get(node, ())):
                    if target in members and target != node and target not in came_from:
                        came_from[target] = node
                        following.append(target)
            frontier = following
        cycle = [start]
        while came_from[cycle[-1]] != start:
            cycle.append(came_from[cycle[-1]])
        cycles.append((start,) + tuple(reversed(cycle[1:])))
    return cycles


def analyse(root):
    """The room graph of the tree at `root`: arrows ({(source, target): [(file,
    line, included)]}), rooms present, and the faults found, as text lines."""
    includes = read_includes(root)
    arrows = defaultdict(list)
    file_edges = defaultdict(set)
    rooms = set()
    faults = []
    for relative, number, included in includes:
        source, target = room_of(relative), room_of(included)
        rooms.add(source)
        file_edges[relative].add(included)
        if target is None:
            continue
        rooms.add(target)
        if source != target:
            arrows[(source, target)].append((relative, number, included))
    for path in source_files(root):
        rooms.add(room_of(path.relative_to(root).as_posix()))
    rooms.discard(None)

    for (source, target), places in sorted(arrows.items()):
        fault = arrow_fault(source, target)
        if fault:
            for relative, number, included in places:
                faults.append("%s:%d: includes %s: %s" % (relative, number, included, fault))
    room_edges = defaultdict(set)
    for source, target in arrows:
        room_edges[source].add(target)
    for cycle in find_cycles(room_edges):
        faults.append("rooms in a cycle: " + " -> ".join(cycle + (cycle[0],)))
    for cycle in find_cycles(file_edges):
        faults.append("files in a cycle: " + " -> ".join(cycle + (cycle[0],)))
    return arrows, rooms, faults


def ordered_rooms(rooms):
    known = [room for level in LEVELS for room in level if room in rooms]
    return known + sorted(rooms - set(known))


def summary(arrows, rooms, faults):
    lines = ["Rooms, ground-up, each with the rooms it includes (includes per arrow):"]
    for room in ordered_rooms(rooms):
        targets = sorted(((t, len(p)) for (s, t), p in arrows.items() if s == room),
                         key=lambda item: (LEVEL_OF.get(item[0], len(LEVELS)), item[0]))
        shown = ", ".join("%s (%d)" % item for item in targets) or "nothing"
        lines.append("  %-16s -> %s" % (room, shown))
    if faults:
        lines.append("%d fault%s against the order:" % (len(faults), "" if len(faults) == 1 else "s"))
        lines.extend("  " + fault for fault in faults)
    else:
        lines.append("Every arrow points down.")
    return "\n".join(lines) + "\n"


def dot(arrows, rooms):
    """Graphviz text: one row of boxes a level, the ground at the bottom, an
    arrow against the order drawn red."""
    lines = ["digraph rooms {", "  rankdir=BT;", "  node [shape=box];"]
    present = ordered_rooms(rooms)
    for level in LEVELS:
        here = [room for room in level if room in rooms]
        if here:
            lines.append("  { rank=same; %s }" % " ".join('"%s";' % room for room in here))
    for room in present:
        if room not in LEVEL_OF:
            lines.append('  "%s" [color=red];' % room)
    for (source, target), places in sorted(arrows.items()):
        style = ", color=red" if arrow_fault(source, target) else ""
        lines.append('  "%s" -> "%s" [label="%d"%s];' % (source, target, len(places), style))
    lines.append("}")
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parents[1],
                        help="the repository root (default: this script's)")
    parser.add_argument("--dot", help="write the Graphviz graph to this file ('-': standard output)")
    args = parser.parse_args(argv)
    arrows, rooms, faults = analyse(args.root)
    if args.dot == "-":
        sys.stdout.write(dot(arrows, rooms))
    else:
        if args.dot:
            Path(args.dot).write_text(dot(arrows, rooms), encoding="utf-8")
        sys.stdout.write(summary(arrows, rooms, faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
