// Shared set-up of the installer tests: component zips built with the zip library, the package
// stand-in as a firmware executable, the esxcli and package stand-ins' logs, and a recording
// audit writer standing in for the controller's black-box log.
#pragma once

#include "auditwriter.h"
#include "cryptotestsupport.h"
#include "hosttestsupport.h"
#include "install.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <zip.h>

namespace installtest
{

const QString kLocation = QStringLiteral("/var/tmp/staging");

struct Entry {
    QString name;
    QByteArray data;
};

inline QByteArray zipOf(const QList<Entry>& entries)
{
    const QString path = QStringLiteral("/opt/zuvo/tmp/fixture.zip");
    QFile::remove(path);
    zipFile zip = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    EXPECT_NE(zip, nullptr);
    for (const Entry& e : entries) {
        zip_fileinfo info = {};
        EXPECT_EQ(zipOpenNewFileInZip64(zip, e.name.toUtf8().constData(), &info, nullptr, 0,
                                        nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        if (!e.data.isEmpty()) {
            EXPECT_EQ(zipWriteInFileInZip(zip, e.data.constData(), unsigned(e.data.size())),
                      ZIP_OK);
        }
        EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
    const QByteArray bytes = zuvotest::readFile(path);
    QFile::remove(path);
    return bytes;
}

// A bundle esxcli accepts as one: it holds a top-level metadata.zip.
inline QByteArray bundleZip()
{
    return zipOf(
        {{"metadata.zip", zipOf({{"bundle.xml", "<metadata/>"}})}, {"vib20/drv.vib", "VIB"}});
}

inline QByteArray packageScript()
{
    return zuvotest::readFile(QStringLiteral(ZUVO_BUILD_DIR "/sim/bin/zuvo-sim-package"));
}

// The component file in the staging location, its content one more zip level.
inline void stage(const QString& component, const QList<Entry>& content)
{
    QDir().mkpath(kLocation);
    zuvotest::writeFile(kLocation + "/" + component, zipOf(content));
}

inline QStringList esxcliCalls()
{
    return zuvotest::simCalls(QStringLiteral("esxcli"));
}
inline QStringList packageCalls()
{
    return zuvotest::simCalls(QStringLiteral("package"));
}

// Every entry left below a directory, relative and sorted.
inline QStringList treeOf(const QString& dir)
{
    QStringList out;
    QDir d(dir);
    for (const QFileInfo& e :
         d.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        out << e.fileName();
        if (e.isDir())
            for (const QString& inner : treeOf(e.absoluteFilePath()))
                out << e.fileName() + "/" + inner;
    }
    return out;
}

struct AuditEntry {
    QString text;
    int code;
    QString detail;
    bool result;
    int mask;
    int extra;
};

class RecordingWriter : public CAuditWriter
{
public:
    explicit RecordingWriter(QList<AuditEntry>& entries) : m_entries(entries) {}
    bool isReady() const override { return true; }
    bool logInstallationResult(const QString&, int) override { return true; }
    bool logMessage(const QString& text, int code, const QString& detail, bool result,
                    int channelMask, int extra) override
    {
        m_entries.append({text, code, detail, result, channelMask, extra});
        return true;
    }

private:
    QList<AuditEntry>& m_entries;
};

class InstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_SANDBOX();
        cryptotest::startLogging();
        CLogger::setAuditWriterFactory(
            [this] { return std::make_unique<RecordingWriter>(m_audit); });
        g_acceptVmwZip = true;
        QDir().mkpath(kLocation);
    }
    void TearDown() override
    {
        CGlobal::deleteGlobalLogger();
        CLogger::setAuditWriterFactory(nullptr);
    }

    // The installation results handed to the audit log.
    QList<AuditEntry> installationResults() const
    {
        QList<AuditEntry> out;
        for (const AuditEntry& e : m_audit)
            if (e.result)
                out << e;
        return out;
    }

    QList<AuditEntry> m_audit;
};

} // namespace installtest
