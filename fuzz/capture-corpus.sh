#!/bin/sh
# Regenerates the seed corpora from real kernel replies. Builds a throwaway network and mount
# namespace (tmpfs over /run, so neither the host's links nor its /run/netns are touched) with
# links of every kind this kernel offers and a few addresses, then records the dumps there and in
# one named namespace. Needs root and the fuzz preset's build:
#   cmake --preset fuzz && cmake --build --preset fuzz && sudo fuzz/capture-corpus.sh
set -eu
cd "$(dirname "$0")"
tool=$(pwd)/../build/fuzz/fuzz/capture_corpus
corpus=$(pwd)/corpus
mkdir -p "$corpus/dump_reply" "$corpus/link_payload" "$corpus/address_payload"

exec unshare --net --mount sh -euc '
    tool=$1 corpus=$2
    mount --make-rprivate /
    mount -t tmpfs capture /run
    mkdir /run/netns
    ip link set lo up
    ip netns add blue
    ip link add veth0 type veth peer name eth0 netns blue
    ip link set veth0 up
    ip addr add 198.51.100.1/24 dev veth0
    ip addr add 198.51.100.7/24 dev veth0
    ip link add br0 type bridge
    ip link add vb0 type veth peer name vb1
    ip link set vb0 master br0
    ip link set br0 up
    ip addr add 203.0.113.1/24 dev br0
    ip tuntap add dev tun0 mode tun
    ip addr add 192.0.2.1 peer 192.0.2.2 dev tun0
    ip link add mv0 link vb1 type macvlan mode bridge
    ip link add ifb0 type ifb
    ip -n blue link set lo up
    ip -n blue link set eth0 up
    ip -n blue addr add 192.0.2.9/24 dev eth0
    "$tool" "$corpus" main
    ip netns exec blue "$tool" "$corpus" blue
' capture "$tool" "$corpus"
