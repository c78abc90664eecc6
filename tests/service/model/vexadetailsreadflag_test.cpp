// The isread hand-over of the controller connection record: the service's take-up on its tick
// and the mark for reload when it stops; both change only isread.
#include "vexadetailsreadflag.h"

#include "cryptotestsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace cryptotest;

namespace
{

const QString kRecord = QStringLiteral("/opt/zuvo/vital/CZUVOVexaDetails.json");

// Text that doesn't parse gives an empty object, which can't equal a full record, so a damaged
// file fails the comparisons below.
QJsonObject record()
{
    return QJsonDocument::fromJson(zuvotest::readFile(kRecord)).object();
}

// Builds the complete record, so comparing it with the file shows a change to any member and not
// just to isread.
QJsonObject recordOf(const QString& username, bool isread)
{
    return QJsonObject{{"vexaname", "localvexa"}, {"passphrase", "enc:phrase"},
                       {"username", username},    {"password", "enc:pw"},
                       {"providertype", 1},       {"zuvoversionDB", "4.6.0."},
                       {"isread", isread}};
}

void writeRecord(const QString& username, bool isread)
{
    zuvotest::writeFile(kRecord,
                        QJsonDocument(recordOf(username, isread)).toJson(QJsonDocument::Compact));
}

// GoogleTest creates a new fixture object for each test, so the reload counter starts at 0 every
// time.
class ReadFlag : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The sandbox check comes before anything is written, because the tests use the real path
        // under /opt. A fatal failure here keeps the test body from running.
        ZUVO_REQUIRE_SANDBOX();
        startLogging();
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/zuvo/vital")));
    }
    int reloads = 0;
    std::function<void()> reload = [this] { ++reloads; };
};

} // namespace

// The first call finds isread false, runs the callback and stores true. The second finds true and
// leaves the callback alone.
TEST_F(ReadFlag, OneTickTakesUpChangedCredentialsOnce)
{
    writeRecord("enc:user", false);
    bool reloaded = false;
    EXPECT_EQ(CVexaDetailsReadFlag::takeUp(reload, reloaded), 0);
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(record(), recordOf("enc:user", true)) << "only isread changed";
    EXPECT_GE(logPos("Successfully set the isread flag to true"), 0);

    // The variable still holds true from the first call, so the false checked next must have been
    // written by this one.
    EXPECT_EQ(CVexaDetailsReadFlag::takeUp(reload, reloaded), 0);
    EXPECT_FALSE(reloaded);
    EXPECT_EQ(reloads, 1);
}

// A tick treats a missing or broken record as nothing to do and returns 0, while marking for
// reload reports 1. Neither creates the file nor repairs it.
TEST_F(ReadFlag, NoRecordOrAnUnreadableOneIsLeftAlone)
{
    // Starts as true to show that the call clears it even when there is no record.
    bool reloaded = true;
    EXPECT_EQ(CVexaDetailsReadFlag::takeUp(reload, reloaded), 0);
    EXPECT_FALSE(reloaded);
    EXPECT_FALSE(QFileInfo::exists(kRecord));
    EXPECT_EQ(CVexaDetailsReadFlag::markForReload(), 1);
    EXPECT_FALSE(QFileInfo::exists(kRecord));

    // The text is cut off after a false isread. It must not count as a request to reload, since it
    // isn't valid JSON.
    zuvotest::writeFile(kRecord, "{\"isread\":false,");
    EXPECT_EQ(CVexaDetailsReadFlag::takeUp(reload, reloaded), 0);
    EXPECT_EQ(CVexaDetailsReadFlag::markForReload(), 1);
    EXPECT_EQ(reloads, 0);
    // Compared as raw bytes, because any two broken texts would parse to the same empty object.
    EXPECT_EQ(zuvotest::readFile(kRecord), QByteArray("{\"isread\":false,"));
}

// An on-demand process stores new credentials while the service reloads the old ones: the
// service must not mark the new ones as taken up.
TEST_F(ReadFlag, CredentialsStoredDuringTheReloadStayMarked)
{
    writeRecord("enc:old", false);
    bool reloaded = false;
    // The callback stands in for the other process: it replaces the file after the tick has read
    // the old record and before the tick stores its flag.
    const std::function<void()> storingMeanwhile = [this] {
        ++reloads;
        writeRecord("enc:new", false);
    };
    // The call still returns 0, but the file now holds enc:new with isread false. Writing true
    // here would hide the new credentials from later ticks.
    EXPECT_EQ(CVexaDetailsReadFlag::takeUp(storingMeanwhile, reloaded), 0);
    EXPECT_EQ(record().value("isread"), QJsonValue(false));
    EXPECT_EQ(record().value("username").toString(), QStringLiteral("enc:new"));

    EXPECT_EQ(CVexaDetailsReadFlag::takeUp(reload, reloaded), 0);
    // One reload came from the storing callback and one from the plain one.
    EXPECT_EQ(reloads, 2) << "the next tick reloads again";
    EXPECT_EQ(record().value("isread"), QJsonValue(true));
}

// The reverse of the take-up: true becomes false, so the next tick to read the record reloads it.
TEST_F(ReadFlag, StoppingMarksTheCredentialsForReload)
{
    writeRecord("enc:user", true);
    EXPECT_EQ(CVexaDetailsReadFlag::markForReload(), 0);
    EXPECT_EQ(record(), recordOf("enc:user", false)) << "only isread changed";
    EXPECT_GE(logPos("Successfully set the isread flag to false"), 0);
}
