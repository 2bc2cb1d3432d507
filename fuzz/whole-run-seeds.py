#!/usr/bin/env python3
# Writes the seeds of whole_run_fuzzer into corpus/whole_run/: a few small worlds in the input
# layout that whole_run_fuzzer.cpp describes. Run it again after changing that layout:
#   python3 fuzz/whole-run-seeds.py
import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus" / "whole_run"

# The lists of whole_run_fuzzer.cpp, by position.
DUMP_CALLS = ["openSocket", "bindSocket", "sendTo", "getSocketName", "pollFds", "closeFd"]
ENTRY_FAULTS = ["open", "close", "switchInto", "switchBack"]
WRITE_TEXTS = ["", "lo", "   ", "Error"]
ERRORS = ["EINTR", "EAGAIN", "ENOBUFS", "EMFILE", "EPERM", "EACCES", "ENOENT", "EINVAL", "EIO",
          "ENOMEM", "EBADF", "EPIPE", "ELOOP", "ENOTDIR", "ENOSPC"]
DELAYS = [1, 10, 59_999, 60_000, 60_001, "forever"]
ENTRY_KINDS = ["startingNamespace", "regularFile", "directory", "otherNamespaceType", "symlink",
               "vanishing", "lstatFails", "openFails", "fifo", "characterDevice"]
MESSAGE_TYPES = ["RTM_NEWLINK", "RTM_NEWADDR", "NLMSG_DONE", "NLMSG_ERROR", "NLMSG_NOOP"]

IFLA_ADDRESS, IFLA_IFNAME, IFLA_MTU, IFLA_LINK, IFLA_LINKINFO, IFLA_INFO_KIND = 1, 3, 4, 5, 18, 1
IFA_ADDRESS, IFA_LOCAL = 1, 2
IFF_UP = 1


def u8(v):
    return struct.pack("<B", v)


