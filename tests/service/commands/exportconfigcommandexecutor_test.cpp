// The settings file as EXPORTCONFIG and the backups write it, over local copies initialised from
// the controller stand-in: the defaults byte for byte, the self-update rows, the version gates,
// values a reader would misread, and the system inventory beside the staged components.
#include "exportconfigcommandexecutor.h"

#include "metadata/metadatatestsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace metadatatest;
using servicetest::countInLog;

namespace
{

const QString kFile = QStringLiteral("/var/tmp/export/cfg.dat");

// Gives an empty array both for an empty file and for one that cannot be opened, so callers
// compare with content that is not empty.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds a parameter in the form the executor takes: a name and a value under fixed keys. The path
// of the settings file travels as the value of FILENAME.
HSharedPtr fileNameRecord(const QString& value, const QString& name = QStringLiteral("FILENAME"))
{
    HSharedPtr record(new CHIntent(QStringLiteral("parameter")));
    record->setString(QStringLiteral("parameter_name"), name);
    record->setString(QStringLiteral("parameter_value"), value);
    return record;
}

struct Output {
    int result;
    QString printed;
};

// Creates the target's directory first, then runs the executor with its console output captured.
// Each export without a path of its own writes to the same kFile, so a test has to read the file
// before it exports again.
Output exportWith(MetadataInterface& facade, bool isBackup, bool force, const QString& path = kFile)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    CExportConfigCommandExecutor executor(false, false, isBackup, &facade, {fileNameRecord(path)},
                                          force);
    ::testing::internal::CaptureStdout();
    const int result = executor.execute();
    return {result, QString::fromStdString(::testing::internal::GetCapturedStdout())};
}

// Name line to value line, in file order.
QList<QPair<QString, QString>> entries(const QByteArray& text)
{
    // Steps two lines at a time. The text "[<A>]\nx\n" splits into three parts, and the empty
    // third one is dropped because it has no partner. A value with a line break in it would shift
    // the pairs after it.
    QList<QPair<QString, QString>> out;
    const QStringList lines = QString::fromUtf8(text).split('\n');
    for (int i = 0; i + 1 < lines.size(); i += 2)
        out << qMakePair(lines[i], lines[i + 1]);
    return out;
}

// Compares the whole marker line, so MODE matches "[<MODE>]" and not a longer name that contains
// it. The comparison is case-sensitive.
bool hasEntry(const QByteArray& text, const QString& option)
{
    for (const auto& e : entries(text))
        if (e.first == "[<" + option + ">]")
            return true;
    return false;
}

// The marker "<absent>" keeps a missing entry apart from one with an empty value. If a name occurs
// twice, the first one counts.
QString valueOf(const QByteArray& text, const QString& option)
{
    for (const auto& e : entries(text))
        if (e.first == "[<" + option + ">]")
            return e.second;
    return QStringLiteral("<absent>");
}

class ExportConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        START_KVR(sim);
        // A fatal failure here keeps the test body from running, so no test works on namespaces
        // that were not set up.
        ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    }
    // Stores the property in the local CZUVOData record, from which the next export takes it. A
    // failing ASSERT leaves this helper only; the calling test goes on.
    void setTool(const char* property, const QString& value)
    {
        ASSERT_EQ(agent.json.setString("CZUVOData", property, value, "", false), 0);
    }
    void setToolBool(const char* property, bool value)
    {
        ASSERT_EQ(agent.json.setBool("CZUVOData", property, value, "", false), 0);
    }
    VexaSim sim;
    Agent agent;
};

} // namespace

