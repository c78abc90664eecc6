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

#include <functional>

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
    // The members named (those the caller changed, sent even when the local copy holds them
    // already) go into the local copy, ahead, and then to the controller in the page it holds,
    // under the ETag the copy was taken at; the local copy is in step once the controller took
    // them. 0 also when the controller did not: the members wait ahead for a later pull. The
    // page loses "etag", "isWriteSynced" and "membersAhead".
    int setTools(CWZToolsNS& page, const QStringList& members);
    int setToolsSettings(CWZToolsSettingsNS& page, const QStringList& members);
    // The members whose values differ between two copies of a record, its bookkeeping aside.
    static QStringList changedMembers(const CHIntent& before, const CHIntent& after);
    // A local tool record the controller would take as its page.
    static bool isPublishableTools(const CHIntent& record);
    // The local copy written ahead, then the page; in step once the controller took it. The
    // controller's result.
    int setSystemInventory(const CWZToolsSystemInventoryNS& page);
    int addAdditionalMessageID(const QString& messageId, const QString& arguments, bool split);
    int resetRequestStatus();
    // The progress ids cleared on the settings page (and the console's, when asked) and in the
    // local copy: published again, the copy's would tell a finished request's progress. The
    // controller's result; a refused clear leaves the member ahead.
    int syncRequestorToVZ(bool console);
    // The local inventory back to the record's defaults, ahead until the controller took the
    // emptied page. The controller's result.
    int clearSystemInventory();
    // Called once an inventory write has read the local copy it sends, before the page goes
    // out (tests put another writer there).
    static void setBeforeInventoryPut(std::function<void()> hook);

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
    int writeThrough(const QString& ns, const QString& property, const char* failure,
                     Controller controller, Local local);

    // --- pages written whole ---
    // A page the agent writes whole and keeps a local record of: how the page is read and
    // written and what it carries beyond the record.
    struct WholePage {
        QString label;     // in the log
        QString className; // the local record
        // A forced read: the page as read, also when it fails its checks.
        std::function<int(CHIntent& page, QString& etag)> read;
        std::function<QStringList(const CHIntent& page)> refused;
        // A PUT of the whole page; with ifMatch only over the page at that ETag.
        std::function<int(const CHIntent& page, QString& etag, const QString& ifMatch)> put;
        std::function<void(CHIntent& page)> local;     // the local record
        std::function<void(CHIntent& page)> complete;  // members a published page needs
        std::function<void(CHIntent& page)> normalise; // a page as the record takes it
    };
    struct PulledPage {
        bool read = false;
        CHIntent page;
        QString etag;
    };
    WholePage toolsPage();
    WholePage settingsPage();
    // Read and taken into the local record but for its members ahead; a page member that fails
    // its checks keeps the local value and is listed ahead. A page not read changes nothing.
    PulledPage pullPage(const WholePage& page);
    // The page as read (or the record at its ETag) with the members ahead on top, sent under
    // that ETag; a page changed since is read and sent again, at most three rounds. 0 when the
    // controller took it (the record then takes the page sent).
    int publishPage(const WholePage& page, PulledPage pulled);
    int writeWholePage(const WholePage& page, CHIntent& changed, const QStringList& members,
                       const char* failure);
    // The inventory page sent whole; the local copy, written ahead as local, in step once the
    // controller took it. The controller's result. Its callers hold the controller lock from
    // the copy's write or read to its mark, so another process's inventory write never falls
    // between them and the page is never left older than a copy marked in step.
    int sendInventory(const CHIntent& local, const CWZToolsSystemInventoryNS& page);
    // The local inventory ahead, sent as it is.
    void publishInventory();
    void pullConsolePage();
    // The settings page a registration publishes: the local record, or the defaults when it
    // has none or was set aside (true) for failing the page's checks.
    bool readPublishedSettings(const QString& defaultsPath, CWZToolsSettingsNS& settings);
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
