#!/usr/bin/env python3
"""Benchmark of ifpeer-all against a C floor of the same job (not a test).

Run as root from the repository's root, after building the default preset:

    python3 bench/all.py            # nodes of 100, 400 and 1,000 namespaces: 2 min 7 s on a
                                    # 15-processor machine at a load average of 3 to 5
    python3 bench/all.py --quick    # nodes of 100 and 400, shorter budgets: 34 s there
    python3 bench/all.py --sizes 50 --processes 2000    # one smaller node

Each node is built in a sandbox of its own (new network, mount and pid namespaces, /proc mounted
afresh, a tmpfs over /run) and goes with it: K network namespaces, none of them named, each held
by a process (with a few children) and joined to the starting namespace by a veth pair with one
address per end, and more processes in the starting namespace, 10,000 in all. On it, pinned to
one CPU, with standard output on /dev/null, in a fresh order every round, it times:

- ifpeer-all, the build under test;
- floor (bench/all_floor.c): plain C, static, the least a program doing the same job must do
  (the view: its mount namespace, the scan of /proc with one handle per process, a bind per
  namespace; the report: one id question per entry, one visit per peer);
- floor', the same floor again: floor'/floor is the control, and a busy machine shows in it.

Before any timing the outputs of ifpeer-all and the floor are compared byte for byte. Then the
peak RSS of ifpeer-all once more after most processes of the starting namespace have ended: it
should follow the namespaces, not the processes. When the floor timed against itself shows a
busy machine (bench/control.py), a warning says so on standard error and in the report. Building
a node takes about as long as timing it; rounds stop at a budget of 40 s a node (8 s with
--quick), or after 5 rounds (3) where those take longer. The durations are those of
docs/performance.md ("How long it takes"); an idle machine is faster.
"""

import argparse
import json
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ left in bench/
import control  # noqa: E402
from syscall_counts import straceCounts  # noqa: E402

FULL = (100, 400, 1000)
QUICK = (100, 400)
TARGET = 1.3  # ifpeer-all/floor allowed at every size
JSON_TARGET = 1.05  # ifpeer-all --json against its text form

# Processes that only wait: "holder net K" moves into a network namespace of its own and forks
# K-1 children there; "holder host K" forks K-1 children where it is. Each stops at SIGTERM.
HOLDER = r"""
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (strcmp(argv[1], "net") == 0 && unshare(CLONE_NEWNET) != 0) { perror("unshare"); return 1; }
    int k = atoi(argv[2]);
    for (int i = 1; i < k; ++i) {
        pid_t pid = fork();
        if (pid < 0) { perror("fork"); return 1; }
        if (pid == 0) break;
    }
    if (write(1, "r", 1) != 1) return 1;
    for (;;) pause();
}
"""

NETS = ["192.0.2", "198.51.100", "203.0.113"]

# The system calls counted with strace at the smallest node, ifpeer-all beside the floor.
COUNTED = ["unshare", "mount", "mknodat", "openat", "newfstatat", "fstat", "getdents64", "read",
           "ioctl", "close", "socket", "bind", "getsockname", "sendto", "recvfrom", "setns",
           "write", "readlink", "mkdirat", "symlinkat", "unlinkat"]


def address(interface):
    return f"{NETS[interface % 3]}.{1 + (interface // 3) % 250}/24"


def ipBatch(lines, netns=None):
    cmd = ["ip"] + (["-n", netns] if netns else []) + ["-b", "-"]
    subprocess.run(cmd, input="\n".join(lines) + "\n", text=True, check=True)


def startHolder(binary, where, count):
    holder = subprocess.Popen([binary, where, str(count)], stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, start_new_session=True)
    # One byte from each process once it is in place (the children share the pipe).
    got = 0
    while got < count:
        chunk = holder.stdout.read1(count - got)
        if not chunk:
            raise RuntimeError("a holder ended early")
        got += len(chunk)
    holder.stdout.close()
    return holder


