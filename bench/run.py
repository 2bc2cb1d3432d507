#!/usr/bin/env python3
"""Benchmark of ifpeer against a C floor and an iproute2 script (not a test).

Run as root from the repository's root:

    python3 bench/run.py            # every scenario: 21 minutes on a busy 15-processor machine
    python3 bench/run.py --quick    # the small scenarios only, shorter budgets: 1 min 37 s there
    python3 bench/run.py --in 'node K=60' -- valgrind --tool=callgrind build/default/ifpeer
                                    # one scenario built, one command run in it (a profiler, say)

Each scenario is built once, in a sandbox of its own (unshare --net --mount, a tmpfs over /run,
ip netns add), and torn down at the end. In it the commands run alternately, one round after
another in a fresh order each round, pinned to one CPU, output to /dev/null. Before any
timing, ifpeer's output is compared byte for byte with the floor's and the script's. When the
floor timed against itself shows a busy machine (bench/control.py), a warning says so on
standard error and in the report. The durations are those of docs/performance.md ("How long it
takes"); an idle machine is faster.
"""

import argparse
import json
import math
import os
import random
import re
import shlex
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
SELF = "floor'/floor"  # the floor timed against itself

FULL = (
    [("links", {"L": l, "A": a}) for l in (100, 500, 1000) for a in (1, 4)]
    + [("node", {"K": k}) for k in (50, 100, 200, 400)]
    + [("deep", {"K": k}) for k in (100, 400)]
    + [("startup", {})]
)
QUICK = [("links", {"L": 100, "A": 1}), ("links", {"L": 100, "A": 4}),
         ("node", {"K": 50}), ("node", {"K": 100}), ("deep", {"K": 100}), ("startup", {})]

# The system calls whose counts the report's topology prescribes.
PRESCRIBED = ["socket", "bind", "sendto", "getsockname", "recvfrom", "setns", "openat", "close",
              "write", "newfstatat", "getdents64", "ioctl"]


def scenarioName(kind, params):
    return kind + "".join(f" {k}={v}" for k, v in params.items())


# ---------------------------------------------------------------- topology

NETS = ["192.0.2", "198.51.100", "203.0.113"]


