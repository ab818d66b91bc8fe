#!/usr/bin/env python3
"""The layering check finds what it is there to find, on small trees built here."""
import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-layering")
loader = importlib.machinery.SourceFileLoader("check_layering", SCRIPT)
spec = importlib.util.spec_from_loader("check_layering", loader)
layering = importlib.util.module_from_spec(spec)
loader.exec_module(layering)

# A tree that keeps the rules: every module, a downward include, a link to a
# module below and a test that may include anything.
CLEAN = {
    "core/util/files.hpp": "#pragma once\n#include <string>\n",
    "core/db/database.hpp": '#pragma once\n#include "util/files.hpp"\n',
    "core/db/CMakeLists.txt": "gym_core_module(db DEPS gym_util gym_bridge gym_rules gym_asio)\n",
    "core/sync/engine.hpp": '#pragma once\n#include "db/database.hpp"\n#include "engine_detail.hpp"\n',
    "core/sync/engine_detail.hpp": "#pragma once\n",
    "tests/unit/db/x_test.cpp": '#include <gtk/gtk.h>\n#include "sync/engine.hpp"\n',
}


def run(extra, remove=()):
    with tempfile.TemporaryDirectory() as root:
        for module in layering.LAYERS:
            os.makedirs(os.path.join(root, "core", module))
        for rel, text in {**CLEAN, **extra}.items():
            if rel in remove:
                continue
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return layering.check(root)


class LayeringCheckTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(run({}), ([], []))

    def test_each_fault_is_found_where_it_is(self):
        cases = [
            ("upward include", {"core/db/a.cpp": '#include <vector>\n#include "sync/engine.hpp"\n'},
             "core/db/a.cpp:2: db includes sync/engine.hpp, which is above it"),
            ("upward relative include", {"core/util/a.cpp": '#include "../db/database.hpp"\n'},
             "core/util/a.cpp:1: util includes ../db/database.hpp, which is above it"),
            ("indented include of GLib", {"core/rules/a.hpp": "#if X\n#  include <glib.h>\n#endif\n"},
             "core/rules/a.hpp:2: includes glib.h; the core uses no GLib"),
            ("GIO", {"core/platform/a.cpp": "#include <gio/gio.h>\n"}, "uses no GLib"),
            ("GTK", {"core/app/a.cpp": "#include <gtk/gtk.h>\n"}, "uses no GTK"),
            ("WebKit", {"core/app/a.cpp": "#include <webkit2/webkit2.h>\n"}, "uses no WebKit"),
            ("libsoup", {"core/backend/a.cpp": "#include <libsoup/soup.h>\n"}, "uses no WebKit"),
            ("libsecret", {"core/platform/k.cpp": "#include <libsecret/secret.h>\n"},
             "core/platform/k.cpp:1: includes libsecret/secret.h; the core uses no libsecret"),
            ("upward link", {"core/db/CMakeLists.txt": "gym_core_module(db DEPS gym_util\n  gym_sync)\n"},
             "core/db/CMakeLists.txt:2: db links gym_sync, which is above it"),
            ("unknown module", {"core/extra/a.cpp": ""}, "core/extra: not a known module"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                problems, _ = run(files)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(expected, problems[0])

    def test_a_module_may_not_go_missing(self):
        with tempfile.TemporaryDirectory() as root:
            for module in layering.LAYERS[:-1]:
                os.makedirs(os.path.join(root, "core", module))
            problems, _ = layering.check(root)
        self.assertIn("core/app: listed in LAYERS but missing", problems)

    def test_cmake_comments_and_other_targets_are_not_links(self):
        problems, _ = run({"core/db/CMakeLists.txt": "# not gym_app\nadd_custom_command(OUTPUT gym_migrations_cpp)\n"})
        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main(verbosity=1)
