#!/usr/bin/env python3
"""The phone's sources include one another one way.

The core (phone/core) knows nothing of the command line. The command line
(phone/cli) reaches the phone through the core's front (controls.h, phone.h
and the other headers at the core's top), never a firmware part's header.
Its rooms include downwards only: commands, then run, then report, then
scenario, then what every command shares at the top of phone/cli; no room
includes the command table (command_line.h), which includes them all.

Usage: includes_test.py SOURCE_DIR. Prints each include that breaks the
order and exits 1; 0 when there are none.
"""
import pathlib
import re
import sys

ROOMS = ["commands", "run", "report", "scenario"]  # each includes those after it
TABLE = {"command_line.h", "command_line.cpp", "main.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in (".h", ".cpp"))


def room_of(relative):
    """The room of a file under phone/cli: a room's name, "table" or "shared"."""
    if len(relative.parts) > 1:
        return relative.parts[0]
    return "table" if relative.name in TABLE else "shared"


def main():
    root = pathlib.Path(sys.argv[1])
    cli, core = root / "phone" / "cli", root / "phone" / "core"
    cli_top = {p.name for p in cli.iterdir() if p.is_file()}
    faults = []
    seen = {room: 0 for room in ROOMS + ["shared", "table"]}

    for file in sources(core):
        for name in INCLUDE.findall(file.read_text()):
            if name.split("/")[0] in ROOMS or name in cli_top:
                faults.append(f"{file.relative_to(root)}: the core includes the command line's {name}")

    for file in sources(cli):
        relative = file.relative_to(cli)
        room = room_of(relative)
        if room not in seen:
            faults.append(f"{file.relative_to(root)}: lies in {room}/, which is no room of the command line")
            continue
        seen[room] += 1
        for name in INCLUDE.findall(file.read_text()):
            where = f"{file.relative_to(root)}: includes {name}"
            if name.startswith("firmware/"):
                faults.append(f"{where}, a firmware part: the command line goes through controls.h")
            target = name.split("/")[0] if "/" in name else None
            if target in ROOMS and room in ROOMS and ROOMS.index(target) < ROOMS.index(room):
                faults.append(f"{where}: the {room} room may not include the {target} room above it")
            if target in ROOMS and room == "shared":
                faults.append(f"{where}: what every command shares may not include a room")
            if name == "command_line.h" and room != "table":
                faults.append(f"{where}: only main.cpp includes the command table")

    # A check of no files at all would pass whatever the layout.
    for room, count in seen.items():
        if count == 0:
            faults.append(f"phone/cli: no sources found for {room}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
