#!/usr/bin/env python3
"""Checks the tree's include graph: every quoted include points down a layer
(platform/ <- engine/ <- tools/, ui/) or stays within one, and no module (a
header with its .cpp) reaches itself through its includes. Prints each offence; exits 1 on any.

Usage: check-layers.py [source root]   (default: the folder above this one)
"""
import os
import re
import sys

# What each layer may include besides itself.
ALLOWED = {
    "platform": set(),
    "engine": {"platform"},
    "tools": {"engine", "platform"},
    "ui": {"engine", "platform"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def Sources(root):
    for layer in ALLOWED:
        for folder, _, names in os.walk(os.path.join(root, layer)):
            for name in names:
                if name.endswith((".h", ".cpp", ".h.in")):
                    yield os.path.relpath(os.path.join(folder, name), root)


def Includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return INCLUDE.findall(f.read())


def Module(path):
    """A header and its .cpp are one node: a .cpp including a header that
    includes the .cpp's own header is a circle too."""
    for ending in (".h.in", ".h", ".cpp"):
        if path.endswith(ending):
            return path[: -len(ending)]
    return path


def FindCircles(graph):
    circles = []
    state = {}  # 1: on the current path, 2: done
    path = []

    def Visit(node):
        state[node] = 1
        path.append(node)
        for target in sorted(graph.get(node, ())):
            if state.get(target) == 1:
                circles.append(path[path.index(target):] + [target])
            elif target not in state:
                Visit(target)
        path.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            Visit(node)
    return circles


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    offences = []
    graph = {}
    for path in sorted(Sources(root)):
        layer = path.split(os.sep)[0]
        graph.setdefault(Module(path), set())
        for target in Includes(root, path):
            target_layer = target.split("/")[0]
            if target_layer in ALLOWED and target_layer != layer and target_layer not in ALLOWED[layer]:
                offences.append(f"{path}: includes {target}, a layer above or beside it")
            if os.path.exists(os.path.join(root, target)) and Module(target) != Module(path):
                graph[Module(path)].add(Module(target))
    for circle in FindCircles(graph):
        offences.append("include circle: " + " -> ".join(circle))
    for offence in offences:
        print(offence)
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
