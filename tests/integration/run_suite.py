"""Runs one test module; exits 77, which ctest counts as skipped, when the module names a
reason it cannot run here (its unavailable() function)."""

import importlib
import sys
import unittest

SKIPPED = 77


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: run_suite.py MODULE")
    module = importlib.import_module(sys.argv[1])
    reason = module.unavailable() if hasattr(module, "unavailable") else None
    if reason:
        print("%s skipped: %s" % (sys.argv[1], reason), flush=True)
        sys.exit(SKIPPED)
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
