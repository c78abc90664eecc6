// The decisions of STAGE and CLEARSTAGING as tables: the 120-minute budget at its edges, the
// gate, the additional ids of a stage result, the names from data as the directory listings
// take them, and the free-space arithmetic.
#include "stagerules.h"

#include "messageidcode.h"
#include "sandboxtest.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Time flows one way here: elapsed milliseconds become a remainder through remainingMs, and the
// start decision reads that remainder, while copyFailureId reads the elapsed time directly. Both
// must agree on the same limit of 7,200,000 ms.
TEST(StageRules, BudgetIsOneFunctionOfTheStagingTimer)
{
    // The rows sit on both sides of two edges. 6,899,999 elapsed leaves 300,001 ms, so a run may
    // start; one millisecond later it may not. At 7,200,000 the remainder is 0, which still counts
    // as inside the budget, so a failed copy keeps its own id.
    const struct {
        qint64 elapsed;
        int copyFailure;
        bool stageRunStarts;
    } rows[] = {
        {0, FileCopyError, true},
        {6899999, FileCopyError, true},
        // Exactly 300,000 ms left: the update manager does not run.
        {6900000, FileCopyError, false},
        {7200000, FileCopyError, false},
        // One millisecond past the limit: a time-out.
        {7200001, StagingTimeOutOccurred, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(CStageRules::copyFailureId(r.elapsed), r.copyFailure) << r.elapsed;
        EXPECT_EQ(CStageRules::stageRunMayStart(CStageRules::remainingMs(r.elapsed)),
                  r.stageRunStarts)
            << r.elapsed;
    }
    // 7,260,000 / 60,000 = 121, so the minutes are not capped at the budget. The value is a whole
    // number of minutes, so this check does not settle how a part of a minute is rounded.
    EXPECT_EQ(CStageRules::elapsedMinutes(7260000), 121);
    for (int code : {2, 3, 4})
        EXPECT_TRUE(CStageRules::isStageRunSuccess(code)) << code;
    // Zero is not a success here, unlike the usual exit code convention. 1 and 5 are the direct
    // neighbours of the accepted range 2 to 4.
    for (int code : {0, 1, 5, 55, -1})
        EXPECT_FALSE(CStageRules::isStageRunSuccess(code)) << code;
}

TEST(StageRules, StoredSettingsAndUris)
{
    // Stored counts are pulled into 0 to 10 rather than refused: -3 becomes 0 and 11 becomes 10.
    const int counts[][2] = {{-3, 0}, {0, 0}, {2, 2}, {10, 10}, {11, 10}, {1000000, 10}};
    for (const auto& c : counts)
        EXPECT_EQ(CStageRules::clampRetryCount(c[0]), c[1]) << c[0];
    // The delay is held between 0 and 86,400 seconds, one day. The largest 32-bit int is included
    // because it must be clamped before anything multiplies it.
    EXPECT_EQ(CStageRules::clampRetryDelaySeconds(-1), 0);
    EXPECT_EQ(CStageRules::clampRetryDelaySeconds(7), 7);
    EXPECT_EQ(CStageRules::clampRetryDelaySeconds(86400), 86400);
    EXPECT_EQ(CStageRules::clampRetryDelaySeconds(86401), 86400);
    EXPECT_EQ(CStageRules::clampRetryDelaySeconds(2147483647), 86400);

    // Acceptance needs both an http or https scheme and an .iso ending, each in any letter case.
    // User and password in the address do not matter, and ".iso" in the middle of the name is not
    // enough.
    const struct {
        const char* uri;
        bool accepted;
    } uris[] = {
        {"http://h/b.iso", true},
        {"HTTPS://H/B.ISO", true},
        {"https://u:p@h/dir/b.iso", true},
        {"ftp://u:secret@h/b.iso", false},
        {"https://h/b.img", false},
        {"https://h/b.iso.txt", false},
        {"", false},
        {"None", false},
    };
    for (const auto& u : uris)
        EXPECT_EQ(CStageRules::isBaselineUri(u.uri), u.accepted) << u.uri;

    // This comparison is case-sensitive, unlike the URI check above: "IfNeeded" is kept while
    // "ifneeded" is reset, as is an empty value.
    for (const char* kept : {"IfNeeded", "No"})
        EXPECT_TRUE(CStageRules::isRebootActionKept(kept)) << kept;
    for (const char* reset : {"Always", "ifneeded", "no", ""})
        EXPECT_FALSE(CStageRules::isRebootActionKept(reset)) << reset;
}

TEST(StageRules, NamesFromDataArePlainAndMatchOnlyThemselves)
{
    // Plain means usable as one directory entry. Separators of either kind, blank names and
    // control characters are refused, and so is ".." anywhere, even inside "a..b.rpm". Wildcard
    // characters pass, which is why a filter built from such a name has to be escaped first.
    const struct {
        QString name;
        bool plain;
    } names[] = {
        {"cp012345.scexe", true},
        {"zuvo-4.6.0-12.linux.x86_64.rpm", true},
        {"*", true},
        {"b[1].rpm", true},
        {"../x", false},
        {"..", false},
        {"a..b.rpm", false},
        {"dir/a.rpm", false},
        {"dir\\a.rpm", false},
        {"", false},
        {"  ", false},
        {QString("a\x01.rpm"), false},
        {QString("a\n.rpm"), false},
    };
    for (const auto& n : names)
        EXPECT_EQ(CStageRules::isPlainName(n.name), n.plain) << n.name.toStdString();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Several files are decoys for a missing escape: unescaped, "b[1].rpm" would match b1.rpm,
    // "q?.rpm" would also match qx.rpm, and "*" would match everything. The file system must allow
    // "*" and "?" in names.
    const QStringList files = {"*",        "a.rpm",    "abc.rpm",          "abc.compsig",
                               "abcd.rpm", "b[1].rpm", "b1.rpm",           "q?.rpm",
                               "qx.rpm",   "p1.scexe", "p1_part1.compsig", "p2.scexe"};
    for (const QString& f : files)
        zuvotest::writeFile(dir.filePath(f), "x");
    // A directory among the files shows that the keep pattern covers folders too; abc_conf is
    // expected in its listing below.
    QDir(dir.path()).mkdir("abc_conf");
    const QDir d(dir.path());
    // Sorting by name makes the listing order fixed, so it can be compared with literal lists.
    // Without NoDotAndDotDot, broad patterns could also return the two special entries.
    const auto match = [&](const QString& filter) {
        return d.entryList({filter}, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    };
    EXPECT_EQ(match(CStageRules::escapeWildcards("*")), QStringList({"*"}));
    EXPECT_EQ(match(CStageRules::escapeWildcards("b[1].rpm")), QStringList({"b[1].rpm"}));
    EXPECT_EQ(match(CStageRules::escapeWildcards("q?.rpm")), QStringList({"q?.rpm"}));
    // The keep pattern keeps the trailing "*" of the rule: every entry that starts with the name.
    EXPECT_EQ(CStageRules::keepPattern("abc.rpm"), "abc*");
    EXPECT_EQ(match(CStageRules::keepPattern("abc.rpm")),
              QStringList({"abc.compsig", "abc.rpm", "abc_conf", "abcd.rpm"}));
    // The extension is cut in any letter case, so "p1.SCEXE" gives the stem p1 and p2.scexe stays
    // out.
    EXPECT_EQ(match(CStageRules::keepPattern("p1.SCEXE")),
              QStringList({"p1.scexe", "p1_part1.compsig"}));
    // The stem "*" is escaped before the trailing wildcard is added. Otherwise this pattern would
    // keep the whole directory.
    EXPECT_EQ(match(CStageRules::keepPattern("*.rpm")), QStringList({"*"}));
    EXPECT_EQ(CStageRules::compsigFilter("abc.rpm"), "abc*.compsig");
    EXPECT_EQ(match(CStageRules::compsigFilter("abc.rpm")), QStringList({"abc.compsig"}));
    // A .scexe name gets no signature pattern: the filter is the name itself, so p1_part1.compsig
    // is not selected by it.
    EXPECT_EQ(CStageRules::compsigFilter("p1.scexe"), "p1.scexe");

    // The two folder rules differ. Here everything from the first dot goes, so "abc.x.rpm" gives
    // abc; componentConfFolder drops the .rpm ending but leaves .scexe in the folder name.
    EXPECT_EQ(CStageRules::selfDiscoveryConfFolder("abc.x.rpm"), "abc_conf");
    EXPECT_EQ(CStageRules::componentConfFolder("abc.RPM"), "abc_conf");
    EXPECT_EQ(CStageRules::componentConfFolder("p1.scexe"), "p1.scexe_conf");
}

TEST(StageRules, OwnPackageVersionFromItsName)
{
    // The version is the text after "zuvo-" up to ".linux", or up to a second "zuvo-", which
    // leaves "4.7.0-" with its hyphen. Being an own package does not guarantee a version:
    // "zuvotool.rpm" is one and yields an empty string.
    const struct {
        const char* name;
        bool own;
        const char* version;
    } rows[] = {
        {"zuvo-4.7.0-3.linux.x86_64.rpm", true, "4.7.0-3"},
        {"ZUVO-4.6.0-12.LINUX.x86_64.rpm", true, "4.6.0-12"},
        {"zuvo-4.7.0-zuvo-1.linux.rpm", true, "4.7.0-"},
        {"zuvotool.rpm", true, ""},
        {"cp0123.scexe", false, ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(CStageRules::isOwnPackage(r.name), r.own) << r.name;
        EXPECT_EQ(CStageRules::ownPackageVersion(r.name), r.version) << r.name;
    }
}

TEST(StageRules, FreeSpaceEdges)
{
    // With this size the update manager needs 2 * 123,456,789 + 1,000,000,000 = 1,246,913,578
    // bytes. Exactly that much free space is enough; one byte less is not.
    const quint64 size = 123456789;
    const quint64 required = CStageRules::updateManagerBytesRequired(size);
    EXPECT_EQ(required, 2 * size + 1000000000ULL);
    EXPECT_TRUE(CStageRules::hasRoom(required, true, required));
    EXPECT_FALSE(CStageRules::hasRoom(required, true, required - 1));
    // Unknown free space never blocks staging.
    EXPECT_TRUE(CStageRules::hasRoom(required, false, 0));
    // A component needs twice its size without the fixed extra of the update manager.
    EXPECT_EQ(CStageRules::componentBytesRequired(size), 2 * size);
    EXPECT_TRUE(CStageRules::hasRoom(CStageRules::componentBytesRequired(size), true, 2 * size));
    // Sums beyond 32 bits stay exact.
    EXPECT_EQ(CStageRules::updateManagerBytesRequired(5000000000ULL), 11000000000ULL);
}

TEST(StageRules, GateInOrder)
{
    using G = CStageRules;
    // Rows that break two rules at once fix the order: the operation mode is checked before the
    // state, and the state before the running update manager. An empty operation mode passes in an
    // online environment. For autodeploy and autostage, the allowed value then decides between
    // going on and waiting.
    const struct {
        const char* name;
        bool offline;
        const char* operationMode;
        const char* state;
        bool kormRunning;
        const char* mode;
        const char* allowed;
        G::GateOutcome outcome;
    } rows[] = {
        {"pending on demand", false, "Online", "Pending", false, "OnDemand", "", G::Allowed},
        {"staged in lower case", false, "", "staged", false, "ondemand", "", G::Allowed},
        {"scheduled", false, "", "Scheduled", false, "", "", G::Allowed},
        {"idle", false, "", "Idle", false, "", "", G::StateNotAllowed},
        {"staging", false, "", "Staging", false, "", "", G::StateNotAllowed},
        {"stage failed", false, "", "StageFailed", false, "", "", G::StateNotAllowed},
        {"activated", false, "", "Activated", false, "", "", G::StateNotAllowed},
        {"offline mode online", false, "Offline", "Pending", false, "", "",
         G::OnlineEnvironmentOfflineMode},
        {"online mode offline", true, "Online", "Pending", false, "", "",
         G::OfflineEnvironmentOnlineMode},
        {"offline in lower case", true, "offline", "Pending", false, "", "", G::Allowed},
        {"mode before state", true, "Online", "Idle", false, "", "",
         G::OfflineEnvironmentOnlineMode},
        {"update manager runs", false, "", "Pending", true, "", "", G::UpdateManagerRunning},
        {"state before update manager", false, "", "Idle", true, "", "", G::StateNotAllowed},
        {"autodeploy waits", false, "", "Pending", false, "autodeploy", "",
         G::WaitingForInstruction},
        {"autodeploy ignore", false, "", "Pending", false, "autodeploy", "Ignore", G::Allowed},
        {"autodeploy stagedeploy", false, "", "Pending", false, "AutoDeploy", "StageDeploy",
         G::Allowed},
        {"autostage deploy only", false, "", "Pending", false, "autostage", "Deploy",
         G::WaitingForInstruction},
        {"ondemand never waits", false, "", "Pending", false, "ondemand", "", G::Allowed},
    };
    for (const auto& r : rows) {
        // The fields are filled by position, and neighbouring ones share a type. Swapping state
        // and operationMode, or mode and allowed, would still compile.
        const G::GateInput in{r.offline,     r.operationMode, r.state,
                              r.kormRunning, r.mode,          r.allowed};
        EXPECT_EQ(G::gate(in), r.outcome) << r.name;
    }
}

TEST(StageRules, ResultIdsInTheirOrder)
{
    using G = CStageRules;
    const QStringList ab = {"A", "B"};
    // Ids come in the order 71, 111, detail, and arguments runs parallel to them, so an id without
    // arguments still takes an empty list. In the retry row the state becomes Scheduled yet 111 is
    // still added: the dependency check goes by the incoming StageFailed, not by the new state. An
    // input id of 112 adds nothing.
    const struct {
        const char* name;
        G::ResultInput in;
        const char* state;
        QList<int> ids;
        QList<QStringList> args;
    } rows[] = {
        {"plain failure",
         {"StageFailed", false, "", "", false, {}, 112, {}},
         "StageFailed",
         {},
         {}},
        {"detail",
         {"StageFailed", false, "", "", false, {}, 39, {"/s", "7"}},
         "StageFailed",
         {39},
         {{"/s", "7"}}},
        {"failed dependencies",
         {"StageFailed", false, "", "", true, ab, 112, {}},
         "StageFailed",
         {111},
         {{"A,B"}}},
        {"dependencies and detail",
         {"StageFailed", false, "", "", true, ab, 39, {"/s", "7"}},
         "StageFailed",
         {111, 39},
         {{"A,B"}, {"/s", "7"}}},
        {"dependencies only on failure",
         {"Staged", false, "", "", true, ab, 112, {}},
         "Staged",
         {},
         {}},
        {"schedule retry",
         {"StageFailed",
          true,
          "Waiting",
          "StageImmediatelyAndRetryAtDeployTime",
          true,
          ab,
          112,
          {}},
         "Scheduled",
         {71, 111},
         {{}, {"A,B"}}},
        {"schedule other option",
         {"StageFailed", true, "waiting", "StageAtDeployTime", false, {}, 112, {}},
         "Scheduled",
         {},
         {}},
        {"schedule and staged",
         {"Staged", true, "Waiting", "", false, {}, 112, {}},
         "Scheduled",
         {},
         {}},
        {"activated keeps its state",
         {"Activated", true, "Waiting", "StageImmediatelyAndRetryAtDeployTime", false, {}, 112, {}},
         "Activated",
         {},
         {}},
        {"schedule not waiting",
         {"StageFailed", true, "Idle", "", false, {}, 112, {}},
         "StageFailed",
         {},
         {}},
    };
    for (const auto& r : rows) {
        const G::ResultRecord out = G::stageResult(r.in);
        EXPECT_EQ(out.state, r.state) << r.name;
        EXPECT_EQ(out.additionalIds, r.ids) << r.name;
        EXPECT_EQ(out.arguments, r.args) << r.name;
    }
}

TEST(StageRules, ClearStagingStatesAndTheOldDefault)
{
    // The three columns grow more permissive. The plain command refuses Staged, a chained step
    // accepts it, and a chained step of the queued variant accepts even the running states. An
    // empty state is treated like Idle.
    const struct {
        const char* state;
        bool command;
        bool chained;
        bool chainedQueued;
    } rows[] = {
        {"Staging", false, false, true},    {"staging", false, false, true},
        {"Installing", false, false, true}, {"InstalledPendingReboot", false, false, true},
        {"Staged", false, true, true},      {"Idle", true, true, true},
        {"StageFailed", true, true, true},  {"", true, true, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(CStageRules::clearAllowed(r.state, false, false), r.command) << r.state;
        EXPECT_EQ(CStageRules::clearAllowed(r.state, true, false), r.chained) << r.state;
        EXPECT_EQ(CStageRules::clearAllowed(r.state, true, true), r.chainedQueued) << r.state;
        // The command itself is never the queued variant's chained step.
        EXPECT_EQ(CStageRules::clearAllowed(r.state, false, true), r.command) << r.state;
    }

    bool replaced = false;
    EXPECT_EQ(CStageRules::currentStagingDirectory("/OPT/WZ/WZZUVO/STAGINGDIRECTORY", replaced),
              "/opt/zuvo/tmp/stagingdirectory");
    EXPECT_TRUE(replaced);
    // The flag is still true from the previous call, so the check below proves that the function
    // also writes false. A directory other than the old default comes back unchanged.
    EXPECT_EQ(CStageRules::currentStagingDirectory("/var/tmp/s", replaced), "/var/tmp/s");
    EXPECT_FALSE(replaced);
    // Two decimals are rounded, not cut: 2.3f is stored slightly below 2.3, and cutting would
    // print 2.29.
    EXPECT_EQ(CStageRules::vexaVersionText(5, 2.3f), "Vexa5 2.30");
    EXPECT_EQ(CStageRules::vexaVersionText(6, 1.05f), "Vexa6 1.05");
}
