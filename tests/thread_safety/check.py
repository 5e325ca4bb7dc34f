"""Runs clang's -Wthread-safety analysis, its findings errors, over every
source of the build that sees a lock annotation (it includes, directly or
through the project's headers, platform/thread_annotations.h), with the flags
the build compiles it with (compile_commands.json), so that a build with g++
still has its lock annotations checked.

It first makes sure the analysis is really on: violation.cc breaks every kind
of annotation the sources use, and must get a finding on exactly the lines
marked for one. It also makes sure the analysis sees every lock: outside
platform/mutex.h, no source of the server, its libraries, the client or the
shell holds a bare std::mutex, whose state the analysis cannot follow.

Usage: check.py CLANGXX BUILD_DIR SOURCE_DIR
Exits 77 (the test is then reported as skipped) when CLANGXX is not there.
"""

import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

SKIPPED = 77
ANALYSIS = ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
ANNOTATIONS = "platform/thread_annotations.h"
PARALLEL = 4
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# The folders whose every lock must be an annotated Mutex (platform/mutex.h).
ANNOTATED_FOLDERS = ("platform", "services", "wire", "engine", "protocol", "server", "api", "client", "tools")
BARE_LOCK = re.compile(r"\bstd::(mutex|recursive_mutex|shared_mutex|timed_mutex|lock_guard|unique_lock|scoped_lock"
                       r"|condition_variable)\b")


def clang_command(entry, clang):
    """The entry's compile command, run by clang as an analysis only."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept = []
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg == "-c" or arg.startswith("-Werror"):
            continue  # g++'s -Werror would make clang's other warnings fatal
        else:
            kept.append(arg)
    return [clang] + kept + ANALYSIS


def annotated_files(source_dir):
    """The project's files that include the annotations, directly or through
    other project files; paths relative to source_dir. (Project headers are
    included by their path from the source root.)"""
    includes = {}
    for folder, _, names in os.walk(source_dir):
        if os.path.relpath(folder, source_dir).split(os.sep)[0].startswith(("build", ".")):
            continue
        for name in names:
            if name.endswith((".h", ".cc")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as text:
                    includes[os.path.relpath(path, source_dir)] = set(INCLUDE.findall(text.read()))
    seeing = {ANNOTATIONS}
    grown = True
    while grown:
        grown = False
        for path, included in includes.items():
            if path not in seeing and included & seeing:
                seeing.add(path)
                grown = True
    return seeing


def bare_locks(source_dir):
    """(path, line) of every bare standard lock outside platform/mutex.h."""
    found = []
    for top in ANNOTATED_FOLDERS:
        for folder, _, names in os.walk(os.path.join(source_dir, top)):
            for name in sorted(names):
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, source_dir)
                if not name.endswith((".h", ".cc")) or relative == os.path.join("platform", "mutex.h"):
                    continue
                with open(path, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        if BARE_LOCK.search(line.split("//")[0]):
                            found.append((relative, number))
    return found


def check_violations(clang, source_dir):
    violation = os.path.join(source_dir, "tests", "thread_safety", "violation.cc")
    with open(violation, encoding="utf-8") as text:
        expected = [n for n, line in enumerate(text, 1) if line.rstrip().endswith("// EXPECT-FINDING")]
    run = subprocess.run([clang, "-std=c++20", "-I", source_dir, violation] + ANALYSIS,
                         capture_output=True, text=True)
    found = sorted({int(m.group(1)) for m in
                    re.finditer(r"violation\.cc:(\d+):\d+: error: .*-Wthread-safety", run.stderr)})
    if found != expected:
        print(f"violation.cc: findings on lines {found}, expected on {expected}")
        print(run.stderr)
        return False
    return True


def main():
    clang, build_dir, source_dir = sys.argv[1:4]
    if not clang or not shutil.which(clang):
        print("clang++ is not installed: skipped")
        return SKIPPED
    bare = bare_locks(source_dir)
    for path, line in bare:
        print(f"{path}:{line}: a bare standard lock; use Mutex, MutexLock and CondVar (platform/mutex.h)")
    if bare:
        return 1
    if not check_violations(clang, source_dir):
        return 1
    seeing = annotated_files(source_dir)
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as db:
        entries = [e for e in json.load(db)
                   if os.path.relpath(os.path.join(e["directory"], e["file"]), source_dir) in seeing]

    def analyse(entry):
        run = subprocess.run(clang_command(entry, clang), cwd=entry["directory"],
                             capture_output=True, text=True)
        return entry["file"], run.returncode, run.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        for path, status, output in pool.map(analyse, entries):
            if status != 0:
                failed += 1
                print(f"{path}:\n{output}")
    print(f"{len(entries)} files analysed, {failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
