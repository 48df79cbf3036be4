"""Velbrook as another project uses it: installed into a staging prefix and found with
find_package and with pkg-config, or built as a subproject with add_subdirectory; each
consumer program delivers a message to aiosmtpd."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import RecordingServer

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONSUMER = os.path.join(SOURCE, "tests", "consumer")
README = os.path.join(SOURCE, "README.md")
# An example the README says works: its text goes to the file named, or is run ("run").
CHECKED = re.compile(r"<!-- checked: (\S+) -->\n```\w+\n(.*?)```\n", re.S)
# The headers a user of the library includes: sockets, messages, sessions and their errors.
INTERFACE = ["net/socket.h", "net/endpoint.h", "net/error.h", "mail/email.h", "mail/smtp.h",
             "mail/session_options.h", "mail/reply.h", "mail/errors.h"]


def unavailable():
    if not os.environ.get("VELBROOK_BUILD_DIR"):
        return "VELBROOK_BUILD_DIR must name the build directory to install from"
    for tool in ("cmake", "pkg-config", "g++"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    return None


def run(command, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=600, check=False, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed:\n%s" % (" ".join(command), done.stdout[-4000:]))
    return done.stdout


class ConsumerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velbrook-install-")
        cls.prefix = os.path.join(cls.work, "prefix")
        run(["cmake", "--install", os.environ["VELBROOK_BUILD_DIR"], "--prefix", cls.prefix])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.server = RecordingServer()
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)

    def assertDelivers(self, program):
        run([program, self.server.address])
        message = self.server.messages[-1]
        self.assertEqual((message.mail_from, message.rcpt_tos),
                         ("consumer@example.org", ["rcpt@example.test"]))
        self.assertIn(b"sent by a program that found Velbrook", message.raw)

    def build_with_cmake(self, project, *options):
        build = os.path.join(self.work, "build-" + project)
        run(["cmake", "-S", os.path.join(CONSUMER, project), "-B", build, "-G", "Ninja"]
            + list(options))
        run(["cmake", "--build", build])
        return build

    def test_find_package(self):
        build = self.build_with_cmake("find_package", "-DCMAKE_PREFIX_PATH=" + self.prefix)
        self.assertDelivers(os.path.join(build, "consumer"))

    def test_pkg_config(self):
        # The library installs static by default: its users link OpenSSL and threads with or
        # without --static.
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, "lib", "pkgconfig"))
        for name, static in (("static", ["--static"]), ("plain", [])):
            with self.subTest(name):
                flags = run(["pkg-config", "--cflags", "--libs"] + static + ["velbrook"],
                            env=env).split()
                self.assertIn("-lssl", flags)
                program = os.path.join(self.work, "consumer-pkg-config-" + name)
                run(["g++", "-std=c++17", os.path.join(CONSUMER, "main.cpp"), "-o", program]
                    + flags)
                self.assertDelivers(program)

    def test_only_the_interface_is_installed(self):
        include = os.path.join(self.prefix, "include")
        headers = sorted(os.path.relpath(os.path.join(folder, name), include)
                         for folder, _, names in os.walk(include) for name in names)
        self.assertEqual(headers, sorted("velbrook/" + name for name in INTERFACE))
        for header in headers:
            with self.subTest(header):
                # Each compiles alone from the prefix, and brings in nothing of OpenSSL's or of
                # the processor's intrinsics.
                used = run(["g++", "-std=c++17", "-M", "-x", "c++", "-I", include,
                            os.path.join(include, header)])
                self.assertNotRegex(used, r"openssl/|intrin\.h")

    def test_the_readmes_examples_build(self):
        with open(README, encoding="utf-8") as file:
            text = file.read()
        for block in re.finditer(r"^```cpp$", text, re.M):
            preceding = text[:block.start()].rstrip("\n").rsplit("\n", 1)[-1]
            self.assertRegex(preceding, "<!-- checked: ", "a C++ example nobody builds")
        folder = os.path.join(self.work, "readme")
        os.makedirs(folder)
        commands = []
        for name, example in CHECKED.findall(text):
            if name == "run":
                commands.append(example)
                continue
            with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
                file.write(example)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, "lib", "pkgconfig"))
        for command in commands:
            with self.subTest(command):
                run(["sh", "-e", "-c", command], cwd=folder, env=env)
        self.assertTrue(os.path.exists(os.path.join(folder, "a.out")))
        build = os.path.join(self.work, "build-readme")
        run(["cmake", "-S", folder, "-B", build, "-G", "Ninja",
             "-DCMAKE_PREFIX_PATH=" + self.prefix])
        run(["cmake", "--build", build])
        self.assertTrue(os.path.exists(os.path.join(build, "app")))

    def test_add_subdirectory(self):
        build = self.build_with_cmake("subdirectory", "-DVELBROOK_SOURCE=" + SOURCE)
        self.assertDelivers(os.path.join(build, "consumer"))
        # As a part, Velbrook registers no tests and leaves the consumer's build root alone.
        self.assertFalse(os.path.exists(os.path.join(build, "velbrook-send")))
        self.assertTrue(os.path.exists(os.path.join(build, "velbrook", "velbrook-send")))
        self.assertNotIn("velbrook-unit-tests", run(["cmake", "--build", build, "--target",
                                                     "help"]))


if __name__ == "__main__":
    unittest.main()
