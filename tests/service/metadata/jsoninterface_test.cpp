// The local copies: the files and their lazy initialisation, typed reads and writes, the
// settings record's fixed operations, the schedule-deploy state texts, and the store shared by
// two processes and two threads under the files' locks.
#include "jsoninterface.h"

#include "clock.h"
#include "cryptotestsupport.h"
#include "locktestsupport.h"
#include "zuvodata.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

using namespace cryptotest;

namespace
{

const QString kVital = QStringLiteral("/opt/zuvo/vital/");
// A class name is also its file name: the store keeps CZUVOData in CZUVOData.json under the vital
// directory.
const QString kTools = QStringLiteral("CZUVOData");
const QString kSettings = QStringLiteral("CZUVOSettingsData");
const QString kToolsFile = QStringLiteral("/opt/zuvo/vital/CZUVOData.json");
const QString kSettingsFile = QStringLiteral("/opt/zuvo/vital/CZUVOSettingsData.json");

// Permission bits of the file, or -1 when it cannot be examined, which equals no mode. The mask
// drops the file type: 0100600 becomes 0600.
int modeOf(const QString& path)
{
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// Text that does not parse, or is not an object, gives an empty object, so the checks on its
// members fail instead of crashing.
QJsonObject fileObject(const QString& path)
{
    return QJsonDocument::fromJson(zuvotest::readFile(path)).object();
}

// Log and text both go through squeezed, so they are compared in the same reduced form.
int countInLog(const QString& text)
{
    return squeezed(logText()).count(squeezed(text));
}

// Gives each test the directory the class files live in, but no class file: the tests create those
// through the store or write them by hand. A fatal failure in SetUp keeps the test body from
// running.
class LocalCopies : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_SANDBOX();
        startLogging();
        ASSERT_TRUE(QDir().mkpath(kVital));
    }
};

} // namespace

TEST_F(LocalCopies, FirstWriteOnAFreshHostCreatesThePrivateFileWithEveryDefault)
{
    JsonInterface store;
    // The reads come before the first write, because that write creates the file and would hide a
    // read that does so too.
    const QString before = store.getString(kTools, "Mode");
    EXPECT_TRUE(before.isEmpty() && !before.isNull()) << "an unreadable class reads as empty text";
    EXPECT_FALSE(store.hasToolsRecord(kTools));
    EXPECT_FALSE(QFileInfo::exists(kToolsFile)) << "reads never create a file";

    ASSERT_EQ(store.setString(kTools, "Mode", "ondemand", QString(), false), 0);
    EXPECT_EQ(modeOf(kToolsFile), 0600);
    const QJsonObject file = fileObject(kToolsFile);
    // A new record also lists the members built into CHIntent, which the file does not hold. With
    // those removed, the name checks find a missing default and the size check finds a surplus
    // member.
    QStringList defaults = CZUVOData().getMemberNames();
    for (const QString& builtIn : CHIntent::builtInMemberNames())
        defaults.removeAll(builtIn);
    for (const QString& name : defaults)
        EXPECT_TRUE(file.contains(name)) << name.toStdString();
    EXPECT_EQ(file.size(), defaults.size());
    EXPECT_EQ(file.value("Mode").toString(), QStringLiteral("ondemand"));
    EXPECT_GE(logPos("Writing to Metadata in File: /opt/zuvo/vital/CZUVOData.json"), 0);

    // The initialiser ran once: a second process finds the file and says so once.
    ASSERT_EQ(store.setString(kTools, "Mode", "autostage", QString(), false), 0);
    EXPECT_EQ(countInLog("ZUVO DB already initialised"), 0);
    // The initialised state belongs to the object, so a new store in this process can play the
    // second process. Its first write finds the file and logs that once; its second write logs
    // nothing more.
    JsonInterface other;
    ASSERT_EQ(other.setInt(kTools, "PollingIntervalInMinutes", 7, QString(), false), 0);
    ASSERT_EQ(other.setInt(kTools, "PollingIntervalInMinutes", 8, QString(), false), 0);
    EXPECT_EQ(countInLog("ZUVO DB already initialised"), 1);
    // The first store sees the 8 written by the other one, so a read does not answer from an older
    // copy held in the object.
    EXPECT_EQ(store.getInt(kTools, "PollingIntervalInMinutes"), 8);
    EXPECT_EQ(store.getString(kTools, "Mode"), QStringLiteral("autostage"));
}

