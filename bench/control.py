"""The benchmarks' busy-machine check: the floor timed against itself (the control) should read 1.

run.py and all.py time a second copy of their floor in every round, interleaved with the rest.
Its round-by-round ratio to the floor shows how much the machine disturbs the figures of that
run: when its median lies more than CONTROL_MEDIAN from 1, or its quartiles lie more than
CONTROL_SPREAD apart, every ratio of that scenario carries noise of that size, and the run says
so on standard error and in its report.
"""

import statistics
import sys

CONTROL_MEDIAN = 0.03  # |median - 1| allowed
CONTROL_SPREAD = 0.06  # third quartile - first quartile allowed

THRESHOLD_TEXT = (f"median within {1 - CONTROL_MEDIAN:.2f}..{1 + CONTROL_MEDIAN:.2f}, "
                  f"quartiles at most {CONTROL_SPREAD:.2f} apart")


def quartiles(values):
    """First quartile, median, third quartile (the median alone for fewer than two values)."""
    values = sorted(values)
    if len(values) < 2:
        return values[0], values[0], values[0]
    q1, q2, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, q2, q3


def busy(q1, median, q3):
    """Why the control of one scenario shows a busy machine, or None."""
    reasons = []
    if abs(median - 1) > CONTROL_MEDIAN:
        reasons.append(f"median {median:.3f}")
    if q3 - q1 > CONTROL_SPREAD:
        reasons.append(f"quartiles {q1:.3f}..{q3:.3f}")
    return ", ".join(reasons) or None


def warnings(scenarios):
    """scenarios: (name, q1, median, q3) of each control; one warning line per busy one."""
    lines = []
    for name, q1, median, q3 in scenarios:
        why = busy(q1, median, q3)
        if why:
            lines.append(f"warning: busy machine: {name}: the floor against itself reads {why} "
                         f"(wanted: {THRESHOLD_TEXT}); that scenario's ratios carry noise of "
                         f"that size")
    return lines


def warn(lines):
    for line in lines:
        print(line, file=sys.stderr, flush=True)
