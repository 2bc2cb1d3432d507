// ifpeer-all with a real container runtime, LXC, in a sandbox of its own (network, mount and pid
// namespaces, /proc mounted afresh, tmpfs over /run and /var/lib): the container's host veth is
// reported with its peer under the table's name, as ifpeer reports it with that name bound by
// hand from lxc-info's pid. The container's cgroups go under a parent made for the test, removed
// afterwards with everything LXC leaves there.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sandbox.hpp"

namespace ifpeer::test {
namespace {

bool haveLxc() {
    return std::system(
               "command -v lxc-create >/dev/null 2>&1 && "
               "command -v busybox >/dev/null 2>&1") == 0;
}

TEST(Runtimes, LxcContainerIsFoundUnderItsName) {
    IFPEER_REQUIRE_SANDBOX();
    if (!haveLxc()) {
        if (std::getenv("IFPEER_REQUIRE_KERNEL_TESTS") != nullptr) {
            FAIL() << "LXC or busybox is missing (Debian packages lxc and busybox-static), and "
                      "IFPEER_REQUIRE_KERNEL_TESTS is set";
        }
        GTEST_SKIP() << "kernel test skipped: needs LXC and busybox (Debian packages lxc and "
                        "busybox-static)";
    }
    const std::string script = R"sh(
cleanup() {
    lxc-stop -n c1 -k >/dev/null 2>&1 || :
    find /sys/fs/cgroup -maxdepth 4 -type d -name "$CG" -prune -print 2>/dev/null |
        while read -r top; do find "$top" -depth -type d -exec rmdir {} + 2>/dev/null || :; done
}
trap cleanup EXIT
mount -t tmpfs ifpeer-test /var/lib
mkdir /var/lib/lxc
lxc-create -n c1 -t busybox >/dev/null 2>&1
sed -i '/^lxc.net.0/d' /var/lib/lxc/c1/config
cat >> /var/lib/lxc/c1/config <<CONFIG
lxc.net.0.type = veth
lxc.net.0.flags = up
lxc.net.0.veth.pair = v-c1
lxc.init.cmd = /bin/sleep 120
lxc.cgroup.dir.container = $CG/lxc.payload.c1
lxc.cgroup.dir.monitor = $CG/lxc.monitor.c1
lxc.cgroup.dir.monitor.pivot = $CG/lxc.pivot
CONFIG
lxc-start -n c1
lxc-wait -n c1 -s RUNNING -t 30
"$2"
echo "-- by hand"
pid=$(lxc-info -n c1 -p -H)
grep -q "^0::/$CG/lxc.payload.c1\$" "/proc/$pid/cgroup"
touch /run/netns/lxc-c1
mount --bind "/proc/$pid/ns/net" /run/netns/lxc-c1
"$1"
)sh";
    const RunResult run =
        runInSandbox({.environment = runEnvironment({"CG=ifpeer-test-" + std::to_string(getpid())}),
                      .wrapper = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                                  "/bin/sh", "-ec", script, "sh", ifpeerPath()},
                      .program = IFPEER_ALL_BINARY});
    const std::size_t marker = run.out.find("-- by hand\n");
    ASSERT_NE(marker, std::string::npos) << run.out << run.err << run.setupLog;
    const std::string all = run.out.substr(0, marker);
    EXPECT_EQ(all, run.out.substr(marker + 11));
    EXPECT_NE(all.find("v-c1  "), std::string::npos) << all;
    EXPECT_NE(all.find("   Peer in namespace: lxc-c1 as eth0\n"), std::string::npos) << all;
    expectCleanRun(run);
}

}  // namespace
}  // namespace ifpeer::test
