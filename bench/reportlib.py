"""Figures for bench/REPORT.md: reading the benchmarks' results files and
formatting their values (make-report, make-speech-report).

A results file holds one "key value" pair a line. A figure that is missing
reads as "n/a", and every helper here passes "n/a" on, so that a report
from a partial run still comes out with the figures it has.
"""

import math
import re
from fractions import Fraction
from pathlib import Path

NA = "n/a"

# A plain decimal number, as the results files write them.
_NUMBER = re.compile(r"-?[0-9.]+(e-?[0-9]+)?")
_NUMBER_PLAIN = re.compile(r"-?[0-9.]+")


class Results:
    """One results file; a missing file has no figures."""

    def __init__(self, path):
        self.path = Path(path)
        self.values = {}
        try:
            text = self.path.read_text(errors="replace")
        except OSError:
            return
        for line in text.split("\n"):
            fields = re.split(r"[ \t]+", line.strip(" \t"))
            if fields[0] and fields[0] not in self.values:
                self.values[fields[0]] = " ".join(fields[1:])

    def exists(self):
        return self.path.is_file()

    def __call__(self, key, default=NA):
        return self.values.get(key) or default or NA


def _missing(*values):
    return any(NA in v or "nan" in v for v in values)


def _long_double(text):
    """The value of a decimal text as an 80-bit long double holds it (64
    significant bits), exactly: the shell's printf formats that value."""
    x = Fraction(text)
    if x == 0:
        return x
    sign, x = (-1 if x < 0 else 1), abs(x)
    shift = 63 - (x.numerator.bit_length() - x.denominator.bit_length())
    while x * Fraction(2) ** shift >= 2 ** 64:
        shift -= 1
    while x * Fraction(2) ** shift < 2 ** 63:
        shift += 1
    return sign * Fraction(round(x * Fraction(2) ** shift)) / Fraction(2) ** shift


def _fixed(value, digits, plus):
    """printf's %.Nf of an exact value (ties to even, as glibc rounds)."""
    negative = value < 0
    q = round(abs(value) * 10 ** digits)
    text = str(q).rjust(digits + 1, "0")
    if digits:
        text = text[:-digits] + "." + text[-digits:]
    return ("-" if negative else "+" if plus else "") + text


_FORMAT = re.compile(r"%(\+?)\.([0-9])f")


def num(fmt, value, plain=False):
    """value formatted as printf's fmt (%.Nf or %+.Nf) takes it from the
    shell; "n/a" where it is no plain number (plain: no exponent either)."""
    pattern = _NUMBER_PLAIN if plain else _NUMBER
    m = _FORMAT.fullmatch(fmt)
    if not m:
        raise ValueError(f"unsupported format {fmt}")
    if not pattern.fullmatch(value):
        return NA
    try:
        exact = _long_double(value)
    except (ValueError, ZeroDivisionError):
        return NA
    text = _fixed(exact, int(m.group(2)), m.group(1) == "+")
    if value.startswith("-") and exact == 0 and not text.startswith("-"):
        text = "-" + text.lstrip("+")
    return text


def number_text(v):
    """A computed value as text: whole numbers without a fraction, others to
    six significant digits."""
    if v == int(v) and abs(v) < 2 ** 53:
        return str(int(v))
    return "%.6g" % v


def _floats(values):
    try:
        return [float(v) for v in values]
    except ValueError:
        return None


def calc(fn, *values):
    """fn of the values (texts), as text; "n/a" when one is missing, is no
    number, or the result is none (a division by zero)."""
    if _missing(*values):
        return NA
    xs = _floats(values)
    if xs is None:
        return NA
    try:
        v = fn(*xs)
    except (ZeroDivisionError, OverflowError, ValueError):
        return NA
    if math.isnan(v) or math.isinf(v):
        return NA
    return number_text(v)


def met(cond, *values):
    """"met" or "**missed**" for a target, "n/a" when a figure is missing."""
    if _missing(*values):
        return NA
    xs = _floats(values)
    if xs is None:
        return NA
    return "met" if cond(*xs) else "**missed**"


def absv(value):
    return value[1:] if value.startswith("-") else value


def replace_section(report, title, section):
    """Puts section (its text, starting with the line title) in place of the
    section of that title in the report, or before "## Running it", or at
    the end."""
    out, skip, done = [], False, False
    lines = Path(report).read_text().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    body = section.split("\n") + [""]
    for line in lines:
        if line == title:
            skip = True
            if not done:
                out += body
                done = True
            continue
        if line.startswith("## ") and skip:
            skip = False
        if line == "## Running it" and not done:
            out += body
            done = True
        if not skip:
            out.append(line)
    if not done:
        out += [""] + body
    Path(report).write_text("\n".join(out) + "\n")