def address(interface, k):
    """The k-th test address of interface number `interface`; distinct for distinct k."""
    host = 1 + (interface + 64 * (k // 3)) % 250
    return f"{NETS[k % 3]}.{host}/24"


def podName(i):
    # Multiplicative hash: the names sort in an order unlike the order of creation.
    return "pod-%08x" % ((i * 2654435761) % 2**32)


def ipBatch(lines, netns=None):
    cmd = ["ip"] + (["-n", netns] if netns else []) + ["-b", "-"]
    subprocess.run(cmd, input="\n".join(lines) + "\n", text=True, check=True)


def buildTopology(kind, p):
    """Builds the scenario in the current sandbox and returns its model:
    start: list of links in dump order (name, naddr, veth, peerNs or None, peerName)
    spaces: {ns: [(name, naddr, veth)]} in dump order; peer pairs are recorded by name."""
    ipBatch(["link set lo up"])
    start = [{"name": "lo", "naddr": 1, "veth": False, "peerNs": None}]
    spaces = {}
    if kind == "links":
        lines = []
        for i in range(p["L"]):
            lines.append(f"link add va{i} type veth peer name vb{i}")
        for i in range(p["L"]):
            for end, name in ((2 * i, f"va{i}"), (2 * i + 1, f"vb{i}")):
                for k in range(p["A"]):
                    lines.append(f"addr add {address(end, k)} dev {name}")
        ipBatch(lines)
        # The kernel lists each pair's peer end first (it is registered first).
        for i in range(p["L"]):
            for name in (f"vb{i}", f"va{i}"):
                start.append({"name": name, "naddr": p["A"], "veth": True, "peerNs": None})
    elif kind in ("node", "deep"):
        names = [podName(i) for i in range(p["K"])]
        for n in names:
            subprocess.run(["ip", "netns", "add", n], check=True)
        if kind == "node":
            lines = []
            for i, n in enumerate(names):
                lines.append(f"link add vh{i} type veth peer name eth0 netns {n}")
                lines.append(f"addr add {address(2 * i, 0)} dev vh{i}")
            ipBatch(lines)
            for i, n in enumerate(names):
                ipBatch(["link set lo up", f"addr add {address(2 * i + 1, 0)} dev eth0"], n)
                start.append({"name": f"vh{i}", "naddr": 1, "veth": True, "peerNs": n,
                              "peerName": "eth0"})
                spaces[n] = [("lo", 1, False), ("eth0", 1, True)]
        else:
            last = sorted(names)[-1]
            # A high index: the unrelated pairs' own peer-link indices (2 and 3 in their
            # namespaces) must not equal it, or the first namespace would hold a match.
            ipBatch([f"link add vdeep index 50000 type veth peer name eth0 netns {last}",
                     f"addr add {address(0, 0)} dev vdeep"])
            start.append({"name": "vdeep", "naddr": 1, "veth": True, "peerNs": last,
                          "peerName": "eth0"})
            for i, n in enumerate(names):
                lines = ["link set lo up", "link add u0 type veth peer name u1",
                         f"addr add {address(2 * i + 2, 0)} dev u0",
                         f"addr add {address(2 * i + 3, 0)} dev u1"]
                if n == last:
                    lines.append(f"addr add {address(1, 0)} dev eth0")
                ipBatch(lines, n)
                # The kernel's dump order: lo, then links by index (eth0 came first in last).
                links = [("lo", 1, False)]
                if n == last:
                    links.append(("eth0", 1, True))
                links += [("u1", 1, True), ("u0", 1, True)]
                spaces[n] = links
    return {"start": start, "spaces": spaces}


def prescribedCounts(model):
    """System calls that the prescribed exchanges make for the model, beyond process start."""
    start, spaces = model["start"], model["spaces"]
    entries = sorted(spaces)
    dumps = 1
    writes = 0
    opens = 1
    closes = 1  # origNS
    setns = 0
    lstats = 0
    for link in start:
        dumps += 1
        writes += 4 + link["naddr"] + 1
        if not link["veth"]:
            continue
        writes += 1
        opens += 1
        closes += 1
        lstats += len(entries)
        visits = len(entries)
        if link["peerNs"] is not None:
            visits = entries.index(link["peerNs"]) + 1
        opens += visits
        closes += visits
        setns += 2 * visits
        dumps += visits
        if link["peerNs"] is None:
            writes += 1
        else:
            remote = spaces[link["peerNs"]]
            peer = next(l for l in remote if l[0] == link["peerName"])
            dumps += 1 + len(remote)
            writes += 1 + peer[1] + 1 + sum(1 + l[1] for l in remote)
    closes += dumps
    return {"socket": dumps, "bind": dumps, "sendto": dumps, "getsockname": dumps,
            "recvfrom": None, "setns": setns, "openat": opens, "close": closes,
            "write": writes, "newfstatat": lstats, "getdents64": None, "ioctl": 1}


# ---------------------------------------------------------------- measuring

def spawnTimed(argv, env, timer):
    out = subprocess.run([timer] + argv, env=env, stdout=subprocess.PIPE, check=True).stdout
    wall, user, system, rss, status, faults = (int(x) for x in out.split())
    if status != 0:
        raise RuntimeError(f"{argv} exited with status {status}")
    return {"wall": wall / 1e9, "user": user / 1e6, "sys": system / 1e6, "rss": rss,
            "minflt": faults}


def captured(argv, env):
    return subprocess.run(argv, env=env, stdout=subprocess.PIPE, check=True).stdout


def callgrindCount(argv, env):
    """Instructions run in user space, dynamic loader included, counted by callgrind."""
    with tempfile.TemporaryDirectory(prefix="ifpeer-callgrind-") as work:
        done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file="
                               + os.path.join(work, "out")] + argv, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              check=True)
        m = re.search(r"Collected : (\d+)", done.stderr)
        return int(m.group(1)) if m else None


