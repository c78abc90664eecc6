// The explicit registration of the record classes: every expected class is known by name and
// creates records of its own class.
#include "recordclasses.h"

#include "hintent.h"

#include <gtest/gtest.h>

TEST(RecordClasses, RegistersEveryExpectedClass)
{
    const QStringList expected = {"CZUVOVexaDetails",        "CZUVOData",
                                  "CZUVOSettingsData",       "CVZData",
                                  "CSystemInventory",        "CFailedDependencyComponents",
                                  "CComponentInventory",     "CVZInstallState",
                                  "CZUVOSchedule",           "CVZInstallSchedule",
                                  "CVEXAInstallSetComponent"};
    registerRecordClasses();
    registerRecordClasses();
    for (const QString& name : expected) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(CHIntent::isClassRegistered(name));
        std::unique_ptr<CHIntent> record(CHIntent::createInstance(name, false));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->getClassName(), name);
    }
    EXPECT_EQ(CHIntent::registeredClassNames().filter("CZUVOVexaDetails").size(), 1);
}
