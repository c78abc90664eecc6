// Helpers of the update-manager tests: the agent's state as the adapter reads it, a tool
// directory with the stand-in, and the reports the stand-in hands back.
#pragma once

#include "cryptotestsupport.h"
#include "globalconstants.h"
#include "kormtool.h"
#include "wzkormmetadata.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>

namespace kormtest
{

// Lets tests run the adapter on state they set up in memory. FakeMetadata answers lookups from
// maps that a test fills under the joined key of namespace, slash and property, and the report
// builders make the XML that a test hands to the simulated tool. Progress messages are guarded by
// a mutex, because the watcher adds them from its own thread while the test reads them. The other
// fields have no lock, so set them while no other thread reads them.
const QString kUm = QStringLiteral("/var/tmp/um");
const QString kSource = QStringLiteral("/var/tmp/src");

// Namespace properties by "namespace/property"; controller answers as set.
class FakeMetadata : public CWZKORMMetadata
{
public:
    QHash<QString, QString> strings;
    QHash<QString, bool> bools;
    QHash<QString, HSharedPtr> records;
    QString username;
    QString password;
    // With 0 the adapter adds its TPM bypass to the run; the default of 1 adds nothing.
    int tpm = 1;
    int securityResult = 1;
    QString securityState;

    QString getString(const QString& ns, const QString& p) override
    {
        // A key that was not inserted gives a null string, so an unset property reads as empty.
        return strings.value(ns + "/" + p);
    }
    bool getBool(const QString& ns, const QString& p) override { return bools.value(ns + "/" + p); }
    HSharedPtr getHIntent(const QString& ns, const QString& p) override
    {
        return records.value(ns + "/" + p);
    }
    void getCredentials(QString& u, QString& pw) override
    {
        u = username;
        pw = password;
    }
    int checkTPMModule() override { return tpm; }
    int getSecurityState(QString& state) override
    {
        // On a result other than 0 the caller's string is left as it was.
        if (securityResult == 0)
            state = securityState;
        return securityResult;
    }
    // The progress watcher's records, as "id" or "id|args", from its own thread.
    int addAdditionalMessageID(const QString& id, const QString& args, bool hasArgs) override
    {
        QMutexLocker lock(&messagesMutex);
        // The flag decides, not the text: empty arguments with hasArgs set are recorded as "id|".
        messageIds << (hasArgs ? id + "|" + args : id);
        return 0;
    }
    QStringList messages()
    {
        QMutexLocker lock(&messagesMutex);
        return messageIds;
    }
    QMutex messagesMutex;
    QStringList messageIds;

    void setOptions(bool softwareOnly, bool firmwareOnly, bool rewrite, bool downgrade)
    {
        // A new record replaces the stored one, so no option carries over from an earlier call.
        HSharedPtr o(new CHIntent());
        o->setBool("SoftwareOnly", softwareOnly);
        o->setBool("FirmwareOnly", firmwareOnly);
        o->setBool("Rewrite", rewrite);
        o->setBool("Downgrade", downgrade);
        records.insert(NS_SETTINGS + "/InstallationOptions", o);
    }
};

inline QString logText()
{
    return cryptotest::logText();
}
inline int logPos(const QString& text)
{
    return cryptotest::logPos(text);
}

// A needs-install or inventory <component> element.
inline QString component(const QString& file, const QString& name, const QString& extra = QString())
{
    // Texts go in unescaped, which lets extra carry whole elements such as a version.
    return QString("<component><filename>%1</filename><name>%2</name>%3</component>")
        .arg(file, name, extra);
}

// A combined report: needs-install components, the two flags, failed dependencies, inventory.
inline QByteArray combinedReport(const QString& needs, const QString& inventory = QString(),
                                 const QString& failed = QString(), bool hasFailed = false)
{
    QString x = "<combinedreport><updatetobeappliedreport><system>";
    // Only a null text drops the element; an empty, non-null one still writes an empty
    // needs_install.
    if (!needs.isNull())
        x += "<needs_install>" + needs + "</needs_install>";
    x += QString("<has_failed_dependencies>%1</has_failed_dependencies>")
             .arg(hasFailed ? "true" : "false");
    x += "<has_omitted_components>false</has_omitted_components>";
    x += "</system></updatetobeappliedreport>";
    if (!failed.isEmpty())
        x += "<faileddependencyreport><system>" + failed + "</system></faileddependencyreport>";
    if (!inventory.isEmpty())
        x += "<inventoryreport>" + inventory + "</inventoryreport>";
    x += "</combinedreport>\n";
    return x.toUtf8();
}

} // namespace kormtest
