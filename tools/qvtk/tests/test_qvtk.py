"""End-to-end tests of the qvtk program, run in a private mount namespace with CAP_SYS_TIME dropped.

Usage: test_qvtk.py --qvtk PATH --sysclock PATH --broken DIR [--nicclock PATH --fakephc PATH]
                    --interface NAME,... --sysclock-exports NAME,...
                    [--keeper NAME --keeper-file PATH --keeper-exports NAME,... [--keeper-config TEXT]]
                    [--emulator RUNNER] [--part K/N] [unittest arguments]

Every run gets fresh overlays over /etc, /usr/local and the multiarch library directory, in which
none of the service's files of this machine are seen (the old layout, whatever is installed), where
a test installs keepers into the service's time keepers directory, and a captured /dev/log. The sandbox drops CAP_SYS_TIME, so even a clock write that slipped past qvtk's
hooks could not reach the clock; the tests that write use --dry-run. The NIC
clock keeper gets its PTP hardware clock from the preloaded fake PHC fixture (--fakephc).
With --part K/N only every N-th of the tests named runs, from the K-th (counted from 0, in the
order of their names), so that a long group runs as N parts side by side.
"""

import argparse
import ctypes
import json
import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "fixtures", "sandbox"))
from sandbox import Sandbox, without_machine_layout  # noqa: E402

OPTIONS = None

TIME_KEEPERS = "/usr/local/quovant/share/Kronel/TimeKeepers"
CAP_SYS_TIME = 25
CHECK_COUNT = 23

NIC_CONFIG = '{"interface":"qvfake0"}'


def from_check(names, name):
    """The checks of names from the one named on."""
    return set(names[names.index(name):])


def kernel_tick_and_freq():
    """The system clock's tick and frequency offset, read with adjtimex (modes 0) on x86-64."""
    libc = ctypes.CDLL(None, use_errno=True)
    buffer = ctypes.create_string_buffer(256)
    if libc.adjtimex(buffer) == -1:
        raise OSError(ctypes.get_errno(), "adjtimex")
    raw = buffer.raw
    return int.from_bytes(raw[88:96], "little", signed=True), int.from_bytes(raw[16:24], "little", signed=True)


class QvtkCase(unittest.TestCase):
    def run_qvtk(self, *args, keepers=(), files=(), modes=None, preload=False, stdin=None, guard=False,
                 environment=None, shell=None, shared_clock=False, private_run=False):
        """Runs qvtk with args; keepers are (name, path) pairs installed as TIME_KEEPERS/libNAME.so;
        stdin, a text, is piped into it; guard preloads the clock guard, which ends qvtk with status
        86 at any clock-writing call; shared_clock preloads the shared clock instead; shared_clock
        and private_run overlay /run, where verify locks the clocks; environment adds variables;
        shell, a sh script, runs with the whole qvtk command line as "$@"."""
        box = without_machine_layout(OPTIONS.qvtk, overlays=["/run"] * (shared_clock or private_run))
        for name, path in keepers:
            with open(path, "rb") as library:
                box.write("%s/lib%s.so" % (TIME_KEEPERS, name), library.read(), mode=0o755)
        for path, data in files:
            box.write(path, data, mode=(modes or {}).get(path, 0o644))
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        if preload:
            env["LD_PRELOAD"] = OPTIONS.fakephc
        for wanted, library in ((guard, OPTIONS.clockguard), (shared_clock, OPTIONS.sharedclock)):
            if wanted and OPTIONS.emulator:
                env["QEMU_SET_ENV"] = "LD_PRELOAD=" + library
            elif wanted:
                env["LD_PRELOAD"] = library
        env.update(environment or {})
        argv = OPTIONS.emulator + [OPTIONS.qvtk] + list(args)
        if stdin is not None:
            argv = ["sh", "-c", 'printf %s "$0" | "$@"', stdin] + argv
        if shell is not None:
            argv = ["sh", "-c", shell, "sh"] + argv
        return box.run(argv, env=env)

    def run_json(self, *args, expect=0, **kwargs):
        result = self.run_qvtk("--json", *args, **kwargs)
        self.assertEqual(result.returncode, expect, result.stderr.decode())
        document = json.loads(result.stdout)
        self.assertEqual(document["exitStatus"], expect)
        return document, result

    def need_nicclock(self):
        if not OPTIONS.nicclock:
            self.skipTest("libnicclock is not built for this target")