def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def child(args):
    """Runs inside the sandbox: builds one scenario, checks, times and counts."""
    kind, params = args.child, json.loads(args.params)
    tools = json.loads(args.tools)
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "ifpeer-bench", "/run"],
                   check=True)
    os.mkdir("/run/netns")
    t0 = time.monotonic()
    model = buildTopology(kind, params)
    built = time.monotonic() - t0
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}

    commands = {"ifpeer": [tools["ifpeer"]], "floor": [tools["floor"]],
                "floor'": [tools["floor"]], "iproute2": ["/bin/sh", tools["script"]]}
    if kind == "startup":
        commands["hello-c-static"] = [tools["hello_c"]]
        commands["hello-c++"] = [tools["hello_cpp"]]
        if tools.get("ifpeer_static"):
            commands["ifpeer-static"] = [tools["ifpeer_static"]]

    reference = captured(commands["ifpeer"], env)
    outputs = {"floor": captured(commands["floor"], env) == reference,
               "iproute2": captured(commands["iproute2"], env) == reference}
    if not outputs["floor"]:
        raise RuntimeError(f"{scenarioName(kind, params)}: floor output differs from ifpeer's")
    if "ifpeer-static" in commands and captured(commands["ifpeer-static"], env) != reference:
        raise RuntimeError(f"{scenarioName(kind, params)}: the static ifpeer's output differs")

    os.sched_setaffinity(0, {args.cpu})
    # The iproute2 script runs hundreds of processes and mount namespaces whose teardown goes
    # on in the kernel after it exits; it is timed in rounds of its own, after the others, so
    # that it disturbs none of their samples.
    names = [n for n in commands if n != "iproute2"]
    # One untimed round warms the caches and gives the cost of a round.
    t0 = time.monotonic()
    for n in names:
        spawnTimed(commands[n], env, tools["timed"])
    roundCost = time.monotonic() - t0
    rounds = int(max(args.min_rounds, min(args.max_rounds, args.budget / max(roundCost, 1e-6))))
    samples = {n: [] for n in commands}
    # A fresh order every round, from a fixed seed: no command always follows the same one
    # (the script, say, whose many processes leave the caches cold for whatever comes next).
    shuffle = random.Random(20261220)
    for r in range(rounds):
        order = names[:]
        shuffle.shuffle(order)
        for n in order:
            samples[n].append(spawnTimed(commands[n], env, tools["timed"]))
    t0 = time.monotonic()
    spawnTimed(commands["iproute2"], env, tools["timed"])
    scriptCost = time.monotonic() - t0
    scriptRounds = int(max(3, min(rounds, args.budget / 2 / max(scriptCost, 1e-6))))
    for _ in range(scriptRounds):
        samples["iproute2"].append(spawnTimed(commands["iproute2"], env, tools["timed"]))

    def ratios(a, b):
        return [x["wall"] / y["wall"] for x, y in zip(samples[a], samples[b])]

    result = {"scenario": scenarioName(kind, params), "kind": kind, "params": params,
              "build_s": built, "rounds": rounds, "outputs_equal": outputs,
              "lines": reference.count(b"\n"), "median": {}, "user_share": {}, "rss_kib": {},
              "minflt": {}, "user_ms": {}, "ratio": {}, "ratio_range": {}}
    for n in commands:
        s = samples[n]
        result["median"][n] = statistics.median(x["wall"] for x in s)
        # CPU times come in scheduler ticks: the share is taken over all rounds together.
        cpu = sum(x["user"] + x["sys"] for x in s)
        result["user_share"][n] = sum(x["user"] for x in s) / cpu if cpu > 0 else 0.0
        result["rss_kib"][n] = max(x["rss"] for x in s)
        result["minflt"][n] = statistics.median(x["minflt"] for x in s)
        # The mean, not the median: a run shorter than a tick often gets no tick at all.
        result["user_ms"][n] = sum(x["user"] for x in s) / len(s) * 1e3
    for a, b in (("ifpeer", "floor"), ("floor'", "floor")) + (
            (("ifpeer", "hello-c++"), ("hello-c++", "hello-c-static"))
            if kind == "startup" else ()) + (
            (("ifpeer-static", "hello-c-static"),) if "ifpeer-static" in commands else ()):
        rs = ratios(a, b)
        result["ratio"][f"{a}/{b}"] = statistics.median(rs)
        result["ratio_range"][f"{a}/{b}"] = [min(rs), max(rs)]
    q1, _, q3 = control.quartiles(ratios("floor'", "floor"))
    result["control_quartiles"] = [q1, q3]
    # Not paired by round: the ratio of the medians.
    result["ratio"]["iproute2/floor"] = result["median"]["iproute2"] / result["median"]["floor"]
    result["script_rounds"] = scriptRounds

    os.sched_setaffinity(0, set(range(os.cpu_count())))
    result["prescribed"] = prescribedCounts(model)
    # strace stops the program at every system call: past about 10^5 calls a count takes
    # minutes, so the largest scenarios are counted only on request.
    if args.instructions:
        result["instructions"] = {n: callgrindCount(commands[n], env)
                                  for n in ("ifpeer", "floor")}
    if args.strace_all or result["prescribed"]["socket"] < 20000:
        result["syscalls"] = {"ifpeer": straceCounts(commands["ifpeer"], env),
                              "floor": straceCounts(commands["floor"], env)}

    subprocess.run(["ip", "-all", "netns", "delete"], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(args.result, "w") as f:
        json.dump(result, f)


def childRun(args):
    """Runs inside the sandbox: builds one scenario and runs one command in it."""
    kind, params = args.child_run, json.loads(args.params)
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "ifpeer-bench", "/run"],
                   check=True)
    os.mkdir("/run/netns")
    buildTopology(kind, params)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
    status = subprocess.run(args.command, env=env, check=False).returncode
    subprocess.run(["ip", "-all", "netns", "delete"], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sys.exit(status)


def parseScenario(text):
    """'node K=60' -> ("node", {"K": 60}): any size, not only the benchmark's own."""
    kind, *rest = text.split()
    if kind not in ("links", "node", "deep", "startup"):
        sys.exit(f"unknown scenario kind {kind!r}")
    return kind, {k: int(v) for k, v in (item.split("=", 1) for item in rest)}


# ---------------------------------------------------------------- set-up and report

def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def buildTools(build, work, staticBuild=None):
    # A build tree is brought up to date; a bare directory with a built ifpeer and its
    # CMakeFiles/ifpeer.dir/{flags.make,link.txt} (a saved build, say) is taken as it is.
    if os.path.exists(os.path.join(build, "CMakeCache.txt")):
        run(["cmake", "--build", build, "--target", "ifpeer"], stdout=subprocess.DEVNULL)
    tools = {"ifpeer": os.path.join(build, "ifpeer"), "script": os.path.join(HERE,
                                                                             "iproute2-report.sh")}
    # The static build (the static preset's tree), timed at start-up against the static C hello.
    if staticBuild and os.path.exists(os.path.join(staticBuild, "CMakeCache.txt")):
        run(["cmake", "--build", staticBuild, "--target", "ifpeer"], stdout=subprocess.DEVNULL)
        tools["ifpeer_static"] = os.path.join(staticBuild, "ifpeer")
    tools["floor"] = os.path.join(work, "floor")
    run(["cc", "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-o", tools["floor"],
         os.path.join(HERE, "floor.c")])
    tools["timed"] = os.path.join(work, "timed")
    run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-o", tools["timed"],
         os.path.join(HERE, "timed.c")])
    hello_c = os.path.join(work, "hello.c")
    with open(hello_c, "w") as f:
        f.write('#include <stdio.h>\nint main(void) { puts("hello, world"); return 0; }\n')
    tools["hello_c"] = os.path.join(work, "hello-c")
    run(["cc", "-O2", "-static", "-o", tools["hello_c"], hello_c])
    # The C++ hello world is compiled and linked with ifpeer's own flags and link line.
    hello_cpp = os.path.join(work, "hello.cpp")
    with open(hello_cpp, "w") as f:
        f.write('#include <iostream>\nint main() { std::cout << "hello, world\\n"; }\n')
    flags = ""
    with open(os.path.join(build, "CMakeFiles/ifpeer.dir/flags.make")) as f:
        for line in f:
            if line.startswith("CXX_FLAGS ="):
                flags = line.split("=", 1)[1]
    hello_o = os.path.join(work, "hello.o")
    run(["c++"] + shlex.split(flags) + ["-c", "-o", hello_o, hello_cpp])
    with open(os.path.join(build, "CMakeFiles/ifpeer.dir/link.txt")) as f:
        link = shlex.split(f.read())
    tools["hello_cpp"] = os.path.join(work, "hello-cpp")
    out = []
    skip = False
    for tok in link:
        if skip:
            skip = False
            continue
        if tok == "-o":
            skip = True
            continue
        if tok.endswith(".o") or tok.endswith(".a"):
            continue
        out.append(tok)
    run(out + [hello_o, "-o", tools["hello_cpp"]])
    return tools


