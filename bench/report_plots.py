"""The plots of bench/REPORT.md (make-report), drawn with matplotlib from the
.dat files of a results folder. A plot whose data is missing is left out;
without matplotlib none is drawn, and the report names them all the same."""

import sys
from pathlib import Path

DPI = 100


def _columns(path):
    """The numeric columns of a .dat file (comment lines left out); none
    when the file is missing."""
    rows = []
    try:
        text = Path(path).read_text()
    except OSError:
        return []
    for line in text.split("\n"):
        fields = line.split()
        if fields and not line.startswith("#"):
            try:
                rows.append([float(f) for f in fields])
            except ValueError:
                continue
    width = min((len(r) for r in rows), default=0)
    return [[r[i] for r in rows] for i in range(width)]


def _float(text):
    try:
        return float(text)
    except ValueError:
        return 0.0


def _figure(plt, height):
    fig, ax = plt.subplots(figsize=(900 / DPI, height / DPI), dpi=DPI)
    ax.grid(True, alpha=0.4)
    return fig, ax


def _finish(fig, ax, path, xlabel, ylabel, legend, ylim=(0, None)):
    """Axes' range and labels, the legend, and the file."""
    ax.set_ylim(*ylim)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.legend(**legend)
    fig.tight_layout()
    fig.savefig(path)


def latency(plt, call, dst, results):
    ab, ba = _columns(call / "latency.ab.dat"), _columns(call / "latency.ba.dat")
    fig, ax = _figure(plt, 420)
    ax.set_title(f"Mouth-to-ear latency during the {results('call_s')}-s call, 500 ppm between the cards")
    for cols, label in ((ab, "A to B"), (ba, "B to A")):
        if len(cols) >= 2:
            ax.plot(cols[0], cols[1], "o", markersize=2, label=label)
    floor = results("floor.ab.total_ms", "211.25")
    try:
        ax.axhline(float(floor), linewidth=2, linestyle="--", color="tab:green", label="design floor")
    except ValueError:
        pass
    ax.axhline(150, linewidth=2, linestyle=":", color="tab:red", label="G.114 150 ms")
    _finish(fig, ax, dst / "latency.png", "minutes into the call", "ms",
            {"loc": "upper left", "bbox_to_anchor": (1.01, 1.0)}, ylim=(140, 260))


def soak_memory(plt, soak, dst):
    cols = _columns(soak / "memory.dat")
    fig, ax = _figure(plt, 380)
    ax.set_title("Resident memory during the soak call (A: TARVOVoIP, B: engine endpoint)")
    if len(cols) >= 4:
        ax.plot(cols[0], cols[1], linewidth=2, label="A VmRSS")
        ax.plot(cols[0], cols[2], linestyle="--", label="A VmHWM")
        ax.plot(cols[0], cols[3], linewidth=2, label="B VmRSS")
    ax.axhline(6144, linestyle=":", color="tab:red", label="6 MB")
    _finish(fig, ax, dst / "soak-memory.png", "minutes into the call", "kB", {"loc": "lower right"})


def playout_skew(plt, rows, dst):
    """rows: (ppm, A stretched %, A shrunk %, B stretched %, B shrunk %)."""
    fig, ax = _figure(plt, 380)
    ax.set_title("Share of played blocks stretched or shrunk (A's card runs fast by the skew)")
    labels = ("A stretched", "A shrunk", "B stretched", "B shrunk")
    width = 0.8 / len(labels)
    for i, label in enumerate(labels):
        ax.bar([x + (i - 1.5) * width for x in range(len(rows))], [row[i + 1] for row in rows], width,
               label=label, edgecolor="black")
    ax.set_xticks(range(len(rows)), [row[0] for row in rows])
    ax.grid(False)
    ax.grid(True, axis="y", alpha=0.4)
    _finish(fig, ax, dst / "playout-skew.png", "skew between the cards, ppm", "% of blocks", {"loc": "upper left"})


def soak_playout(plt, soak, dst):
    cols = _columns(soak / "b/playout.dat")
    fig, ax = _figure(plt, 380)
    ax.set_title("Soak call: blocks stretched and shrunk per minute at B (500 ppm)")
    if len(cols) >= 4:
        ax.plot(cols[0], cols[2], "o-", markersize=3, label="stretched")
        ax.plot(cols[0], cols[3], "o-", markersize=3, label="shrunk")
    _finish(fig, ax, dst / "soak-playout.png", "minute", "blocks per minute", {})


def write_all(res, dst, call_results):
    """Every plot whose data res holds, into dst."""
    from reportlib import Results

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("make-report: matplotlib (python3-matplotlib) is missing: no plots", file=sys.stderr)
        return
    plt.rcParams.update({"font.family": "DejaVu Sans", "font.size": 10})
    if (res / "call/latency.ab.dat").is_file():
        latency(plt, res / "call", dst, call_results)
    if (res / "soak/memory.dat").is_file():
        soak_memory(plt, res / "soak", dst)
    rows = []
    for ppm in ("0", "500", "2000"):
        f = res / f"skew-{ppm}/results.txt"
        if f.is_file():
            k = Results(f)
            rows.append((ppm, *(_float(k(key, "0")) for key in (
                "playout.a.stretched_share_pct", "playout.a.shrunk_share_pct",
                "playout.b.stretched_share_pct", "playout.b.shrunk_share_pct"))))
    if rows:
        playout_skew(plt, rows, dst)
    if (res / "soak/b/playout.dat").is_file():
        soak_playout(plt, res / "soak", dst)
    plt.close("all")