TEST_F(LocalCopies, TypedReadsGiveTheirFixedValues)
{
    zuvotest::writeFile(kToolsFile, R"({"Text":"t","Int":42,"Big":4294967301,"NumText":"17",)"
                                    R"("Flag":true,"Empty":[],"Recs":[{"a":1},{"a":2}]})");
    JsonInterface store;
    // In a readable class, a missing member or a number beyond 32 bits reads as -3276890, while a
    // class without a file reads as 0. Big is 2^32 + 5, so cutting it to 32 bits would wrongly
    // give 5.
    struct Case {
        const char* member;
        int integer;
        QString text;
        bool flag;
        bool present;
    } cases[] = {
        {"Text", 0, "t", true, true}, // the record model reads such text as 0
        {"Int", 42, "42", true, true},
        {"Big", -3276890, "4294967301", true, true}, // beyond 32 bits: not read as an int
        {"NumText", 17, "17", true, true},
        {"Flag", 1, "true", true, true},
        {"Missing", -3276890, QString(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(store.getInt(kTools, c.member), c.integer);
        EXPECT_EQ(store.getString(kTools, c.member), c.text);
        // Qt treats a null and an empty string as equal, so the line above cannot tell a missing
        // member from an empty one.
        EXPECT_EQ(store.getString(kTools, c.member).isNull(), c.text.isNull());
        EXPECT_EQ(store.getBool(kTools, c.member), c.flag);
        EXPECT_EQ(store.hasProperty(kTools, c.member), c.present);
    }
    EXPECT_EQ(store.getHIntentList(kTools, "Recs").size(), 2);
    EXPECT_TRUE(store.getHIntentList(kTools, "Empty").isEmpty());
    // A member that is not a list gives an empty list, not a list of one.
    EXPECT_TRUE(store.getHIntentList(kTools, "Text").isEmpty());

    // An absent class.
    EXPECT_EQ(store.getInt(kSettings, "Int"), 0);
    EXPECT_FALSE(store.hasProperty(kSettings, "Text"));
    EXPECT_FALSE(QFileInfo::exists(kSettingsFile));
}

TEST_F(LocalCopies, TypedWritesStoreTheValueAndTheirSynchronisationMembers)
{
    JsonInterface store;
    // Known starting values: flag false and etag W/"1". The cases below tell from them whether a
    // write touched either member.
    ASSERT_EQ(store.setBool(kTools, "isWriteSynced", false, QString(), false), 0);
    ASSERT_EQ(store.setString(kTools, "etag", "W/\"1\"", QString(), false), 0);
    // The cases run in order on one file, each starting from what the previous one left. An empty
    // or null etag leaves the stored one alone, and a false flag does not lower a true one: the
    // last case still finds W/"2" and true from the third.
    struct Case {
        const char* name;
        QString etag;
        bool synced;
        const char* storedEtag;
        bool storedSynced;
    } cases[] = {
        {"empty etag, flag false: only the member", "", false, "W/\"1\"", false},
        {"null etag, flag false", QString(), false, "W/\"1\"", false},
        {"etag and flag true", "W/\"2\"", true, "W/\"2\"", true},
        {"flag false keeps a true flag", "", false, "W/\"2\"", true},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new value for each case, 1 to 4, so a write that stored nothing would show the
        // previous number.
        const QString value = QString::number(++i);
        ASSERT_EQ(store.setString(kTools, "LastOperationTime", value, c.etag, c.synced), 0);
        const QJsonObject file = fileObject(kToolsFile);
        EXPECT_EQ(file.value("LastOperationTime").toString(), value);
        EXPECT_EQ(file.value("etag").toString(), QString::fromUtf8(c.storedEtag));
        EXPECT_EQ(file.value("isWriteSynced").toBool(), c.storedSynced);
    }

    // A new member is added; a member stored as another type keeps its value, unreported.
    EXPECT_EQ(store.setString(kTools, "NewMember", "n", QString(), false), 0);
    EXPECT_EQ(store.setString(kTools, "IsSelfUpdate", "yes", QString(), false), 0);
    EXPECT_EQ(store.getString(kTools, "NewMember"), QStringLiteral("n"));
    // The comparison includes the JSON type: the boolean false must still be there, and neither
    // "yes" nor the text "false" would pass.
    EXPECT_EQ(fileObject(kToolsFile).value("IsSelfUpdate"), QJsonValue(false));

    // A record list replaces the empty text list the defaults' [] loads as.
    HSharedPtr entry(new CHIntent(QStringLiteral("InstallSet")));
    entry->setString("Name", QStringLiteral("fw"));
    ASSERT_EQ(store.setHIntentList(kSettings, "InstallSet", {entry, entry}, QString(), false), 0);
    const HIntentList list = store.getHIntentList(kSettings, "InstallSet");
    ASSERT_EQ(list.size(), 2);
    bool ok = false;
    EXPECT_EQ(list.at(1)->getString("Name", ok), QStringLiteral("fw"));
}

TEST_F(LocalCopies, ACutFileIsKeptAsideByTheFirstWriteAndLaterWritesRefuseIt)
{
    // A tool file from the defaults, cut in half.
    {
        // A separate object makes the first file, so that the write further down is the first one
        // of its own store and runs the initialisation on the cut file.
        JsonInterface writer;
        ASSERT_EQ(writer.setString(kTools, "Mode", "ondemand", QString(), false), 0);
    }
    QByteArray cut = zuvotest::readFile(kToolsFile);
    // Half of the file still begins with members that look whole; none of them may be served.
    cut.truncate(cut.size() / 2);
    zuvotest::writeFile(kToolsFile, cut);
    startLogging();

    JsonInterface store;
    EXPECT_TRUE(store.getString(kTools, "Mode").isEmpty());
    EXPECT_FALSE(store.hasProperty(kTools, "ServiceState")) << "not the part before the cut";
    // The record counts as present because the file exists, although nothing can be read from it.
    EXPECT_TRUE(store.hasToolsRecord(kTools));

    // This first write moves the damaged file aside, creates a new one from the defaults and then
    // stores Verify. ServiceState reads Disabled below because it comes from those defaults.
    ASSERT_EQ(store.setString(kTools, "Verify", "manual", QString(), false), 0);
    // The copy keeps the cut bytes unchanged, and it stays as private as the original.
    EXPECT_EQ(zuvotest::readFile(kToolsFile + ".corrupt"), cut);
    EXPECT_EQ(modeOf(kToolsFile + ".corrupt"), 0600);
    EXPECT_GE(logPos("The file /opt/zuvo/vital/CZUVOData.json could not be read; it was moved to "
                     "/opt/zuvo/vital/CZUVOData.json.corrupt"),
              0);
    const QJsonObject file = fileObject(kToolsFile);
    EXPECT_EQ(file.value("Verify").toString(), QStringLiteral("manual"));
    EXPECT_EQ(file.value("ServiceState").toString(), QStringLiteral("Disabled"));

    // Initialised already in this process: a file that breaks again is refused, not replaced.
    zuvotest::writeFile(kToolsFile, "{\"Mode\":[1,2]}");
    // The text is valid JSON, but the record model does not load a list of numbers, so the whole
    // file counts as unreadable. The write returns 1 and leaves the bytes as they are.
    EXPECT_EQ(store.setString(kTools, "Verify", "auto", QString(), false), 1);
    EXPECT_EQ(zuvotest::readFile(kToolsFile), QByteArray("{\"Mode\":[1,2]}"));
    // The 0 is the answer for an unreadable class; a readable one without the member would give
    // -3276890.
    EXPECT_EQ(store.getInt(kTools, "Mode"), 0);
    EXPECT_GE(logPos("The local copy /opt/zuvo/vital/CZUVOData.json cannot be read, nothing was "
                     "written"),
              0);
}

TEST_F(LocalCopies, AWriteOnAFullFileSystemFailsAndLeavesTheFile)
{
    // The system call: "mount" on PATH is the host tools' stand-in.
    if (::mount("tmpfs", "/opt/zuvo/vital", "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Created after the mount, so its file lands on the 64k file system that is about to be
    // filled.
    JsonInterface store;
    ASSERT_EQ(store.setString(kTools, "Mode", "ondemand", QString(), false), 0);
    const QByteArray before = zuvotest::readFile(kToolsFile);
    {
        QFile filler(kVital + "filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        // QFile buffers its writes, so flush is what brings out the error of a full disk. At most
        // 16 blocks of 4096 bytes fit into 64k, and the filler file stays in place to keep the
        // space taken.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }

    EXPECT_EQ(store.setString(kTools, "Mode", "autostage", QString(), false), 1);
    // The old content survives byte for byte, so a failed write must not have cut the file first.
    EXPECT_EQ(zuvotest::readFile(kToolsFile), before);
    EXPECT_GE(logPos("Failed to write the metadata file /opt/zuvo/vital/CZUVOData.json"), 0);
    ::umount2("/opt/zuvo/vital", MNT_DETACH);
}

TEST_F(LocalCopies, ResetDeletesTheFileAndTheNextWriteStartsFromTheDefaults)
{
    const QString vz = QStringLiteral("CVZData");
    JsonInterface store;
    ASSERT_EQ(store.setString(vz, "InstallType", "Manual", QString(), false), 0);
    // Reset also makes this store initialise the class again: its next write creates the file from
    // the defaults, although it had already done so once.
    store.resetClass(vz);
    EXPECT_FALSE(QFileInfo::exists(kVital + "CVZData.json"));
    EXPECT_TRUE(store.getString(vz, "InstallType").isEmpty());
    ASSERT_EQ(store.setString(vz, "BaselineUri", "None", QString(), false), 0);
    // Back to the default empty text. The earlier "Manual" must not return with the new file.
    EXPECT_EQ(store.getString(vz, "InstallType"), QString(""));
    EXPECT_EQ(store.getString(vz, "BaselineUri"), QStringLiteral("None"));
    EXPECT_TRUE(store.hasProperty(vz, "InstallState"));
}

TEST_F(LocalCopies, SettingsOperations)
{
    JsonInterface store;
    // Schedule options without a file, then from the defaults' empty text.
    EXPECT_EQ(store.getScheduleOptions(), QStringLiteral("StageImmediatelyAndRetryAtDeployTime"));

    // The reset is the first write here, so it creates the file with the defaults and then sets
    // its fixed values.
    ASSERT_EQ(store.resetRequestStatus(), 0);
    const QJsonObject file = fileObject(kSettingsFile);
    EXPECT_EQ(file.value("RequestStatus").toString(), QStringLiteral("Idle"));
    EXPECT_EQ(file.value("MessageID").toString(), QString(""));
    EXPECT_EQ(file.value("UriBaseline").toString(), QStringLiteral("None"));
    EXPECT_EQ(file.value("AdditionalMessageIDs"), QJsonValue(QJsonArray()));
    EXPECT_TRUE(file.contains("SaveLogs")) << "created with the defaults first";
    // The default empty text is returned as it stands. The fallback text seen above serves only
    // when there is no file, or when Schedule is not a record, as in the last case of this test.
    EXPECT_EQ(store.getScheduleOptions(), QString(""));

    // Each call replaces the list instead of adding to it, so only the second id is left. An empty
    // argument text adds no member to the entry.
    store.addAdditionalMessageID("ZUVO.4.6.0.StageFailed", "a,b", true);
    store.addAdditionalMessageID("ZUVO.4.6.0.Success", "", false);
    const QJsonArray ids = fileObject(kSettingsFile).value("AdditionalMessageIDs").toArray();
    ASSERT_EQ(ids.size(), 1);
    EXPECT_EQ(ids.at(0).toObject(), QJsonObject({{"MessageID", "ZUVO.4.6.0.Success"}}));

    // No settings file: nothing happens.
    store.resetClass(kSettings);
    // Unlike the typed writes, this call does not create a missing file.
    store.addAdditionalMessageID("ZUVO.4.6.0.Success", "", false);
    EXPECT_FALSE(QFileInfo::exists(kSettingsFile));

    zuvotest::writeFile(kSettingsFile, R"({"Schedule":{"ScheduleOptions":"StageAtDeployTime"}})");
    EXPECT_EQ(store.getScheduleOptions(), QStringLiteral("StageAtDeployTime"));
    zuvotest::writeFile(kSettingsFile, R"({"Schedule":"none"})");
    EXPECT_EQ(store.getScheduleOptions(), QStringLiteral("StageImmediatelyAndRetryAtDeployTime"));
}

TEST(ScheduleDeployState, TextsAndPendingCodes)
{
    // A code is pending exactly when its text is Waiting or In Progress, which here means 2 and 4
    // to 7. Missed and Completed are not pending, and codes outside the known range, such as -1
    // and 9, read as Idle.
    struct Case {
        int code;
        const char* text;
        bool pending;
    } cases[] = {{-1, "Idle", false},     {0, "Idle", false},   {1, "Idle", false},
                 {2, "Waiting", true},    {3, "Missed", false}, {4, "Waiting", true},
                 {5, "Waiting", true},    {6, "Waiting", true}, {7, "In Progress", true},
                 {8, "Completed", false}, {9, "Idle", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(JsonInterface::scheduleStatusTextOf(c.code), QString::fromLatin1(c.text))
            << c.code;
        EXPECT_EQ(JsonInterface::isSchedulePendingCode(c.code), c.pending) << c.code;
    }
    JsonInterface store;
    // A new store starts at code 1, which the table above maps to Idle and not pending.
    EXPECT_EQ(store.getScheduleState(), 1);
    EXPECT_FALSE(store.isSchedulePending());
    EXPECT_EQ(store.scheduleStatusText(), QStringLiteral("Idle"));
}

TEST_F(LocalCopies, AHeldLockMakesWritesGiveUpAfterTenSecondsChangingNothing)
{
    JsonInterface store;
    // Written before the lock is taken, so the file exists, this store is initialised and only the
    // lock can stop the next write.
    ASSERT_EQ(store.setString(kSettings, "MessageID", "before", QString(), false), 0);
    const QByteArray before = zuvotest::readFile(kSettingsFile);
    locktest::LockHolder holder(kSettings);
    ASSERT_TRUE(holder.held());

    // The wait runs on virtual time, so the ten seconds cost no real ones. The upper limit leaves
    // 100 ms for the last poll, and both checks come before the next call, which waits again.
    const CVirtualClock clock;
    EXPECT_EQ(store.setString(kSettings, "MessageID", "after", QString(), false), 1);
    EXPECT_GE(clock.elapsedMs(), 10000);
    EXPECT_LT(clock.elapsedMs(), 10100);
    store.addAdditionalMessageID("ZUVO.4.6.0.Success", "", false);
    EXPECT_EQ(zuvotest::readFile(kSettingsFile), before);
    // One line for each of the two writes that gave up. For addAdditionalMessageID the log is the
    // only sign checked here, besides the unchanged file.
    EXPECT_EQ(countInLog("Could not lock /opt/zuvo/vital/CZUVOSettingsData.json.lock within "
                         "10000 ms: /opt/zuvo/vital/CZUVOSettingsData.json was not changed"),
              2);
}

// The service and an on-demand command each rewrite their own settings member while the
// service's progress thread adds message ids: no writer loses another's change, and a reader
// always sees a whole file.
TEST_F(LocalCopies, TwoProcessesAndAThreadLoseNoUpdate)
{
    constexpr int kWrites = 200;
    {
        // The file must exist before the fork, or the reader could open it too early and exit with
        // 2.
        JsonInterface first;
        ASSERT_EQ(first.resetRequestStatus(), 0);
    }
    const QByteArray stop = QFile::encodeName(kVital + "stop");

    // A reader polling the file with plain reads.
    const pid_t reader = ::fork();
    // Both forks happen before the thread starts, because a forked child gets only the calling
    // thread and could inherit a lock that nobody releases.
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        int reads = 0;
        // The stop file ends the loop. The upper bound ends it too, should the parent fail before
        // writing that file.
        for (int i = 0; i < 10000000 && ::access(stop.constData(), F_OK) != 0; ++i) {
            // Opened anew on every round and without the store's lock, so a writer that changed
            // the file in place would sooner or later be caught with half of it.
            QFile f(kSettingsFile);
            if (!f.open(QIODevice::ReadOnly))
                ::_exit(2);
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
            if (error.error != QJsonParseError::NoError || !doc.isObject())
                ::_exit(1);
            ++reads;
        }
        ::_exit(reads > 0 ? 0 : 3);
    }

    // The other process: its own store, its own member.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Made after the fork, so the two processes share the files and their locks, but no store
        // object.
        JsonInterface store;
        int lost = 0;
        for (int i = 0; i < kWrites; ++i) {
            const QString value = QStringLiteral("B%1").arg(i);
            if (store.setString(kSettings, "UriBaselineVersion", value, QString(), false) != 0)
                ::_exit(2);
            // No other writer touches this member, so a different value means that someone wrote
            // back an older copy of the whole file.
            lost += store.getString(kSettings, "UriBaselineVersion") != value;
        }
        ::_exit(lost == 0 ? 0 : 1);
    }

    JsonInterface store;
    std::atomic<int> threadLost{0};
    // The thread uses the same store object as the loop below, which tests it between threads as
    // well as between processes.
    std::thread progress([&] {
        bool ok = false;
        for (int i = 0; i < kWrites; ++i) {
            const QString id = QStringLiteral("ZUVO.4.6.0.Msg%1").arg(i);
            store.addAdditionalMessageID(id, QString(), false);
            const HIntentList ids = store.getHIntentList(kSettings, "AdditionalMessageIDs");
            // Each call replaces the list, so exactly one entry with the id just written must be
            // there.
            threadLost += ids.size() != 1 || ids.at(0)->getString("MessageID", ok) != id;
        }
    });
    int lost = 0;
    for (int i = 0; i < kWrites; ++i) {
        const QString value = QStringLiteral("A%1").arg(i);
        ASSERT_EQ(store.setString(kSettings, "MessageID", value, QString(), false), 0);
        lost += store.getString(kSettings, "MessageID") != value;
    }
    progress.join();

    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "other process: " << status;
    // Written only after the thread and the other process are done, so the reader polls through
    // all their writes. It must come before the wait for the reader, which looks for this file.
    zuvotest::writeFile(kVital + "stop", "");
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "reader: 1 unparsable, 2 missing, 3 no reads: " << WEXITSTATUS(status);

    EXPECT_EQ(lost, 0);
    EXPECT_EQ(threadLost, 0);
    // Each writer counts from 0 to 199 on its own member, so the last values of all three must
    // stand together in one file.
    const QJsonObject file = fileObject(kSettingsFile);
    EXPECT_EQ(file.value("MessageID").toString(), QStringLiteral("A199"));
    EXPECT_EQ(file.value("UriBaselineVersion").toString(), QStringLiteral("B199"));
    EXPECT_EQ(file.value("AdditionalMessageIDs").toArray().at(0).toObject().value("MessageID"),
              QJsonValue("ZUVO.4.6.0.Msg199"));
    // No store may have taken a file under replacement for a damaged one and moved it aside.
    EXPECT_EQ(QDir(kVital).entryList({"*.corrupt"}, QDir::Files | QDir::Hidden), QStringList());
}
