// The console task-settings page's content check.
#include "vztasksettingsns.h"

#include "servicetestsupport.h"

#include <gtest/gtest.h>

using servicetest::countInLog;

// Each row is parsed into a generic record and assigned to a page, whose own validate() then
// judges it. The log counts at the end cover all rows together.
TEST(VZTaskSettingsNS, ValidateWalksEveryEntry)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    struct Case {
        const char* name;
        const char* json;
        bool valid;
    };
    // The type is matched without regard to case, as both BIOS and bios lead to the program check,
    // but the state is not: Pending passes and pending fails. An entry of another type passes
    // without a program name, while one with no type at all fails.
    const Case cases[] = {
        // An empty JSON array is read as an empty text list, not as a list of records.
        {"empty array", "{\"TaskSettings\":[],\"X\":1}", false},
        {"no list", "{\"X\":1}", false},
        {"pending",
         "{\"TaskSettings\":[{\"Properties\":{\"BaselineSettings\":{\"Type\":\"other\"},"
         "\"TaskResults\":{\"TaskState\":\"Pending\"}}}]}",
         true},
        {"pending lower case",
         "{\"TaskSettings\":[{\"Properties\":{\"BaselineSettings\":{\"Type\":\"other\"},"
         "\"TaskResults\":{\"TaskState\":\"pending\"}}}]}",
         false},
        {"bios without program",
         "{\"TaskSettings\":[{\"Properties\":{\"BaselineSettings\":{\"Type\":\"BIOS\","
         "\"ProgramName\":\"\",\"Order\":1},\"TaskResults\":{\"TaskState\":\"Idle\"}}}]}",
         false},
        {"bios complete",
         "{\"TaskSettings\":[{\"Properties\":{\"BaselineSettings\":{\"Type\":\"bios\","
         "\"ProgramName\":\"p\",\"Order\":1},\"TaskResults\":{\"TaskState\":\"Idle\"}}}]}",
         true},
        {"no type",
         "{\"TaskSettings\":[{\"Properties\":{\"BaselineSettings\":{\"A\":1},\"TaskResults\":{"
         "\"TaskState\":\"Idle\"}}}]}",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVZTaskSettingsNS page;
        HSharedPtr parsed = CHIntent::fromJson(QString::fromUtf8(c.json));
        // Stops the test before a null record is dereferenced in the assignment.
        ASSERT_TRUE(parsed);
        page = *parsed;
        EXPECT_EQ(page.validate(), c.valid);
    }
    CVZTaskSettingsNS empty;
    // The list is set through the record interface, so it is a list of records with no entries.
    // That passes, unlike the empty JSON array in the first row, which gets another member type.
    empty.setHIntentList("TaskSettings", HIntentList());
    EXPECT_TRUE(empty.validate()) << "an empty list of records";
    // The two blanks after "value" belong to the message: the empty program name stands between
    // them.
    EXPECT_EQ(countInLog("Error in ProgramName value  read from wzserversettings/tasksettings "
                         "namespace is invalid"),
              1);
    // Exactly one line, from the lower-case row; the row with Pending adds none.
    EXPECT_EQ(
        countInLog(
            "TaskSate value pending read from wzserversettings/tasksettings namespace is invalid"),
        1);
}

// One bad entry refuses the page, wherever it stands; every entry is still checked.
TEST(VZTaskSettingsNS, PassesOnlyWhenEveryEntryPasses)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const QString good = "{\"Properties\":{\"BaselineSettings\":{\"Type\":\"bios\",\"ProgramName\":"
                         "\"p\",\"Order\":1},\"TaskResults\":{\"TaskState\":\"Idle\"}}}";
    // Fails through its lower-case state and logs one line each time it is checked, which makes it
    // countable.
    const QString pending = "{\"Properties\":{\"BaselineSettings\":{\"Type\":\"other\"},"
                            "\"TaskResults\":{\"TaskState\":\"pending\"}}}";
    const QString noProperties = "{\"X\":1}";
    const QString pendingLine =
        "TaskSate value pending read from wzserversettings/tasksettings namespace is invalid";
    struct Case {
        QStringList entries;
        bool valid;
    };
    // The bad entry stands first in one row and last in another, so neither an early success nor a
    // result overwritten by a later entry can pass the page.
    const Case cases[] = {
        {{good, good}, true},
        {{pending, good}, false},
        {{good, pending}, false},
        {{noProperties, good, good}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.join(",").toStdString());
        // The entries are joined with commas into one array, so their order in the row is the
        // order on the page.
        HSharedPtr parsed = CHIntent::fromJson("{\"TaskSettings\":[" + c.entries.join(",") + "]}");
        ASSERT_TRUE(parsed);
        CVZTaskSettingsNS page;
        page = *parsed;
        const int logged = countInLog(pendingLine);
        EXPECT_EQ(page.validate(), c.valid);
        // The expected growth is the number of pending entries in the row: 0, 1, 1 and 0. In the
        // third row the line can only appear if the check goes on past the good entry.
        EXPECT_EQ(countInLog(pendingLine), logged + int(c.entries.count(pending)));
    }
    // Only the last row has an entry without Properties, so the line appears once.
    EXPECT_EQ(countInLog("Unable to read Properties from wzserversettings/tasksettings namespace"),
              1);
}
