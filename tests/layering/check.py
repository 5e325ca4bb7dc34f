"""Checks that the folders' layers point one way: reads the project includes
("folder/file.h") of every source and header under the layered folders and
fails on each include of a folder the including folder may not use.

The floors, lowest first: platform, services, wire, engine, protocol, server.
A folder may use its own floor and those below it. Beside them, cluster
stands on nothing of ours, and engine (for the replicated databases) and
server may use it; api stands on services,
and client on wire; tools, tests and bench may use everything, and are not
read.

Usage: check.py SOURCE_DIR
"""

import os
import re
import sys
import tempfile

FLOORS = ["platform", "services", "wire", "engine", "protocol", "server"]
# What each folder may include, its own files besides.
ALLOWED = {folder: set(FLOORS[:rank]) for rank, folder in enumerate(FLOORS)}
ALLOWED["engine"] |= {"cluster"}
ALLOWED["server"] |= {"cluster"}
ALLOWED["cluster"] = set()
ALLOWED["api"] = {"platform", "services"}
ALLOWED["client"] = {"platform", "services", "wire"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def arrows(source_dir):
    """(file, line, included) for every include that points up or sideways."""
    found = []
    for folder, allowed in sorted(ALLOWED.items()):
        root = os.path.join(source_dir, folder)
        for path, _, names in os.walk(root):
            for name in sorted(names):
                if not name.endswith((".h", ".cc")):
                    continue
                file = os.path.join(path, name)
                with open(file, encoding="utf-8", errors="replace") as text:
                    content = text.read()
                for match in INCLUDE.finditer(content):
                    included = match.group(1)
                    if "/" not in included:
                        continue  # beside the including file
                    target = included.split("/")[0]
                    if target != folder and target not in allowed:
                        line = content.count("\n", 0, match.start()) + 1
                        found.append((os.path.relpath(file, source_dir), line, included))
    return found


def check_finds_arrows():
    """The check itself works: in a small tree of its own, it finds exactly
    the includes that point up or sideways, and none of those that point
    down or stay in their folder."""
    files = {
        "engine/a.cc": '#include "engine/a.h"\n#include "wire/wire.h"\n#include "server/state.h"\n',
        "engine/a.h": '#include "platform/mutex.h"\n#include <vector>\n#include "beside.h"\n',
        "wire/wire.cc": '#include "engine/engine.h"\n',
        "client/c.cc": '  #  include "wire/values.h"\n#include "protocol/reply.h"\n',
        "tests/t.cc": '#include "server/state.h"\n',
    }
    expected = [("client/c.cc", 2, "protocol/reply.h"), ("engine/a.cc", 3, "server/state.h"),
                ("wire/wire.cc", 1, "engine/engine.h")]
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as out:
                out.write(text)
        found = sorted((file.replace(os.sep, "/"), line, included) for file, line, included in arrows(root))
    if found != expected:
        print("the check itself is broken: found %s in its own tree, expected %s" % (found, expected))
        return False
    return True


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if not check_finds_arrows():
        return 1
    found = arrows(sys.argv[1])
    for file, line, included in found:
        folder = file.split(os.sep)[0]
        print("%s:%d: %s may not include %s (it may use: %s)"
              % (file, line, folder, included, ", ".join(sorted(ALLOWED[folder])) or "nothing"))
    if found:
        print("%d include(s) point against the layers" % len(found))
        return 1
    print("every include points down the layers (and the check found the arrows of its own tree)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