def s8(v):
    return struct.pack("<b", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def piece(data):
    data = data.encode() if isinstance(data, str) else data
    return u16(len(data)) + data


def ipv4(text):
    return bytes(int(part) for part in text.split("."))


# ---- The world --------------------------------------------------------------------------------

def link(index, name, up=False, mac=None, mtu=None, peer=None, kind=None):
    kinds = {None: 0, "veth": 1, "bridge": 2}
    bits = ((1 if up else 0) | (2 if mac is not None else 0) | (4 if mtu is not None else 0) |
            (8 if peer is not None else 0) | (kinds.get(kind, 3) << 4))
    out = u8(bits) + s8(index) + piece(name)
    if mac is not None:
        out += piece(mac)
    if mtu is not None:
        out += u32(mtu)
    if peer is not None:
        out += u8(peer)
    if kinds.get(kind, 3) == 3:
        out += piece(kind)
    return out


def address(link_index, text, prefix):
    return u8(0) + u8(link_index) + u8(prefix) + ipv4(text)


def namespace(links=(), addresses=()):
    assert len(links) < 5 and len(addresses) < 5
    return u8(len(links)) + b"".join(links) + u8(len(addresses)) + b"".join(addresses)


def entry(name, kind, target=0, error="EACCES"):
    return piece(name) + u8(ENTRY_KINDS.index(kind)) + u8(target) + u8(ERRORS.index(error))


def world(start, named=(), entries=(), faults=(), terminal=False, unprivileged=False,
          ascending=False, per_read=0, datagram_limit=0, write_limit=0, env=(0, 0, 0, 0, 0),
          overrides=None):
    assert len(named) < 4 and len(entries) < 6 and len(faults) < 7
    settings = (1 if terminal else 0) | (2 if unprivileged else 0) | (16 if ascending else 0)
    out = u8(settings) + u8(per_read) + u8(datagram_limit) + u8(write_limit)
    out += b"".join(u8(choice) for choice in env)
    out += u8(len(named)) + start
    for name, space in named:
        out += piece(name) + space
    out += u8(len(entries)) + b"".join(entries)
    out += u8(len(faults)) + b"".join(faults)
    # NO_COLOR, CLICOLOR and CLICOLOR_FORCE come last; left out, they are unset.
    if overrides is not None:
        out += b"".join(u8(choice) for choice in overrides)
    return out


# ---- Faults -----------------------------------------------------------------------------------

def dump(space=0, addresses=False, link=0, second=False):
    """A dump: space 0 is the starting namespace, n the nth named one in name order; link 0 any
    link of an address dump, n the nth link of that namespace."""
    return u8(space) + u8((1 if addresses else 0) | (link << 1) | (32 if second else 0))


def fail(target, call, error, attempt=1):
    return u8(0) + target + u8(DUMP_CALLS.index(call)) + u8(ERRORS.index(error)) + u8(attempt - 1)


def fail_receive(target, error, datagram=1):
    return u8(1) + target + u8(ERRORS.index(error)) + u8(datagram - 1)


def delay(target, call, ms, datagram=1):
    bits = (1 if call == "sendTo" else 0) | (DELAYS.index(ms) << 1)
    return u8(2) + target + u8(bits) + u8(datagram - 1)


def craft(target, datagram, nth=1, not_netlink=False, port=None):
    bits = (1 if not_netlink else 0) | (2 if port is not None else 0)
    out = u8(3) + target + u8(nth - 1) + u8(bits)
    if port is not None:
        out += u32(port)
    return out + datagram


def reply(target, datagrams):
    assert len(datagrams) < 4
    return u8(4) + target + u8(len(datagrams)) + b"".join(datagrams)


def interrupt(target):
    return u8(5) + target


def own_family(target, family_index):
    return u8(6) + target + u8(family_index)


def entry_fault(which, name_index, error):
    """name_index 0: the starting namespace's handle, 1: the directory, 2 + n: the nth name
    of the world (named namespaces, then other entries, in input order)."""
    return u8(7) + u8(ENTRY_FAULTS.index(which)) + u8(name_index) + u8(ERRORS.index(error))


def write_fault(text, error):
    return u8(9) + u8(WRITE_TEXTS.index(text)) + u8(ERRORS.index(error))


# ---- Crafted datagrams ------------------------------------------------------------------------

def message(kind, payload=b"", multi=True, interrupted=False):
    bits = (1 if multi else 0) | (2 if interrupted else 0)
    return u8(MESSAGE_TYPES.index(kind)) + u8(bits) + piece(payload)


def datagram(*messages, trailing=0):
    assert len(messages) < 4 and trailing < 4
    return u8((len(messages) << 1) | (trailing << 3)) + b"".join(messages)


def raw_datagram(data):
    return u8(1) + piece(data)


def attribute(kind, value):
    out = u16(4 + len(value)) + u16(kind) + value
    return out + bytes(-len(out) % 4)


def link_payload(index, name, flags=0, kind=None, peer=None, mtu=1500):
    out = u8(0) + u8(0) + u16(1) + struct.pack("<i", index) + u32(flags) + u32(0)
    out += attribute(IFLA_IFNAME, name.encode() + b"\0") + attribute(IFLA_MTU, u32(mtu))
    if peer is not None:
        out += attribute(IFLA_LINK, u32(peer))
    if kind is not None:
        out += attribute(IFLA_LINKINFO, attribute(IFLA_INFO_KIND, kind.encode() + b"\0"))
    return out


def address_payload(index, text, prefix):
    out = u8(2) + u8(prefix) + u8(0) + u8(0) + u32(index)
    return out + attribute(IFA_ADDRESS, ipv4(text)) + attribute(IFA_LOCAL, ipv4(text))


DONE = message("NLMSG_DONE", u32(0))

# ---- The seeds --------------------------------------------------------------------------------

LOOPBACK = link(1, "lo", up=True, mac=bytes(6), mtu=65536)
LOOPBACK_ADDRESS = address(1, "127.0.0.1", 8)
VETH_START = namespace([LOOPBACK, link(2, "veth0", up=True, peer=3, kind="veth")],
                       [LOOPBACK_ADDRESS, address(2, "198.51.100.1", 24)])
BLUE = namespace([link(1, "lo"), link(3, "eth0", up=True, mac=bytes([2, 0, 0, 0, 0, 3]), peer=2,
                                      kind="veth")],
                 [address(3, "198.51.100.2", 24)])

SEEDS = {
    # Links of a few kinds, no veth.
    "plain": world(namespace(
        [LOOPBACK, link(2, "br0", mac=bytes([2, 0, 0, 0, 0, 2]), mtu=1500, kind="bridge")],
        [LOOPBACK_ADDRESS, address(2, "192.0.2.1", 24), address(2, "192.0.2.9", 40)])),
    # A veth whose peer is in red, the last entry: every other entry is tried first, a
    # look-alike in blue among them. On a colour terminal.
    "veth-peer": world(VETH_START, named=[("blue", namespace(
        [link(3, "eth0", peer=9, kind="veth")])), ("red", BLUE)],
        entries=[entry("file", "regularFile"), entry("link", "symlink", target=0),
                 entry("gone", "vanishing"), entry("home", "startingNamespace"),
                 entry("odd", "otherNamespaceType")],
        terminal=True, env=(0, 1, 0, 0, 0)),
    # The link dump answered by a crafted datagram: a veth and the end of the dump.
    "crafted-links": world(namespace([LOOPBACK]), named=[("blue", BLUE)], faults=[
        craft(dump(), datagram(message("RTM_NEWLINK", link_payload(2, "veth0", IFF_UP, "veth", 3)),
                          DONE))]),
    # An address dump answered by two crafted datagrams, the first of a length not a multiple
    # of 4; the next dump is interrupted.
    "crafted-addresses": world(namespace([LOOPBACK, link(2, "eth1", up=True)]), faults=[
        reply(dump(addresses=True, link=1), [datagram(message("RTM_NEWADDR", address_payload(1, "203.0.113.5", 24)),
                           trailing=2), datagram(DONE)]),
        interrupt(dump(addresses=True, link=2))]),
    # The switch home refused, a dump that stays silent, short and interrupted writes.
    "faults": world(VETH_START, named=[("blue", BLUE), ("green", namespace([link(1, "lo")]))],
                    faults=[entry_fault("switchBack", 2, "EPERM"),
                            delay(dump(space=2), "receiveFrom", "forever"),
                            write_fault("   ", "EINTR")],
                    write_limit=3),
    # Without CAP_SYS_ADMIN, names read one at a time in ascending order, colour forced off by
    # CI; a raw datagram too short for a header and a socket that is not netlink.
    "unprivileged": world(VETH_START, named=[("blue", BLUE)],
                          entries=[entry("denied", "openFails", error="EACCES"),
                                   entry("broken", "lstatFails", error="ENOENT")],
                          faults=[craft(dump(addresses=True, link=2), raw_datagram(bytes(8))),
                                  own_family(dump(addresses=True, link=1), 0)],
                          unprivileged=True, ascending=True, per_read=1,
                          env=(1, 0, 1, 1, 1)),
    # Colour forced into a pipe: names written raw, one with a line feed and a tab, which the
    # header style evens out into two lines.
    "forced-colour": world(namespace([LOOPBACK, link(2, "veth0", up=True, peer=3, kind="veth"),
                                      link(4, "two\nlines\t", kind="bridge")]),
                           named=[("blue", BLUE)], overrides=(0, 0, 1)),
    # A 256-colour terminal with CLICOLOR=0 and CLICOLOR_FORCE=1: colour stays on, and a name
    # holding ESC and a line feed is escaped.
    "colour-overrides": world(namespace([LOOPBACK, link(2, "\x1b[2Jx\ny", kind="bridge")]),
                              terminal=True, env=(0, 1, 0, 0, 0), overrides=(0, 1, 1)),
}


def main():
    CORPUS.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (CORPUS / name).write_bytes(data)


if __name__ == "__main__":
    main()
