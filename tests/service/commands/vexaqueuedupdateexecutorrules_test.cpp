// The queued-update executor's decisions over plain values, one table each.
#include "vexaqueuedupdateexecutor.h"

#include "hosttestsupport.h"

#include <gtest/gtest.h>

using E = CVEXAQueuedUpdateExecutor;

namespace
{
// An empty word list leaves "updatableby" unset instead of storing an empty list, so the empty row
// of WhoUpdates exercises an intent that lacks the key.
HSharedPtr updaters(const QStringList& words)
{
    HSharedPtr r(new CHIntent());
    if (!words.isEmpty())
        r->setStringList("updatableby", words);
    return r;
}

// A null messageId builds an item with no "result" intent at all, while "" builds a result whose
// MessageId is empty. ResultWords uses both, since the two must read back as the same empty id.
HSharedPtr withResult(const char* messageId)
{
    HSharedPtr item(new CHIntent());
    if (messageId) {
        HSharedPtr result(new CHIntent());
        result->setString("MessageId", messageId);
        item->setHIntent("result", result);
    }
    return item;
}
} // namespace

TEST(VexaQueuedUpdateRules, CommandWords)
{
    // The mixed spellings "resetserver" and "RESETBMC" pin that case does not matter. An empty or
    // unknown word must map to OtherCommand, not to one of the real commands.
    const struct {
        const char* word;
        int code;
    } rows[] = {{"ApplyUpdate", E::ApplyUpdate},
                {"resetserver", E::ResetServer},
                {"RESETBMC", E::ResetBmc},
                {"HardPowerCycle", E::HardPowerCycle},
                {"wait", E::Wait},
                {"", E::OtherCommand},
                {"Reboot", E::OtherCommand}};
    for (const auto& row : rows)
        EXPECT_EQ(E::commandFromString(row.word), row.code) << row.word;
}

TEST(VexaQueuedUpdateRules, ScheduleWindow)
{
    // The current time is handed in as text, so no row depends on the clock of the machine that
    // runs the test.
    const char* now = "2026-03-01T12:00:00Z";
    // Expiry is decided before the start: the row starting on 2 March and expiring on 1 March is
    // expired, not merely not due. The expiry moment itself still counts as inside, so 12:00:00 is
    // due and 11:59:59 is expired. 13:30 at +02:00 is 11:30 UTC, hence already due at 12:00,
    // though a comparison of the texts would say otherwise. A time that cannot be read holds the
    // item back, but with no window the current time is not needed.
    const struct {
        const char* name;
        const char* startAfter;
        const char* expire;
        const char* now;
        int code;
    } rows[] = {
        {"no window", "", "", now, E::ScheduleDue},
        {"no window, no time", "", "", "", E::ScheduleDue},
        {"inside", "2026-03-01T11:00:00Z", "2026-03-01T13:00:00Z", now, E::ScheduleDue},
        {"not yet", "2026-03-01T13:00:00Z", "", now, E::ScheduleNotDue},
        {"expired", "", "2026-03-01T11:59:59Z", now, E::ScheduleExpired},
        {"expired before its start", "2026-03-02T00:00:00Z", "2026-03-01T00:00:00Z", now,
         E::ScheduleExpired},
        {"offsets compared as times", "2026-03-01T13:30:00+02:00", "", now, E::ScheduleDue},
        {"expires at this moment", "", "2026-03-01T12:00:00Z", now, E::ScheduleDue},
        {"controller time unreadable", "", "2026-03-01T13:00:00Z", "", E::ScheduleNotDue},
        {"window unreadable", "tomorrow", "", now, E::ScheduleNotDue},
    };
    for (const auto& row : rows)
        EXPECT_EQ(E::scheduleCode(row.startAfter, row.expire, row.now), row.code) << row.name;
}

