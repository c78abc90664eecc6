// The version rule of the provider migration: which old providers' settings come from the
// backup the older agents left in the temporary directory.
#include "wztoolsapplication.h"

#include <gtest/gtest.h>

TEST(ProviderMigration, VersionsBelow250)
{
    const struct {
        const char* version;
        bool below;
    } cases[] = {
        {"2.4.0", true},   {"2.4.7-1", true}, {"1.9.9", true},  {"1.99.0", true},
        {"2.5.0", false},  {"2.5", false},    {"3.0.0", false}, {"4.6.0", false},
        {"2.10.0", false}, {"", true},        {"x.y.z", true},  {"10.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CWZTOOLSApplication::isProviderVersionBelow250(c.version), c.below) << c.version;
}
