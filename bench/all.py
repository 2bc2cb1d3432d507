#!/usr/bin/env python3
"""Benchmark of ifpeer-all's view (not a test): what scanning /proc and building the view adds.

Run as root from the repository's root, after building the default preset:

    python3 bench/all.py                    # K=400 namespaces, N=10000 processes
    python3 bench/all.py --k 50 --n 2000    # a smaller node

In a sandbox of its own (new network, mount and pid namespaces, /proc mounted afresh, a tmpfs
over /run) it builds a node: K network namespaces, each held by a few processes and joined to
the starting namespace by a veth, and more processes in the starting namespace, N in all. Then,
round after round in a fresh order, it times ifpeer-all on that node (whose namespaces have no
name) and ifpeer in a mount namespace where every namespace is bound by hand under the name
ifpeer-all gives it, and prints the ratio of their median times. It also times both in a
network namespace that holds only lo, where the report is short and the difference is the view.
Before any timing the two outputs are compared byte for byte. Everything goes with the sandbox
at the end.
"""

import argparse
import ctypes
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLONE_NEWNS = 0x00020000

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


def child(args):
    libc = ctypes.CDLL(None, use_errno=True)
    subprocess.run(["mount", "-t", "tmpfs", "bench", "/run"], check=True)
    work = tempfile.mkdtemp(prefix="ifpeer-all-bench-")
    holderBinary = os.path.join(work, "holder")
    subprocess.run(["cc", "-O2", "-static", "-x", "c", "-", "-o", holderBinary],
                   input=HOLDER, text=True, check=True)
    holders = []
    try:
        perSpace = max(1, (args.n // 5) // args.k)  # a fifth of the processes in namespaces
        spaces = []
        for i in range(args.k):
            h = startHolder(holderBinary, "net", perSpace)
            holders.append(h)
            spaces.append(h.pid)
        rest = args.n - 2 - perSpace * args.k  # less this script and the sandbox's first
        while rest > 0:
            batch = min(rest, 1000)
            holders.append(startHolder(holderBinary, "host", batch))
            rest -= batch
        ipBatch(["link set lo up"] +
                [f"link add vh{i} type veth peer name eth0 netns {pid}"
                 for i, pid in enumerate(spaces)] +
                [f"addr add {address(2 * i)} dev vh{i}" for i in range(args.k)])
        for i, pid in enumerate(spaces):
            subprocess.run(["nsenter", f"--net=/proc/{pid}/ns/net", "ip", "-b", "-"],
                           input=f"link set lo up\naddr add {address(2 * i + 1)} dev eth0\n",
                           text=True, check=True)
        processes = sum(1 for name in os.listdir("/proc") if name.isdigit())

        # ifpeer's mount namespace: a holder of the names bound by hand.
        binds = "".join(f"touch /run/netns/pid-{pid}; "
                        f"mount --bind /proc/{pid}/ns/net /run/netns/pid-{pid}; "
                        for pid in spaces)
        byHand = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
             "mkdir -p /run/netns; mount -t tmpfs names /run/netns; " + binds +
             "echo ready; exec sleep 100000"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        holders.append(byHand)
        if byHand.stdout.readline() != "ready\n":
            raise RuntimeError("the names could not be bound")
        here = os.open("/proc/self/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)
        there = os.open(f"/proc/{byHand.pid}/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)

        def runIn(fd, argv, out):
            def enter():
                if libc.setns(fd, CLONE_NEWNS) != 0:
                    os._exit(120)
            begin = time.perf_counter()
            subprocess.run(argv, stdout=out, stdin=subprocess.DEVNULL, preexec_fn=enter,
                           check=True, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                           pass_fds=(fd,))
            return time.perf_counter() - begin

        allBinary = os.path.join(args.build, "ifpeer-all")
        ifpeerBinary = os.path.join(args.build, "ifpeer")
        # And each in a network namespace of its own that holds nothing but lo: the difference
        # of these two is the view alone (the scan and the binds), without the report's noise.
        commands = {"ifpeer-all": (here, [allBinary]), "ifpeer": (there, [ifpeerBinary]),
                    "ifpeer-all alone": (here, ["unshare", "--net", allBinary]),
                    "ifpeer alone": (here, ["unshare", "--net", ifpeerBinary])}
        outputs = {}
        for name, (fd, argv) in list(commands.items())[:2]:
            with tempfile.TemporaryFile() as out:
                runIn(fd, argv, out)
                out.seek(0)
                outputs[name] = out.read()
        if outputs["ifpeer-all"] != outputs["ifpeer"]:
            raise RuntimeError("ifpeer-all's report differs from ifpeer's with the names bound")
        if outputs["ifpeer"].count(b"Peer in namespace: pid-") != args.k:
            raise RuntimeError("not every veth's peer was found")

        times = {name: [] for name in commands}
        with open(os.devnull, "wb") as devnull:
            for _ in range(args.rounds):
                order = list(commands)
                random.shuffle(order)
                for name in order:
                    fd, argv = commands[name]
                    times[name].append(runIn(fd, argv, devnull))
        medianAll = statistics.median(times["ifpeer-all"])
        medianIfpeer = statistics.median(times["ifpeer"])
        print(f"node: {args.k} network namespaces with a veth each, {processes} processes "
              f"in /proc, {args.rounds} rounds")
        print(f"ifpeer (names bound by hand): median {medianIfpeer * 1000:.1f} ms "
              f"(min {min(times['ifpeer']) * 1000:.1f})")
        print(f"ifpeer-all (no names):        median {medianAll * 1000:.1f} ms "
              f"(min {min(times['ifpeer-all']) * 1000:.1f})")
        print(f"ratio ifpeer-all/ifpeer: {medianAll / medianIfpeer:.3f}; "
              f"added {(medianAll - medianIfpeer) * 1000:.1f} ms; "
              f"allowed: {max(0.05 * medianIfpeer, 0.020) * 1000:.1f} ms")
        medianView = statistics.median(times["ifpeer-all alone"])
        medianBare = statistics.median(times["ifpeer alone"])
        print(f"in a namespace with lo alone: ifpeer-all median {medianView * 1000:.1f} ms, "
              f"ifpeer {medianBare * 1000:.1f} ms: the view takes "
              f"{(medianView - medianBare) * 1000:.1f} ms")
    finally:
        for h in holders:
            try:
                os.killpg(h.pid, signal.SIGTERM) if h.args[0] == holderBinary else h.kill()
            except ProcessLookupError:
                pass
        subprocess.run(["rm", "-rf", work], check=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--k", type=int, default=400, help="network namespaces")
    ap.add_argument("--n", type=int, default=10000, help="processes in all")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    if os.geteuid() != 0:
        sys.exit("run as root: the node is built in namespaces of its own")
    args.build = os.path.abspath(args.build)
    sys.exit(subprocess.run(
        ["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc", "--kill-child",
         sys.executable, os.path.abspath(__file__), "--child", "--k", str(args.k), "--n",
         str(args.n), "--rounds", str(args.rounds), "--build", args.build]).returncode)


if __name__ == "__main__":
    main()
