// The console task-settings page's content check.
#include "vztasksettingsns.h"

#include "servicetestsupport.h"

#include <gtest/gtest.h>

using servicetest::countInLog;

TEST(VZTaskSettingsNS, ValidateWalksEveryEntry)
{
    cryptotest::startLogging();
    struct Case {
        const char* name;
        const char* json;
        bool valid;
    };
    const Case cases[] = {
        // An empty JSON array is read as an empty text list, not as a list of records.
        {"empty array", "{\"TaskSettings\":[],\"X\":1}", false},
        {"no list", "{\"X\":1}", false},
        {"pending", "{\"TaskSettings\":[{\"Properties\":{\"BaselineSettings\":{\"Type\":\"other\"},\"TaskResults\":{\"TaskState\":\"Pending\"}}}]}", true},
        {"pending lower case", "{\"TaskSettings\":[{\"Properties\":{\"BaselineSettings\":{\"Type\":\"other\"},\"TaskResults\":{\"TaskState\":\"pending\"}}}]}", false},
        {"bios without program", "{\"TaskSettings\":[{\"Properties\":{\"BaselineSettings\":{\"Type\":\"BIOS\",\"ProgramName\":\"\",\"Order\":1},\"TaskResults\":{\"TaskState\":\"Idle\"}}}]}", false},
        {"bios complete", "{\"TaskSettings\":[{\"Properties\":{\"BaselineSettings\":{\"Type\":\"bios\",\"ProgramName\":\"p\",\"Order\":1},\"TaskResults\":{\"TaskState\":\"Idle\"}}}]}", true},
        {"no type", "{\"TaskSettings\":[{\"Properties\":{\"BaselineSettings\":{\"A\":1},\"TaskResults\":{\"TaskState\":\"Idle\"}}}]}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVZTaskSettingsNS page;
        HSharedPtr parsed = CHIntent::fromJson(QString::fromUtf8(c.json));
        ASSERT_TRUE(parsed);
        page = *parsed;
        EXPECT_EQ(page.validate(), c.valid);
    }
    CVZTaskSettingsNS empty;
    empty.setHIntentList("TaskSettings", HIntentList());
    EXPECT_TRUE(empty.validate()) << "an empty list of records";
    EXPECT_EQ(countInLog("Error in ProgramName value  read from wzserversettings/tasksettings namespace is invalid"), 1);
    EXPECT_EQ(countInLog("TaskSate value pending read from wzserversettings/tasksettings namespace is invalid"), 1);
}
