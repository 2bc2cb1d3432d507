#!/bin/sh
# The same report made the way an administrator would with iproute2: every namespace is listed
# once (links and IPv4 addresses, with ip -n), then awk matches each veth of this namespace with
# the first named namespace, in byte order of the names, that holds its peer.
export LC_ALL=C
{
    echo "@ns"
    ip -d -o link show
    ip -o -4 addr show
    for ns in $(ls -A /var/run/netns/ 2>/dev/null); do
        echo "@ns $ns"
        ip -n "$ns" -d -o link show
        ip -n "$ns" -o -4 addr show
    done
} | awk '
function addrLines(n, i, indent,   k) {
    for (k = 1; k <= naddr[n, i]; k++) print indent addr[n, i, k]
}
$1 == "@ns" { n++; nsName[n] = $2; next }
/ inet / {
    i = $1; sub(":", "", i)
    naddr[n, i]++; addr[n, i, naddr[n, i]] = $4
    next
}
{
    i = $1; sub(":", "", i)
    name = $2; sub(":$", "", name)
    peer = ""
    if (split(name, part, "@") == 2) { name = part[1]; peer = part[2] }
    count[n]++; order[n, count[n]] = i
    lname[n, i] = name; lpeer[n, i] = peer; index_of[n, name] = i
    lstate[n, i] = ($3 ~ /[<,]UP[,>]/) ? "UP" : "DOWN"
    for (f = 4; f <= NF; f++) if ($f == "mtu") lmtu[n, i] = $(f + 1)
    mac = ""
    for (f = 4; f <= NF; f++) if ($f ~ /^link\//) { mac = $(f + 1); break }
    if (mac ~ /^(00:)*00$/) mac = ""
    lmac[n, i] = mac
    lveth[n, i] = ($0 ~ /\\    veth /)
}
END {
    for (c = 1; c <= count[1]; c++) {
        i = order[1, c]
        print lname[1, i] "  " lmac[1, i] " " lmtu[1, i] " " lstate[1, i]
        addrLines(1, i, "   ")
        if (lveth[1, i]) {
            print "   Veth interface"
            found = 0
            for (m = 2; m <= n && !found; m++) {
                for (d = 1; d <= count[m] && !found; d++) {
                    j = order[m, d]
                    if (!lveth[m, j]) continue
                    p = lpeer[m, j]
                    pidx = (p ~ /^if[0-9]+$/) ? substr(p, 3) : index_of[m, p]
                    if (pidx != i) continue
                    found = 1
                    print "   Peer in namespace: " nsName[m] " as " lname[m, j]
                    addrLines(m, j, "      ")
                    print "   Interfaces in namespace: " nsName[m]
                    for (e = 1; e <= count[m]; e++) {
                        k = order[m, e]
                        print "     " lname[m, k] " " lstate[m, k]
                        addrLines(m, k, "        ")
                    }
                }
            }
            if (!found) print "   Peer not found \342\200\224 may be deleted or hidden"
        }
        print ""
    }
}'
