// The staging directory's path rules: the text of the path, where its existing part leads, and
// what the last component is.
#include "stagingpathrules.h"

#include "sandboxtest.h"

#include <QDir>
#include <QFile>

#include <functional>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

// Tests of CStagingPathRules that go from plain text outward to the file system. The first gives
// refusalOfText, printable and normalised strings alone; the next two build real directories,
// links and owners and ask refusal; the last two use make, open and recheck, which work with a
// CDirectoryDescriptor. An empty refusal means the path is allowed; otherwise the exact wording is
// compared, so a changed message breaks these tables. The tests that touch the file system require
// the sandbox and uid 0 before anything else, because they create fixed system paths and give
// entries to uid 65534.
TEST(StagingPathRules, TextTable)
{
    struct Case {
        const char* path;
        const char* refusal; // empty: allowed
    };
    // Near misses hold the rules to whole components: /usrlocal/stage and /opt/zuvox/stage are
    // allowed although their text begins with /usr and /opt/zuvo. A limit may also sit one level
    // deeper than its name suggests: /opt/zuvo/tmp itself is refused and
    // /opt/zuvo/tmp/stagingdirectory is allowed, just as /vmfs/volumes/ds1 is refused and
    // /vmfs/volumes/ds1/zuvo is not. /etc matches two rules, and the top-level one has to answer.
    const Case cases[] = {
        {"/tmp/stagingdirectory", ""},
        {"/var/tmp/zuvo/stagingdirectory", ""},
        {"/opt/zuvo/tmp/stagingdirectory", ""},
        {"/vmfs/volumes/ds1/zuvo", ""},
        {"/opt/zuvox/stage", ""},
        {"/usrlocal/stage", ""},
        {"", "it is empty"},
        {"rel/dir", "it is not an absolute path"},
        {"/", "it is the root directory"},
        {"//", "it is the root directory"},
        {"/tmp", "it is a top-level directory"},
        {"/var/", "it is a top-level directory"},
        {"/etc", "it is a top-level directory"},
        {"/etc/zuvo", "it lies in /etc"},
        {"/usr/x", "it lies in /usr"},
        {"/lib64/x", "it lies in /lib64"},
        {"/dev/shm/x", "it lies in /dev"},
        {"/proc/1", "it lies in /proc"},
        {"/vmfs/devices/char", "it lies in /vmfs/devices"},
        {"/opt/zuvo", "it lies in /opt/zuvo outside /opt/zuvo/tmp"},
        {"/opt/zuvo/vital", "it lies in /opt/zuvo outside /opt/zuvo/tmp"},
        {"/opt/zuvo/tmp", "it lies in /opt/zuvo outside /opt/zuvo/tmp"},
        {"/vmfs/volumes", "it is /vmfs/volumes or a datastore's root"},
        {"/vmfs/volumes/ds1", "it is /vmfs/volumes or a datastore's root"},
        {"/tmp/./x", "it has a \".\" or \"..\" part"},
        {"/tmp/../etc/x", "it has a \".\" or \"..\" part"},
        {"/tmp/a\nb", "it holds a control character"},
        {"/tmp/a\tb", "it holds a control character"},
        {"/tmp/a\x7f", "it holds a control character"},
    };
    for (const Case& c : cases) {
        const QString path = QString::fromUtf8(c.path);
        EXPECT_EQ(CStagingPathRules::refusalOfText(path), QString::fromUtf8(c.refusal)) << c.path;
    }
    // Each control character becomes one question mark, so the newline and the tab give two and
    // the text stays on one line.
    EXPECT_EQ(CStagingPathRules::printable(QStringLiteral("/tmp/a\nb\tc")), "/tmp/a?b?c");

    // Runs of slashes shrink to one and a trailing slash goes, but the root keeps its slash, the
    // empty text stays empty and a relative path stays relative. The "." part of /tmp/./x/ is
    // kept: dropping it here would hide it from the rule that refuses such parts.
    const struct {
        const char* given;
        const char* normalised;
    } spellings[] = {
        {"/tmp/x", "/tmp/x"},
        {"/tmp/x/", "/tmp/x"},
        {"/tmp/x//", "/tmp/x"},
        {"//tmp//x", "/tmp/x"},
        {"/", "/"},
        {"//", "/"},
        {"", ""},
        {"rel//x/", "rel/x"},
        {"/tmp/./x/", "/tmp/./x"},
    };
    for (const auto& s : spellings)
        EXPECT_EQ(CStagingPathRules::normalised(QString::fromUtf8(s.given)),
                  QString::fromUtf8(s.normalised))
            << s.given;
}

