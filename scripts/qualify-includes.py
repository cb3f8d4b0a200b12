#!/usr/bin/env python3
"""qualify-includes.py [--check]: every #include "Name.h" that is found
through another folder's include path, not beside the including file, is
written with its path from the top of the source tree
(#include "src/SharedMemory/src/SharedMemoryI.h"), the form the top-level
CMakeLists.txt puts on every target's include path. Includes of a file in
the including file's own folder, and the folder-qualified ones
("veltro/os/Text.h", "ZEDUzirevizuVovuvi/NamedMutex.h", "vc_agent/VCMessage.h")
stay as they are. A name that several tracked files share, or that no
tracked file has (a generated header), is left and reported.

Run from the top of the tree; with --check it changes nothing and exits 1
when a file would change. Safe to run again: a second run finds nothing."""
import collections
import os
import re
import subprocess
import sys

SOURCES = ("*.cpp", "*.h", "*.hpp", "*.c", "*.h.in")
INCLUDE = re.compile(r'^(\s*#\s*include\s+)"([^"/]+)"', re.MULTILINE)


def tracked(patterns):
    return subprocess.check_output(["git", "ls-files", "--", *patterns], text=True).split()


def main(check):
    by_name = collections.defaultdict(list)
    for path in tracked(["*.h", "*.hpp"]):
        by_name[os.path.basename(path)].append(path)
    changed, left = [], set()
    for path in tracked(SOURCES):
        folder = os.path.dirname(path)
        with open(path, encoding="utf-8") as f:
            text = f.read()

        def qualify(match):
            name = match.group(2)
            if os.path.exists(os.path.join(folder, name)):
                return match.group(0)
            found = by_name.get(name, [])
            if len(found) != 1:
                left.add(f"{name} ({len(found)} tracked files of that name)")
                return match.group(0)
            return f'{match.group(1)}"{found[0]}"'

        new = INCLUDE.sub(qualify, text)
        if new != text:
            changed.append(path)
            if not check:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(new)
    for path in changed:
        print(("would change " if check else "changed ") + path)
    for name in sorted(left):
        print("left: " + name, file=sys.stderr)
    return 1 if check and changed else 0


if __name__ == "__main__":
    sys.exit(main("--check" in sys.argv[1:]))
