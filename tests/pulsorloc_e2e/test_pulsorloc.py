"""End-to-end tests of the pulsorloc program, run in a private mount namespace.

Usage: test_pulsorloc.py --pulsorloc PATH [--emulator RUNNER] --fixtures DIR
       [--references FLOOR DYNAMIC] [unittest arguments]

Each run gets fresh overlays over /etc, /usr/bin and the multiarch library directory, in which the
test creates the qv-kronel directory, /usr/bin/qvkrmd and /etc/quovant/share/share.dir as the case
needs, and a captured /dev/log. Relocations come from the fixture libraries in DIR (reloc-table,
reloc-fail, reloc-full, reloc-nosym), chosen through LD_LIBRARY_PATH.
"""

import argparse
import json
import os
import shutil
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "sandbox"))
from sandbox import LOG_WARNING, Sandbox  # noqa: E402

OPTIONS = None
MULTIARCH = None

SHARE_DIR_FILE = "/etc/quovant/share/share.dir"
DEFAULT_SHARED = "/usr/local/quovant/share"

HELP = (b"Print out various QV-Pulsor / QV-Kronel file and directory locations:\n"
        b"  --help                produce help message\n"
        b"  --json                output in JSON format\n"
        b"  --location arg        install location directory or file path\n"
        b"\n")

KEYS = ["kronelDir", "runtimeDir", "persistDir", "configBinary", "daemonBinary", "daemonPidFile",
        "persistentKrmJson", "runtimeKrmJson", "timeReferenceDir", "timeKeeperDir", "servoDir", "qvkrmdLogFile"]


def elf_multiarch(path):
    with open(path, "rb") as binary:
        header = binary.read(20)
    machine = struct.unpack_from("<H", header, 18)[0]
    return {40: "/usr/lib/arm-linux-gnueabi", 62: "/usr/lib/x86_64-linux-gnu"}[machine]


def new_layout():
    kronel = MULTIARCH + "/qv-kronel"
    return {
        "kronelDir": kronel,
        "runtimeDir": "/var/run/qv-kronel",
        "persistDir": "/var/lib/qv-kronel",
        "configBinary": kronel + "/configgen",
        "daemonBinary": "/usr/bin/qvkrmd",
        "daemonPidFile": "/var/run/qvkrmd.pid",
        "persistentKrmJson": "/var/lib/qv-kronel/krm.json",
        "runtimeKrmJson": "/var/run/qv-kronel/runtime_krm.json",
        "timeReferenceDir": kronel + "/timereferences",
        "timeKeeperDir": kronel + "/timekeepers",
        "servoDir": kronel + "/servos",
        "qvkrmdLogFile": "/var/log/qvkrmd.log",
    }


def old_layout(kronel=DEFAULT_SHARED + "/Kronel"):
    return {
        "kronelDir": kronel,
        "runtimeDir": "/var/run/quovant/Kronel",
        "persistDir": kronel,
        "configBinary": kronel + "/Config/configGen",
        "daemonBinary": "/usr/bin/qvkrmd",
        "daemonPidFile": "/var/run/qvkrmd.pid",
        "persistentKrmJson": kronel + "/krm.json",
        "runtimeKrmJson": "/var/run/quovant/Kronel/runtime_krm.json",
        "timeReferenceDir": kronel + "/TimeReferences",
        "timeKeeperDir": kronel + "/TimeKeepers",
        "servoDir": kronel + "/Servos",
        "qvkrmdLogFile": "/var/log/qvkrmd.log",
    }


def text_form(locations):
    return "".join("%s=%s\n" % (key, locations[key]) for key in KEYS).encode()


def json_form(locations):
    return ("{\n" + ",\n".join('"%s":"%s"' % (key, locations[key]) for key in KEYS) + "\n}\n").encode()


def failed_queries(*names):
    return ["qvsysq::%s() failed" % name for name in names]


def stage_for_other_users(directory, library):
    """Copies the program, the emulator wrapper (if any) and one relocation fixture into directory,
    reachable by every user: the build tree may lie where an unprivileged user cannot go (/root).
    Returns the (pulsorloc, emulator, fixtures) triple that run() takes as staged."""
    staged = os.path.join(directory, "staged")
    os.makedirs(os.path.join(staged, library))
    pulsorloc = shutil.copy2(OPTIONS.pulsorloc, staged)
    emulator = shutil.copy2(OPTIONS.emulator, staged) if OPTIONS.emulator else None
    source = os.path.join(OPTIONS.fixtures, library)
    for name in os.listdir(source):
        if name.startswith("libqvrelocations"):
            shutil.copy2(os.path.join(source, name), os.path.join(staged, library), follow_symlinks=True)
    for folder, _, _ in os.walk(staged):
        os.chmod(folder, 0o755)
    return pulsorloc, emulator, staged