def stopHolder(holder):
    try:
        os.killpg(holder.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    holder.wait()


def zombies():
    count = 0
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    count += f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except (FileNotFoundError, ProcessLookupError):
                pass
    return count


def reapOrphans():
    """Waits for the ended holders' children, which come to this script: it is the sandbox's
    init. Until then they stay in /proc as zombies, which the scan would count."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            if zombies() == 0:
                return
            time.sleep(0.01)


def processCount():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def spawnTimed(argv, timer):
    out = subprocess.run([timer] + argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                         env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"},
                         check=True).stdout
    wall, user, system, rss, status, faults = (int(x) for x in out.split())
    if status != 0:
        raise RuntimeError(f"{argv} exited with status {status}")
    return {"wall": wall / 1e9, "user": user / 1e6, "sys": system / 1e6, "rss": rss,
            "minflt": faults}


def captured(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"})
    return done.returncode, done.stdout


def spread(values):
    q1, median, q3 = control.quartiles(values)
    return {"median": median, "q1": q1, "q3": q3, "min": min(values), "max": max(values)}


def child(args):
    """Runs inside the sandbox: builds one node, checks, times, measures memory."""
    tools = json.loads(args.tools)
    k, n = args.child, args.processes
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "ifpeer-bench", "/run"],
                   check=True)
    os.mkdir("/run/netns")
    holders, hostHolders = [], []
    try:
        t0 = time.monotonic()
        perSpace = max(1, (n // 5) // k)  # a fifth of the processes in the namespaces
        spaces = []
        for _ in range(k):
            h = startHolder(tools["holder"], "net", perSpace)
            holders.append(h)
            spaces.append(h.pid)
        rest = n - processCount()  # this script, the sandbox's first and the holders so far
        while rest > 0:
            batch = min(rest, 1000)
            h = startHolder(tools["holder"], "host", batch)
            holders.append(h)
            hostHolders.append(h)
            rest -= batch
        ipBatch(["link set lo up"] +
                [f"link add vh{i} type veth peer name eth0 netns {pid}"
                 for i, pid in enumerate(spaces)] +
                [f"addr add {address(2 * i)} dev vh{i}" for i in range(k)])
        for i, pid in enumerate(spaces):
            subprocess.run(["nsenter", f"--net=/proc/{pid}/ns/net", "ip", "-b", "-"],
                           input=f"link set lo up\naddr add {address(2 * i + 1)} dev eth0\n",
                           text=True, check=True)
        built = time.monotonic() - t0
        processes = processCount()

        commands = {"ifpeer-all": [tools["ifpeer-all"]], "floor": [tools["floor"]],
                    "floor'": [tools["floor"]]}
        if args.with_json:
            # The JSON form in the same rounds, set against the text form.
            commands["ifpeer-all --json"] = [tools["ifpeer-all"], "--json"]
        status, reference = captured(commands["ifpeer-all"])
        floorStatus, floorOutput = captured(commands["floor"])
        if status != 0 or floorStatus != 0:
            raise RuntimeError(f"K={k}: exit statuses ifpeer-all {status}, floor {floorStatus}")
        if floorOutput != reference:
            with tempfile.NamedTemporaryFile("wb", prefix="ifpeer-all-", delete=False) as a, \
                    tempfile.NamedTemporaryFile("wb", prefix="all-floor-", delete=False) as b:
                a.write(reference)
                b.write(floorOutput)
            raise RuntimeError(f"K={k}: the floor's output differs from ifpeer-all's "
                               f"(saved: {a.name}, {b.name})")
        if args.with_json:
            status, document = captured(commands["ifpeer-all --json"])
            if status != 0:
                raise RuntimeError(f"ifpeer-all --json exited with status {status}")
            json.loads(document)  # one JSON document, or the run stops here
        found = len(re.findall(rb"Peer in namespace: ", reference))
        if found != k:
            raise RuntimeError(f"K={k}: {found} peers found, not {k}")

        os.sched_setaffinity(0, {args.cpu})
        names = list(commands)
        t0 = time.monotonic()
        for name in names:  # one untimed round: warm caches, and the cost of a round
            spawnTimed(commands[name], tools["timed"])
        roundCost = time.monotonic() - t0
        rounds = int(max(args.min_rounds, min(args.max_rounds, args.budget / roundCost)))
        samples = {name: [] for name in names}
        shuffle = random.Random(20261221)
        for _ in range(rounds):
            order = names[:]
            shuffle.shuffle(order)
            for name in order:
                samples[name].append(spawnTimed(commands[name], tools["timed"]))

        os.sched_setaffinity(0, set(range(os.cpu_count())))
        syscalls = ({name: straceCounts(commands[name]) for name in ("ifpeer-all", "floor")}
                    if args.strace else None)
        # Memory against processes: the same node with most of the starting namespace's
        # processes ended.
        os.sched_setaffinity(0, {args.cpu})
        for h in hostHolders:
            stopHolder(h)
            holders.remove(h)
        reapOrphans()
        fewer = processCount()
        fewerRss = max(spawnTimed(commands["ifpeer-all"], tools["timed"])["rss"]
                       for _ in range(3))
        floorFewerRss = max(spawnTimed(commands["floor"], tools["timed"])["rss"]
                            for _ in range(3))
        os.sched_setaffinity(0, set(range(os.cpu_count())))

        def ratios(a, b):
            return [x["wall"] / y["wall"] for x, y in zip(samples[a], samples[b])]

        result = {"k": k, "processes": processes, "build_s": built, "rounds": rounds,
                  "lines": reference.count(b"\n"),
                  "wall": {name: spread([x["wall"] for x in samples[name]]) for name in names},
                  "ratio": {"ifpeer-all/floor": spread(ratios("ifpeer-all", "floor")),
                            "floor'/floor": spread(ratios("floor'", "floor"))},
                  "json_ratio": (spread(ratios("ifpeer-all --json", "ifpeer-all"))
                                 if args.with_json else None),
                  "user_ms": {name: sum(x["user"] for x in samples[name]) / rounds * 1e3
                              for name in names},
                  "sys_ms": {name: sum(x["sys"] for x in samples[name]) / rounds * 1e3
                             for name in names},
                  "rss_kib": {name: max(x["rss"] for x in samples[name]) for name in names},
                  "fewer": {"processes": fewer, "rss_kib": {"ifpeer-all": fewerRss,
                                                            "floor": floorFewerRss}}}
        if syscalls:
            result["syscalls"] = syscalls
        with open(args.result, "w") as f:
            json.dump(result, f)
    finally:
        for h in holders:
            stopHolder(h)


def buildTools(build, work):
    if os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "--build", build, "--target", "ifpeer-all"],
                       stdout=subprocess.DEVNULL, check=True)
    tools = {"ifpeer-all": os.path.join(build, "ifpeer-all")}
    for name, source in (("floor", os.path.join(HERE, "all_floor.c")),
                         ("timed", os.path.join(HERE, "timed.c"))):
        tools[name] = os.path.join(work, name)
        subprocess.run(["cc", "-std=gnu11", "-O2", "-Wall", "-Wextra", "-Werror", "-static",
                        "-o", tools[name], source], check=True)
    tools["holder"] = os.path.join(work, "holder")
    subprocess.run(["cc", "-O2", "-static", "-x", "c", "-", "-o", tools["holder"]],
                   input=HOLDER, text=True, check=True)
    return tools


def fmtMs(s):
    return f"{s * 1e3:,.1f} ms" if s < 10 else f"{s:,.1f} s"


def report(results, out, commit=None):
    lines = []
    w = lines.append
    if commit:
        w(f"Measured on {commit}.")
        w("")
    w("| namespaces | processes | rounds | ifpeer-all (median) | floor (median) |"
      " ifpeer-all/floor: median (quartiles; min..max) | floor'/floor: median (quartiles) |"
      " peak RSS ifpeer-all / floor (KiB) | the same with fewer processes |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in results:
        a, c = r["ratio"]["ifpeer-all/floor"], r["ratio"]["floor'/floor"]
        f = r["fewer"]
        w(f"| {r['k']:,} | {r['processes']:,} | {r['rounds']} |"
          f" {fmtMs(r['wall']['ifpeer-all']['median'])} | {fmtMs(r['wall']['floor']['median'])} |"
          f" {a['median']:.3f} ({a['q1']:.3f}..{a['q3']:.3f}; {a['min']:.3f}..{a['max']:.3f}) |"
          f" {c['median']:.3f} ({c['q1']:.3f}..{c['q3']:.3f}) |"
          f" {r['rss_kib']['ifpeer-all']:,} / {r['rss_kib']['floor']:,} |"
          f" {f['rss_kib']['ifpeer-all']:,} / {f['rss_kib']['floor']:,} at"
          f" {f['processes']:,} processes |")
    w("")
    worst = max(r["ratio"]["ifpeer-all/floor"]["median"] for r in results)
    w(f"- ifpeer-all/floor: worst median {worst:.3f} (target <= {TARGET} at every size): "
      f"{'met' if worst <= TARGET else 'MISSED'}")
    for r in results:
        j = r.get("json_ratio")
        if j:
            w(f"- K={r['k']}: ifpeer-all --json / ifpeer-all: median {j['median']:.3f} "
              f"(quartiles {j['q1']:.3f}..{j['q3']:.3f}; target <= {JSON_TARGET} at 400 "
              f"namespaces): {'met' if j['median'] <= JSON_TARGET else 'MISSED'}")
    w("- user / system CPU per run, mean (ms): " + "; ".join(
        f"K={r['k']}: ifpeer-all {r['user_ms']['ifpeer-all']:.1f} / "
        f"{r['sys_ms']['ifpeer-all']:.1f}, floor {r['user_ms']['floor']:.1f} / "
        f"{r['sys_ms']['floor']:.1f}" for r in results))
    busy = control.warnings([(f"K={r['k']}", r["ratio"]["floor'/floor"]["q1"],
                              r["ratio"]["floor'/floor"]["median"],
                              r["ratio"]["floor'/floor"]["q3"]) for r in results])
    w(f"- control floor'/floor ({control.THRESHOLD_TEXT}): "
      + ("quiet at every size" if not busy else "BUSY"))
    for line in busy:
        w("- " + line)
    counted = [r for r in results if r.get("syscalls")]
    for r in counted:
        s = r["syscalls"]
        w("")
        w(f"System calls per run at K={r['k']} (strace -c -f): ifpeer-all / floor.")
        w("")
        calls = [c for c in COUNTED if c in s["ifpeer-all"] or c in s["floor"]]
        w("| " + " | ".join(calls) + " | others, ifpeer-all only |")
        w("|" + "---:|" * (len(calls) + 1))
        others = {c: v for c, v in s["ifpeer-all"].items() if c not in COUNTED}
        w("| " + " | ".join(f"{s['ifpeer-all'].get(c, 0):,} / {s['floor'].get(c, 0):,}"
                            for c in calls) + " | "
          + ", ".join(f"{c} {v}" for c, v in sorted(others.items())) + " |")
    text = "\n".join(lines) + "\n"
    print(text)
    if out:
        with open(out, "w") as f:
            f.write(text)
    return busy


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true",
                    help="nodes of 100 and 400 namespaces, shorter budgets")
    ap.add_argument("--sizes", default=None,
                    help="namespaces per node, comma-separated (default 100,400,1000)")
    ap.add_argument("--processes", type=int, default=10000, help="processes per node in all")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--cpu", type=int, default=None, help="the CPU to pin to (default: last)")
    ap.add_argument("--json", default=None, help="write the raw results here")
    ap.add_argument("--table", default=None, help="write the report (Markdown) here")
    ap.add_argument("--from-json", default=None, help="report saved results, run nothing")
    ap.add_argument("--no-strace", action="store_true",
                    help="do not count the system calls at the smallest node")
    ap.add_argument("--with-json", action="store_true",
                    help="also time ifpeer-all --json in the same rounds, against the text form")
    ap.add_argument("--child", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--tools", help=argparse.SUPPRESS)
    ap.add_argument("--result", help=argparse.SUPPRESS)
    ap.add_argument("--strace", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--budget", type=float, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--min-rounds", type=int, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--max-rounds", type=int, default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    if args.from_json:
        with open(args.from_json) as f:
            saved = json.load(f)
        control.warn(report(saved["results"], args.table, saved.get("commit")))
        return
    if os.geteuid() != 0:
        sys.exit("run as root: the nodes are built in namespaces of their own")
    sizes = ([int(s) for s in args.sizes.split(",")] if args.sizes
             else list(QUICK if args.quick else FULL))
    budget, lo, hi = (8.0, 3, 31) if args.quick else (40.0, 5, 51)
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    with open("/proc/sys/kernel/pid_max") as f:
        pidMax = int(f.read())
    if pidMax < 2 * args.processes:
        sys.exit(f"kernel.pid_max is {pidMax}: raise it above {2 * args.processes} first")
    commit = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                            stdout=subprocess.PIPE, text=True).stdout.strip() or None
    results = []
    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="ifpeer-all-bench-") as work:
        tools = buildTools(os.path.abspath(args.build), work)
        for k in sizes:
            t0 = time.monotonic()
            resultFile = os.path.join(work, "result.json")
            subprocess.run(
                ["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc",
                 "--kill-child", sys.executable, os.path.abspath(__file__), "--child", str(k),
                 "--processes", str(args.processes), "--tools", json.dumps(tools), "--result",
                 resultFile, "--cpu", str(cpu), "--budget", str(budget), "--min-rounds",
                 str(lo), "--max-rounds", str(hi)]
                + (["--strace"] if k == min(sizes) and not args.no_strace else [])
                + (["--with-json"] if args.with_json else []), check=True)
            with open(resultFile) as f:
                r = json.load(f)
            results.append(r)
            c = r["ratio"]["floor'/floor"]
            print(f"K={k}: {r['processes']} processes, {r['rounds']} rounds, ifpeer-all/floor "
                  f"{r['ratio']['ifpeer-all/floor']['median']:.3f}, floor'/floor "
                  f"{c['median']:.3f} ({time.monotonic() - t0:.0f} s)", flush=True)
    print(f"all sizes: {time.monotonic() - began:.0f} s", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"commit": commit, "results": results}, f, indent=1)
    control.warn(report(results, args.table, commit))


if __name__ == "__main__":
    main()