TEST(VexaQueuedUpdateRules, WhoUpdates)
{
    // One agent word anywhere in the list is enough for the agent, as "Bmc" with "runtimeagent"
    // shows. UEFI next to another updater does not count as a UEFI item, and neither answer is
    // true for an empty list.
    const struct {
        QStringList words;
        bool agent;
        bool uefi;
    } rows[] = {
        {{"RuntimeAgent"}, true, false},
        {{"korm/zuvo"}, true, false},
        {{"Bmc", "runtimeagent"}, true, false},
        {{"UEFI"}, false, true},
        {{"Uefi", "Bmc"}, false, false},
        {{"VEXA"}, false, false},
        {{}, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(E::isUpdatableByAgent(updaters(row.words)), row.agent) << row.words.join(',');
        EXPECT_EQ(E::isUpdatableByUefi(updaters(row.words)), row.uefi) << row.words.join(',');
    }
    // A null intent must give a plain false from both, so callers may ask before they know that an
    // item has a component.
    EXPECT_FALSE(E::isUpdatableByAgent(HSharedPtr()));
    EXPECT_FALSE(E::isUpdatableByUefi(HSharedPtr()));
}

TEST(VexaQueuedUpdateRules, ResultWords)
{
    // Every id that asks for a reboot here is also success-like, but not the reverse:
    // DeviceResetRequired succeeds without restarting the system. SystemResetRequired is
    // recognised with or without its registry prefix and in any case.
    const struct {
        const char* id;
        bool successLike;
        bool reboot;
    } rows[] = {
        {"Success", true, false},
        {"Update.1.0.SystemResetRequired", true, true},
        {"systemresetrequired", true, true},
        {"DeviceResetRequired", true, false},
        {"AlreadyUpToDate", true, false},
        {"FWFlashTPMOverrideEnabled", true, false},
        {"UpdateFailed", false, false},
        {"", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(E::isSuccessLikeMessageId(row.id), row.successLike) << row.id;
        EXPECT_EQ(E::requestsReboot(row.id), row.reboot) << row.id;
        EXPECT_EQ(E::resultMessageId(withResult(row.id)), row.id);
    }
    // An item without a result gives the same empty id as a result with an empty MessageId.
    EXPECT_EQ(E::resultMessageId(withResult(nullptr)), "");
    // Of the codes tried, 96 alone ends in the Exception state. Other non-zero codes, even -1,
    // still complete the item, so Complete does not mean that the update succeeded.
    EXPECT_EQ(E::stateForResult(96), "Exception");
    for (int code : {0, 1, 2, 56, -1})
        EXPECT_EQ(E::stateForResult(code), "Complete") << code;
}

TEST(VexaQueuedUpdateRules, AgentVersionComparison)
{
    // Parts compare as numbers from the left: 2024.1 beats 2023.10.00 on its first part, and
    // 2023.09.99 loses on its second because 9 is below 10. A missing third part counts as zero,
    // so 2023.10 equals 2023.10.00 while 2023.10.1 is newer than 2023.10. A fourth part or a part
    // that is not a number does not make a version newer.
    const struct {
        const char* available;
        const char* installed;
        bool newer;
    } rows[] = {
        {"2023.11.00", "2023.10.00", true},    {"2023.09.99", "2023.10.00", false},
        {"2022.12.31", "2023.10.00", false},   {"2024.1", "2023.10.00", true},
        {"2023.10.00.7", "2023.10.00", false}, {"2023.10", "2023.10.00", false},
        {"2023.10.x", "2023.10.00", false},    {"2023.10.1", "2023.10", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(E::isNewerVersion(row.available, row.installed), row.newer)
            << row.available << " vs " << row.installed;
}

TEST(VexaQueuedUpdateRules, LogTail)
{
    EXPECT_EQ(E::tailOfLog("short"), "short");
    // The text has 2148 characters and the tail keeps the last 2048, so exactly the 100 leading
    // letters must go.
    const QString longText = QString(100, 'a') + QString(2048, 'b');
    EXPECT_EQ(E::tailOfLog(longText), QString(2048, 'b'));
    // Text stops at the first NUL: "ab", NUL, "cd" leaves "ab".
    EXPECT_EQ(E::tailOfLog(QString("ab") + QChar(0) + "cd"), "ab");
    EXPECT_EQ(E::tailOfLog(QString()), "");
}

TEST(VexaQueuedUpdateRules, NamesAndPaths)
{
    // The names are QString, not char pointers, because one row holds an embedded NUL that a C
    // string would silently end at. Two leading dots are allowed as part of a longer name; only
    // the exact names "." and ".." are rejected for their dots.
    const struct {
        QString name;
        bool plain;
    } names[] = {{"a.zip", true},      {"fw.vmexe64", true},  {"", false},
                 {".", false},         {"..", false},         {"../x.zip", false},
                 {"dir/x.zip", false}, {"dir\\x.zip", false}, {QString("x") + QChar(0), false},
                 {"..x.zip", true}};
    for (const auto& row : names)
        EXPECT_EQ(E::isPlainFileName(row.name), row.plain) << row.name;
    // A path must be absolute, must name a file and may not have ".." as a segment. The check goes
    // by whole segments, so "/etc/opt/..conf" passes while "/etc/opt/.." does not.
    const struct {
        const char* path;
        bool safe;
    } paths[] = {{"/etc/opt/comp/conf.ini", true}, {"conf.ini", false},  {"/etc/../root/x", false},
                 {"/etc/opt/..", false},           {"/etc/opt/", false}, {"/etc/opt/..conf", true}};
    for (const auto& row : paths)
        EXPECT_EQ(E::isSafeConfigurationPath(row.path), row.safe) << row.path;
}

TEST(VexaQueuedUpdateRules, RequestorsAndReboots)
{
    for (const char* console : {"wze corlane", "WZCorlane", "Vexa Sondrel Pack"})
        EXPECT_TRUE(E::isConsoleRequestor(console)) << console;
    for (const char* local : {"OS Administrator", "", "Corlane"})
        EXPECT_FALSE(E::isConsoleRequestor(local)) << local;

    // The recorded time must lie more than five seconds before the boot to count as a reboot. With
    // boot at 12:00:10, a record of 12:00:04 is six seconds older and counts, while 12:00:05 is
    // exactly five and does not.
    const QDateTime boot(QDate(2026, 3, 1), QTime(12, 0, 10));
    // Text that is not a full fourteen-digit time, such as "None" or one that ends at the hour, is
    // never taken as proof of a reboot.
    const struct {
        const char* recorded;
        bool rebooted;
    } rows[] = {{"20260301120006", false},
                {"20260301120004", true},
                {"20260301120005", false},
                {"None", false},
                {"", false},
                {"2026030112", false}};
    for (const auto& row : rows)
        EXPECT_EQ(E::isRebootAfter(row.recorded, boot), row.rebooted) << row.recorded;

    // Zero and negative minutes fall back to the default of one hour, 3600000 ms, whereas 2
    // minutes become 2 * 60000 = 120000 ms.
    EXPECT_EQ(E::itemTimeoutMs(0), 3600000);
    EXPECT_EQ(E::itemTimeoutMs(-3), 3600000);
    EXPECT_EQ(E::itemTimeoutMs(2), 120000);
    // 2^31 minutes would overflow a 32-bit count of milliseconds, so the default applies. The
    // shift is done on a qint64 because the value does not fit an int.
    EXPECT_EQ(E::itemTimeoutMs(qint64(1) << 31), 3600000);
}
