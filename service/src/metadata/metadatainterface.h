// The one entry point for the agent's namespace properties: reads of the agent's own namespaces
// come from the local copies (JsonInterface), reads of the controller-only pages from the
// cached controller pages (CKVRInterface); property writes go to the controller first and then
// to the local copy, which counts as synchronised only when the controller took the write.
// Whole-namespace writes, the pull of the controller pages into the local copies, the schedule
// state, the staging directory and the update mode are here as well.
//
// The facade holds two non-owning pointers and nothing else: copies share the page cache and
// the local files, and it takes no lock of its own.
#pragma once

#include "hintent.h"
#include "operatingsystemsettingsns.h"
#include "restresult.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"
#include "wztoolssysteminventoryns.h"

#include <QString>
#include <QStringList>

class CKVRAdapter;
class CKVRInterface;
class JsonInterface;

class MetadataInterface
{
public:
    MetadataInterface(CKVRInterface* kvrInterface, JsonInterface* jsonInterface);

    CKVRInterface* kvrInterface() const { return m_kvrinterface; }

    // "WZZUVO", "Settings", "SystemInventory" and "WzServerSettings" to their record classes;
    // every other name unchanged.
    static QString namespaceToClassName(const QString& ns);
    // "updatetaskqueue", "vztasksettings" and "tasksettings".
    static bool isControllerOnly(const QString& ns);

    // --- typed reads: controller-only names from the page cache, the others locally ---
    int getInt(const QString& ns, const QString& property);
    QString getString(const QString& ns, const QString& property);
    bool getBool(const QString& ns, const QString& property);
    HSharedPtr getHIntent(const QString& ns, const QString& property);
    HIntentList getHIntentList(const QString& ns, const QString& property);
    // Always the local copy.
    bool hasProperty(const QString& ns, const QString& property);

    // --- typed writes: the controller, then the local copy; the local result ---
    int setString(const QString& ns, const QString& property, const QString& value);
    int setInt(const QString& ns, const QString& property, int value);
    int setBool(const QString& ns, const QString& property, bool value);
    int setHIntent(const QString& ns, const QString& property, const HSharedPtr& value);
    int setHIntentList(const QString& ns, const QString& property, const HIntentList& value);

    // --- reads and forwarding ---
    static QStringList getMessageIDs(const HIntentList& messages);
    int getSystemInventory(CHIntent& record);
    CWZToolsNS readToolsFromDB();
    CWZToolsSettingsNS readToolsSettingsFromDB();
    COperatingSystemSettingsNS readVZDataFromDB();
    void resetNamespace(const QString& ns);
    QString getOperationMode();
    int readVZTaskSettings();
    int readVZBaselineSettings();
    int gatherOfflineLogs(const QString& directory, const QString& tag);
    int getFirmwareVersion(int& generation, float& version, bool noChannel);
    bool isManagedByFerrow();
    int checkMinimumFirmware();
    void setControllerCredentials(const QString& username, const QString& password);
    int saveControllerCredentials(const QString& username, const QString& password);
    int reloadControllerCredentials();
    int removeControllerCredentials();

    // --- namespace initialisation and synchronisation ---
    // The registration's result, or 1 when a defaults file cannot be read.
    int initNamespaces(bool force);
    // 0 when the file holds a JSON object with members, which then replaces the page.
    static int readSchemaFile(const QString& path, CHIntent& page);
    QString getWZZUVOProviderType(QString& etag);
    // The result of the inventory read.
    int syncFromKVRToDB(bool tools, bool console);
    int syncFromKVR(bool tools, bool console, bool taskQueue, bool requestor);
    int syncToolsToVZ(bool queuedMode, bool putWhole);
    int syncVZToTools(bool stateCheck);
    // Local first, then the controller; the page loses "etag" and "isWriteSynced".
    int setTools(CWZToolsNS& page);
    int setToolsSettings(CWZToolsSettingsNS& page);
    int setSystemInventory(const CWZToolsSystemInventoryNS& page);
    void updateEtagInDB(const QString& className, const QString& etag);
    int addAdditionalMessageID(const QString& messageId, const QString& arguments, bool split);
    int resetRequestStatus();
    int clearSystemInventory();

    // --- schedule, staging directory, update mode ---
    void setScheduleStatus(int code);
    int getScheduleState();
    bool isSchedulePending();
    static QString scheduleStateToString(int code);
    QString getScheduleStatusText();
    QString getScheduleOptions();
    QString getScheduledDateTime();
    QString getCurrentVexaDateTime();
    // The stored staging directory when it may be used (out), true when it also exists. A
    // path the staging rules refuse leaves the out text empty.
    bool validateStagingPath(QString& path);
    // Creates a missing allowed staging directory and publishes the validity flag.
    void updateStagingPathValidity();
    // A staging directory the agent names itself or takes from a page: true when the rules
    // allow it and it exists, made when missing (logged when not).
    bool prepareStagingDirectory(const QString& path);
    int checkUpdateMode();
    int getUpdateModeCode();
    bool isVexaQueuedUpdateMode();
    bool hasVexaTaskQueueEntries();

private:
    CKVRAdapter& adapter() const;
    // The controller call, once more after a re-initialisation when it answered Not Found.
    template <typename Call> int withNotFoundRetry(Call call);
    // A controller write's result decided on the write's own answer: the adapter settles a
    // refused write by its read-back, whose success must not count as the write's. sent: a
    // write went out in this call.
    int writeOutcome(int rc, bool sent) const;
    template <typename Controller, typename Local>
    int writeThrough(const QString& ns, const char* failure, Controller controller, Local local);
    // One tool namespace of the pull: read, check, write locally. True when the local record
    // is to be published: it is ahead, or the page was read and fails its checks.
    template <typename Page, typename Read, typename Write>
    bool pullToolPage(const QString& label, const QString& className, Read read, Write write);
    // That record PUT as its own page alone, then the page taken back; a record that fails its
    // page's checks is set aside instead and the local copy takes the controller's page.
    template <typename Page, typename Read, typename Write, typename Local, typename Put>
    void publishToolPage(const QString& label, const QString& className, Read read, Write write,
                         Local local, Put put);
    void pullConsolePage();
    // The records that carry "etag" and "isWriteSynced".
    static bool isSyncedClass(const QString& className);
    // The ETag a property write brought back, kept only by a record already in step: one
    // member reaching the controller does not bring an unsent local change with it.
    QString etagForRecord(const QString& className, const QString& etag);
    bool createStagingDirectory(const QString& path);

    CKVRInterface* m_kvrinterface;
    JsonInterface* m_jsoninterface;
};

template <typename Call> int MetadataInterface::withNotFoundRetry(Call call)
{
    // Not Found: the controller lost the provider or its pages.
    const int rc = call();
    if (rc != RestResult::NotFound)
        return rc;
    initNamespaces(true);
    return call();
}