class Commands(QvtkCase):
    def test_the_sandbox_drops_the_time_capability(self):
        box = Sandbox(overlays=["/etc"])
        result = box.run(["cat", "/proc/self/status"])
        fields = dict(line.split(":", 1) for line in result.stdout.decode().splitlines() if ":" in line)
        for field in ("CapBnd", "CapEff", "CapPrm", "CapInh"):
            self.assertFalse(int(fields[field], 16) >> CAP_SYS_TIME & 1, field)

    def test_info_by_bare_name_lists_exports_limits_and_suppressed_reset(self):
        document, _ = self.run_json("info", "sysclock", keepers=[("sysclock", OPTIONS.sysclock)])
        self.assertEqual(document["file"], TIME_KEEPERS + "/libsysclock.so")
        self.assertEqual(document["name"], "sysClock")
        self.assertEqual(document["apiVersion"], 3)
        # Both lists in the interface's order, as qvkrmtk_exports.h has it (the build passes it on).
        self.assertEqual(document["exports"]["present"], OPTIONS.sysclock_exports)
        self.assertEqual(document["exports"]["missing"],
                         [n for n in OPTIONS.interface if n not in OPTIONS.sysclock_exports])
        for key in ("limitsBeforeInitialization", "limitsAfterInitialization"):
            self.assertEqual(document[key], {"min": -500000, "max": 500000})
        self.assertEqual(document["seededAfterLoad"], 0)
        self.assertEqual(document["seeded"], 0)
        # The initialisation's reset of tick and frequency is recorded, not made.
        self.assertEqual(document["initializationCalls"],
                         [{"call": "adjtimex", "modes": 0x4002, "tick": 10000, "freq": 0}])
        tick, freq = kernel_tick_and_freq()
        self.assertEqual(document["correction"], int(freq / 65.536) + tick * 100000 - 1000000000)

    def test_info_shows_the_keepers_log_lines_on_standard_error(self):
        result = self.run_qvtk("info", OPTIONS.sysclock)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        notice = "Max timekeeper adjustment file not found, using a default value of 500000"
        self.assertIn(notice, [message.text for message in result.syslog])
        self.assertIn(notice, result.stderr.decode())
        self.assertIn(b"name: sysClock\n", result.stdout)

    def test_time_of_the_system_clock_keeper_is_the_system_clock(self):
        before = time.time_ns()
        document, _ = self.run_json("time", OPTIONS.sysclock, "-n", "1000")
        after = time.time_ns()
        self.assertEqual(document["samples"], 1000)
        self.assertTrue(before <= document["time"] <= after)
        # Its cross-timestamped read is one read of CLOCK_REALTIME: no offset, no window.
        self.assertEqual(document["method"], "systemClock")
        self.assertNotIn("methods", document)
        offset, delay = document["offset"], document["delay"]
        for key in ("min", "median", "max", "best", "bestIfReadAtStart", "bestIfReadAtEnd"):
            self.assertEqual(offset[key], 0, key)
        self.assertEqual((delay["min"], delay["median"], delay["max"], delay["read"]), (0, 0, 0, 0))
        self.assertGreaterEqual(delay["bracket"], 0)
        # --get-time: its qvkrmtk_getTime between qvtk's reads instead.
        document, _ = self.run_json("time", OPTIONS.sysclock, "-n", "1000", "--get-time")
        self.assertEqual(document["method"], "hostBracket")
        delay = document["delay"]
        self.assertTrue(0 < delay["min"] <= delay["median"] <= delay["max"])
        self.assertEqual(delay["read"], delay["median"] - delay["bracket"])

    def test_time_of_a_keeper_without_the_cross_timestamped_read_is_bracketed_by_qvtk(self):
        before = time.time_ns()
        document, _ = self.run_json("time", os.path.join(OPTIONS.broken, "libbroken_none.so"), "-n", "1000")
        after = time.time_ns()
        self.assertEqual(document["method"], "hostBracket")
        self.assertTrue(before <= document["time"] <= after)
        offset, delay = document["offset"], document["delay"]
        self.assertLess(abs(offset["median"]), 1000000)
        self.assertLess(abs(offset["best"]), 1000000)
        self.assertTrue(offset["min"] <= offset["median"] <= offset["max"])
        self.assertTrue(offset["min"] <= offset["best"] <= offset["max"])
        self.assertTrue(0 <= delay["min"] <= delay["median"] <= delay["max"])
        self.assertEqual(delay["read"], delay["median"] - delay["bracket"])
        text = self.run_qvtk("time", os.path.join(OPTIONS.broken, "libbroken_none.so"))
        self.assertIn(b"\nmethod: qvkrmtk_getTime bracketed by qvtk\n", text.stdout)

    # What the fake PHC does not answer (QVTEST_FAKE_PHC_UNSUPPORTED), the method that answers then
    # in JSON and text, and how many samples it takes.
    FALLBACKS = [
        ("", "sysOffsetPrecise", "PTP_SYS_OFFSET_PRECISE"),
        ("precise", "sysOffsetExtended", "PTP_SYS_OFFSET_EXTENDED"),
        ("precise,extended", "sysOffset", "PTP_SYS_OFFSET"),
        ("precise,extended,offset", "clockGettimeBracket", "clock_gettime bracket"),
    ]

    def test_time_of_the_nic_clock_keeper_says_which_query_of_its_device_answered(self):
        self.need_nicclock()
        config = '{"interface":"qvfake0","keepDeviceOpen":true}'
        for unsupported, key, text in self.FALLBACKS:
            with self.subTest(unsupported=unsupported):
                environment = {"QVTEST_FAKE_PHC_UNSUPPORTED": unsupported}
                document, _ = self.run_json("time", OPTIONS.nicclock, "-n", "200", "--config-json", config,
                                            preload=True, environment=environment)
                self.assertEqual(document["method"], key)
                self.assertNotIn("methods", document)
                # The fake device shows CLOCK_REALTIME: the offset lies within the window.
                offset, delay = document["offset"], document["delay"]
                self.assertLessEqual(abs(offset["best"]), delay["min"] // 2 + 1)
                self.assertEqual(delay["read"], delay["median"])
                if key == "sysOffsetPrecise":
                    self.assertEqual(delay["max"], 0)
                result = self.run_qvtk("time", OPTIONS.nicclock, "--config-json", config, preload=True,
                                       environment=environment)
                self.assertIn(("\nmethod: %s\n" % text).encode(), result.stdout)

    def test_interval_pauses_between_samples(self):
        started = time.monotonic()
        document, _ = self.run_json("time", OPTIONS.sysclock, "-n", "3", "--interval", "0.15")
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(document["samples"], 3)

    def test_freq_reads_the_correction_in_force(self):
        document, _ = self.run_json("freq", OPTIONS.sysclock)
        tick, freq = kernel_tick_and_freq()
        self.assertEqual(document["correction"], int(freq / 65.536) + tick * 100000 - 1000000000)
        self.assertNotIn("calls", document)


class DryRun(QvtkCase):
    def test_corrections_print_the_tick_and_freq_of_the_keepers_mapping(self):
        cases = [("250000", 10002, 3276800), ("-250000", 9998, -3276800), ("12345", 10000, 809041),
                 ("500000", 10005, 0)]
        for ppb, tick, freq in cases:
            with self.subTest(ppb=ppb):
                document, _ = self.run_json("freq", OPTIONS.sysclock, ppb, "--dry-run")
                self.assertEqual(document["calls"], [{"call": "adjtimex", "modes": 0x4002, "tick": tick, "freq": freq}])
                self.assertEqual(document["set"], int(ppb))
                self.assertTrue(document["dryRun"])

    def test_text_form_names_the_call_and_its_arguments(self):
        result = self.run_qvtk("freq", OPTIONS.sysclock, "250000", "--dry-run")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn(b"dry run: adjtimex(modes=0x4002, tick=10002, freq=3276800)\n", result.stdout)

    def test_step_records_the_new_time_and_seeds(self):
        before = time.time_ns()
        document, _ = self.run_json("step", OPTIONS.sysclock, "-1500000000", "--dry-run")
        after = time.time_ns()
        [call] = document["calls"]
        self.assertEqual((call["call"], call["clock"]), ("clock_settime", 0))
        stepped = call["tv_sec"] * 1000000000 + call["tv_nsec"]
        self.assertTrue(before - 1500000000 <= stepped <= after - 1500000000)
        self.assertEqual(document["seeded"], 1)

    def test_correction_beyond_the_maximum_fails_without_a_call(self):
        document, result = self.run_json("freq", OPTIONS.sysclock, "500001", "--dry-run", expect=1)
        self.assertEqual(document["error"]["code"], -52005)
        self.assertEqual(document["error"]["name"], "qvapalerr_invalidParameter")
        self.assertNotIn("calls", document)
        self.assertIn(b"Timekeeper rate adjustment too high, unable to adjust", result.stderr)

    def test_nic_clock_keeper_writes_only_through_hooks(self):
        self.need_nicclock()
        document, _ = self.run_json("freq", OPTIONS.nicclock, "150000", "--dry-run", "--config-json", NIC_CONFIG,
                                    preload=True)
        [call] = document["calls"]
        self.assertEqual((call["call"], call["modes"], call["freq"]), ("clock_adjtime", 2, 9830400))
        document, _ = self.run_json("info", OPTIONS.nicclock, "--config-json", NIC_CONFIG, preload=True)
        self.assertEqual(document["limitsBeforeInitialization"], {"min": 0, "max": 0})
        self.assertEqual(document["limitsAfterInitialization"], {"min": -200000, "max": 200000})

    def test_yes_gives_the_keeper_the_c_library_back(self):
        # Against the fake PHC only: its writes end in the preloaded library, never in a kernel clock.
        self.need_nicclock()
        document, _ = self.run_json("freq", OPTIONS.nicclock, "150000", "--yes", "--config-json", NIC_CONFIG,
                                    preload=True)
        self.assertNotIn("calls", document)
        self.assertEqual((document["set"], document["correction"], document["dryRun"]), (150000, 150000, False))
        document, _ = self.run_json("step", OPTIONS.nicclock, "-5", "--yes", "--config-json", NIC_CONFIG,
                                    preload=True)
        self.assertNotIn("calls", document)
        self.assertEqual(document["seeded"], 1)

    def test_writing_commands_refuse_without_yes_or_dry_run(self):
        for args in (["freq", OPTIONS.sysclock, "250000"], ["step", OPTIONS.sysclock, "1000"]):
            with self.subTest(args=args):
                result = self.run_qvtk(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"--yes", result.stderr)
                self.assertIn(b"--dry-run", result.stderr)
                self.assertEqual(result.syslog, [])  # the keeper was not even loaded


class Check(QvtkCase):
    def assert_all_passed(self, document, result):
        failed = [c for c in document["checks"] if not c["passed"]]
        self.assertEqual(failed, [], result.stderr.decode())
        self.assertEqual((document["passed"], document["failed"]), (CHECK_COUNT, 0))

    def test_system_clock_keeper_passes(self):
        document, result = self.run_json("check", "sysclock", keepers=[("sysclock", OPTIONS.sysclock)])
        self.assert_all_passed(document, result)
        self.assertFalse(document["readOnly"])

    def test_text_report_has_one_line_per_check_and_the_totals(self):
        result = self.run_qvtk("check", OPTIONS.sysclock)
        self.assertEqual(result.returncode, 0)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len([line for line in lines if line.startswith("PASS ")]), CHECK_COUNT)
        self.assertEqual(lines[-1], "%d passed, 0 failed" % CHECK_COUNT)

    def test_nic_clock_keeper_passes_against_the_fake_phc(self):
        self.need_nicclock()
        for config in (NIC_CONFIG, '{"interface":"qvfake0","keepDeviceOpen":true,"stepWithSetOffset":true}'):
            with self.subTest(config=config):
                document, result = self.run_json("check", OPTIONS.nicclock, "--config-json", config, preload=True)
                self.assert_all_passed(document, result)
                by_name = {c["check"]: c for c in document["checks"]}
                self.assertIn("reached its clock within one kernel unit; 12345 as clock_adjtime(clock=",
                              by_name["correction reaches the clock"]["detail"])
                self.assertIn("the PTP clock on descriptor", by_name["correction reaches the clock"]["detail"])
                step = by_name["step reaches the clock"]["detail"]
                self.assertIn("an offset of -1500000000 ns" if "stepWithSetOffset" in config else
                              "from the time read on the PTP clock on descriptor", step)

    def test_system_clock_keeper_steers_by_tick_and_frequency(self):
        document, result = self.run_json("check", OPTIONS.sysclock)
        by_name = {c["check"]: c for c in document["checks"]}
        self.assertIn("each of 500000, -500000, 250000, -250000, 100000, -100000, 12345, -12345, 1, -1, 0 reached",
                      by_name["correction reaches the clock"]["detail"])
        self.assertIn("adjtimex(modes=0x4002, tick=10000, freq=809041)", by_name["correction reaches the clock"]["detail"])
        self.assertRegex(by_name["step reaches the clock"]["detail"],
                         r"^a step of 1500000000 ns as clock_settime\(clock=0, .*\): lands 0 ns from the time read on "
                         r"the system clock in the step, plus the offset; a step of -1500000000 ns as ")
        self.assertRegex(by_name["time advances"]["detail"],
                         r"^the keeper's time advanced \d+ ns while CLOCK_MONOTONIC_RAW advanced \d+ to \d+ ns$")

    def test_example_keeper_passes_on_a_clock_of_its_own(self):
        # It exports no clock-writing hook: its corrections are not seen, its steps move its own time.
        document, result = self.run_json("check", os.path.join(OPTIONS.broken, "libexample_keeper.so"))
        self.assert_all_passed(document, result)
        by_name = {c["check"]: c for c in document["checks"]}
        self.assertIn("succeeded, not seen: the keeper exports neither _setAdjtimexFunc nor _setClockAdjtimeFunc",
                      by_name["correction reaches the clock"]["detail"])
        self.assertIn("a step of -1500000000 ns moved the keeper's own time", by_name["step reaches the clock"]["detail"])
        # Its cross-timestamped read: its clock between two reads of CLOCK_REALTIME.
        self.assertTrue(by_name["cross-timestamped read"]["detail"].startswith("clock_gettime bracket, window "))

    def test_nic_clock_keepers_cross_timestamped_read_passes_whichever_query_answers(self):
        self.need_nicclock()
        for unsupported, _, text in Commands.FALLBACKS:
            with self.subTest(unsupported=unsupported):
                document, result = self.run_json("check", OPTIONS.nicclock, "--config-json", NIC_CONFIG,
                                                 preload=True,
                                                 environment={"QVTEST_FAKE_PHC_UNSUPPORTED": unsupported})
                self.assert_all_passed(document, result)
                cross = {c["check"]: c for c in document["checks"]}["cross-timestamped read"]
                self.assertTrue(cross["detail"].startswith(text + ","), cross["detail"])

    def test_a_configuration_that_starts_phc2sys_is_refused_before_the_keeper_is_loaded(self):
        # phc2sys would steer CLOCK_REALTIME at every one of the check's 1002 initialisations.
        self.need_nicclock()
        with open(OPTIONS.phc2sys, "rb") as program:
            phc2sys = program.read()
        box_files = [(TIME_KEEPERS + "/phc2sys", phc2sys)]
        config = '{"interface":"qvfake0","phc2sysEnable":true}'
        document, result = self.run_json("check", OPTIONS.nicclock, "--config-json", config, preload=True,
                                         files=box_files, modes={TIME_KEEPERS + "/phc2sys": 0o755}, expect=2)
        self.assertIn('"phc2sysEnable": true, and phc2sys would steer CLOCK_REALTIME', document["error"]["message"])
        self.assertIn("qvtk check refuses it", document["error"]["message"])
        self.assertNotIn("checks", document)
        self.assertEqual(result.syslog, [])

    def test_nic_clock_keeper_without_a_phc_fails_its_initialisation(self):
        self.need_nicclock()
        document, _ = self.run_json("check", OPTIONS.nicclock, "--config-json", '{"interface":"lo"}', expect=3)
        by_name = {c["check"]: c for c in document["checks"]}
        self.assertFalse(by_name["initialisation"]["passed"])
        self.assertIn("-52002", by_name["initialisation"]["detail"])
        self.assertEqual(by_name["step sets seeded"]["detail"], "not run: initialisation failed")
        self.assertTrue(by_name["exports"]["passed"])


