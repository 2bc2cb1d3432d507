#!/usr/bin/env python3
# Writes the seeds of view_fuzzer into corpus/view/: a few small hosts in the input layout that
# view_fuzzer.cpp describes (decode()). Run it again after changing that layout:
#   python3 fuzz/view-seeds.py
import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus" / "view"

# The lists of view_fuzzer.cpp, by position.
STEPS = ["openProcess", "openNamespace", "statNamespace", "openCgroup", "readCgroup",
         "userNamespace", "ownerUid", "bind"]
ERRORS = ["EACCES", "EPERM", "ENOENT", "ESRCH", "EIO", "ELOOP", "ENOSPC", "EINVAL"]
HOST_CALLS = ["unshare", "mount", "stat", "readlink", "mknod", "mkdir", "symlink", "unlink",
              "open", "readDirectory", "setns"]
HOST_PATHS = ["", "/", "/var/run", "/var/run/netns", "/proc", "/proc/self/mountinfo",
              "/proc/1/ns/cgroup", "/sys/fs/cgroup", "/var/run/netns/n0", "/var/run/netns/h1",
              "/var/run/netns/pid-2"]
ENTRY_KINDS = ["regularFile", "directory", "symlink", "startingNamespace"]

DOCKER = "3f4e5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081"


def u8(v):
    return struct.pack("<B", v)


def piece(data):
    data = data.encode() if isinstance(data, str) else data
    return struct.pack("<H", len(data)) + data


def space(label, unnamed, named):
    """The byte that picks a namespace: "start", "nK" or "uK"."""
    if label == "start":
        return 0
    if label.startswith("n"):
        return 1 + int(label[1:])
    return 1 + named + int(label[1:])


def owner(uid):
    """The byte of an owner: 0 root, 1000 + k, or 65534."""
    return 0 if uid == 0 else 0xff if uid == 65534 else 0x80 | (uid - 1000)


def host(unnamed=1, named=0, owners=(), entries=(), processes=(), cgroup_owners=(),
         fault=None, own_cgroup_namespace=False, unprivileged=False, mountinfo=None):
    switches = (1 if own_cgroup_namespace else 0) | (0x0e if unprivileged else 0)
    switches |= 0x10 if mountinfo is not None else 0
    data = u8(switches) + u8((unnamed - 1) | named << 3 | len(entries) << 5)
    for k in range(unnamed):
        data += u8(owner(dict(owners).get(k, 0)))
    for kind, to_named in entries:
        data += u8(ENTRY_KINDS.index(kind) | (0x10 if to_named else 0))
    data += u8(len(processes))
    pid = 0
    for p in processes:
        assert 1 <= p["pid"] - pid <= 8, "the input steps pids by 1 to 8"
        data += u8(p["pid"] - pid - 1)
        pid = p["pid"]
        data += u8(space(p["space"], unnamed, named))
        cgroup = p.get("cgroup")
        data += u8(0 if cgroup is None else 1 if cgroup == "endless" else 2)
        data += piece(b"" if cgroup in (None, "endless") else cgroup)
        ends = STEPS.index(p["ends"]) + 1 if "ends" in p else 0
        moves = STEPS.index(p["moves"]) + 1 if "moves" in p else 0
        data += u8(ends | moves << 4)
        data += u8(space(p.get("to", "start"), unnamed, named))
        if "fault" in p:
            step, error = p["fault"]
            data += u8(0x80 | STEPS.index(step) | ERRORS.index(error) << 3)
        else:
            data += u8(0)
    data += u8(len(cgroup_owners))
    for path, uid in cgroup_owners:
        data += u8(owner(uid) & 0x7f if uid != 65534 else 0x7f) + piece(path)
    if fault is None:
        data += u8(0)
    else:
        call, path, error = fault
        data += u8(next(b for b in range(0xc0, 0x100) if b % len(HOST_CALLS) == HOST_CALLS.index(call)))
        data += u8(HOST_PATHS.index(path) | ERRORS.index(error) << 4)
    if mountinfo is not None:
        data += piece(mountinfo)
    return data


