// The test support's clean-up of network namespaces that an interrupted run
// left behind: only the project's own, and only when their owner is gone.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>

#include "netns.h"

using namespace testsupport;

namespace {

// The id of a process that has just ended (and been reaped).
pid_t deadPid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

bool exists(const std::string& ns)
{
    return access(("/run/netns/" + ns).c_str(), F_OK) == 0;
}

} // namespace

TEST(NamespaceOwner, ReadsTheIdFromTheProjectsNamesOnly)
{
    struct Case {
        const char* name;
        pid_t owner;
    } cases[] = {
        {"ic-hn-9410x0-r", 9410},
        {"ic-eng-10357x12-a", 10357},
        {"ic-bench-4194303x0-b", 4194303},
        {"icdemo-812-a", 812},
        {"ic-hn-9410x0-c", 0},      // no such role
        {"ic-hn-9410-a", 0},        // no object counter
        {"ic-hn-x0-a", 0},          // no id
        {"ic-hn-12345678x0-a", 0},  // longer than any process id
        {"xic-hn-9410x0-a", 0},
        {"ic-hn-9410x0-a-old", 0},
        {"icdemo-812", 0},
        {"someone-9410x0-a", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NamespaceOwner(c.name), c.owner) << c.name;
}

TEST(StaleNamespaces, OnlyThoseOfGoneOwnersAreRemoved)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "needs root for ip netns";
    const std::string self = std::to_string(getpid());
    const std::string gone = std::to_string(deadPid());
    const std::vector<std::string> stale = {"ic-test-" + gone + "x0-a", "ic-test-" + gone + "x0-r",
                                            "icdemo-" + gone + "-b"};
    const std::vector<std::string> kept = {"ic-test-" + self + "x0-a", // the owner runs
                                           "ic-test-1x0-b",             // so does init
                                           "ictest-" + gone + "x0-a",   // not a name of ours
                                           "ic-test-" + gone + "x0-a-mine"};
    for (const auto* list : {&stale, &kept})
        for (const std::string& ns : *list)
            ASSERT_TRUE(Shell("ip netns add " + ns)) << ns;

    std::vector<std::string> removed = RemoveStaleNamespaces();
    // Another test's clean-up running at the same moment may be the one
    // that removes the stale ones: they are gone, whoever removed them.
    for (const std::string& ns : stale)
        EXPECT_FALSE(exists(ns)) << ns;
    for (const std::string& ns : kept) {
        EXPECT_TRUE(exists(ns)) << ns;
        EXPECT_EQ(std::find(removed.begin(), removed.end(), ns), removed.end()) << ns;
        Shell("ip netns del " + ns + " 2>/dev/null");
    }
    for (const std::string& ns : stale)
        Shell("ip netns del " + ns + " 2>/dev/null");
}

TEST(StaleNamespaces, ANewPairClearsAnInterruptedRunsFirst)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "needs root for ip netns";
    const std::string left = "ic-eng-" + std::to_string(deadPid()) + "x0-a";
    ASSERT_TRUE(Shell("ip netns add " + left));
    {
        NetnsPair pair("test");
        ASSERT_TRUE(pair.ok());
        EXPECT_FALSE(exists(left));
        EXPECT_TRUE(exists(pair.a));
        EXPECT_TRUE(exists(pair.b));
        EXPECT_EQ(NamespaceOwner(pair.a), getpid()); // its own would be cleared once it is gone
    }
    Shell("ip netns del " + left + " 2>/dev/null");
}
