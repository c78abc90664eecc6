// The update-manager stand-in on its own: it refuses an input file it cannot decrypt.
#include "kormtool.h"
#include "sandboxtest.h"

#include <QDir>

#include <gtest/gtest.h>

TEST(KormStandIn, AnswersItsVersionAndRefusesAFileItCannotDecrypt)
{
    ZUVO_REQUIRE_SANDBOX();
    const QString um = "/var/tmp/um";
    ASSERT_TRUE(zuvotest::KormTool::layout(um, true));
    zuvotest::KormTool::setState("version", "8.1.2");
    const QString exe = um + "/x64/korm_bin_x64";
    zuvotest::RunResult r = zuvotest::run(exe, {"-v"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.trimmed(), QByteArray("Kelvane Manager 8.1.2"));

    zuvotest::writeFile(um + "/stageinputfile.txt", QByteArray(64, 'a'));
    r = zuvotest::run(exe, {"-inputfileenc", um + "/stageinputfile.txt"},
                      std::chrono::milliseconds(60000), QByteArray(32, '0') + "\n");
    EXPECT_EQ(r.exitCode, 254);
    EXPECT_EQ(zuvotest::KormTool::values("decrypt"), QStringList{"failed"});
    r = zuvotest::run(exe, {"-inputfileenc", um + "/stageinputfile.txt"},
                      std::chrono::milliseconds(60000), "not a key\n");
    EXPECT_EQ(r.exitCode, 254);
    EXPECT_EQ(zuvotest::KormTool::values("key").last(), QString("other(9)"));
}
