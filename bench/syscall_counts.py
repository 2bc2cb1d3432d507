"""System calls of one run by name, as `strace -c -f` counts them; shared by run.py and all.py."""

import re
import subprocess
import tempfile


def straceCounts(argv, env=None):
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(["strace", "-c", "-f", "-o", out.name] + argv, env=env,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=True)
        counts = {}
        for line in out.read().splitlines():
            m = re.match(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m and m.group(2) != "total":
                counts[m.group(2)] = int(m.group(1))
        return counts
