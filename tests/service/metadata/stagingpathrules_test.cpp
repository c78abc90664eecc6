// The staging directory's path rules: the text of the path, where its existing part leads, and
// what the last component is.
#include "stagingpathrules.h"

#include "sandboxtest.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

TEST(StagingPathRules, TextTable)
{
    struct Case {
        const char* path;
        const char* refusal; // empty: allowed
    };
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
    EXPECT_EQ(CStagingPathRules::printable(QStringLiteral("/tmp/a\nb\tc")), "/tmp/a?b?c");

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
    ASSERT_EQ(geteuid(), 0u) << "the ownership rule needs root";
    const auto mkdirMode = [](const char* path, mode_t mode) {
        ASSERT_EQ(::mkdir(path, mode), 0) << path;
        ASSERT_EQ(::chmod(path, mode), 0) << path;
    };
    mkdirMode("/tmp/good", 0700);
    mkdirMode("/tmp/shared", 0775);
    mkdirMode("/tmp/open", 0777);
    mkdirMode("/tmp/nobody", 0700);
    ASSERT_EQ(::chown("/tmp/nobody", 65534, 65534), 0);
    zuvotest::writeFile(QStringLiteral("/tmp/file"), "x");
    ASSERT_EQ(::symlink("/etc", "/tmp/s"), 0);
    ASSERT_EQ(::symlink("/tmp/good", "/tmp/linkedgood"), 0);
    ASSERT_EQ(::symlink("/nowhere/at/all", "/tmp/dangling"), 0);
    // A datastore name is a link to the volume; below it is fine.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/vmfs/volumes/5f1e-uuid/zuvo")));
    ASSERT_EQ(::chmod("/vmfs/volumes/5f1e-uuid/zuvo", 0700), 0);
    ASSERT_EQ(::symlink("/vmfs/volumes/5f1e-uuid", "/vmfs/volumes/ds1"), 0);

    struct Case {
        const char* path;
        const char* refusal;
    };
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
        ASSERT_EQ(::chown(path, owner, owner), 0) << path;
    };
    mkdirMode("/tmp/evil", 0755, 65534);
    mkdirMode("/tmp/evil/stage", 0700, 0);
    mkdirMode("/tmp/evil/inner", 0755, 0);
    mkdirMode("/tmp/group", 0775, 0);
    mkdirMode("/tmp/sticky", 01777, 0);
    mkdirMode("/tmp/sticky/stage", 0700, 0);
    mkdirMode("/tmp/good", 0755, 0);
    ASSERT_EQ(::symlink("/tmp/good", "/tmp/evil/link"), 0);
    ASSERT_EQ(::symlink("/tmp/evil/inner", "/tmp/tobad"), 0);
    ASSERT_EQ(::symlink("../evil/inner", "/tmp/good/relative"), 0);
    // In a sticky directory a link's owner may replace it at will; in a closed one nobody but
    // root can.
    ASSERT_EQ(::symlink("/tmp/good", "/tmp/sticky/userlink"), 0);
    ASSERT_EQ(::lchown("/tmp/sticky/userlink", 65534, 65534), 0);
    ASSERT_EQ(::symlink("/tmp/good", "/tmp/sticky/rootlink"), 0);
    ASSERT_EQ(::symlink("/tmp/sticky/rootlink", "/tmp/good/userlink"), 0);
    ASSERT_EQ(::lchown("/tmp/good/userlink", 65534, 65534), 0);
    ASSERT_EQ(::symlink("/tmp/sticky/userlink", "/tmp/good/tousers"), 0);
    // A datastore name is a link in a closed directory to a volume below closed ones.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/vmfs/volumes/5f1e-uuid/zuvo")));
    ASSERT_EQ(::symlink("/vmfs/volumes/5f1e-uuid", "/vmfs/volumes/ds1"), 0);

    struct Case {
        const char* path;
        const char* refusal;
    };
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
