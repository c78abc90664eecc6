// ADDCERTIFICATE's controller rule: generation above 4 and firmware 2.10 or later, compared
// as the firmware text reads in single precision.
#include "addcertificatecommandexecutor.h"

#include <gtest/gtest.h>

TEST(AddCertificateCommandExecutor, SupportedControllers)
{
    const struct {
        int generation;
        const char* version;
        bool supported;
    } rows[] = {
        {5, "2.10", true},  {5, "2.09", false}, {6, "1.20", false}, {6, "2.10", true},
        {4, "2.72", false}, {5, "3.00", true},  {5, "2.11", true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CAddCertificateCommandExecutor::isSupportedController(
                      r.generation, QString::fromLatin1(r.version).toFloat()),
                  r.supported)
            << r.generation << " " << r.version;
}