TEST(StagingPathRules, WhatThePathIsAndWhereItLeads)
{
    ZUVO_REQUIRE_SANDBOX();
    // Root is needed twice over: the directories made below must belong to uid 0 to pass, and
    // chown to another user fails without it.
    ASSERT_EQ(geteuid(), 0u) << "the ownership rule needs root";
    const auto mkdirMode = [](const char* path, mode_t mode) {
        // mkdir's mode is cut by the umask: with 022, a wanted 0775 becomes 0755 and the row for
        // /tmp/shared would find nothing to refuse. The chmod sets the exact bits.
        ASSERT_EQ(::mkdir(path, mode), 0) << path;
        ASSERT_EQ(::chmod(path, mode), 0) << path;
    };
    mkdirMode("/tmp/good", 0700);
    mkdirMode("/tmp/shared", 0775);
    mkdirMode("/tmp/open", 0777);
    mkdirMode("/tmp/nobody", 0700);
    // The mode stays 0700, so the owner is the one thing left to refuse.
    ASSERT_EQ(::chown("/tmp/nobody", 65534, 65534), 0);
    zuvotest::writeFile(QStringLiteral("/tmp/file"), "x");
    ASSERT_EQ(::symlink("/etc", "/tmp/s"), 0);
    ASSERT_EQ(::symlink("/tmp/good", "/tmp/linkedgood"), 0);
    // symlink does not look at its target, so a link to a path that does not exist can be made.
    ASSERT_EQ(::symlink("/nowhere/at/all", "/tmp/dangling"), 0);
    // A datastore name is a link to the volume; below it is fine.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/vmfs/volumes/5f1e-uuid/zuvo")));
    // mkpath leaves the mode to the umask; this pins the directory to one that group and others
    // cannot write.
    ASSERT_EQ(::chmod("/vmfs/volumes/5f1e-uuid/zuvo", 0700), 0);
    ASSERT_EQ(::symlink("/vmfs/volumes/5f1e-uuid", "/vmfs/volumes/ds1"), 0);

    struct Case {
        const char* path;
        const char* refusal;
    };
    // Where a link leads is judged before the link itself: /tmp/s is a link too, but is refused
    // for /etc, while /tmp/linkedgood leads to an allowed place and is refused as a link. A link
    // higher up is fine, as in /tmp/linkedgood/sub. The spellings with extra slashes matter
    // because the system follows a link whose path ends in a slash, so a check on the raw text
    // would see the directory behind it.
    const Case cases[] = {
        {"/tmp/good", ""},
        {"/tmp/missing/stage", ""},
        {"/vmfs/volumes/ds1/zuvo", ""},
        {"/vmfs/volumes/ds1/zuvo/new", ""},
        {"/tmp/linkedgood/sub", ""},
        {"/tmp/s", "it leads to /etc, it is a top-level directory"},
        {"/tmp/s/zuvo", "it leads to /etc/zuvo, it lies in /etc"},
        {"/tmp/linkedgood", "it is a link"},
        {"/tmp/linkedgood/", "it is a link"},
        {"/tmp/linkedgood//", "it is a link"},
        {"/tmp//linkedgood", "it is a link"},
        {"/tmp/s/", "it leads to /etc, it is a top-level directory"},
        {"/tmp/dangling", "a link on it leads nowhere"},
        {"/tmp/dangling/x", "a link on it leads nowhere"},
        {"/tmp/file", "it is not a directory"},
        {"/tmp/nobody", "it is not owned by root"},
        {"/tmp/shared", "it is writable by group or others"},
        {"/tmp/open", "it is writable by group or others"},
        {"/opt/zuvo/vital", "it lies in /opt/zuvo outside /opt/zuvo/tmp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CStagingPathRules::refusal(QString::fromUtf8(c.path)),
                  QString::fromUtf8(c.refusal))
            << c.path;
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/missing"))) << "the rules create nothing";
}

// Whoever may change a directory on the way may swap what lies below it for a link.
TEST(StagingPathRules, EveryDirectoryOnTheWayIsRootsAndClosed)
{
    ZUVO_REQUIRE_SANDBOX();
    ASSERT_EQ(geteuid(), 0u) << "the ownership rule needs root";
    const auto mkdirMode = [](const char* path, mode_t mode, uid_t owner) {
        ASSERT_EQ(::mkdir(path, mode), 0) << path;
        ASSERT_EQ(::chmod(path, mode), 0) << path;
        // The one id serves as both user and group.
        ASSERT_EQ(::chown(path, owner, owner), 0) << path;
    };
    // The mode is closed to others, so the refusals naming this directory come from its owner
    // alone.
    mkdirMode("/tmp/evil", 0755, 65534);
    // This one is root's and 0700, so /tmp/evil/stage can be refused only for its parent.
    mkdirMode("/tmp/evil/stage", 0700, 0);
    mkdirMode("/tmp/evil/inner", 0755, 0);
    mkdirMode("/tmp/group", 0775, 0);
    // Anyone may create names here, but the sticky bit stops users from renaming or removing
    // entries that are not theirs. That is why /tmp/sticky/stage is allowed while /tmp/group,
    // writable without the bit, is refused.
    mkdirMode("/tmp/sticky", 01777, 0);
    mkdirMode("/tmp/sticky/stage", 0700, 0);
    mkdirMode("/tmp/good", 0755, 0);
    // The links cover both directions: this one sits in the bad directory and leads to a good one,
    // the next sits outside and leads below the bad one. Both must be refused, so the way to a
    // link counts as much as the way to its target.
    ASSERT_EQ(::symlink("/tmp/good", "/tmp/evil/link"), 0);
    ASSERT_EQ(::symlink("/tmp/evil/inner", "/tmp/tobad"), 0);
    // A relative target starts from the link's own directory: /tmp/good plus ../evil/inner gives
    // /tmp/evil/inner, hence the refusal that names /tmp/evil.
    ASSERT_EQ(::symlink("../evil/inner", "/tmp/good/relative"), 0);
    // In a sticky directory a link's owner may replace it at will; in a closed one nobody but
    // root can.
    ASSERT_EQ(::symlink("/tmp/good", "/tmp/sticky/userlink"), 0);
    // lchown changes the link itself. chown would follow it and give /tmp/good away, and the rows
    // that expect /tmp/good to pass would fail.
    ASSERT_EQ(::lchown("/tmp/sticky/userlink", 65534, 65534), 0);
    ASSERT_EQ(::symlink("/tmp/good", "/tmp/sticky/rootlink"), 0);
    // A chain of two links that passes: the first is a user's but lies in a closed directory, the
    // second lies in the sticky directory but is root's.
    ASSERT_EQ(::symlink("/tmp/sticky/rootlink", "/tmp/good/userlink"), 0);
    ASSERT_EQ(::lchown("/tmp/good/userlink", 65534, 65534), 0);
    // The reverse chain: this link is root's in a closed directory, but its target is the user's
    // link in the sticky one, so the refusal names the second link.
    ASSERT_EQ(::symlink("/tmp/sticky/userlink", "/tmp/good/tousers"), 0);
    // A datastore name is a link in a closed directory to a volume below closed ones.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/vmfs/volumes/5f1e-uuid/zuvo")));
    ASSERT_EQ(::symlink("/vmfs/volumes/5f1e-uuid", "/vmfs/volumes/ds1"), 0);

    struct Case {
        const char* path;
        const char* refusal;
    };
    // Apart from /tmp/evil/stage and /tmp/sticky/stage the last parts do not exist, so the verdict
    // rests on the way there. The refusal names the part at fault in its normalised spelling:
    // /tmp/sticky//userlink/stage/ is reported as /tmp/sticky/userlink.
    const Case cases[] = {
        {"/tmp/evil/stage", "/tmp/evil on it is not owned by root"},
        {"/tmp/evil/new/stage", "/tmp/evil on it is not owned by root"},
        {"/tmp/evil/link/stage", "/tmp/evil on it is not owned by root"},
        {"/tmp/tobad/stage", "/tmp/evil on it is not owned by root"},
        {"/tmp/good/relative/stage", "/tmp/evil on it is not owned by root"},
        {"/tmp/group/stage", "/tmp/group on it is writable by group or others"},
        {"/tmp/sticky/stage", ""},
        {"/tmp/good/stage", ""},
        {"/vmfs/volumes/ds1/zuvo/stage", ""},
        {"/tmp/sticky/userlink/stage",
         "/tmp/sticky/userlink on it is a link not owned by root in a directory others can write"},
        {"/tmp/sticky//userlink/stage/",
         "/tmp/sticky/userlink on it is a link not owned by root in a directory others can write"},
        {"/tmp/good/tousers/stage",
         "/tmp/sticky/userlink on it is a link not owned by root in a directory others can write"},
        {"/tmp/sticky/rootlink/stage", ""},
        {"/tmp/good/userlink/stage", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CStagingPathRules::refusal(QString::fromUtf8(c.path)),
                  QString::fromUtf8(c.refusal))
            << c.path;
}

// A missing staging directory is made one part at a time below the last directory judged, and
// what is there then is judged: a name another user took first (between the check and the
// making, as a loop of mkdir does) is refused and nothing is made below or through it.
TEST(StagingPathRules, AMissingDirectoryIsMadeBelowWhatWasJudged)
{
    ZUVO_REQUIRE_SANDBOX();
    ASSERT_EQ(geteuid(), 0u) << "the ownership rule needs root";
    // World-writable with the sticky bit: the rules accept it as a parent, yet another user can
    // still take a free name in it.
    ASSERT_EQ(::mkdir("/tmp/shared", 01777), 0);
    ASSERT_EQ(::chmod("/tmp/shared", 01777), 0);
    // Root's and closed, so a link to it would lead to an acceptable place; anything made through
    // such a link would show up here.
    ASSERT_EQ(::mkdir("/tmp/target", 0755), 0);
    zuvotest::writeFile(QStringLiteral("/tmp/shared/file"), "file");
    ASSERT_EQ(::mkdir("/tmp/shared/mine", 0700), 0);
    const auto usersDirectory = [](const char* path) {
        // Both the owner and the mode 0777 are wrong, and the rows expect the owner to be named,
        // so ownership has to be judged first.
        ASSERT_EQ(::mkdir(path, 0777), 0) << path;
        ASSERT_EQ(::chmod(path, 0777), 0) << path;
        ASSERT_EQ(::chown(path, 65534, 65534), 0) << path;
    };
    const auto usersLink = [](const char* path) {
        ASSERT_EQ(::symlink("/tmp/target", path), 0) << path;
        ASSERT_EQ(::lchown(path, 65534, 65534), 0) << path;
    };
    const struct {
        const char* name;
        const char* path;
        std::function<void()> taken; // what the other user makes after the check
        const char* refusal;
        QStringList made; // root's 0700 directories afterwards
    } rows[] = {
        {"all missing",
         "/tmp/shared/a/b/stage",
         nullptr,
         "",
         {"/tmp/shared/a", "/tmp/shared/a/b", "/tmp/shared/a/b/stage"}},
        {"existing", "/tmp/shared/mine", nullptr, "", {"/tmp/shared/mine"}},
        {"an ancestor taken",
         "/tmp/shared/t1/stage",
         [&] { usersDirectory("/tmp/shared/t1"); },
         "/tmp/shared/t1 on it is not owned by root",
         {}},
        {"the last part taken",
         "/tmp/shared/t2",
         [&] { usersDirectory("/tmp/shared/t2"); },
         "it is not owned by root",
         {}},
        {"a link at the last part",
         "/tmp/shared/l1",
         [&] { usersLink("/tmp/shared/l1"); },
         "it is a link",
         {}},
        {"a link on the way",
         "/tmp/shared/l2/stage",
         [&] { usersLink("/tmp/shared/l2"); },
         "/tmp/shared/l2 on it is a link not owned by root in a directory others can write",
         {}},
        {"a file on the way",
         "/tmp/shared/file/stage",
         nullptr,
         "/tmp/shared/file on it is not a directory",
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The hook plays the other user by taking the name while make is under way. In a row with
        // a taken function it has to run exactly once, since a second mkdir or symlink on the same
        // name fails with EEXIST.
        CStagingPathRules::setBeforeOpen([&](const QString&) {
            if (r.taken)
                r.taken();
        });
        QString refusal;
        const CDirectoryDescriptor made =
            CStagingPathRules::make(QString::fromUtf8(r.path), refusal);
        // The lambda refers to this row's r, so it must not stay set beyond the row.
        CStagingPathRules::setBeforeOpen(nullptr);
        EXPECT_EQ(refusal, QString::fromUtf8(r.refusal));
        // The descriptor is open exactly when no refusal was given, so a caller may test either.
        EXPECT_EQ(made.isOpen(), refusal.isEmpty());
        for (const QString& d : r.made) {
            struct stat st;
            // lstat does not follow a link, so a link in place of a made directory fails the
            // S_ISDIR test.
            ASSERT_EQ(::lstat(QFile::encodeName(d).constData(), &st), 0) << d.toStdString();
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << d.toStdString();
            EXPECT_EQ(st.st_uid, 0u) << d.toStdString();
            // The mask 07777 takes in the setuid, setgid and sticky bits, so none of them may be
            // set either. Parents made on the way, such as /tmp/shared/a, must be 0700 just like
            // the last part.
            EXPECT_EQ(st.st_mode & 07777, 0700u) << d.toStdString();
        }
    }
    // Nothing was made below or through what the other user took.
    EXPECT_EQ(QDir("/tmp/target").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList());
    EXPECT_EQ(QDir("/tmp/shared/t1").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList());
}

// Right before a use, the path must still lead to the directory judged, by the rules.
TEST(StagingPathRules, RecheckTellsTheDirectoryJudgedFromWhatThePathNowNames)
{
    ZUVO_REQUIRE_SANDBOX();
    ASSERT_EQ(geteuid(), 0u) << "the ownership rule needs root";
    ASSERT_EQ(::mkdir("/var/tmp/judged", 0700), 0);
    QString refusal;
    // Opened with a trailing slash and rechecked with a doubled one: the spelling must not make it
    // another directory.
    const CDirectoryDescriptor judged = CStagingPathRules::open("/var/tmp/judged/", refusal);
    ASSERT_TRUE(judged.isOpen()) << refusal.toStdString();
    EXPECT_EQ(CStagingPathRules::recheck(judged, "/var/tmp//judged"), QString());

    // The open descriptor follows the directory to its new name, while the old path now names
    // nothing.
    ASSERT_EQ(::rename("/var/tmp/judged", "/var/tmp/judged.old"), 0);
    EXPECT_EQ(CStagingPathRules::recheck(judged, "/var/tmp/judged"), "it no longer exists");
    // The newcomer has the same name, owner and mode and passes every rule, so identity alone
    // tells it apart. Renaming the first directory instead of removing it keeps it in existence,
    // so the new one cannot receive its inode number.
    ASSERT_EQ(::mkdir("/var/tmp/judged", 0700), 0);
    EXPECT_EQ(CStagingPathRules::recheck(judged, "/var/tmp/judged"),
              "it is no longer the directory that was checked");
    ASSERT_EQ(::rmdir("/var/tmp/judged"), 0);
    // With the first directory back under its name, identity matches again and the mode set next
    // is the only thing to refuse.
    ASSERT_EQ(::rename("/var/tmp/judged.old", "/var/tmp/judged"), 0);
    ASSERT_EQ(::chmod("/var/tmp/judged", 0777), 0);
    EXPECT_EQ(CStagingPathRules::recheck(judged, "/var/tmp/judged"),
              "it is writable by group or others");
    ASSERT_EQ(::chmod("/var/tmp/judged", 0700), 0);
    // An earlier refusal leaves no mark: once the mode is closed again, the same descriptor
    // passes.
    EXPECT_EQ(CStagingPathRules::recheck(judged, "/var/tmp/judged"), QString());
    // The path is good at this point, so the refusal comes from the descriptor that was never
    // opened. Its wording is left free.
    EXPECT_NE(CStagingPathRules::recheck(CDirectoryDescriptor(), "/var/tmp/judged"), QString());
}