def layout_box(kronel, daemon):
    """A sandbox without /etc/quovant, with or without MULTIARCH/qv-kronel and /usr/bin/qvkrmd."""
    box = Sandbox(overlays=["/etc", "/usr/bin", MULTIARCH])
    box.remove("/etc/quovant")
    if kronel:
        box.mkdir(MULTIARCH + "/qv-kronel")
    else:
        box.remove(MULTIARCH + "/qv-kronel")
    if daemon:
        box.write("/usr/bin/qvkrmd", b"#!/bin/sh\n", 0o755)
    else:
        box.remove("/usr/bin/qvkrmd")
    return box


def run(args, kronel=True, daemon=True, share_dir=None, library=None, env=None, uid=None, prepare=None,
        staged=None):
    """Runs pulsorloc with args in a sandbox. kronel/daemon: whether MULTIARCH/qv-kronel and
    /usr/bin/qvkrmd exist; share_dir: the bytes of share.dir (None: no file); library: the
    relocation fixture folder name; env: extra environment; staged: copies made by
    stage_for_other_users, used instead of the build tree's files."""
    pulsorloc, emulator, fixtures = staged or (OPTIONS.pulsorloc, OPTIONS.emulator, OPTIONS.fixtures)
    box = layout_box(kronel, daemon)
    if share_dir is not None:
        box.write(SHARE_DIR_FILE, share_dir)
    if prepare is not None:
        prepare(box)
    environment = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH" and not k.startswith("QVTEST_")}
    if library is not None:
        environment["LD_LIBRARY_PATH"] = os.path.join(fixtures, library)
    environment.update(env or {})
    argv = ([emulator] if emulator else []) + [pulsorloc] + list(args)
    return box.run(argv, env=environment, uid=uid)


def run_program(program, kronel, daemon):
    """Runs another program of this build in the sandbox of run(), with the same layout."""
    box = layout_box(kronel, daemon)
    environment = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH" and not k.startswith("QVTEST_")}
    return box.run(([OPTIONS.emulator] if OPTIONS.emulator else []) + [program], env=environment)


class PulsorlocCase(unittest.TestCase):
    maxDiff = None

    def assertSucceeds(self, result, stdout):
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout, stdout)
        self.assertEqual(result.returncode, 0)

    def assertFails(self, result, stderr):
        self.assertEqual(result.stdout, b"", "nothing may be printed before a failure")
        self.assertEqual(result.stderr, stderr)
        self.assertEqual(result.returncode, 1)

    def assertNoWarnings(self, result):
        self.assertEqual([m.text for m in result.syslog], [])


class CommandLine(PulsorlocCase):
    def test_options_and_their_outcomes(self):
        servo = (MULTIARCH + "/qv-kronel/servos\n").encode()
        cases = [
            # arguments, exit status, standard output, standard error
            (["--help"], 0, HELP, b""),
            (["--help", "--location", "kronelDir"], 0, HELP, b""),
            (["servoDir"], 0, servo, b""),
            (["--location=servoDir"], 0, servo, b""),
            (["--location", "servoDir"], 0, servo, b""),
            (["--json", "--location", "runtimeDir"], 0, b"/var/run/qv-kronel\n", b""),
            (["--location", "ServoDir"], 1, b"", b"invalid location ServoDir\n"),
            (["--location", ""], 1, b"", b"invalid location \n"),
            ([""], 1, b"", b"invalid location \n"),
            (["sysConfigDir"], 1, b"", b"invalid location sysConfigDir\n"),
            (["--location="], 1, b"",
             b"the argument for option '--location' should follow immediately after the equal sign\n"),
            (["servoDir", "kronelDir"], 1, b"", b"option '--location' cannot be specified more than once\n"),
            (["--location"], 1, b"", b"the required argument for option '--location' is missing\n"),
            (["--bogus", "--help"], 1, b"", b"unrecognised option '--bogus'\n"),
            (["--help", "--bogus"], 1, b"", b"unrecognised option '--bogus'\n"),
        ]
        for args, status, stdout, stderr in cases:
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (status, stdout, stderr))
                self.assertNoWarnings(result)

    def test_failed_write_to_standard_output_is_a_failure(self):
        box = Sandbox(overlays=["/etc"])
        argv = ([OPTIONS.emulator] if OPTIONS.emulator else []) + [OPTIONS.pulsorloc]
        for args in ([], ["--json"], ["--help"], ["--location", "kronelDir"]):
            with self.subTest(args=args):
                result = box.run(["sh", "-c", 'exec "$@" >/dev/full', "sh"] + argv + args)
                self.assertEqual(result.stderr, b"error writing standard output: No space left on device\n")
                self.assertEqual(result.returncode, 1)

    def test_every_key_names_its_own_path(self):
        expected = new_layout()
        for key in KEYS:
            with self.subTest(key=key):
                self.assertSucceeds(run(["--location", key]), (expected[key] + "\n").encode())


