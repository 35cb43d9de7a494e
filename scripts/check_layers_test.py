#!/usr/bin/env python3
"""scripts/check-layers against small trees with one upward include planted each.

Every tree is a miniature of the real layout, configured and built with CMake and Ninja so
that the check reads what the compiler read, as it does after the real build.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers")

BASE = {
    "CMakeLists.txt": """
cmake_minimum_required(VERSION 3.25)
project(planted CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
configure_file(src/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h)
configure_file(src/backend/signing_key.h.in ${CMAKE_BINARY_DIR}/generated/signing_key.h)
include_directories(src ${CMAKE_BINARY_DIR}/generated tests)
file(GLOB_RECURSE sources CONFIGURE_DEPENDS src/*.cpp tests/*.cpp)
list(FILTER sources EXCLUDE REGEX "_win\\\\.cpp$")
add_library(planted STATIC ${sources})
""",
    "src/build_info.h.in": "#pragma once\n#define KAV_VERSION \"1\"\n",
    "src/core/core.h": "#pragma once\ninline int core() { return 1; }\n",
    "src/core/core.cpp": '#include "core/core.h"\n#include "build_info.h"\n',
    "src/core/core_test.cpp": '#include "core/core.h"\n#include "support/support.h"\n',
    "src/core/used_above.h": "#pragma once\n",
    "src/stream/stream.h": '#pragma once\n#include "core/core.h"\n',
    "src/stream/stream.cpp": '#include "stream/stream.h"\n',
    "src/session/session.h": '#pragma once\n#include "stream/stream.h"\n',
    "src/session/session.cpp": '#include "session/session.h"\n#include "core/used_above.h"\n',
    "src/backend/signing_key.h.in": "#pragma once\n#define KAV_KEY \"k\"\n",
    "src/backend/backend.h": "#pragma once\n",
    "src/backend/backend.cpp": '#include "backend/backend.h"\n#include "signing_key.h"\n',
    "src/main.cpp": '#include "backend/backend.h"\n#include "session/session.h"\n',
    "tests/support/support.h": '#pragma once\n#include "core/core.h"\n',
    "tests/e2e/probe.cpp": '#include "session/session.h"\n',
}

# (what is planted, the files it changes or adds, the line the check must print)
PLANTED = [
    ("a relative path", {"src/stream/stream.cpp": '#include "../session/session.h"\n'},
     "src/stream/stream.cpp: stream includes src/session/session.h (session)"),
    ("an include in angle brackets", {"src/stream/stream.cpp": "#include <session/session.h>\n"},
     "src/stream/stream.cpp: stream includes src/session/session.h (session)"),
    ("an include through a macro",
     {"src/stream/stream.cpp": '#define KAV_HEADER "session/session.h"\n#include KAV_HEADER\n'},
     "src/stream/stream.cpp: stream includes src/session/session.h (session)"),
    ("a support header that includes above its user",
     {"tests/support/support.h": '#include "session/session.h"\n'},
     "src/core/core_test.cpp: core includes src/session/session.h (session)"),
    ("an end-to-end program that includes the backend link",
     {"tests/e2e/probe.cpp": '#include "backend/backend.h"\n'},
     "tests/e2e/probe.cpp: e2e includes src/backend/backend.h (backend)"),
    ("a template at the top of src/", {"src/build_info.h.in": '#include "session/session.h"\n'},
     "src/core/core.cpp: core includes src/session/session.h (session)"),
    ("a generated header of a higher layer", {"src/core/core.cpp": '#include "signing_key.h"\n'},
     "src/core/core.cpp: core includes build/generated/signing_key.h "
     "(made from src/backend/signing_key.h.in) (backend)"),
    ("an .inc file",
     {"src/core/table.inc": '#include "session/session.h"\n',
      "src/core/core.cpp": '#include "core/table.inc"\n'},
     "src/core/core.cpp: core includes src/session/session.h (session)"),
    ("a low header that only higher layers read",
     {"src/core/used_above.h": '#include "stream/stream.h"\n'},
     "src/core/used_above.h: core includes src/stream/stream.h (stream)"),
    ("a Windows backend", {"src/stream/stream_win.cpp": '#include "session/session.h"\n'},
     "src/stream/stream_win.cpp: stream includes src/session/session.h (session)"),
    ("test support in product code", {"src/stream/stream.cpp": '#include "support/support.h"\n'},
     "src/stream/stream.cpp: product code includes test code tests/support/support.h"),
    ("a folder without a place", {"src/extra/extra.cpp": '#include "core/core.h"\n'},
     "src/extra/extra.cpp: has no place in the layers (src/extra)"),
]


def make_tree(root, changes):
    files = dict(BASE)
    for rel, text in changes.items():
        files[rel] = files.get(rel, "") + text  # a planted line goes after the file's own
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            # Sources start with their name: g++ takes two headers of equal content and
            # time for one.
            f.write(text if rel.endswith(".txt") else f"// {rel}\n{text}")


def build_and_check(changes):
    root = tempfile.mkdtemp(prefix="kav-layers-")
    try:
        make_tree(root, changes)
        build = os.path.join(root, "build")
        subprocess.run(["cmake", "-G", "Ninja", "-S", root, "-B", build], check=True,
                       capture_output=True)
        subprocess.run(["ninja", "-C", build], check=True, capture_output=True)
        # What scripts/check-windows writes for a Windows backend (host g++ in mingw's place).
        for rel in changes:
            if rel.endswith("_win.cpp"):
                deps = os.path.join(build, "windows-deps")
                os.makedirs(deps, exist_ok=True)
                subprocess.run(["g++", "-fsyntax-only", "-MMD", "-MF",
                                os.path.join(deps, os.path.basename(rel) + ".d"),
                                "-Isrc", "-Ibuild/generated", rel], cwd=root, check=True)
        result = subprocess.run([CHECK, build], capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr
    finally:
        shutil.rmtree(root, ignore_errors=True)


class CheckLayers(unittest.TestCase):
    def test_every_planted_include_fails_and_the_clean_tree_passes(self):
        cases = [("the clean tree", {}, None)] + PLANTED
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda case: build_and_check(case[1]), cases))
        for (what, _, expected), (code, output) in zip(cases, results):
            with self.subTest(what):
                if expected is None:
                    self.assertEqual(code, 0, output)
                else:
                    self.assertEqual(code, 1, output)
                    self.assertIn(expected, output)

    def test_an_unbuilt_tree_is_refused(self):
        root = tempfile.mkdtemp(prefix="kav-layers-")
        try:
            make_tree(root, {})
            build = os.path.join(root, "build")
            subprocess.run(["cmake", "-G", "Ninja", "-S", root, "-B", build], check=True,
                           capture_output=True)
            result = subprocess.run([CHECK, build], capture_output=True, text=True)
            self.assertEqual(result.returncode, 2)
            self.assertIn("build", result.stderr)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(unittest.main())
