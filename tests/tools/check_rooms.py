#!/usr/bin/env python3
"""check_rooms.py TOOL_DIR: wstally-load's includes run one way. Its rooms, from the bottom
up, are values, client, engine, cli, workers, results, metrics; a file includes headers of
its own room and of rooms below it, and the commands on top (load_command, run_loop,
merge_command, watch_command, main.cpp) are included by no room. Prints each include that
runs upwards and exits 1 if there is one."""
import os
import re
import sys

ROOMS = ["values", "client", "engine", "cli", "workers", "results", "metrics"]


def main():
    root = sys.argv[1]
    wrong = []
    for dirpath, _, files in os.walk(root):
        room = os.path.relpath(dirpath, root)
        if room != "." and room not in ROOMS:
            wrong.append(f"{room}: a folder that is no room of the tool")
            continue
        rank = len(ROOMS) if room == "." else ROOMS.index(room)
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(dirpath, name)
            with open(path) as f:
                for number, line in enumerate(f, 1):
                    match = re.match(r'#include "([^"]+)"', line)
                    if not match:
                        continue
                    target = match.group(1)
                    head = target.split("/")[0] if "/" in target else "."
                    if head in ROOMS:
                        if ROOMS.index(head) > rank:
                            wrong.append(f"{os.path.relpath(path, root)}:{number}: includes {target}, a room above")
                    elif os.path.exists(os.path.join(root, target)) and rank < len(ROOMS):
                        wrong.append(f"{os.path.relpath(path, root)}:{number}: includes {target}, a command")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
