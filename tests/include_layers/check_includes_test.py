"""The include checker on small trees: each case writes a table and a few
files, runs the checker and compares what it reports."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.abspath(sys.argv.pop(1))

TABLE = """\
@platform = platform/errors platform/value
platform/errors
platform/value   uses platform/errors
platform/aws     uses platform/errors
                 closed
app/rowshape     uses @platform
                 public rowshape.h rowshape_records*.h
app/cloudhold    uses app/rowshape platform/aws @platform
                 internal cloudhold_tx.h
app/children     uses app/cloudhold app/rowshape @platform
                 tests app/porchlight
app/porchlight   uses app/children @platform
tests/support    uses app/cloudhold @platform
bench            uses app/* platform/* tests/support
                 allow app/cloudhold/cloudhold_internal.h
fuzz             uses platform/*
                 allow app/porchlight/porchlight_request.h
"""

CASES = [
    # name, {path: text}, expected lines (without the file tree's root)
    ("chief and public parts pass",
     {"app/children/children.cc": '#include "app/cloudhold/cloudhold.h"\n'
                                  '#include "app/rowshape/rowshape_records_children.h"\n'
                                  '#include "platform/value/value.h"\n'},
     []),
    ("within a module anything goes",
     {"app/children/children_view.cc": '#include "app/children/children_internal.h"\n'},
     []),
    ("an internal header of another module",
     {"app/children/children.cc": '#include "app/cloudhold/cloudhold_tx.h"\n'},
     ['app/children/children.cc: #include "app/cloudhold/cloudhold_tx.h": '
      'not a public header of app/cloudhold']),
    ("an _internal header even when public patterns would match",
     {"bench/x_bench.cc": '#include "app/rowshape/rowshape_records_internal.h"\n'},
     ['bench/x_bench.cc: #include "app/rowshape/rowshape_records_internal.h": '
      'not a public header of app/rowshape']),
    ("a module below",
     {"app/cloudhold/cloudhold.cc": '#include "app/children/children.h"\n'},
     ['app/cloudhold/cloudhold.cc: #include "app/children/children.h": '
      'app/cloudhold may not use app/children']),
    ("a module not in the uses list",
     {"app/porchlight/porchlight.cc": '#include "app/cloudhold/cloudhold.h"\n'},
     ['app/porchlight/porchlight.cc: #include "app/cloudhold/cloudhold.h": '
      'app/porchlight may not use app/cloudhold']),
    ("tests use their extras, tests/support and test support headers",
     {"app/children/children_test.cc": '#include "app/porchlight/porchlight.h"\n'
                                       '#include "tests/support/outcome.h"\n'
                                       '#include "app/cloudhold/cloudhold_test_support.h"\n'},
     []),
    ("the code beside them may not",
     {"app/children/children.cc": '#include "tests/support/outcome.h"\n'
                                  '#include "app/cloudhold/cloudhold_test_support.h"\n'},
     ['app/children/children.cc: #include "tests/support/outcome.h": '
      'app/children may not use tests/support',
      'app/children/children.cc: #include "app/cloudhold/cloudhold_test_support.h": '
      'not a public header of app/cloudhold']),
    ("a reach into another module's detail namespace",
     {"app/porchlight/porchlight_x.cc": "int n = children::detail::count();\n"
                                        "int m = std::detail::other();\n"
                                        "int k = porchlight::detail::own();\n"},
     ["app/porchlight/porchlight_x.cc: reaches into children::detail"]),
    ("tests and benchmarks may call a test seam in detail",
     {"bench/x_bench.cc": "int n = children::detail::count();\n",
      "app/porchlight/porchlight_test.cc": "int n = cloudhold::detail::seam();\n"},
     []),
    ("an allowed internal header",
     {"fuzz/request_fuzz.cc": '#include "app/porchlight/porchlight_request.h"\n'},
     []),
    ("an internal header not on the allow list",
     {"fuzz/other_fuzz.cc": '#include "app/porchlight/porchlight_trust.h"\n'},
     ['fuzz/other_fuzz.cc: #include "app/porchlight/porchlight_trust.h": '
      'fuzz may not use app/porchlight']),
    ("a header marked internal, directly and from tests too",
     {"app/children/children_test.cc": '#include "app/cloudhold/cloudhold_tx.h"\n'},
     ['app/children/children_test.cc: #include "app/cloudhold/cloudhold_tx.h": '
      'not a public header of app/cloudhold']),
    ("an internal header reached through the chief header, at any depth",
     {"app/children/children.cc": '#include "app/cloudhold/cloudhold.h"\n',
      "app/cloudhold/cloudhold.h": '#include "app/cloudhold/cloudhold_records.h"\n',
      "app/cloudhold/cloudhold_records.h": '#include "app/cloudhold/cloudhold_tx.h"\n'
                                           '#include "app/cloudhold/cloudhold_internal.h"\n',
      "app/cloudhold/cloudhold_tx.h": "",
      "app/cloudhold/cloudhold_internal.h": ""},
     ['app/children/children.cc: reaches app/cloudhold/cloudhold_tx.h (internal to '
      'app/cloudhold) through app/cloudhold/cloudhold.h',
      'app/children/children.cc: reaches app/cloudhold/cloudhold_internal.h (internal to '
      'app/cloudhold) through app/cloudhold/cloudhold.h']),
    ("a closed module reached through an allowed header, named once",
     {"app/children/children.cc": '#include "app/cloudhold/cloudhold.h"\n',
      "app/cloudhold/cloudhold.h": '#include "platform/aws/clients.h"\n',
      "platform/aws/clients.h": '#include "platform/aws/http.h"\n',
      "platform/aws/http.h": ""},
     ['app/children/children.cc: reaches platform/aws (platform/aws/clients.h), which '
      'app/children may not use, through app/cloudhold/cloudhold.h']),
    ("the reach is free to its own module, to modules that use the closed one, "
     "to tests, and to what is allowed",
     {"app/cloudhold/cloudhold_records.cc": '#include "app/cloudhold/cloudhold.h"\n',
      "app/cloudhold/cloudhold.h": '#include "app/cloudhold/cloudhold_tx.h"\n',
      "app/cloudhold/cloudhold_tx.h": '#include "platform/aws/clients.h"\n',
      "platform/aws/clients.h": "",
      "app/children/children_test.cc": '#include "app/cloudhold/cloudhold.h"\n',
      "bench/store_bench.cc": '#include "app/cloudhold/cloudhold_internal.h"\n',
      "app/cloudhold/cloudhold_internal.h": '#include "app/cloudhold/cloudhold_tx.h"\n'},
     []),
    ("a module the table does not list",
     {"app/ledger/ledger.cc": '#include "app/cloudhold/cloudhold.h"\n'},
     ["app/ledger/ledger.cc: module app/ledger is not in scripts/module-layers.txt"]),
]


class CheckIncludes(unittest.TestCase):
    def run_checker(self, files, table=TABLE):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "scripts"))
            with open(os.path.join(root, "scripts", "module-layers.txt"), "w") as f:
                f.write(table)
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            done = subprocess.run([sys.executable, CHECKER, root], capture_output=True,
                                  text=True)
            return done.returncode, done.stdout.splitlines(), done.stderr

    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name):
                code, lines, _ = self.run_checker(files)
                self.assertEqual(lines, expected)
                self.assertEqual(code, 1 if expected else 0)

    def test_table_faults(self):
        faults = [
            ("uses a module below", "app/a uses app/b\napp/b\n",
             "app/a uses app/b, which is not above it"),
            ("uses an unlisted module", "app/a uses app/zz\n",
             "app/a uses app/zz, which the table does not list"),
            ("lists a module twice", "app/a\napp/a\n", "app/a is listed twice"),
            ("unknown group", "app/a uses @none\n", "unknown group @none"),
        ]
        for name, table, message in faults:
            with self.subTest(name):
                code, _, err = self.run_checker({}, table)
                self.assertNotEqual(code, 0)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