class BrokenKeepers(QvtkCase):
    # fixture, the checks that must fail, a text their detail holds
    CASES = [
        ("version", None, "version before initialisation", "gives 2, expected 3"),
        ("missing", None, "exports", "missing: qvkrmtk_snapTime"),
        ("limit", {"correction beyond the limits"}, "correction beyond the limits", "100001 gives 0 (success) with adjtimex"),
        ("leak", {"descriptors and children after 1000 cycles"}, "descriptors and children after 1000 cycles",
         "after"),
        ("child", {"descriptors and children after 1000 cycles"}, "descriptors and children after 1000 cycles",
         "children 0 before, 1002 after"),  # counted from before the first initialisation
        ("throw", {"nothing thrown", "failing read hook", "time advances"}, "nothing thrown",
         'qvkrmtk_getTime threw "no time today"'),
        ("print", {"nothing written to standard output"}, "nothing written to standard output",
         "hello from the keeper"),
        # Keepers that pass every promise but the one of steering their clock.
        ("frozen", {"time advances"}, "time advances", "the keeper's time advanced 0 ns while CLOCK_MONOTONIC_RAW"),
        ("freqzero", {"correction reaches the clock"}, "correction reaches the clock",
         "100000 as adjtimex(modes=0x2, freq=0): the system clock at tick 10000, freq 0: 0.0 ppb, not 100000, which "
         "is freq 6553600.0 on that tick; -100000, 12345, -12345, 1, -1 failed too"),
        ("noclock", {"correction reaches the clock", "step reaches the clock"}, "correction reaches the clock",
         "100000 gives 0 (success) but made no clock call; -100000, 12345, -12345, 1, -1, 0 failed too"),
        ("crosswindow", {"cross-timestamped read"}, "cross-timestamped read", ") is later than after ("),
        ("crosstime", {"cross-timestamped read"}, "cross-timestamped read",
         "system clock, window 0 ns: offset [1000000, 1000000] ns, which qvkrmtk_getTime around it puts in"),
    ]

    def broken(self, fault):
        return os.path.join(OPTIONS.broken, "libbroken_%s.so" % fault)

    def test_each_fault_fails_its_check_with_a_clear_line(self):
        for fault, only, check, detail in self.CASES:
            with self.subTest(fault=fault):
                document, result = self.run_json("check", self.broken(fault), expect=3)
                by_name = {c["check"]: c for c in document["checks"]}
                self.assertFalse(by_name[check]["passed"])
                self.assertIn(detail, by_name[check]["detail"])
                failed = {c["check"] for c in document["checks"] if not c["passed"]}
                if only is not None:
                    self.assertEqual(failed, only)
                self.assertEqual(document["passed"] + document["failed"], CHECK_COUNT)
                self.assertEqual(document["failed"], len(failed))
                text = self.run_qvtk("check", self.broken(fault))
                self.assertIn(("FAIL %s: " % check).encode(), text.stdout)

    def test_crash_fails_the_check_it_happened_in_and_still_reports(self):
        document, result = self.run_json("check", self.broken("crash"), expect=3)
        by_name = {c["check"]: c for c in document["checks"]}
        # SIGSEGV; under the sanitizers, which catch it first, an abort or their exit status
        crash = r"the keeper (crashed \(signal (11|6), [A-Za-z ]+\)|ended the process \(exit status 1\))"
        self.assertRegex(by_name["step sets seeded"]["detail"], "^%s during this check$" % crash)
        self.assertTrue(by_name["correction beyond the limits"]["passed"])
        self.assertRegex(by_name["nothing thrown"]["detail"], '^not run: %s during "step sets seeded"$' % crash)
        names = [c["check"] for c in document["checks"]]
        run_before = names.index("step sets seeded")
        self.assertEqual((document["passed"], document["failed"]), (run_before, CHECK_COUNT - run_before))

    def test_faultless_reference_passes(self):
        document, result = self.run_json("check", self.broken("none"))
        self.assertEqual(document["failed"], 0, result.stdout.decode())

    def test_leaked_descriptors_are_counted(self):
        document, _ = self.run_json("check", self.broken("leak"), expect=3)
        detail = {c["check"]: c for c in document["checks"]}["descriptors and children after 1000 cycles"]["detail"]
        words = detail.replace(",", "").replace(";", "").split()
        before, after = int(words[1]), int(words[3])
        self.assertGreaterEqual(after - before, 900)  # one per initialisation, up to the descriptor limit

    def test_keeper_without_setters_gets_only_the_read_only_checks(self):
        document, result = self.run_json("check", self.broken("nohooks"), expect=3)
        self.assertTrue(document["readOnly"])
        ran = {c["check"] for c in document["checks"] if c["run"]}
        self.assertEqual(ran, {"load", "exports", "version before initialisation", "name fits 16 bytes",
                               "limits before initialisation", "seeded 0 after load",
                               "nothing written to standard output", "nothing thrown"})
        self.assertTrue(all(c["passed"] for c in document["checks"] if c["run"]))
        text = self.run_qvtk("check", self.broken("nohooks"))
        self.assertIn(b"only the read-only checks ran", text.stdout)


    CYCLES = "descriptors and children after 1000 cycles"
    AFTER_INITIALISATION = [
        "initialisation", "limits after initialisation", "time advances", "correction at the limits",
        "correction beyond the limits", "correction reaches the clock", "step sets seeded", "step reaches the clock",
        "initialisation repeated", "failing read hook", "status holding an error",
        "cross-timestamped read", "finalisation repeated",
        "version after finalisation", CYCLES, "nothing written to standard output", "nothing thrown"]
    # Keepers that attack their host: fixture, the checks that fail, a text of the first one's detail (a
    # pattern when it starts with ^), the processes the keeper leaves (killed at the end), the records of
    # other processes dropped.
    HOSTILE = [
        ("leaktwo", {CYCLES}, r"^descriptors \d+ before, 1\d\d\d after; children 0 before, 0 after$", 0, 0),
        ("nofile", {CYCLES}, "counting the descriptors after failed: opendir /proc/self/fd: Too many open files", 0, 0),
        ("helperonce", {CYCLES}, "children 0 before, 1 after", 1, 0),
        ("doublefork", {CYCLES}, "children 0 before, 1002 after", 1002, 0),
        ("outlive", {CYCLES}, "children 0 before, 1 after", 1, 0),
        ("killpg", from_check(AFTER_INITIALISATION, "finalisation repeated"), "the keeper crashed (signal 15, Terminated) during this check", 0, 0),
        ("forkreturn", {"initialisation", CYCLES}, "qvkrmtk_initialize also returned in process ", 1, 1),
        ("closefds", set(AFTER_INITIALISATION), "the keeper closed the report channel during this check", 0, 0),
    ]
    HANG = ("hang", from_check(AFTER_INITIALISATION, "step sets seeded"),
            "qvkrmtk_snapTime did not return within 10 s during this check", 0, 0)

    @staticmethod
    def kill_tagged(tag):
        """Kills the processes named tag; returns how many there were."""
        found = 0
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/comm" % pid) as comm:
                    if comm.read().strip() != tag:
                        continue
                os.kill(int(pid), 9)
                found += 1
            except (FileNotFoundError, ProcessLookupError):
                pass
        return found

    def run_hostile(self, fault, script='"$@"', json_form=True):
        """Runs the script (qvtk --json check on the fixture as "$@") in a session of its own, with the
        usual soft limit of 1024 descriptors; returns the result, the number of the fixture's processes
        (named by QVTEST_STRAY_TAG) still running after it, and what the shell that ran qvtk saw."""
        tag = "qvs" + os.urandom(6).hex()
        env = dict(os.environ, QVTEST_STRAY_TAG=tag)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        qvtk = OPTIONS.emulator + [OPTIONS.qvtk] + ["--json"] * json_form + [
            "check", self.broken(fault)]
        shell = script + '; status=$?; echo "caller saw $status" >&2; exit $status'
        argv = ["setsid", "-w", "prlimit", "--nofile=1024:", "sh", "-c", shell, "sh"] + qvtk
        result = Sandbox(overlays=["/etc"]).run(argv, env=env)
        return result, self.kill_tagged(tag)

    def check_hostile(self, fault, failing, detail, leftover, dropped):
        result, strays = self.run_hostile(fault)
        self.assertEqual(result.returncode, 3, result.stderr.decode())
        self.assertIn(b"caller saw 3\n", result.stderr)  # the keeper's signals stay in its group
        document = json.loads(result.stdout)
        by_name = {c["check"]: c for c in document["checks"]}
        first = [c for c in by_name if c in failing][0]
        if detail.startswith("^"):
            self.assertRegex(by_name[first]["detail"], detail)
        else:
            self.assertIn(detail, by_name[first]["detail"])
        self.assertEqual({c["check"] for c in document["checks"] if not c["passed"]}, failing)
        self.assertNotIn(" -1 ", by_name[self.CYCLES]["detail"])
        if not by_name["nothing thrown"]["run"]:  # the checks left say why they did not run
            reason = by_name[first]["detail"].replace("during this check", 'during "%s"' % first)
            self.assertEqual(by_name["nothing thrown"]["detail"], "not run: " + reason)
        self.assertEqual((document["leftoverProcesses"], document["droppedRecords"]), (leftover, dropped))
        self.assertEqual(strays, 0)

    def test_keepers_attacking_their_host_fail_and_leave_nothing_behind(self):
        for case in self.HOSTILE:
            with self.subTest(fault=case[0]):
                self.check_hostile(*case)

    def test_a_keeper_that_hangs_fails_the_checks_left_and_leaves_nothing_behind(self):
        # A test of its own, since the watchdog waits 10 s: the group's parts run side by side.
        self.check_hostile(*self.HANG)

    def test_leftover_processes_are_named_in_the_text_report(self):
        result, strays = self.run_hostile("helperonce", json_form=False)
        self.assertEqual(strays, 0)
        lines = result.stdout.decode().splitlines()
        self.assertRegex(lines[-2], r"^note: 1 process left by the keeper, killed and reaped at the end: \d+ \(qvs")
        self.assertEqual(lines[-1], "%d passed, 1 failed" % (CHECK_COUNT - 1))

    def test_a_signal_that_ends_qvtk_ends_its_check_process_first(self):
        # The hanging keeper names the check process after the tag: the shell waits for that, then
        # terminates qvtk, which must take its check process (in a group of its own) along.
        script = ('"$@" & pid=$!; until grep -qx "$QVTEST_STRAY_TAG" /proc/[0-9]*/comm 2>/dev/null; do sleep 0.05; '
                  'done; kill -TERM $pid; wait $pid')
        result, strays = self.run_hostile("hang", script=script)
        self.assertIn(b"caller saw 143\n", result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(strays, 0)

class BadInput(QvtkCase):
    def test_files_that_are_no_keeper(self):
        cases = [
            ("/etc/qvtk-text.so", "cannot load keeper", -52005),
            (os.path.join(OPTIONS.broken, "libno_interface.so"), "lacks qvkrmtk_getAPIVersion", None),
            # Said plainly, without the loader's status record.
            ("/etc/missing.so", "cannot load keeper /etc/missing.so: No such file or directory", None),
        ]
        for path, message, code in cases:
            with self.subTest(path=path):
                document, result = self.run_json("info", path, expect=3, files=[("/etc/qvtk-text.so", b"text\n")])
                self.assertIn(message, document["error"]["message"])
                self.assertEqual(document["error"].get("code"), code)
                if code is not None:
                    self.assertEqual(document["error"]["data"]["internal_error"]["api"], "dlerror")
                    self.assertEqual(document["error"]["data"]["component"], "qvtk")
                    # The text form: one line with the loader's reason, the record in the document only.
                    text = self.run_qvtk("info", path, files=[("/etc/qvtk-text.so", b"text\n")])
                    self.assertEqual(text.stderr, b"qvtk: cannot load keeper /etc/qvtk-text.so: file too short\n")

    def test_exception_out_of_a_keeper_is_a_contract_breach(self):
        document, _ = self.run_json("time", os.path.join(OPTIONS.broken, "libbroken_throw.so"), expect=3)
        self.assertEqual(document["error"]["message"], "an exception escaped: no time today")

    def test_check_of_a_missing_file_counts_every_check_failed(self):
        document, _ = self.run_json("check", "/etc/missing.so", expect=3)
        self.assertEqual((document["passed"], document["failed"]), (0, CHECK_COUNT))
        result = self.run_qvtk("check", "/etc/missing.so")
        self.assertEqual(result.stdout.decode().splitlines()[-1], "0 passed, %d failed" % CHECK_COUNT)

    def test_malformed_configuration_is_passed_on_and_the_keepers_answer_shown(self):
        self.need_nicclock()
        document, result = self.run_json("info", OPTIONS.nicclock, "--config-json", '{"interface":', expect=1)
        self.assertEqual(document["error"]["code"], -1)
        self.assertEqual(document["error"]["data"]["component"], "nicclock")
        self.assertIn(b"Ethernet interface was not specified", result.stderr)

    def test_configuration_from_a_file(self):
        self.need_nicclock()
        document, _ = self.run_json("info", OPTIONS.nicclock, "--config", "/etc/nic.json", preload=True,
                                    files=[("/etc/nic.json", NIC_CONFIG.encode())])
        self.assertEqual(document["limitsAfterInitialization"]["max"], 200000)

    def test_configuration_from_standard_input(self):
        self.need_nicclock()
        document, _ = self.run_json("info", OPTIONS.nicclock, "--config", "-", preload=True, stdin=NIC_CONFIG)
        self.assertEqual(document["limitsAfterInitialization"]["max"], 200000)

    def test_usage_errors(self):
        cases = [
            (["freq", OPTIONS.sysclock, "2147483648", "--dry-run"], b"PPB must be an integer"),
            (["freq", OPTIONS.sysclock, "-2147483649", "--dry-run"], b"PPB must be an integer"),
            (["freq", OPTIONS.sysclock, "12abc", "--dry-run"], b"PPB must be an integer"),
            (["step", OPTIONS.sysclock, "9223372036854775808", "--dry-run"], b"NS must be an integer"),
            (["step", OPTIONS.sysclock, "--dry-run"], b"step needs the offset NS"),
            (["step", OPTIONS.sysclock, "1", "--dry-run", "--yes"], b"--dry-run and --yes exclude each other"),
            (["info", OPTIONS.sysclock, "--config", "/etc/a", "--config-json", "{}"], b"exclude each other"),
            (["info", OPTIONS.sysclock, "-n", "5"], b"--samples does not apply to info"),
            (["time", OPTIONS.sysclock, "-n", "0"], b"-n must be an integer"),
            (["time", OPTIONS.sysclock, "--interval", "nan"], b"--interval must be"),
            (["info", OPTIONS.sysclock, "extra"], b"unexpected argument"),
            (["dance", OPTIONS.sysclock], b"unknown command"),
            (["info"], b"a command and a keeper are needed"),
            (["info", OPTIONS.sysclock, "--bogus"], b"unrecognised option"),
            (["info", OPTIONS.sysclock, "--config-json", "{}"], b"takes no configuration"),
            (["info", OPTIONS.sysclock, "--config", "/etc/none.json"], b"cannot read the configuration from file"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_qvtk(*args)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertIn(message, result.stderr)
                document = json.loads(self.run_qvtk("--json", *args).stdout)
                self.assertEqual(document["exitStatus"], 2)
                self.assertIn(message.decode(), document["error"]["message"])

    def test_help_says_which_commands_write_the_clock(self):
        result = self.run_qvtk("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"freq KEEPER PPB    sets the correction: WRITES THE CLOCK", result.stdout)
        self.assertIn(b"step KEEPER NS     steps the clock by NS nanoseconds: WRITES THE CLOCK", result.stdout)


class Completion(QvtkCase):
    COMPLETE = (
        'cd /etc/qvtk-empty; source /usr/share/bash-completion/bash_completion; source "$1"; shift; '
        'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; '
        '_qvtk qvtk "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; printf "%s\\n" "${COMPREPLY[@]}"')

    def complete(self, *words):
        if OPTIONS.emulator or not OPTIONS.pulsorloc:
            self.skipTest("the completion runs the native pulsorloc")
        box = without_machine_layout(OPTIONS.qvtk)
        box.mkdir("/etc/qvtk-empty")  # the working directory, so that no other file completes
        for name in ("sysclock", "nicclock"):
            box.write("%s/lib%s.so" % (TIME_KEEPERS, name), b"")
        env = dict(os.environ, PATH=os.path.dirname(OPTIONS.pulsorloc) + ":" + os.environ["PATH"])
        result = box.run(["bash", "-c", self.COMPLETE, "complete", OPTIONS.completion, "qvtk"] + list(words),
                         env=env)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return sorted(set(result.stdout.decode().split()))

    def test_commands_options_and_installed_keepers(self):
        # The commands as qvtk's help lists them from its command table.
        usage = self.run_qvtk("--help").stdout.decode()
        commands = sorted(set(re.findall(r"^  ([a-z]+) KEEPER", usage, re.MULTILINE)))
        self.assertIn("check", commands)
        self.assertEqual(self.complete(""), commands)
        self.assertIn("follow", commands)
        self.assertEqual(self.complete("--rate"), ["--rate", "--rate-tolerance"])
        self.assertEqual(self.complete("--ref"), ["--reference", "--reference-config", "--reference-config-json"])
        self.assertEqual(self.complete("--dr"), ["--dry-run"])
        self.assertEqual(self.complete("check", "--json", ""), ["nicclock", "sysclock"])
        self.assertEqual(self.complete("time", "-n", "5", "s"), ["sysclock"])
        # follow's reference: the system clock, the keepers and this machine's PTP devices.
        references = self.complete("follow", "sysclock", "--reference", "")
        self.assertEqual([r for r in references if not r.startswith("/dev/ptp")], ["CLOCK_REALTIME", "nicclock", "sysclock"])
        self.assertEqual(self.complete("follow", "sysclock", "--reference", "nicclock", "--updates", "60", "--j"),
                         ["--json"])


class Verify(QvtkCase):
    """verify --yes against keepers on a virtual clock of their own (no real clock is touched, and
    the clock guard proves it), and --dry-run against the system clock keeper."""

    # The virtual clock's state file, in the sandbox's own scratch directory: a fixed path in the
    # real /tmp would be shared by every build's tests running at once.
    STATE = 'export QVTEST_VIRTUAL_STATE="$QVSANDBOX_SCRATCH/qvtk-virtual-state"; '
    # Loose enough for a loaded machine, the sanitizers and qemu-user; the faults are far beyond.
    LOOSE = ["--interval", "0.3", "--rate-tolerance", "5000", "--step-tolerance", "20000"]

    def virtual(self, variant):
        return os.path.join(OPTIONS.virtual, "libvirtual_%s.so" % variant)

    def verify(self, variant, expect, start_correction=777, extra=()):
        environment = {"QVTEST_VIRTUAL_START_CORRECTION": str(start_correction)}
        shell = self.STATE + '"$@"; status=$?; cat "$QVTEST_VIRTUAL_STATE" >&2; exit $status'
        document, result = self.run_json("verify", self.virtual(variant), "--yes", *self.LOOSE, *extra, expect=expect,
                                         guard=True, environment=environment, shell=shell)
        self.assertIn(b"correction=%d stepped=0\n" % start_correction, result.stderr)  # restored
        return document

    def test_a_faithful_keeper_passes_and_gets_its_correction_and_time_back(self):
        document = self.verify("good", 0)
        self.assertTrue(document["passed"])
        self.assertEqual(document["correctionFound"], 777)
        self.assertEqual([f["requested"] for f in document["frequency"]], [0, 100000, -250000, 0])
        for figure in document["frequency"]:
            self.assertLess(abs(figure["achieved"] - figure["requested"]), 5000, figure)
            self.assertTrue(figure["passed"])
        # The keeper's own clock runs 1234 ppb fast against CLOCK_MONOTONIC_RAW: achieved is relative.
        self.assertLess(abs(document["frequency"][0]["rate"] - 1234), 5000)
        self.assertEqual([s["requested"] for s in document["steps"]], [1000000000, -500000000])
        self.assertGreater(document["readWindow"], 0)
        self.assertEqual(document["initialOffsetMethod"], "hostBracket")  # no cross-timestamped read
        self.assertEqual(document["restored"],
                         {"correction": 777, "correctionRestored": True, "steppedBack": -500000000,
                          "timeRestored": True})

    def test_a_keeper_that_does_not_do_what_it_claims_fails_with_status_4(self):
        document = self.verify("wrongsign", 4)
        self.assertFalse(document["passed"])
        slewed = document["frequency"][1]
        self.assertEqual(slewed["requested"], 100000)
        self.assertLess(abs(slewed["achieved"] + 100000), 5000)
        self.assertFalse(slewed["passed"])

        document = self.verify("latestep", 4)
        self.assertTrue(all(f["passed"] for f in document["frequency"]))
        for step in document["steps"]:
            self.assertLess(abs(step["error"] + 50000), 10000, step)
            self.assertFalse(step["passed"])

    def test_text_form_has_a_pass_or_fail_line_per_figure_with_its_tolerance(self):
        result = self.run_qvtk("verify", self.virtual("latestep"), "--yes", *self.LOOSE, guard=True)
        self.assertEqual(result.returncode, 4, result.stderr.decode())
        lines = result.stdout.decode().splitlines()
        self.assertEqual([l.split(" ")[0] for l in lines if l.startswith(("PASS", "FAIL"))],
                         ["PASS"] * 4 + ["FAIL"] * 2)
        self.assertIn("(tolerance ±20000 ns)", lines[-4])
        self.assertIn("restored: correction 0 ppb, stepped back -500000000 ns", lines)

    def test_an_interrupted_verify_ends_at_once_with_the_figures_so_far(self):
        # The keeper's process is ended at once: what was put back is the kernel's state (VerifyCustody),
        # not the keeper's own, and the virtual keeper writes no kernel clock.
        shell = ('"$@" & pid=$!; sleep 1; kill -TERM $pid; i=0; while kill -0 $pid 2>/dev/null && [ $i -lt 100 ]; '
                 'do sleep 0.02; i=$((i + 1)); done; wait $pid; status=$?; echo "ended after $((i * 20)) ms" >&2; '
                 'exit $status')
        result = self.run_qvtk("--json", "verify", self.virtual("slow"), "--yes", "--interval", "2", guard=True,
                               shell=shell)
        self.assertEqual(result.returncode, 128 + 15, result.stderr.decode())
        self.assertLess(int(re.search(rb"ended after (\d+) ms", result.stderr).group(1)), 1500)
        document = json.loads(result.stdout)
        self.assertEqual((document["interrupted"], document["passed"]), ("SIGTERM", False))
        self.assertEqual(document["correctionFound"], 0)
        self.assertNotIn("restored", document)
        self.assertNotIn("clocks", document)

    def test_dry_run_shows_every_call_and_reaches_no_clock(self):
        document, _ = self.run_json("verify", OPTIONS.sysclock, "--dry-run", guard=True)
        calls = document["calls"]
        self.assertEqual([c["call"] for c in calls], ["adjtimex"] * 5 + ["clock_settime"] * 2 + ["adjtimex", "clock_settime"])
        self.assertEqual([(c["tick"], c["freq"]) for c in calls[:5]],
                         [(10000, 0), (10000, 0), (10001, 0), (9998, -3276800), (10000, 0)])
        self.assertTrue(document["dryRun"])

    def test_the_initial_offset_is_read_through_the_keepers_cross_timestamped_read(self):
        # The fake PHC is /dev/null, no PTP clock that qvtk could put back: verify refuses the
        # keeper's first write to it (exit 7), after the initial offset; the clock guard behind it
        # proves that no write got past it.
        self.need_nicclock()
        for unsupported, key, text in Commands.FALLBACKS[::3]:
            with self.subTest(unsupported=unsupported):
                environment = {"LD_PRELOAD": OPTIONS.fakephc + ":" + OPTIONS.clockguard,
                               "QVTEST_FAKE_PHC_UNSUPPORTED": unsupported}
                document, _ = self.run_json("verify", OPTIONS.nicclock, "--yes", "--config-json", NIC_CONFIG,
                                            "--interval", "0.1", "-n", "2", expect=7, environment=environment,
                                            private_run=True)
                self.assertEqual(document["initialOffsetMethod"], key)
                self.assertLess(abs(document["initialOffset"]), 1000000)
                self.assertIn("belongs to the kernel's mem class, not to its ptp class", document["error"]["message"])
                result = self.run_qvtk("verify", OPTIONS.nicclock, "--yes", "--config-json", NIC_CONFIG,
                                       "--interval", "0.1", "-n", "2", environment=environment, private_run=True)
                self.assertEqual(result.returncode, 7, result.stderr.decode())
                self.assertIn(("right after initialisation, read by %s)" % text).encode(), result.stdout)

    def test_verify_writes_only_when_told(self):
        result = self.run_qvtk("verify", OPTIONS.sysclock)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"--yes", result.stderr)
        self.assertEqual(result.syslog, [])
        result = self.run_qvtk("verify", OPTIONS.sysclock, "--yes", "--interval", "0.01")
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"--interval must be a number of seconds from 0.1", result.stderr)


class VerifyCustody(QvtkCase):
    """verify --yes on keepers that write the system clock for real, here the shared clock of
    tests/fixtures/sharedclock: every process of the run (qvtk, the keeper's process, a second qvtk)
    sees one clock kept in a file, and the real one is never reached (nor could it be: the sandbox
    drops CAP_SYS_TIME). Whatever way the run ends, qvtk puts back the tick and frequency it found
    and steps back what was stepped, with its own calls. The keepers: the system clock keeper, and
    the faulty keeper (tests/fixtures/faultykeeper), which answers the correction from memory and
    resets the clock at initialisation, with one fault chosen by QVTEST_FAULT."""

    START = (10001, -3276800)  # +100 ppm in the tick, -50 ppm in the frequency
    # What is put back is the point here, not the figures (Verify judges those): the shared clock's
    # reads take a file lock each, which qemu-user makes slow.
    LOOSE = ["--interval", "0.2", "--rate-tolerance", "200000", "--step-tolerance", "10000000"]
    FILES = ('export QVTEST_SHARED_CLOCK="$QVSANDBOX_SCRATCH/clock" '
             'QVTEST_SHARED_CLOCK_LOG="$QVSANDBOX_SCRATCH/clock.log" QVTEST_FAULT_MARK="$QVSANDBOX_SCRATCH/mark"; ')
    SHOW_LOG = '; status=$?; { echo "=== clock log"; cat "$QVTEST_SHARED_CLOCK_LOG"; } >&2 2>/dev/null; exit $status'
    # Waits for the fault to strike, sends a signal, and gives qvtk 5 s to end; prints how long it took.
    # A background command of sh starts with SIGINT ignored, which qvtk keeps: env gives it back.
    SIGNAL_AT_MARK = ('env --default-signal=INT "$@" & pid=$!; until [ -e "$QVTEST_FAULT_MARK" ]; do sleep 0.02; done; kill -%s $pid; '
                      'i=0; while kill -0 $pid 2>/dev/null && [ $i -lt 250 ]; do sleep 0.02; i=$((i + 1)); done; '
                      'kill -KILL $pid 2>/dev/null; wait $pid; status=$?; echo "ended after $((i * 20)) ms" >&2; '
                      '(exit $status)')
    # The shared clock's figures are exact; what the steps are put back to differs by the moment
    # between a step's read and its write, which a loaded machine or qemu-user stretches.
    STEP_RESIDUE = 5000000

    def faulty(self):
        return OPTIONS.faulty

    def custody(self, keeper, *args, script='"$@"', fault=None, environment=None, json_form=True,
                interval=None):
        """Runs verify --yes on keeper under the shared clock, preset to START; returns the result,
        its standard error without the clock's log, and the log's writes as dicts."""
        env = {"QVTEST_SHARED_CLOCK_START": "%d %d" % self.START}
        if fault:
            env["QVTEST_FAULT"] = fault
        env.update(environment or {})
        options = list(self.LOOSE)
        if interval:
            options[1] = interval
        argv = ["--json"] * json_form + ["verify", keeper, "--yes"] + options + list(args)
        result = self.run_qvtk(*argv, environment=env, shell=self.FILES + script + self.SHOW_LOG,
                               shared_clock=True)
        head, _, log = result.stderr.partition(b"=== clock log\n")
        writes = []
        for line in log.decode().splitlines():
            pid, call, modes, tick, freq, step, _, outcome = line.split(" ")
            writes.append({"pid": int(pid), "call": call, "modes": int(modes[6:], 16), "tick": int(tick[5:]),
                           "freq": int(freq[5:]), "step": int(step[5:]), "ok": outcome != "-1"})
        return result, head.decode(), writes

    def assert_put_back(self, writes, message=""):
        """The clock's last tick and frequency are START's, and the steps made add up to nothing."""
        made = [w for w in writes if w["ok"]]
        frequency = [(w["tick"], w["freq"]) for w in made if w["call"] != "clock_settime"]
        self.assertTrue(writes, message)
        self.assertEqual(frequency[-1] if frequency else self.START, self.START, message)
        self.assertLess(abs(sum(w["step"] for w in made)), self.STEP_RESIDUE, message)

    def test_the_tick_and_frequency_come_back_as_the_kernel_held_them(self):
        # The system clock keeper puts back its total rate (as tick 10000, +50 ppm); the faulty keeper
        # remembers 0 ppb: qvtk puts back what the kernel held, with the tick and frequency apart.
        for keeper, found in ((OPTIONS.sysclock, 50000), (self.faulty(), 0)):
            with self.subTest(keeper=keeper):
                result, head, writes = self.custody(keeper)
                self.assertEqual(result.returncode, 0, head)
                self.assert_put_back(writes, head)
                document = json.loads(result.stdout)
                self.assertTrue(document["passed"])
                self.assertEqual(document["correctionFound"], found)
                clock = document["clocks"][0]
                self.assertEqual((clock["clock"], clock["lock"]),
                                 ("CLOCK_REALTIME", "/var/run/quovant/Kronel/qvtk-CLOCK_REALTIME.lock"))
                self.assertEqual(clock["found"]["tick"], 10001)
                self.assertEqual(clock["found"]["freq"], -3276800)
                self.assertEqual(clock["putBack"]["tick"], 10001)
                self.assertEqual(clock["readBack"], {"tick": 10001, "freq": -3276800})
                self.assertTrue(clock["restored"])
                self.assertLess(abs(clock["putBack"]["steppedBack"]), self.STEP_RESIDUE)
                # Printed before the keeper's first write, with what puts it back by hand.
                self.assertIn("qvtk: found CLOCK_REALTIME at tick 10001, freq -3276800 (-50000.000 ppb), ", head)
                self.assertIn("(were qvtk killed first, by hand: adjtimex -t 10001 -f -3276800)", head)
                self.assertIn("qvtk: CLOCK_REALTIME stepped by +", head)
        result, head, writes = self.custody(OPTIONS.sysclock, json_form=False)
        self.assertEqual(result.returncode, 0, head)
        lines = result.stdout.decode().splitlines()
        self.assertIn("clock CLOCK_REALTIME: found tick 10001, freq -3276800 (-50000.000 ppb), ",
                      "\n".join(lines))
        self.assertTrue([l for l in lines if l.startswith(
            "clock CLOCK_REALTIME: put back tick 10001, freq -3276800 (-50000.000 ppb)")
            and l.endswith("; reads back tick 10001, freq -3276800 (-50000.000 ppb)")], lines)

    def test_every_way_the_keepers_process_ends_puts_the_clock_back(self):
        cases = [
            # fault, exit status, what the error says
            # SIGSEGV; under the sanitizers, which catch it first, an abort or their exit status
            ("segv", 3, r"the keeper's process (was killed by signal (11 \(Segmentation fault\)|6 \(Aborted\))"
                        r"|ended \(exit status 1\))"
                        r" inside qvkrmtk_getTime"),
            ("failread", 1, "^qvkrmtk_getTime failed$"),
            ("helper", 3, r"^the keeper left 1 process running after qvkrmtk_finalize: \d+ \(qvtest-helper\); "),
            ("hang", 3, "^qvkrmtk_getTime did not end within 10 s$"),
        ]
        for fault, status, error in cases:
            with self.subTest(fault=fault):
                # The helper would write 3 s after initialisation, after the run; the shell waits for it.
                script = '"$@"; s=$?; sleep 3; (exit $s)' if fault == "helper" else '"$@"'
                result, head, writes = self.custody(self.faulty(), fault=fault, script=script,
                                                    environment={"QVTEST_FAULT_DELAY": "3"})
                self.assertEqual(result.returncode, status, head)
                self.assert_put_back(writes, head)
                document = json.loads(result.stdout)
                self.assertRegex(document["error"]["message"], error)
                self.assertFalse(document["passed"])
                self.assertTrue(document["clocks"][0]["restored"])
                self.assertNotIn(30000 * 65536, [w["freq"] for w in writes])  # the helper never wrote
                if fault == "segv":  # it crashed right after the +1 s step, which qvtk stepped back
                    self.assertEqual(document["clocks"][0]["putBack"]["steppedBack"], -1000000000)
                if fault == "helper":
                    self.assertEqual([p["name"] for p in document["leftovers"]], ["qvtest-helper"])

    def test_signals_end_the_run_at_once_and_put_the_clock_back(self):
        for signal, number in (("INT", 2), ("TERM", 15), ("HUP", 1)):
            with self.subTest(signal=signal):
                # The faulty keeper hangs in qvkrmtk_getTime once +100000 ppb is in force.
                result, head, writes = self.custody(self.faulty(), fault="hang",
                                                    script=self.SIGNAL_AT_MARK % signal)
                self.assertEqual(result.returncode, 128 + number, head)
                self.assert_put_back(writes, head)
                took = int(re.search(r"ended after (\d+) ms", head).group(1))
                self.assertLess(took, 3000, head)
                document = json.loads(result.stdout)
                self.assertEqual((document["interrupted"], document["passed"]), ("SIG" + signal, False))
                self.assertEqual([(w["tick"], w["freq"]) for w in writes if w["ok"]][-2:],
                                 [(10001, 0), self.START])  # +100000 ppb in force, then put back

    def test_a_second_verify_of_a_clock_is_refused_naming_the_first(self):
        script = ('"$@" >"$QVSANDBOX_SCRATCH/first" 2>&1 & first=$!; '
                  'until [ -s "$QVTEST_SHARED_CLOCK_LOG" ]; do sleep 0.02; done; '
                  '"$@"; second=$?; wait $first; echo "first $first ended with $?" >&2; (exit $second)')
        result, head, writes = self.custody(OPTIONS.sysclock, script=script, interval="0.5")
        self.assertEqual(result.returncode, 7, head)
        first, status = re.search(r"first (\d+) ended with (\d+)", head).groups()
        self.assertEqual(status, "0", head)
        document = json.loads(result.stdout)
        self.assertIn("CLOCK_REALTIME is not free for qvtk verify: the lock "
                      "/var/run/quovant/Kronel/qvtk-CLOCK_REALTIME.lock is held by process %s" % first,
                      document["error"]["message"])
        self.assertNotIn("clocks", document)
        self.assert_put_back(writes, head)

    def test_a_configuration_that_starts_phc2sys_is_refused_before_anything_runs(self):
        # phc2sys would steer CLOCK_REALTIME from its own process, where nothing puts it back.
        keeper = OPTIONS.nicclock or OPTIONS.sysclock
        result, head, writes = self.custody(keeper, "--config-json", '{"interface":"qvfake0","phc2sysEnable":true}')
        self.assertEqual(result.returncode, 2, head)
        self.assertIn('"phc2sysEnable": true, and phc2sys would steer CLOCK_REALTIME where no hook reaches; '
                      'qvtk verify refuses it', json.loads(result.stdout)["error"]["message"])
        self.assertEqual((writes, result.syslog), ([], []))

    def test_a_restore_that_fails_has_its_own_status_and_names_what_is_left(self):
        wait_for_third = ('"$@" & pid=$!; until [ "$(cat "$QVTEST_SHARED_CLOCK_LOG" 2>/dev/null | wc -l)" -ge 3 ]; '
                          'do sleep 0.02; done; kill -TERM $pid; wait $pid')
        cases = [
            # the writes the keeper makes before the failing ones, the script, the exit status,
            # the state left
            (3, wait_for_third, 6, "CLOCK_REALTIME is left at tick 10001, freq 0 (+0.000 ppb) instead of "
                                   "tick 10001, freq -3276800 (-50000.000 ppb) (adjtimex: Operation not permitted; "
                                   "by hand: adjtimex -t 10001 -f -3276800)"),
            (9, '"$@"', 6, "CLOCK_REALTIME is left at tick 10000, freq 3276800 (+50000.000 ppb) instead of "
                           "tick 10001, freq -3276800 (-50000.000 ppb)"),
        ]
        for before, script, status, left in cases:
            with self.subTest(before=before):
                result, head, writes = self.custody(OPTIONS.sysclock, script=script, interval="0.5",
                                                    environment={"QVTEST_SHARED_CLOCK_FAIL_FROM": str(before + 1)})
                self.assertEqual(result.returncode, status, head)
                self.assertEqual(len([w for w in writes if w["ok"]]), before, head)
                document = json.loads(result.stdout)
                message = document["error"]["message"]
                self.assertTrue(message.startswith("qvtk verify could not put back what it found: "), message)
                self.assertIn(left, message)
                self.assertFalse(document["clocks"][0]["restored"])
                if before == 3:
                    self.assertIn("; the run was ended by SIGTERM", message)
                    self.assertEqual(document["interrupted"], "SIGTERM")

    def test_a_closed_standard_error_ends_neither_the_run_nor_the_restore(self):
        # head takes the first line and leaves; qvtk and the keeper (which logs every correction)
        # write on into a pipe without a reader, and the report itself cannot be written.
        script = '{ "$@"; echo $? >"$QVSANDBOX_SCRATCH/status"; } 2>&1 | head -n 1 >/dev/null; (exit $(cat "$QVSANDBOX_SCRATCH/status"))'
        result, head, writes = self.custody(self.faulty(), script=script)
        self.assertEqual(result.returncode, 5, head)
        self.assert_put_back(writes, head)
        # The run went to its end: the keeper's two steps and its step back were made.
        self.assertEqual(len([w for w in writes if w["call"] == "clock_settime"]), 3, writes)


class Follow(QvtkCase):
    """follow --yes steers keepers on a virtual clock (no real clock is touched, and the clock guard
    proves it) and the system clock keeper on the shared clock, which qvtk puts back as it found it;
    what it refuses before it loads anything; --dry-run."""

    STATE = Verify.STATE
    # 10 updates a second with the constants that make each update act as phc2sys's do at 1 Hz
    # (kp / T, ki / T^2), so that the loop runs ten times faster. The lock threshold is loose enough
    # for the sanitizers and qemu-user; a loop that steers the wrong way leaves it within a second.
    FAST = ["--rate", "10", "--kp", "7", "--ki", "30", "--lock-threshold", "300000", "--lock-updates", "20",
            "--updates", "50"]

    def virtual(self, variant):
        return os.path.join(OPTIONS.virtual, "libvirtual_%s.so" % variant)

    def follow(self, variant, expect, *extra, json_form=True):
        """follow --yes on a virtual keeper against CLOCK_REALTIME, to stand 5 ms ahead of it; the
        keeper's state at its finalisation goes to standard error."""
        environment = {"QVTEST_VIRTUAL_START_CORRECTION": "777"}
        shell = self.STATE + '"$@"; status=$?; cat "$QVTEST_VIRTUAL_STATE" >&2; exit $status'
        args = ["follow", self.virtual(variant), "--reference", "CLOCK_REALTIME", "--offset", "5000000", "--yes"]
        args += self.FAST + list(extra)
        if not json_form:
            return self.run_qvtk(*args, guard=True, environment=environment, shell=shell)
        return self.run_json(*args, expect=expect, guard=True, environment=environment, shell=shell)

    def test_a_faithful_keeper_is_stepped_locks_and_gets_its_correction_and_time_back(self):
        document, result = self.follow("good", 0)
        self.assertIn(b"correction=777 stepped=0\n", result.stderr)  # put back through the keeper
        self.assertTrue(document["locked"] and document["passed"])
        self.assertEqual(document["correctionFound"], 777)
        self.assertEqual(document["servo"]["updates"], 50)
        updates = document["updates"]
        self.assertEqual(len(updates), 50)
        # The first update records, the second estimates and steps the clock onto its place.
        self.assertEqual([u["state"] for u in updates[:2]], ["unlocked", "jump"])
        self.assertTrue(all(u["state"] == "locked" for u in updates[2:]))
        self.assertLess(abs(updates[1]["step"] - 5000000), 1000000)
        self.assertTrue(all("step" not in u for u in updates[2:]))
        self.assertEqual(document["restored"], {"correction": 777, "correctionRestored": True,
                                                "steppedBack": -updates[1]["step"], "timeRestored": True})
        # Statistics from the lock on: every offset there is within the threshold.
        offsets = [u["offset"] for u in updates[document["lockUpdate"] - 1:]]
        self.assertEqual(document["offset"]["updates"], len(offsets))
        self.assertEqual(document["offset"]["max"], max(abs(o) for o in offsets))
        self.assertLessEqual(document["offset"]["max"], 300000)
        self.assertEqual(document["frequency"]["final"], updates[-1]["correction"])
        self.assertEqual(document["reads"]["method"], "hostBracket")  # no cross-timestamped read
        self.assertEqual(document["reads"]["referenceMethod"], "systemClock")

    def test_a_keeper_that_steers_the_wrong_way_does_not_lock(self):
        document, result = self.follow("wrongsign", 4)
        self.assertIn(b"correction=777 stepped=0\n", result.stderr)
        self.assertEqual((document["locked"], document["passed"]), (False, False))
        self.assertGreater(document["offset"]["max"], 300000)

    def test_text_form_names_each_update_the_lock_and_what_was_put_back(self):
        result = self.follow("good", 0, json_form=False)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        lines = result.stdout.decode().splitlines()
        self.assertTrue(lines[lines.index("reference: CLOCK_REALTIME") + 1].startswith("servo: PI, kp 7.000, ki 30.000"))
        self.assertTrue(any(re.match(r"update 2 at 0\.\d{3} s: offset -\d+ ns, jump, correction [-+]?\d+ ppb, "
                                     r"stepped \+\d+ ns( \(at the keeper's limit\))?; windows \d+ and 0 ns$", line) for line in lines), lines)
        self.assertTrue(any(re.match(r"locked after \d+\.\d{3} s: 20 offsets in a row within ±300000 ns from "
                                     r"update \d+$", line) for line in lines), lines)
        self.assertTrue(any(line.startswith("offset from update ") and " RMS " in line for line in lines))
        self.assertTrue(any(re.match(r"restored: correction 777 ppb, stepped back -\d+ ns$", line) for line in lines))

    def test_a_keeper_as_the_reference_is_read_behind_the_recording_hooks(self):
        # The system clock keeper resets the tick and frequency at its initialisation: recorded, not
        # made (the clock guard would end qvtk), and read through its cross-timestamped read.
        environment = {"QVTEST_VIRTUAL_START_CORRECTION": "0"}
        document, _ = self.run_json("follow", self.virtual("good"), "--reference", OPTIONS.sysclock, "--yes",
                                    *self.FAST, guard=True, environment=environment)
        self.assertTrue(document["locked"])
        self.assertEqual(document["reference"]["kind"], "keeper")
        self.assertEqual(document["reference"]["name"], "sysClock")
        self.assertEqual(document["reference"]["initializationCalls"], ["adjtimex(modes=0x4002, tick=10000, freq=0)"])
        self.assertEqual(document["reads"]["referenceMethod"], "systemClock")

    def test_the_system_clock_keeper_follows_a_keeper_and_gets_the_clock_put_back(self):
        # On the shared clock, preset to VerifyCustody.START: the system clock keeper resets it at its
        # initialisation, then runs it at the virtual clock's rate (1234 ppb against
        # CLOCK_MONOTONIC_RAW, as the shared clock's own rate is reckoned); qvtk puts back what it found.
        custody = VerifyCustody
        environment = {"QVTEST_SHARED_CLOCK_START": "%d %d" % custody.START}
        result = self.run_qvtk("--json", "follow", OPTIONS.sysclock, "--reference", self.virtual("good"), "--yes",
                               *self.FAST, environment=environment, shell=custody.FILES + '"$@"' + custody.SHOW_LOG,
                               shared_clock=True)
        head, _, log = result.stderr.partition(b"=== clock log\n")
        self.assertEqual(result.returncode, 0, head.decode())
        document = json.loads(result.stdout)
        self.assertTrue(document["locked"] and document["passed"])
        self.assertLess(abs(document["frequency"]["mean"] - 1234), 100000)
        clock = document["clocks"][0]
        self.assertEqual((clock["clock"], clock["found"]["tick"], clock["found"]["freq"]),
                         ("CLOCK_REALTIME",) + custody.START)
        self.assertEqual((clock["readBack"]["tick"], clock["readBack"]["freq"]), custody.START)
        writes = [line.split(" ") for line in log.decode().splitlines()]
        made = [w for w in writes if w[-1] != "-1"]
        frequencies = [(int(w[3][5:]), int(w[4][5:])) for w in made if w[1] != "clock_settime"]
        self.assertEqual(frequencies[-1], custody.START)
        self.assertLess(abs(sum(int(w[5][5:]) for w in made)), custody.STEP_RESIDUE)

    def test_an_interrupted_follow_ends_at_once_with_the_updates_so_far(self):
        shell = ('"$@" & pid=$!; sleep 1; kill -TERM $pid; i=0; while kill -0 $pid 2>/dev/null && [ $i -lt 100 ]; '
                 'do sleep 0.02; i=$((i + 1)); done; wait $pid; status=$?; echo "ended after $((i * 20)) ms" >&2; '
                 'exit $status')
        result = self.run_qvtk("--json", "follow", self.virtual("slow"), "--reference", "CLOCK_REALTIME", "--yes",
                               "--updates", "100", guard=True, shell=shell)
        self.assertEqual(result.returncode, 128 + 15, result.stderr.decode())
        self.assertLess(int(re.search(rb"ended after (\d+) ms", result.stderr).group(1)), 1500)
        document = json.loads(result.stdout)
        self.assertEqual((document["interrupted"], document["passed"]), ("SIGTERM", False))
        self.assertTrue(1 <= len(document["updates"]) < 100, document["updates"])

    def test_refusals_come_before_anything_is_loaded_or_opened(self):
        nic_phc2sys = '{"interface":"qvfake0","phc2sysEnable":true}'
        cases = [
            (["follow", OPTIONS.sysclock, "--yes"], b"follow needs --reference REF"),
            (["follow", OPTIONS.sysclock, "--reference", "CLOCK_REALTIME"], b"follow writes the clock"),
            (["follow", OPTIONS.sysclock, "--reference", "CLOCK_REALTIME", "--yes", "--updates", "3", "--duration", "3"],
             b"--updates and --duration exclude each other"),
            (["follow", OPTIONS.sysclock, "--reference", "CLOCK_REALTIME", "--yes", "--rate", "0"], b"--rate must be"),
            (["follow", OPTIONS.sysclock, "--reference", "CLOCK_REALTIME", "--yes", "--reference-config-json", "{}"],
             b"a reference configuration is for a keeper, and CLOCK_REALTIME is none"),
            (["follow", self.virtual("good"), "--reference", "CLOCK_REALTIME", "--yes", "--config-json", nic_phc2sys],
             b'"phc2sysEnable": true'),
            (["follow", self.virtual("good"), "--reference", "nicclock", "--yes", "--reference-config-json",
              nic_phc2sys], b'"phc2sysEnable": true'),
            (["follow", OPTIONS.sysclock, "--reference", OPTIONS.sysclock, "--yes"], b"the reference is the keeper itself"),
            (["verify", OPTIONS.sysclock, "--reference", "CLOCK_REALTIME", "--yes"], b"--reference does not apply to verify"),
            # A device is taken only when the kernel lists it as a PTP clock: nothing else is opened.
            (["follow", self.virtual("good"), "--reference", "/dev/null", "--yes"],
             b"the reference /dev/null is refused: character device 1:3 belongs to the kernel's mem class, not to "
             b"its ptp class; nothing was opened"),
            (["follow", self.virtual("good"), "--reference", "/dev/ptp-none", "--yes"],
             b"the reference /dev/ptp-none is refused: it cannot be resolved"),
            (["follow", self.virtual("good"), "--reference", "/dev/shm", "--yes"], b"/dev/shm is no character device"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_qvtk(*args, guard=True)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertIn(message, result.stderr)
                self.assertNotIn(b"keeper log", result.stderr)

    def test_dry_run_reads_both_clocks_and_records_what_the_estimate_writes(self):
        document, _ = self.run_json("follow", OPTIONS.sysclock, "--reference", "CLOCK_REALTIME", "--dry-run",
                                    guard=True)
        self.assertTrue(document["dryRun"])
        self.assertEqual(document["initializationCalls"], [{"call": "adjtimex", "modes": 0x4002, "tick": 10000,
                                                            "freq": 0}])
        self.assertEqual([u["state"] for u in document["updates"]], ["unlocked", "locked"])
        self.assertEqual(document["servo"]["updates"], 2)
        # The first update writes the correction in force; the rest only when it changes, and the
        # correction found is put back (all recorded, none made).
        calls = document["calls"]
        self.assertTrue(calls and all(call["call"] == "adjtimex" for call in calls), calls)
        self.assertNotIn("locked", document)


class PromisedNoWrite(QvtkCase):
    """Commands that promise to write no clock keep that promise for any keeper, shown by the
    clock guard, which ends qvtk with status 86 at any clock-writing call that reaches the C library."""

    def test_dry_run_and_looks_refuse_a_keeper_without_hook_setters_before_calling_it(self):
        keeper = os.path.join(OPTIONS.broken, "libbroken_nohooks.so")
        for args in (["freq", keeper, "1000", "--dry-run"], ["step", keeper, "1000", "--dry-run"],
                     ["verify", keeper, "--dry-run"], ["info", keeper], ["time", keeper], ["freq", keeper]):
            with self.subTest(args=args):
                result = self.run_qvtk(*args, guard=True)
                self.assertEqual(result.returncode, 3, result.stderr.decode())
                self.assertIn(b"exports no _setClockSettimeFunc and both _setAdjtimexFunc and _setClockAdjtimeFunc",
                              result.stderr)
                self.assertIn(b"nothing was called", result.stderr)

    def test_a_configuration_that_starts_phc2sys_is_refused_where_no_clock_may_be_written(self):
        self.need_nicclock()
        config = '{"interface":"qvfake0","phc2sysEnable":true}'
        for args in (["info"], ["time"], ["freq"], ["freq", "1000", "--dry-run"], ["step", "5", "--dry-run"],
                     ["step", "5", "--yes"]):
            with self.subTest(args=args):
                result = self.run_qvtk(args[0], OPTIONS.nicclock, *args[1:], "--config-json", config, preload=True)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertIn(b'"phc2sysEnable": true, and phc2sys would steer CLOCK_REALTIME', result.stderr)


class OutputsAndInputs(QvtkCase):
    """qvtk's own output stays what the manual promises whatever a keeper does, and its inputs are
    checked before any keeper sees them."""

    def test_what_a_keeper_prints_is_kept_out_of_the_document(self):
        keeper = os.path.join(OPTIONS.broken, "libbroken_print.so")
        document, _ = self.run_json("info", keeper)
        self.assertIn("keeperOutput", document)
        result = self.run_qvtk("info", keeper)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertTrue(result.stdout.startswith(b"command: info\n"), result.stdout)
        self.assertIn(b"qvtk: the keeper printed to standard output:", result.stderr)

    def test_a_keeper_that_prints_without_end_is_shown_by_its_head_and_size(self):
        keeper = os.path.join(OPTIONS.broken, "libbroken_print.so")
        document, _ = self.run_json("info", keeper, environment={"QVTEST_PRINT_BYTES": str(4 << 20)})
        shown = document["keeperOutput"]
        self.assertTrue(shown.startswith("hello from the keeper\nxxx"), shown[:40])
        self.assertLess(len(shown), 70 * 1024)
        self.assertTrue(shown.endswith("\n[%d bytes in all]\n" % (22 + (4 << 20))), shown[-40:])

    def test_an_exit_inside_a_keeper_call_is_a_contract_breach_with_one_document(self):
        keeper = os.path.join(OPTIONS.virtual, "libvirtual_exits.so")
        document, _ = self.run_json("time", keeper, expect=3)
        self.assertIn("inside qvkrmtk_getTime", document["error"]["message"])
        self.assertEqual(document["keeperOutput"], "giving up\n")
        result = self.run_qvtk("time", keeper)
        self.assertEqual(result.returncode, 3)
        self.assertIn(b"qvtk: the keeper ended the process (exit) inside qvkrmtk_getTime", result.stderr)

    def test_unreadable_or_oversized_configurations_are_usage_errors(self):
        nic = OPTIONS.nicclock or OPTIONS.sysclock
        cases = [(["--config", "/etc"], b"Is a directory"),
                 (["--config", "/dev/zero"], b"larger than 1 MiB"),
                 (["--config", "/nonexistent.json"], b"No such file or directory")]
        for args, reason in cases:
            with self.subTest(args=args):
                result = self.run_qvtk("info", nic, *args)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertIn(b"cannot read the configuration from", result.stderr)
                self.assertIn(reason, result.stderr)
        result = self.run_qvtk("info", nic, "--config", "-", shell='"$@" <&-')
        self.assertEqual(result.returncode, 2, result.stderr.decode())
        self.assertIn(b"cannot read the configuration from standard input: Bad file descriptor", result.stderr)

    def test_a_failed_write_of_the_output_has_its_own_status_and_message(self):
        for redirect, reason in (('"$@" >/dev/full', b"No space left on device"),
                                 ('"$@" >&-', b"Bad file descriptor")):
            with self.subTest(redirect=redirect):
                result = self.run_qvtk("--json", "info", OPTIONS.sysclock, shell=redirect)
                self.assertEqual(result.returncode, 5, result.stderr.decode())
                self.assertIn(b"qvtk: error writing standard output: " + reason, result.stderr)

    def test_first_lines_say_what_is_wrong(self):
        result = self.run_qvtk("info", "/nonexistent/libkeeper.so")
        self.assertEqual(result.returncode, 3)
        self.assertTrue(result.stderr.startswith(
            b"qvtk: cannot load keeper /nonexistent/libkeeper.so: No such file or directory"), result.stderr)
        result = self.run_qvtk("info", OPTIONS.sysclock)
        self.assertIn(b"keeper log: Max timekeeper adjustment file not found", result.stderr)
        if OPTIONS.nicclock:
            result = self.run_qvtk("info", OPTIONS.nicclock, preload=True)
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"this keeper takes a configuration and none was given", result.stderr)

    def test_a_keeper_that_cannot_be_loaded_is_one_line_with_the_loaders_reason(self):
        path = "/etc/qvtk-keepers/libnotakeeper.so"
        # what stands at the path (None: nothing), the reason that follows the path
        cases = [(None, "No such file or directory (a bare name stands for"), (b"junk\n", "file too short"),
                 (b"a text, not a shared object\n" * 8, "invalid ELF header")]
        for content, reason in cases:
            with self.subTest(reason=reason):
                files = [] if content is None else [(path, content)]
                line = "cannot load keeper %s: %s" % (path, reason)
                result = self.run_qvtk("info", path, files=files)
                self.assertEqual(result.returncode, 3)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.decode().startswith("qvtk: " + line), result.stderr)
                document, _ = self.run_json("info", path, files=files, expect=3)
                error = document["error"]
                self.assertTrue(error["message"].startswith(line), error)
                if content is not None:  # the loader's record stays in the document
                    self.assertEqual((error["code"], error["name"]), (-52005, "qvapalerr_invalidParameter"))
                    self.assertEqual(error["data"]["internal_error"]["string"], "%s: %s" % (path, reason))
                document, _ = self.run_json("check", path, files=files, expect=3)
                load = document["checks"][0]
                self.assertEqual(load["check"], "load")
                self.assertTrue(load["detail"].startswith(line), load)
                self.assertNotIn("(success)", load["detail"])


class Keeper(QvtkCase):
    """One registered keeper (--keeper, from its qv_add_keeper call): found by its bare name in the
    time keepers directory, it passes qvtk check with its example configuration, and it exports what
    its registration says. The fake PTP hardware clock is preloaded where it is built."""

    def setUp(self):
        if not OPTIONS.keeper:
            self.skipTest("no --keeper given")

    def run_keeper(self, command, keeper):
        config = ["--config-json", OPTIONS.keeper_config] if OPTIONS.keeper_config else []
        return self.run_json(command, keeper, *config, keepers=[(OPTIONS.keeper, OPTIONS.keeper_file)],
                             preload=bool(OPTIONS.fakephc))

    def test_check_passes_with_the_example_configuration(self):
        document, result = self.run_keeper("check", OPTIONS.keeper)
        self.assertEqual([c for c in document["checks"] if not c["passed"]], [], result.stderr.decode())
        self.assertEqual((document["passed"], document["failed"]), (CHECK_COUNT, 0))
        self.assertFalse(document["readOnly"])
        self.assertEqual(document["file"], "%s/lib%s.so" % (TIME_KEEPERS, OPTIONS.keeper))

    def test_info_lists_the_registered_exports_in_the_interface_order(self):
        document, _ = self.run_keeper("info", OPTIONS.keeper_file)
        self.assertEqual(document["exports"]["present"], OPTIONS.keeper_exports)
        self.assertEqual(document["exports"]["missing"],
                         [n for n in OPTIONS.interface if n not in OPTIONS.keeper_exports])


class PartLoader(unittest.TestLoader):
    """Loads part K of N of the tests named: every N-th in the order of their names, from the K-th."""

    def __init__(self, part, parts):
        super().__init__()
        self.part, self.parts = part, parts

    def loadTestsFromNames(self, names, module=None):
        def flat(suite):
            for test in suite:
                yield from flat(test) if isinstance(test, unittest.TestSuite) else [test]
        tests = sorted(flat(super().loadTestsFromNames(names, module)), key=lambda test: test.id())
        return self.suiteClass(test for i, test in enumerate(tests) if i % self.parts == self.part)


def part_of(text):
    part, parts = (int(n) for n in text.split("/"))
    if not 0 <= part < parts:
        raise ValueError(text)
    return part, parts


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvtk", required=True)
    parser.add_argument("--sysclock", required=True)
    parser.add_argument("--broken", required=True)
    parser.add_argument("--nicclock")
    parser.add_argument("--fakephc")
    parser.add_argument("--phc2sys")
    parser.add_argument("--pulsorloc")
    parser.add_argument("--completion")
    parser.add_argument("--emulator", action="append", default=[])
    parser.add_argument("--virtual", required=True)
    parser.add_argument("--clockguard", required=True)
    parser.add_argument("--sharedclock", required=True)
    parser.add_argument("--faulty", required=True)
    # The interface's functions and those of the system clock keeper, in order, comma-separated.
    parser.add_argument("--interface", required=True, type=lambda text: text.split(","))
    parser.add_argument("--sysclock-exports", required=True, type=lambda text: text.split(","))
    # One registered keeper for the Keeper group: its name, file, exports and example configuration.
    parser.add_argument("--keeper")
    parser.add_argument("--keeper-file")
    parser.add_argument("--keeper-exports", type=lambda text: text.split(","))
    parser.add_argument("--keeper-config")
    parser.add_argument("--part", type=part_of, default=(0, 1))
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, testLoader=PartLoader(*OPTIONS.part))


if __name__ == "__main__":
    main()
