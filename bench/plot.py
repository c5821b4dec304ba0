"""The bench's drawing: wire-up time against N, log-log, one line per
launcher (each with the job it ran) and the spawn floor, as an SVG drawn by
matplotlib (Debian's python3-matplotlib)."""


def write_wireup_svg(series, path, title):
    """series: {label: {n: seconds}}; lines with no point are left out.
    Returns None, or why nothing was drawn."""
    lines = {label: pts for label, pts in series.items() if pts}
    if not lines:
        return "no wire-up figures in this run"
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
    except ImportError as e:
        return f"matplotlib not installed ({e}): apt-get install python3-matplotlib"
    # Deterministic output for the same figures: no timestamp in the file.
    matplotlib.rcParams["svg.hashsalt"] = "zavare-bench"
    fig, ax = plt.subplots(figsize=(8, 5.5))
    for label, pts in lines.items():
        ns = sorted(pts)
        style = {"linestyle": "--", "color": "black"} if "floor" in label else {}
        ax.plot(ns, [pts[n] for n in ns], marker="o", label=label, **style)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    # The N measured, written out, rather than powers of two.
    ax.set_xticks(sorted({n for pts in lines.values() for n in pts}))
    ax.xaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
    ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    ax.set_xlabel("ranks, or processes spawned (N)")
    ax.set_ylabel("wall time of the whole job, or as the line says (s)")
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
    return None