SEEDS = {
    "containers": host(unnamed=3, named=1, processes=[
        {"pid": 1, "space": "start", "cgroup": "0::/init.scope\n"},
        {"pid": 5, "space": "u0", "cgroup": "0::/system.slice/docker-" + DOCKER + ".scope\n"},
        {"pid": 6, "space": "u0", "cgroup": "0::/lxc.payload.other\n"},
        {"pid": 8, "space": "u1", "cgroup": "0::/lxc.payload.web\n"},
        {"pid": 12, "space": "u2", "cgroup": "0::/machine.slice/machine-a\\x2db.scope\n"},
        {"pid": 14, "space": "n0", "cgroup": "0::/lxc.payload.named\n"},
    ]),
    "owners": host(unnamed=2, owners=[(0, 1000)], processes=[
        {"pid": 2, "space": "u0", "cgroup": "0::/user.slice/podman-" + DOCKER + ".scope\n"},
        {"pid": 4, "space": "u1", "cgroup": "0::/system.slice/docker-" + DOCKER + ".scope\n"},
    ], cgroup_owners=[("/system.slice/docker-" + DOCKER + ".scope", 65534)]),
    "ends-and-moves": host(unnamed=3, processes=[
        {"pid": 5, "space": "u0", "cgroup": "0::/lxc.payload.a\n", "ends": "openNamespace"},
        {"pid": 6, "space": "u0", "cgroup": "0::/lxc.payload.b\n", "ends": "readCgroup"},
        {"pid": 7, "space": "u0", "cgroup": "0::/lxc.payload.c\n", "ends": "bind"},
        {"pid": 8, "space": "u1", "cgroup": "0::/lxc.payload.d\n", "moves": "openNamespace",
         "to": "u2"},
        {"pid": 9, "space": "u1", "cgroup": "0::/lxc.payload.e\n", "moves": "bind", "to": "u0"},
    ]),
    "step-faults": host(unnamed=3, processes=[
        {"pid": 2, "space": "u0", "cgroup": "0::/lxc.payload.a\n", "fault": ("openNamespace", "EACCES")},
        {"pid": 3, "space": "u0", "cgroup": "0::/lxc.payload.a\n", "fault": ("bind", "EPERM")},
        {"pid": 4, "space": "u1", "cgroup": "0::/lxc.payload.b\n", "fault": ("readCgroup", "EIO")},
        {"pid": 5, "space": "u2", "cgroup": "0::/lxc.payload.c\n", "fault": ("bind", "ENOENT")},
        {"pid": 6, "space": "u2", "cgroup": "endless"},
    ]),
    "host-entries": host(unnamed=1, named=2, entries=[("symlink", True), ("directory", False),
                                                     ("startingNamespace", False)], processes=[
        {"pid": 3, "space": "n1", "cgroup": "0::/\n"},
        {"pid": 4, "space": "u0", "cgroup": None},
    ], fault=("mount", "/var/run/netns/n0", "EACCES")),
    # The host's entry of n0 cannot be bound: the scan names its namespace from its process.
    "host-entry-refused": host(unnamed=1, named=1, processes=[
        {"pid": 3, "space": "n0", "cgroup": "0::/lxc.payload.n\n"},
    ], fault=("mount", "/var/run/netns/n0", "EPERM")),
    "cgroup-namespace": host(unnamed=2, own_cgroup_namespace=True, processes=[
        {"pid": 6, "space": "u0", "cgroup": "0::/system.slice/docker-" + DOCKER + ".scope\n"},
        {"pid": 7, "space": "u1", "cgroup": "1:name=systemd:/lxc.payload.x\n0::/lxc.payload.x\n"},
    ], mountinfo="30 25 0:26 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,name=systemd\n"
                 "25 20 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n"),
    "forged-names": host(unnamed=2, processes=[
        {"pid": 3, "space": "u0", "cgroup": "0::/machine.slice/machine-a\\x0a\\x1b\\x2f.scope\n"},
        {"pid": 4, "space": "u1", "cgroup": b"0::/lxc.payload.\xff\xc3\n"},
    ]),
    "view-failure": host(unnamed=1, processes=[
        {"pid": 2, "space": "u0", "cgroup": "0::/lxc.payload.a\n", "fault": ("statNamespace", "EIO")},
    ], fault=("mkdir", "/var/run/netns", "ENOSPC")),
}

CORPUS.mkdir(parents=True, exist_ok=True)
for name, data in SEEDS.items():
    (CORPUS / name).write_bytes(data)