class Layout(PulsorlocCase):
    def test_new_layout_with_all_defaults(self):
        result = run([])
        self.assertSucceeds(result, text_form(new_layout()))
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), 12)
        self.assertEqual(lines[0], "kronelDir=%s/qv-kronel" % MULTIARCH)
        self.assertEqual(lines[-1], "qvkrmdLogFile=/var/log/qvkrmd.log")
        self.assertNoWarnings(result)

    def test_json_is_byte_exact_and_parses(self):
        result = run(["--json"])
        self.assertSucceeds(result, json_form(new_layout()))
        self.assertEqual(json.loads(result.stdout), new_layout())
        lines = result.stdout.decode().split("\n")
        self.assertEqual(lines[-1], "")
        lines = lines[:-1]
        self.assertEqual(len(lines), 14)
        self.assertEqual((lines[0], lines[-1]), ("{", "}"))
        self.assertTrue(all(line.endswith(",") for line in lines[1:12]))
        self.assertFalse(lines[12].endswith(","))

    def test_old_layout_without_share_dir(self):
        result = run([], kronel=False)
        self.assertSucceeds(result, text_form(old_layout()))
        self.assertNoWarnings(result)

    def test_old_layout_with_share_dir(self):
        result = run(["--json"], kronel=False, share_dir=b"/opt/vendor/share\n")
        self.assertSucceeds(result, json_form(old_layout("/opt/vendor/share/Kronel")))

    def test_any_object_named_qv_kronel_keeps_the_new_layout(self):
        cases = [
            ("regular file", lambda box: box.write(MULTIARCH + "/qv-kronel", b"")),
            ("symbolic link to a directory", lambda box: box.symlink("/etc", MULTIARCH + "/qv-kronel")),
        ]
        for name, prepare in cases:
            with self.subTest(name):
                self.assertSucceeds(run([], kronel=False, prepare=prepare), text_form(new_layout()))
        dangling = run([], kronel=False, prepare=lambda box: box.symlink("/nowhere", MULTIARCH + "/qv-kronel"))
        self.assertSucceeds(dangling, text_form(old_layout()))

    def test_missing_daemon_program_falls_back_to_the_shared_kronel_directory(self):
        cases = [
            (None, DEFAULT_SHARED + "/Kronel/qvkrmd"),
            (b"/opt/vendor/share\n", "/opt/vendor/share/Kronel/qvkrmd"),
        ]
        for share_dir, daemon in cases:
            with self.subTest(share_dir=share_dir):
                expected = new_layout()
                expected["daemonBinary"] = daemon
                result = run([], daemon=False, share_dir=share_dir)
                self.assertSucceeds(result, text_form(expected))
                self.assertNoWarnings(result)


class SharedDir(PulsorlocCase):
    def test_share_dir_text_is_trimmed_at_its_ends(self):
        cases = [
            # share.dir content, resulting kronelDir of the old layout
            (b"/usr/local/quovant/share/\n", "/usr/local/quovant/share/Kronel"),
            (b"  /usr/local/quovant/share//\r\n", "/usr/local/quovant/share/Kronel"),
            (b"/\n", "Kronel"),
            (b"", "Kronel"),
            (b"/usr\n/etc", "/usr\n/etc/Kronel"),
            (b"///usr", "///usr/Kronel"),
            (b"\t /opt/tabbed \v\f\r\n", "/opt/tabbed/Kronel"),
            (b"/opt/inner space/x//\n\n", "/opt/inner space/x/Kronel"),
            (b"relative/share\n", "relative/share/Kronel"),
            # A path ends at its first NUL byte.
            (b"/opt/nul\x00junk\n", "/opt/nul/Kronel"),
            (b"/opt/padded/\n\x00\x00\x00", "/opt/padded/Kronel"),
            (b"\x00/opt/hidden", "Kronel"),
        ]
        for content, kronel in cases:
            with self.subTest(content=content):
                result = run(["--location", "kronelDir"], kronel=False, share_dir=content)
                self.assertSucceeds(result, (kronel + "\n").encode())

    def test_ten_megabyte_share_dir_is_taken_whole(self):
        shared = "/" + "a" * (10 * 1024 * 1024)
        result = run([], kronel=False, share_dir=(shared + "\n").encode())
        self.assertSucceeds(result, text_form(old_layout(shared + "/Kronel")))

    def test_unreadable_share_dir_selects_the_default(self):
        result = run([], kronel=False, prepare=lambda box: box.mkdir(SHARE_DIR_FILE))
        self.assertSucceeds(result, text_form(old_layout()))
        self.assertNoWarnings(result)