def checkLimits(scenarios):
    most = max([p.get("K", 0) for _, p in scenarios] + [0])
    links = max([2 * p.get("L", 0) for _, p in scenarios] + [0])
    with open("/proc/sys/user/max_net_namespaces") as f:
        maxNs = int(f.read())
    with open("/proc/sys/user/max_mnt_namespaces") as f:
        maxMnt = int(f.read())
    print(f"kernel limits: user.max_net_namespaces={maxNs} user.max_mnt_namespaces={maxMnt}; "
          f"needed: {most + 2} network namespaces, {links + 1} links in one")
    if maxNs < most + 2 or maxMnt < 4:
        sys.exit("raise user.max_net_namespaces / user.max_mnt_namespaces first")


def fmtTime(s):
    return f"{s * 1e3:.2f} ms" if s < 10 else f"{s:.1f} s"


def busyWarnings(results):
    """One line per scenario whose control shows a busy machine (see bench/control.py)."""
    checked = []
    for r in results:
        if r["kind"] == "startup":
            continue
        median = r["ratio"][SELF]
        # Results saved before the quartiles were kept are judged by their median alone.
        q1, q3 = r.get("control_quartiles", [median, median])
        checked.append((r["scenario"], q1, median, q3))
    return control.warnings(checked)


def report(results, out):
    lines = []
    w = lines.append
    w("| scenario | rounds | ifpeer | floor | iproute2 | ifpeer/floor | floor'/floor |"
      " iproute2/floor (medians) | user share ifpeer / floor | user time ifpeer / floor (mean) |"
      " user ifpeer/floor | peak RSS ifpeer / floor (KiB) |"
      " minor page faults ifpeer / floor (median) |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in results:
        m, q = r["median"], r["ratio"]
        u = r.get("user_ms")
        userCells = (f"{u['ifpeer']:.3f} / {u['floor']:.3f} ms | "
                     f"{u['ifpeer'] / u['floor']:.2f}" if u and u["floor"] > 0 else
                     (f"{u['ifpeer']:.3f} / 0 ms | –" if u else "– | –"))
        w(f"| {r['scenario']} | {r['rounds']} | {fmtTime(m['ifpeer'])} | {fmtTime(m['floor'])} |"
          f" {fmtTime(m['iproute2'])} | {q['ifpeer/floor']:.3f} | {q[SELF]:.3f} |"
          f" {q['iproute2/floor']:.2f} | {r['user_share']['ifpeer']:.0%} / "
          f"{r['user_share']['floor']:.0%} | {userCells} |"
          f" {r['rss_kib']['ifpeer']} / {r['rss_kib']['floor']} |"
          f" {r.get('minflt', {}).get('ifpeer', '-')} / {r.get('minflt', {}).get('floor', '-')} |")
    counted = [r for r in results if r.get("instructions")]
    if counted:
        w("")
        w("User-space instructions per run (callgrind, dynamic loader included): ifpeer / floor.")
        w("")
        w("| scenario | ifpeer | floor | ifpeer/floor |")
        w("|---|---:|---:|---:|")
        for r in counted:
            i = r["instructions"]
            w(f"| {r['scenario']} | {i['ifpeer']:,} | {i['floor']:,} |"
              f" {i['ifpeer'] / i['floor']:.2f} |")
    timed = [r for r in results if r["kind"] != "startup"]
    verdict = []
    if timed:
        ratios = [r["ratio"]["ifpeer/floor"] for r in timed]
        selfs = [r["ratio"][SELF] for r in timed]
        g, worst = geomean(ratios), max(ratios)
        verdict.append(f"ifpeer/floor wall time: geometric mean {g:.3f} (target <= 1.05), worst "
                       f"{worst:.3f} (target <= 1.10): {'met' if g <= 1.05 and worst <= 1.10 else 'MISSED'}")
        busy = busyWarnings(timed)
        verdict.append(f"floor'/floor (floor timed against itself): medians "
                       f"{min(selfs):.3f} .. {max(selfs):.3f} (wanted: {control.THRESHOLD_TEXT}"
                       f" in every scenario): {'BUSY' if busy else 'quiet'}")
        verdict += busy
        rssOk = all(r["rss_kib"]["ifpeer"] - r["rss_kib"]["floor"] <= 2048 for r in results)
        worstRss = max(r["rss_kib"]["ifpeer"] - r["rss_kib"]["floor"] for r in results)
        verdict.append(f"peak RSS: ifpeer at most {worstRss} KiB above the floor (target <= 2048):"
                       f" {'met' if rssOk else 'MISSED'}")
        users = [(r["user_ms"]["ifpeer"] / r["user_ms"]["floor"], r["scenario"]) for r in timed
                 if r.get("user_ms") and r["user_ms"]["floor"] > 0]
        if users:
            worstUser = max(users)
            verdict.append(f"user time ifpeer/floor (means over the rounds; tick-sampled): worst "
                           f"{worstUser[0]:.2f} ({worstUser[1]}) (target <= 1.5): "
                           f"{'met' if worstUser[0] <= 1.5 else 'MISSED'}")
        counts = [(r["instructions"]["ifpeer"] / r["instructions"]["floor"], r["scenario"])
                  for r in timed if r.get("instructions")]
        if counts:
            worstCount = max(counts)
            verdict.append(f"user-space instructions ifpeer/floor (callgrind): worst "
                           f"{worstCount[0]:.2f} ({worstCount[1]}), geometric mean "
                           f"{geomean([c for c, _ in counts]):.2f}")
    for r in results:
        if r["kind"] == "startup":
            m, q = r["median"], r["ratio"]
            verdict.append(
                f"start-up: ifpeer {fmtTime(m['ifpeer'])}, C++ hello world (linked like ifpeer) "
                f"{fmtTime(m['hello-c++'])}, static C hello world {fmtTime(m['hello-c-static'])},"
                f" floor {fmtTime(m['floor'])}; ifpeer/C++ hello {q['ifpeer/hello-c++']:.3f} "
                f"(target <= 1.2): {'met' if q['ifpeer/hello-c++'] <= 1.2 else 'MISSED'}; "
                f"C++ hello/static C hello {q['hello-c++/hello-c-static']:.2f}")
            if "ifpeer-static/hello-c-static" in q:
                ratio = q["ifpeer-static/hello-c-static"]
                verdict.append(
                    f"start-up of the static build: ifpeer-static {fmtTime(m['ifpeer-static'])}, "
                    f"static C hello world {fmtTime(m['hello-c-static'])}; "
                    f"ifpeer-static/static C hello {ratio:.3f} (target <= 1.1): "
                    f"{'met' if ratio <= 1.1 else 'MISSED'}")
    w("")
    for v in verdict:
        w("- " + v)
    w("")
    w("System calls per run (strace -c -f): ifpeer / floor / prescribed by the topology "
      "(recvfrom and getdents64 as the kernel needs: the floor's count).")
    w("")
    w("| scenario | " + " | ".join(PRESCRIBED) + " | others, ifpeer only |")
    w("|---|" + "---:|" * (len(PRESCRIBED) + 1))
    base = next((r for r in results if r["kind"] == "startup" and "syscalls" in r), None)

    def fixed(program, call):
        # Process start-up (the dynamic loader, for one) is the same in every scenario; what it
        # adds to the prescribed calls is read off the startup scenario.
        if base is None:
            return 0
        p = base["prescribed"][call]
        floorCount = base["syscalls"]["floor"].get(call, 0)
        return base["syscalls"][program].get(call, 0) - (floorCount if p is None else p)

    mismatches = []
    for r in results:
        if "syscalls" not in r:
            w(f"| {r['scenario']} | " + " | ".join(
                f"– / – / {r['prescribed'][c] if r['prescribed'][c] is not None else '–'}"
                for c in PRESCRIBED) + " | not counted (--strace-all) |")
            continue
        s, pre = r["syscalls"], r["prescribed"]
        cells = []
        for c in PRESCRIBED:
            a, b = s["ifpeer"].get(c, 0), s["floor"].get(c, 0)
            p = pre[c] if pre[c] is not None else b
            cells.append(f"{a} / {b} / {p}")
            if a - fixed("ifpeer", c) != p or b - fixed("floor", c) != p:
                mismatches.append(f"{r['scenario']}: {c} ifpeer {a}, floor {b}, prescribed {p}")
        others = {k: v for k, v in s["ifpeer"].items() if k not in PRESCRIBED}
        cells.append(", ".join(f"{k} {v}" for k, v in sorted(others.items())))
        w(f"| {r['scenario']} | " + " | ".join(cells) + " |")
    w("")
    for program in ("ifpeer", "floor"):
        extra = {c: fixed(program, c) for c in PRESCRIBED if fixed(program, c)}
        w(f"- {program}'s fixed start-up calls among these (the same in every scenario): "
          + (", ".join(f"{c} {v:+d}" for c, v in extra.items()) or "none"))
    w("- prescribed counts, beyond that fixed start-up: " +
      ("all equal" if not mismatches else "DIFFER: " + "; ".join(mismatches)))
    w("- outputs: ifpeer = floor byte for byte in every scenario; ifpeer = iproute2 script in "
      + ", ".join(r["scenario"] for r in results if r["outputs_equal"]["iproute2"]))
    text = "\n".join(lines) + "\n"
    print(text)
    if out:
        with open(out, "w") as f:
            f.write(text)
    return busyWarnings(results)


def plot(results, image):
    """Wall time against K (node) and against L (links) with Debian's gnuplot, as SVG or PNG."""
    with tempfile.TemporaryDirectory(prefix="ifpeer-plot-") as work:
        series = {}
        for r in results:
            if r["kind"] == "node":
                series.setdefault("node", []).append((r["params"]["K"], r["median"]))
            elif r["kind"] == "links":
                series.setdefault(f"links{r['params']['A']}", []).append(
                    (r["params"]["L"], r["median"]))
        for name, rows in series.items():
            with open(os.path.join(work, name + ".dat"), "w") as f:
                for x, m in sorted(rows):
                    f.write(f"{x} {m['ifpeer'] * 1e3} {m['floor'] * 1e3} {m['iproute2'] * 1e3}\n")
        terminal = ("pngcairo size 1200,500 font 'sans,10'" if image.endswith(".png")
                    else "svg size 1200,500 dynamic font 'sans,11'")
        lines = [f"set terminal {terminal}", f"set output '{image}'", "set multiplot layout 1,2",
                 "set logscale xy", "set grid", "set key top left", "set ylabel 'wall time, ms'"]
        programs = [(2, "ifpeer", "#1f77b4"), (3, "C floor", "#2ca02c"),
                    (4, "iproute2 script", "#d62728")]
        if "node" in series:
            plots = [f"'{work}/node.dat' using 1:{c} with linespoints lw 2 lc rgb '{col}' "
                     f"title '{t}'" for c, t, col in programs]
            lines += ["set title 'node: K namespaces, one veth each'", "set xlabel 'K'",
                      "plot " + ", ".join(plots)]
        plots = []
        for a, dash in (("1", 1), ("4", 2)):
            if f"links{a}" in series:
                plots += [f"'{work}/links{a}.dat' using 1:{c} with linespoints lw 2 dt {dash} "
                          f"lc rgb '{col}' title '{t}, A={a}'" for c, t, col in programs]
        if plots:
            lines += ["set title 'links: L veth pairs in one namespace, A addresses per end'",
                      "set xlabel 'L'", "plot " + ", ".join(plots)]
        lines.append("unset multiplot")
        script = os.path.join(work, "plot.gp")
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")
        run(["gnuplot", script])


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small scenarios and short budgets")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--static", default=os.path.join(ROOT, "build", "static"),
                    help="the static build whose ifpeer the start-up scenario times too "
                         "(left out where it is not configured)")
    ap.add_argument("--cpu", type=int, default=None, help="the CPU to pin to (default: last)")
    ap.add_argument("--only", default=None, help="regular expression on scenario names")
    ap.add_argument("--json", default=None, help="write the raw results here")
    ap.add_argument("--table", default=None, help="write the report (Markdown) here")
    ap.add_argument("--plot", default=None, help="draw the growth (file.svg or file.png; gnuplot)")
    ap.add_argument("--from-json", default=None, help="report and plot saved results, run nothing")
    ap.add_argument("--strace-all", action="store_true",
                    help="count system calls in the largest scenarios too (slow)")
    ap.add_argument("--instructions", action="store_true",
                    help="also count the user-space instructions of ifpeer and the floor once "
                         "per scenario with callgrind (valgrind)")
    ap.add_argument("--in", dest="scenario", default=None,
                    help="build this one scenario ('node K=60', 'links L=100 A=4') in a sandbox "
                         "and run the command after -- in it, with the benchmark's environment "
                         "(wrap it in env(1) for more), in the current directory")
    ap.add_argument("command", nargs="*", help=argparse.SUPPRESS)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--child-run", help=argparse.SUPPRESS)
    ap.add_argument("--params", help=argparse.SUPPRESS)
    ap.add_argument("--tools", help=argparse.SUPPRESS)
    ap.add_argument("--result", help=argparse.SUPPRESS)
    ap.add_argument("--budget", type=float, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--min-rounds", type=int, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--max-rounds", type=int, default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    if args.child_run:
        childRun(args)
        return
    if args.from_json:
        with open(args.from_json) as f:
            results = json.load(f)
        control.warn(report(results, args.table))
        if args.plot:
            plot(results, os.path.abspath(args.plot))
        return
    if os.geteuid() != 0:
        sys.exit("run as root: the scenarios are built in network namespaces")
    if args.scenario:
        if not args.command:
            sys.exit("--in needs a command after --")
        kind, params = parseScenario(args.scenario)
        checkLimits([(kind, params)])
        sys.exit(subprocess.run(["unshare", "--net", "--mount", sys.executable,
                                 os.path.abspath(__file__), "--child-run", kind, "--params",
                                 json.dumps(params), "--"] + args.command).returncode)
    scenarios = QUICK if args.quick else FULL
    if args.only:
        scenarios = [s for s in scenarios if re.search(args.only, scenarioName(*s))]
    budget, lo, hi = (3.0, 5, 31) if args.quick else (20.0, 7, 101)
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    checkLimits(scenarios)
    results = []
    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="ifpeer-bench-") as work:
        tools = buildTools(os.path.abspath(args.build), work, os.path.abspath(args.static))
        for kind, params in scenarios:
            t0 = time.monotonic()
            resultFile = os.path.join(work, "result.json")
            run(["unshare", "--net", "--mount", sys.executable, os.path.abspath(__file__),
                 "--child", kind, "--params", json.dumps(params), "--tools", json.dumps(tools),
                 "--result", resultFile, "--cpu", str(cpu), "--budget", str(budget),
                 "--min-rounds", str(lo), "--max-rounds", str(hi)]
                + (["--strace-all"] if args.strace_all else [])
                + (["--instructions"] if args.instructions else []))
            with open(resultFile) as f:
                r = json.load(f)
            results.append(r)
            print(f"{r['scenario']}: {r['rounds']} rounds, ifpeer/floor "
                  f"{r['ratio']['ifpeer/floor']:.3f}, floor'/floor {r['ratio'][SELF]:.3f} "
                  f"({time.monotonic() - t0:.0f} s)", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    print(f"all scenarios: {time.monotonic() - began:.0f} s", flush=True)
    control.warn(report(results, args.table))
    if args.plot:
        plot(results, os.path.abspath(args.plot))


if __name__ == "__main__":
    main()
