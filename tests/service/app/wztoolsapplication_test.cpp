// The process-wide settings the entry point makes before anything else.
#include "wztoolsapplication.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>

TEST(WZToolsApplication, KeepsTheProcessOutOfCoreDumps)
{
    // Switched on first, so that the 0 read below can only come from the call under test and not
    // from the state the process started in.
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    ASSERT_TRUE(CWZTOOLSApplication::keepOutOfCoreDumps());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    struct rlimit core = {};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    EXPECT_EQ(core.rlim_cur, 0u);
    EXPECT_EQ(core.rlim_max, 0u) << "nor can a later step raise it again";
}
