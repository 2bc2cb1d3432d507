#!/bin/sh
# The host's disk and cgroups around the kernel tests, which ctest runs between this script's two
# steps (a fixture's setup and its clean-up):
#   host_untouched.sh before DIR   notes the time and every cgroup of every hierarchy in DIR;
#   host_untouched.sh after DIR    fails, listing them, if a file or directory of the host's /opt,
#                                  /var/cache, /var/lib or /etc changed since, or a cgroup that was
#                                  not there before is left with no process in it or below it (a
#                                  live one belongs to whoever runs in it).
set -eu
step=$1
dir=$2
hierarchies() {
    # The file system type is the field after the "-" that ends the optional fields.
    awk '{ for (i = 7; $i != "-"; i++) {}; if ($(i + 1) ~ /^cgroup2?$/) print $5 }' \
        /proc/self/mountinfo
}
cgroups() {
    for top in $(hierarchies); do
        find "$top" -mindepth 1 -type d 2>/dev/null || :
    done | sort
}
case $step in
before)
    mkdir -p "$dir"
    cgroups >"$dir/cgroups"
    # The time of the stamp is the time the files are compared with.
    rm -f "$dir/stamp"
    touch "$dir/stamp"
    ;;
after)
    [ -f "$dir/stamp" ] || { echo "no stamp: host_untouched.sh before was not run" >&2; exit 1; }
    changed=$(find /opt /var/cache /var/lib /etc -xdev -cnewer "$dir/stamp" 2>/dev/null || :)
    left=
    for cgroup in $(cgroups | comm -13 "$dir/cgroups" -); do
        [ -d "$cgroup" ] || continue
        if ! find "$cgroup" -name cgroup.procs -exec cat {} + 2>/dev/null | grep -q .; then
            left="$left$cgroup
"
        fi
    done
    status=0
    if [ -n "$changed" ]; then
        printf 'changed on the host while the kernel tests ran:\n%s\n' "$changed" >&2
        status=1
    fi
    if [ -n "$left" ]; then
        printf 'cgroups the kernel tests left:\n%s' "$left" >&2
        status=1
    fi
    [ "$status" != 0 ] || echo "the host's /opt, /var/cache, /var/lib and /etc unchanged; no cgroup left"
    exit "$status"
    ;;
*)
    echo "usage: host_untouched.sh before|after DIR" >&2
    exit 2
    ;;
esac
