// The sandbox's own promises to the host: a runtime's sandbox writes nothing to the host's disk,
// and a test's cgroup goes, with everything below it, from every hierarchy.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace ifpeer::test {
namespace {

// Each write lands on a tmpfs of the sandbox or fails: what the script prints, line by line,
// says which, and none of the files it made is on the host afterwards. The host's /etc is still
// read through the overlay.
TEST(Sandbox, HostReadOnlyKeepsEveryWriteOffTheHostsDisk) {
    IFPEER_REQUIRE_SANDBOX();
    const std::string probe = "ifpeer-probe-" + std::to_string(getpid());
    std::vector<std::string> writable = {"/etc", "/etc/containers", "/run"};
    writable.insert(writable.end(), runtimeDirectories.begin(), runtimeDirectories.end());
    std::string script = "for d in";
    std::string expected;
    for (const std::string& directory : writable) {
        script += " " + directory;
        expected += directory + " written\n";
    }
    script += R"sh( /usr /var /; do
    if touch "$d/$1" 2>/dev/null; then echo "$d written"; else echo "$d refused"; fi
done
grep -q "^root:" /etc/passwd && echo "etc read"
)sh";
    expected += "/usr refused\n/var refused\n/ refused\netc read\n";
    // The probe's name, the sandbox's program, comes last: it is the script's $1.
    const RunResult run = runInSandbox({.environment = runEnvironment(),
                                        .wrapper = {"/bin/sh", "-c", script, "sh"},
                                        .program = probe,
                                        .hostReadOnly = true});
    EXPECT_EQ(run.out, expected) << run.err << run.setupLog;
    for (const std::string& directory : writable) {
        EXPECT_FALSE(std::filesystem::exists(directory + "/" + probe)) << directory;
    }
}

// A parent named by IFPEER_TEST_CGROUP_PARENT that is not there yet: the test's cgroup is made
// below it, and once it goes, the cgroups made below it and the parent's missing components go
// too, in every hierarchy, while a parent that was there stays.
TEST(Sandbox, TestCgroupGoesWithWhatIsBelowItAndTheParentsItMissed) {
    IFPEER_REQUIRE_SANDBOX();
    const std::vector<std::string> hierarchies = cgroupHierarchies();
    ASSERT_FALSE(hierarchies.empty());
    const std::string kept = "/ifpeer-kept-" + std::to_string(getpid());
    for (const std::string& hierarchy : hierarchies) {
        ASSERT_EQ(mkdir((hierarchy + kept).c_str(), 0755), 0) << hierarchy;
    }
    const std::string parent = kept + "/missing/too";
    ASSERT_EQ(setenv("IFPEER_TEST_CGROUP_PARENT", (parent + "/").c_str(), 1), 0);
    std::string path;
    {
        const TestCgroup cgroup;
        path = cgroup.path();
        EXPECT_TRUE(path.starts_with(parent + "/ifpeer-test-" + std::to_string(getpid()) + "-"))
            << path;
        for (const std::string& hierarchy : hierarchies) {
            std::filesystem::create_directories(hierarchy + path + "/a/b");
            std::filesystem::create_directories(hierarchy + path + "/c");
        }
    }
    unsetenv("IFPEER_TEST_CGROUP_PARENT");
    for (const std::string& hierarchy : hierarchies) {
        EXPECT_FALSE(std::filesystem::exists(hierarchy + kept + "/missing")) << hierarchy;
        EXPECT_TRUE(std::filesystem::exists(hierarchy + kept)) << hierarchy;
        rmdir((hierarchy + kept).c_str());
    }
}

}  // namespace
}  // namespace ifpeer::test
