"""Tests of the report generator: reportlib's figures and formats, and
make-report on a results folder of a partial run."""

import random
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))
from reportlib import NA, Results, calc, met, num, number_text, replace_section  # noqa: E402


class Formats(unittest.TestCase):
    def test_num_as_the_shell_prints(self):
        cases = [
            ("%.1f", "0.15", "0.2"),  # the shell's long double, not a double's 0.1
            ("%.1f", "13.85", "13.9"),
            ("%.2f", "2.675", "2.67"),
            ("%.0f", "2.5", "2"),
            ("%.0f", "3.5", "4"),
            ("%+.1f", "-0.04", "-0.0"),
            ("%+.1f", "0.04", "+0.0"),
            ("%+.1f", "12", "+12.0"),
            ("%.3f", "-7.0005", "-7.001"),
            ("%.2f", "1e-05", "0.00"),
            ("%.2f", "n/a", NA),
            ("%.2f", "yes", NA),
            ("%.2f", "", NA),
            ("%.2f", "1.5e+08", NA),
        ]
        for fmt, value, want in cases:
            with self.subTest(fmt=fmt, value=value):
                self.assertEqual(num(fmt, value), want)
        self.assertEqual(num("%.1f", "1e-05", plain=True), NA)

    def test_num_matches_printf_on_random_values(self):
        rng = random.Random(7)
        values = ["%.*f" % (rng.randint(0, 4), rng.uniform(-500, 500)) for _ in range(300)]
        values += ["%d.%d5" % (rng.randint(0, 99), rng.randint(0, 9)) for _ in range(100)]
        for fmt in ("%.0f", "%.1f", "%.2f", "%+.1f"):
            script = 'for v in "$@"; do printf "%s\\n" "$(printf "$0" "$v")"; done'
            shell = subprocess.run(["bash", "-c", script, fmt] + values, capture_output=True, text=True,
                                   check=True, env={"LC_ALL": "C"}).stdout.split("\n")
            for value, want in zip(values, shell):
                self.assertEqual(num(fmt, value), want, f"{fmt} of {value}")

    def test_calc_and_met_pass_missing_figures_on(self):
        self.assertEqual(calc(lambda a, b: a - b, "213.5", "211.25"), "2.25")
        self.assertEqual(calc(lambda a, b: a - b, "n/a", "211.25"), NA)
        self.assertEqual(calc(lambda a, b: a / b, "1", "0"), NA)
        self.assertEqual(calc(lambda a: a, "-nan"), NA)
        self.assertEqual(calc(lambda a: a, "busy"), NA)
        self.assertEqual(met(lambda x: x <= 3, "2.9"), "met")
        self.assertEqual(met(lambda x: x <= 3, "3.1"), "**missed**")
        self.assertEqual(met(lambda x, y: x <= 3 and y <= 3, "1", "n/a"), NA)

    def test_number_text_as_awk_writes_numbers(self):
        for v, want in ((1e8, "100000000"), (1 / 3, "0.333333"), (123456789.5, "1.23457e+08"), (-2.0, "-2"),
                        (0.000012345678, "1.23457e-05")):
            with self.subTest(v=v):
                self.assertEqual(number_text(v), want)


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = Path(self.dir.name)

    def tearDown(self):
        self.dir.cleanup()

    def test_results_file(self):
        f = self.path / "results.txt"
        f.write_text("machine 15 CPUs,  AMD EPYC\nkey 1\nkey 2\nempty\n\tspaced  3 \n")
        r = Results(f)
        self.assertEqual(r("machine"), "15 CPUs, AMD EPYC")
        self.assertEqual(r("key"), "1")  # the first line of a key counts
        self.assertEqual(r("spaced"), "3")
        self.assertEqual(r("empty"), NA)
        self.assertEqual(r("empty", "0"), "0")
        self.assertEqual(r("absent", ""), NA)
        self.assertFalse(Results(self.path / "none.txt").exists())
        self.assertEqual(Results(self.path / "none.txt")("key"), NA)

    def test_replace_section(self):
        report = self.path / "REPORT.md"
        cases = [
            ("# R\n\n## A\na\n\n## S\nold\n\n## Running it\nrun\n", "# R\n\n## A\na\n\n## S\nnew\n\n## Running it\nrun\n"),
            ("# R\n\n## A\na\n\n## Running it\nrun\n", "# R\n\n## A\na\n\n## S\nnew\n\n## Running it\nrun\n"),
            ("# R\n", "# R\n\n## S\nnew\n\n"),
        ]
        for before, after in cases:
            with self.subTest(before=before):
                report.write_text(before)
                replace_section(report, "## S", "## S\nnew")
                self.assertEqual(report.read_text(), after)

    def test_report_from_a_partial_run(self):
        res, out = self.path / "results", self.path / "out"
        (res / "call").mkdir(parents=True)
        out.mkdir()
        (res / "call/results.txt").write_text(
            "machine test machine\ncall_s 60.0\nfloor.ab.total_ms 211.25\nlatency.ab.median 215.50\n"
            "latency.ba.median 219.00\nproc.a.wakeups_per_s 380.5\nproc.a.hwm_kb 4280\n")
        (res / "call/latency.ab.dat").write_text(
            "# call_min latency_ms capture_ms network_and_playout_ms device_ms score\n"
            + "".join("%.4f 215.5 20 130 65 0.9\n" % (i / 10) for i in range(40)))
        subprocess.run([str(HERE / "make-report"), str(res), str(out)], check=True, capture_output=True)
        text = (out / "REPORT.md").read_text()
        for heading in ("# Measured performance of the intercom", "## Summary", "## 1. Mouth-to-ear latency",
                        "## 7. Soak", "## 9. The desktop sound stack", "## Speech under loss", "## Running it"):
            self.assertIn("\n" + heading + "\n", "\n" + text)
        self.assertIn("| voluntary context switches per second | ≤ 400 | 380 | met |", text)
        self.assertIn("| peak resident size (VmHWM) of TARVOVoIP | < 6 MB | 4280 kB | met |", text)
        # Drift from minute 2 on: 20 events, no slope; the CPU ratio was not measured.
        self.assertIn("from minute 2 on (20 and n/a events) 0.000 and", text)
        self.assertIn("ms/s = n/a × | n/a |", text)
        self.assertTrue((out / "latency.png").is_file())
        self.assertFalse((out / "soak-memory.png").exists())


if __name__ == "__main__":
    unittest.main()