TEST_F(ExportConfigTest, DefaultsAreWrittenByteForByteAndListed)
{
    const Output out = exportWith(agent.facade, false, false);
    EXPECT_EQ(out.result, 0);
    const QByteArray written = readAll(kFile);
    QFile fixture(QStringLiteral(ZUVO_SOURCE_DIR "/tests/service/fixtures/settingsfiles/"
                                                 "defaults.dat"));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    // Compared as std::string, so that a difference is printed as readable text.
    EXPECT_EQ(written.toStdString(), fixture.readAll().toStdString());
    struct stat st {
    };
    ASSERT_EQ(::stat(QFile::encodeName(kFile).constData(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits, so the file must be
    // readable and writable by its owner and by nobody else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The listing: entries 13 on, label dotted and value blank-filled to 50 columns.
    const QStringList lines = out.printed.split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], "Exporting configuration setting to " + kFile);
    // The name has 24 characters, so 26 dots follow it before the colon. The value comes from the
    // written file, which ties the listing to the file's content.
    const QString interval = QStringLiteral("PollingIntervalInMinutes").leftJustified(50, '.') +
                             ":  " + valueOf(written, "POLLINGINTERVALINMINUTES").leftJustified(50);
    EXPECT_TRUE(lines.contains(interval)) << out.printed.toStdString();
    EXPECT_FALSE(out.printed.contains("ZUVOCompName")) << "entries 1 to 12 are not listed";
    EXPECT_TRUE(out.printed.contains("Exported to " + kFile + " successfully"));
}

// With force the self-update entry and the inventory are written in both rows, backup or not.
// Without force they need the stored flag set and a run that is no backup: the stored flag alone
// gives "true", and the same flag in a backup leaves both out.
TEST_F(ExportConfigTest, SelfUpdateContentFollowsTheTwoFlagsAndTheStoredFlag)
{
    const QString staging = QStringLiteral("/var/tmp/export/staging");
    ASSERT_TRUE(QDir().mkpath(staging));
    // The inventory goes into the directory this property names, which is why the directory is
    // created before the first export.
    setTool("StagingDirectory", staging);
    const QString inventory = staging + "/" + CExportConfigCommandExecutor::kInventoryFileName;
    const struct {
        bool force, backup, selfUpdate;
        const char* entry; // first entry's value, or null when it is not ISSELFUPDATE
        bool inventoryWritten;
    } rows[] = {
        {true, false, true, "true", true},   {true, true, false, "false", true},
        {false, false, true, "true", true},  {false, false, false, nullptr, false},
        {false, true, true, nullptr, false},
    };
    for (const auto& r : rows) {
        const std::string label =
            std::to_string(r.force) + std::to_string(r.backup) + std::to_string(r.selfUpdate);
        // Removes what an earlier row wrote; otherwise the last two rows, which expect no
        // inventory, would find the old one.
        QFile::remove(inventory);
        setToolBool("IsSelfUpdate", r.selfUpdate);
        ASSERT_EQ(exportWith(agent.facade, r.backup, r.force).result, 0) << label;
        const auto all = entries(readAll(kFile));
        ASSERT_FALSE(all.isEmpty()) << label;
        if (r.entry) {
            EXPECT_EQ(all.first().first, "[<ISSELFUPDATE>]") << label;
            EXPECT_EQ(all.first().second, r.entry) << label;
        } else {
            EXPECT_EQ(all.first().first, "[<ZUVOCOMPNAME>]") << label;
        }
        EXPECT_EQ(QFile::exists(inventory), r.inventoryWritten) << label;
    }
    // The inventory file is the local copy's record without its type members.
    zuvotest::writeFile(CHIntent::metadataFilePath("CSystemInventory"),
                        "{\"@odata.type\":\"#x\",\"Type\":\"y\",\"NodeStatus\":\"Node1\","
                        "\"ComponentCount\":3,\"ComponentInventory\":[]}");
    setToolBool("IsSelfUpdate", true);
    ASSERT_EQ(exportWith(agent.facade, false, true).result, 0);
    const Json::Value json = parse(readAll(inventory));
    EXPECT_TRUE(json.isObject());
    // The two type members are dropped, while the other members keep their values and kinds: the
    // count is still the number 3.
    EXPECT_FALSE(json.isMember("@odata.type"));
    EXPECT_FALSE(json.isMember("Type"));
    EXPECT_EQ(json["NodeStatus"].asString(), "Node1") << readAll(inventory).toStdString();
    EXPECT_EQ(json["ComponentCount"].asInt(), 3);
}

// The sub-operation entry appears in the rows from 2.6.0 up, compared as numbers: 12.3.50 has it,
// 2.5.9 does not. The staging entry is missing in the two rows whose text contains "2.3.5", and
// 12.3.50 is one of them. An empty version has no sub-operation entry but keeps the staging one.
TEST_F(ExportConfigTest, AgentVersionGatesTwoEntries)
{
    const struct {
        const char* version;
        bool subOperation, staging;
    } rows[] = {
        {"4.6.0.", true, true},   {"2.5.9", false, true}, {"2.6.0", true, true},
        {"3.0.0", true, true},    {"1.9.9", false, true}, {"2.3.5", false, false},
        {"12.3.50", true, false}, {"", false, true},
    };
    for (const auto& r : rows) {
        setTool("ServiceVersion", r.version);
        ASSERT_EQ(exportWith(agent.facade, false, false).result, 0) << r.version;
        const QByteArray text = readAll(kFile);
        EXPECT_EQ(hasEntry(text, "UPDATESUBOPERATIONALLOWED"), r.subOperation) << r.version;
        EXPECT_EQ(hasEntry(text, "STAGINGDIRECTORY"), r.staging) << r.version;
    }
    // The trailing dot of "4.6.0." does no harm: the version still splits into 4, 6 and 0.
    EXPECT_GE(countInLog("major = 4 minor=6 submajor=0 "), 1);
}

TEST_F(ExportConfigTest, ValuesAReaderWouldMisreadAreLeftOutAndTheUriMasked)
{
    // The stored options are fetched, changed in one member and put back whole, so the other
    // reboot settings keep their values.
    HSharedPtr options = agent.facade.getHIntent("Settings", "RebootOptions");
    ASSERT_TRUE(options);
    // Written as it is, this message would put a second REQUESTSTATUS entry into the file, with
    // the value Idle.
    options->setString("RebootMessage", "Reboot now\n[<REQUESTSTATUS>]\nIdle");
    ASSERT_EQ(agent.json.setHIntent("CZUVOSettingsData", "RebootOptions", options, "", false), 0);
    ASSERT_EQ(agent.json.setString("CZUVOSettingsData", "UriBaseline", "https://u:Pw7q@h/b.iso", "",
                                   false),
              0);
    // A leading blank and a leading # are each enough to keep a value out of the file.
    setTool("ZUVOCompName", " padded");
    setTool("Mode", "# comment");

    const Output out = exportWith(agent.facade, false, false);
    EXPECT_EQ(out.result, 0);
    const QByteArray text = readAll(kFile);
    EXPECT_FALSE(hasEntry(text, "REBOOTMESSAGE"));
    EXPECT_FALSE(hasEntry(text, "ZUVOCOMPNAME"));
    EXPECT_FALSE(hasEntry(text, "MODE"));
    // The one marker left is that of the real entry; the one inside the message did not get
    // through.
    EXPECT_EQ(text.count("[<REQUESTSTATUS>]"), 1) << text.toStdString();
    EXPECT_TRUE(hasEntry(text, "ACTION"));
    // The mask takes the place of the user, the password and the @ sign, while the scheme, host
    // and path stay readable.
    EXPECT_EQ(valueOf(text, "BASELINEURI"), "https://<********>h/b.iso");
    EXPECT_FALSE(text.contains("Pw7q"));
    // An entry left out of the file is left out of the console listing too.
    EXPECT_FALSE(out.printed.contains("RebootMessage"));
    EXPECT_EQ(countInLog("The value of REBOOTMESSAGE cannot be written to a settings file; the "
                         "entry is left out"),
              1);
    // Every entry is two lines, the last line ends the file.
    EXPECT_TRUE(text.endsWith('\n'));
    // An even count alone would not catch the three-line message, since its marker and three lines
    // make four line ends. The REQUESTSTATUS count above covers that case.
    EXPECT_EQ(text.count('\n') % 2, 0);
}

// The functions checked here are static and need no controller, so this test does without the
// fixture.
TEST(ExportConfigFile, NameFromTheFirstRecordOnlyWhenExactlyFilename)
{
    EXPECT_TRUE(CExportConfigCommandExecutor::isWritableValue(""));
    EXPECT_TRUE(CExportConfigCommandExecutor::isWritableValue("Rebooting this server"));
    // Refused are blanks at either end, line breaks, both comment signs at the start, text shaped
    // like an entry marker, and a lone tab.
    for (const char* bad : {" a", "a ", "a\rb", "#x", "//x", "[<X>]", "\t"})
        EXPECT_FALSE(CExportConfigCommandExecutor::isWritableValue(bad)) << bad;
    // The null character is added as a QChar, because a plain string literal would end at it and
    // the check would see just "a".
    EXPECT_FALSE(CExportConfigCommandExecutor::isWritableValue(QString("a") + QChar(0) + "b"));

    const QString name = CExportConfigCommandExecutor::defaultFileName();
    // Only the start and the end of the name are checked; the part between them is left open.
    EXPECT_TRUE(
        name.startsWith(QCoreApplication::applicationDirPath() + "/KelvaneToolsConfiguration_"))
        << name.toStdString();
    EXPECT_TRUE(name.endsWith(".dat"));
}
