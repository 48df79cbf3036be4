"""Runs one test module, or some of its classes; exits 77, which ctest counts as skipped, when
the module names a reason it cannot run here (its unavailable() function).

    run_suite.py MODULE [CLASS]...   runs the module, or only the classes named
    run_suite.py --classes MODULE    prints the names of the module's classes that hold tests
"""

import importlib
import sys
import unittest

SKIPPED = 77


def test_classes(module):
    """The module's classes that hold tests, in the order the loader finds them."""
    loader = unittest.defaultTestLoader
    return [name for name in dir(module)
            if isinstance(getattr(module, name), type)
            and issubclass(getattr(module, name), unittest.TestCase)
            and getattr(module, name).__module__ == module.__name__
            and loader.getTestCaseNames(getattr(module, name))]


def suite_of(module, class_names):
    if not class_names:
        return unittest.defaultTestLoader.loadTestsFromModule(module)
    unknown = sorted(set(class_names) - set(test_classes(module)))
    if unknown:
        sys.exit("%s has no test class %s" % (module.__name__, ", ".join(unknown)))
    return unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(
        getattr(module, name)) for name in class_names)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--classes":
        print("\n".join(test_classes(importlib.import_module(sys.argv[2]))))
        return
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit("usage: run_suite.py MODULE [CLASS]... | run_suite.py --classes MODULE")
    module = importlib.import_module(sys.argv[1])
    reason = module.unavailable() if hasattr(module, "unavailable") else None
    if reason:
        print("%s skipped: %s" % (sys.argv[1], reason), flush=True)
        sys.exit(SKIPPED)
    result = unittest.TextTestRunner(verbosity=2).run(suite_of(module, sys.argv[2:]))
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