class Relocation(PulsorlocCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pulsorloc-e2e-")
        os.chmod(self.tmp, 0o755)
        self.log = os.path.join(self.tmp, "offered.log")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def offered(self):
        with open(self.log) as log:
            return log.read().splitlines()

    def test_table_is_built_once_and_offers_every_name_in_order(self):
        result = run([], library="reloc-table", env={"QVTEST_RELOCATIONS_LOG": self.log})
        self.assertSucceeds(result, text_form(new_layout()))
        self.assertEqual(self.offered(), OPTIONS.standard_directories)

    def test_relocated_directories_shape_the_locations(self):
        cases = [
            ("runstatedir=/run/", {"runtimeDir": "/run/qv-kronel", "runtimeKrmJson": "/run/qv-kronel/runtime_krm.json",
                                   "daemonPidFile": "/run/qvkrmd.pid"}),
            ("runstatedir=\nlocalstatedir=", {"runtimeDir": "qv-kronel", "runtimeKrmJson": "qv-kronel/runtime_krm.json",
                                              "daemonPidFile": "qvkrmd.pid", "qvkrmdLogFile": "log/qvkrmd.log"}),
            ("sharedstatedir=/srv/state\nbindir=/usr/bin/",
             {"persistDir": "/srv/state/qv-kronel", "persistentKrmJson": "/srv/state/qv-kronel/krm.json"}),
            ("prefixdir=/opt\nsbindir=/opt/sbin", {}),
        ]
        for relocations, changes in cases:
            with self.subTest(relocations=relocations):
                expected = new_layout()
                expected.update(changes)
                result = run([], library="reloc-table", env={"QVTEST_RELOCATIONS": relocations})
                self.assertSucceeds(result, text_form(expected))
                self.assertNoWarnings(result)

    def test_failing_library_makes_every_named_query_fall_back_with_one_warning(self):
        new_warnings = failed_queries("get_multiarchlibdir", "get_runstatedir", "get_sysconfdir",
                                      "get_sharedstatedir", "get_runstatedir", "get_bindir", "get_localstatedir")
        old_warnings = failed_queries("get_multiarchlibdir", "get_runstatedir", "get_sysconfdir", "get_runstatedir",
                                      "get_bindir", "get_localstatedir")
        old_missing_daemon = old_layout()
        old_missing_daemon["daemonBinary"] = DEFAULT_SHARED + "/Kronel/qvkrmd"
        cases = [
            ("new layout", True, True, new_layout(), new_warnings),
            ("old layout, no daemon", False, False, old_missing_daemon, old_warnings),
        ]
        for name, kronel, daemon, expected, warnings in cases:
            with self.subTest(name):
                env = {"QVTEST_RELOCATION_FAIL": "prefixdir", "QVTEST_RELOCATIONS": "runstatedir=/never",
                       "QVTEST_RELOCATIONS_LOG": self.log}
                result = run([], kronel=kronel, daemon=daemon, library="reloc-fail", env=env)
                self.assertSucceeds(result, text_form(expected))
                self.assertEqual([m.text for m in result.syslog], warnings)
                self.assertEqual([m.level for m in result.syslog], [LOG_WARNING] * len(warnings))
                self.assertEqual({m.tag for m in result.syslog}, {"pulsorloc"})
                self.assertEqual(self.offered(), ["prefixdir"])
                os.unlink(self.log)

    def test_failure_stops_the_offers_after_the_failing_name(self):
        env = {"QVTEST_RELOCATION_FAIL": "libdir", "QVTEST_RELOCATIONS_LOG": self.log}
        result = run(["--location", "kronelDir"], library="reloc-fail", env=env)
        self.assertSucceeds(result, (MULTIARCH + "/qv-kronel\n").encode())
        self.assertEqual(self.offered(), ["prefixdir", "execprefixdir", "bindir", "sbindir", "libdir"])
        # Every location is computed, so every named query of the new layout warns.
        self.assertEqual([m.text for m in result.syslog],
                         failed_queries("get_multiarchlibdir", "get_runstatedir", "get_sysconfdir",
                                        "get_sharedstatedir", "get_runstatedir", "get_bindir", "get_localstatedir"))

    def test_reply_filling_the_whole_buffer_keeps_its_first_254_bytes(self):
        runstate = "/" + "x" * 253
        expected = new_layout()
        expected.update(runtimeDir=runstate + "/qv-kronel", runtimeKrmJson=runstate + "/qv-kronel/runtime_krm.json",
                        daemonPidFile=runstate + "/qvkrmd.pid")
        result = run([], library="reloc-full", env={"QVTEST_RELOCATION_FULL": "runstatedir"})
        self.assertSucceeds(result, text_form(expected))
        self.assertNoWarnings(result)

    def test_library_without_entry_point_leaves_the_defaults(self):
        result = run([], library="reloc-nosym")
        self.assertSucceeds(result, text_form(new_layout()))
        self.assertNoWarnings(result)

    def test_permission_failure_of_an_existence_test_ends_the_program(self):
        locked = os.path.join(self.tmp, "locked")
        os.mkdir(locked, 0o700)
        os.makedirs(os.path.join(locked, "lib", "qv-kronel"))
        env = {"QVTEST_RELOCATIONS": "multiarchlibdir=%s/lib" % locked}
        staged = stage_for_other_users(self.tmp, "reloc-table")
        result = run([], library="reloc-table", env=env, uid=65534, staged=staged)
        self.assertFails(result, b'boost::filesystem::status: Permission denied: "%s/lib/qv-kronel"\n'
                         % locked.encode())


class Json(PulsorlocCase):
    def test_paths_with_quote_backslash_and_control_bytes_stay_valid_json(self):
        runstate = '/run/q"b\\c\td\x01e\x7f'
        expected = new_layout()
        expected.update(runtimeDir=runstate + "/qv-kronel", runtimeKrmJson=runstate + "/qv-kronel/runtime_krm.json",
                        daemonPidFile=runstate + "/qvkrmd.pid")
        result = run(["--json"], library="reloc-table", env={"QVTEST_RELOCATIONS": "runstatedir=" + runstate})
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(json.loads(result.stdout), expected)
        self.assertIn(b'\n"runtimeDir":"/run/q\\"b\\\\c\\td\\u0001e\\u007f/qv-kronel",\n', result.stdout)
        # The text form prints paths as they are.
        text = run([], library="reloc-table", env={"QVTEST_RELOCATIONS": "runstatedir=" + runstate})
        self.assertSucceeds(text, text_form(expected))

    def test_ordinary_paths_are_written_unescaped(self):
        result = run(["--json"], kronel=False, share_dir=b"/opt/with space/and-dash_1.2\n")
        self.assertSucceeds(result, json_form(old_layout("/opt/with space/and-dash_1.2/Kronel")))


class BenchReferences(PulsorlocCase):
    """The benchmark's floor and dynamic reference print the bytes that pulsorloc prints, whichever
    layout and daemon program the machine has."""

    def test_references_print_what_pulsorloc_prints(self):
        if not OPTIONS.references:
            self.skipTest("no --references given")
        for kronel in (True, False):
            for daemon in (True, False):
                with self.subTest(new_layout=kronel, daemon=daemon):
                    expected = new_layout() if kronel else old_layout()
                    if not daemon:
                        expected["daemonBinary"] = DEFAULT_SHARED + "/Kronel/qvkrmd"
                    program = run([], kronel=kronel, daemon=daemon)
                    self.assertSucceeds(program, text_form(expected))
                    for reference in OPTIONS.references:
                        self.assertSucceeds(run_program(reference, kronel, daemon), program.stdout)


def main():
    global OPTIONS, MULTIARCH
    parser = argparse.ArgumentParser()
    parser.add_argument("--pulsorloc", required=True)
    parser.add_argument("--emulator")
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--references", nargs=2, metavar=("FLOOR", "DYNAMIC"))
    # The defaults table's names in its order, comma-separated (the build reads them from it).
    parser.add_argument("--standard-directories", required=True, type=lambda text: text.split(","))
    OPTIONS, rest = parser.parse_known_args()
    MULTIARCH = elf_multiarch(OPTIONS.pulsorloc)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
