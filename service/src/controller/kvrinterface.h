// The agent's cached view of its namespace pages on the controller's KVR service: one page
// object per page, loaded on first use, with typed access to single properties by namespace
// and property name. Every property write goes to the controller at once.
#pragma once

#include "hintent.h"
#include "operatingsystemsettingsns.h"
#include "tasksettingsns.h"
#include "vexataskqueuens.h"
#include "vztasksettingsns.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"
#include "wztoolssysteminventoryns.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <vector>

class CKVRAdapter;

class CKVRInterface
{
public:
    CKVRInterface(CKVRAdapter& adapter, bool istarpon, bool isminiiso);
    ~CKVRInterface();
    CKVRInterface(const CKVRInterface&) = delete;
    CKVRInterface& operator=(const CKVRInterface&) = delete;

    // The adapter the pages are read and written through.
    CKVRAdapter& adapter() const { return *m_kvradapter; }

    // --- page cache ---
    // Loads the named page unless it is loaded (or with force); 0, or the adapter's code.
    int refreshPage(const QString& ns, QString& etag, bool force);
    void resetNamespace(const QString& ns);
    // A copy of the cached page, not refreshed; an empty object for an unknown name.
    CHIntent getPageObject(const QString& ns) const;
    // Replaces the cached page without sending it or marking it loaded: the page a missing
    // namespace page is created from. false for an unknown name.
    bool seedPage(const QString& ns, const CHIntent& page);

    int getZuvoPage(CWZToolsNS& out, QString& etag, bool force);
    int getSettingsPage(CWZToolsSettingsNS& out, QString& etag, bool force);
    int getCorlanePage(COperatingSystemSettingsNS& out, QString& etag, bool force);
    int getVZTaskSettings(CVZTaskSettingsNS& out, QString& etag);
    int getTaskSettings(CTaskSettingsNS& out, QString& etag);
    // 1 while the inventory page has never been loaded.
    int getSystemInventory(CWZToolsSystemInventoryNS& out, QString& etag, bool force);

    // Whole-page PUTs; with ifMatch only over the page at that ETag.
    int writeZuvoPage(const CWZToolsNS& page, QString& etag, const QString& ifMatch = QString());
    int writeSettingsPage(const CWZToolsSettingsNS& page, QString& etag,
                          const QString& ifMatch = QString());
    int setSystemInventory(const CWZToolsSystemInventoryNS& page, QString& etag);
    int setVZTaskSettings(const CVZTaskSettingsNS& page, QString& etag);
    int writeTaskSettingsPage(const CTaskSettingsNS& page, QString& etag);
    int clearSystemInventory();

    // --- typed reads: a page that cannot be loaded gives the failure value; a missing or
    // mistyped property of a loaded page throws std::runtime_error ---
    int getInt(const QString& ns, const QString& property, QString& etag);
    QString getString(const QString& ns, const QString& property, QString& etag);
    double getNumber(const QString& ns, const QString& property, QString& etag);
    bool getBool(const QString& ns, const QString& property, QString& etag);
    HSharedPtr getHIntent(const QString& ns, const QString& property, QString& etag);
    HIntentList getHIntentList(const QString& ns, const QString& property, QString& etag);
    QStringList getStringList(const QString& ns, const QString& property, QString& etag);
    bool getCorlaneSettings(const QString& ns, const QString& property, QString& etag);

    // --- typed writes: unchanged scalar values send nothing ---
    int setString(const QString& ns, const QString& property, const QString& value, QString& etag);
    int setInt(const QString& ns, const QString& property, int value, QString& etag);
    int setNumber(const QString& ns, const QString& property, double value, QString& etag);
    int setBool(const QString& ns, const QString& property, bool value, QString& etag);
    int setHIntent(const QString& ns, const QString& property, const HSharedPtr& value,
                   QString& etag);
    int setHIntentList(const QString& ns, const QString& property, const HIntentList& value,
                       QString& etag);

    // --- other operations ---
    int getOperationMode(QString& out);
    int getProviderType(QString& out, QString& etag);
    int setLastOperationTime(QString& etag);
    QString getCurrentVexaDateTime(QString& etag);
    int readVZTaskSettings();

    int getScheduleStatus() const;
    int getUpdateModeCode() const;
    bool hasVexaTaskQueueEntries() const;
    bool isQueuedUpdatePending() const;

    int getFirmwareVersion(int& generation, float& version, const QString& text, bool noChannel);
    bool isManagedByFerrow();
    bool isManagedByCorlane();

    // --- console synchronisation, task queue, schedule, log upload, state publication ---
    // The rules themselves are CKVRConsoleRules (kvrconsolerules.h); these run them on the
    // cached pages and send what they decide.
    bool readVZBaselineSettings();
    bool getInstallState(const CHIntent& page, const CHIntent& consolePage);
    int isVZStatePending(const CHIntent& page, const CHIntent& consolePage);
    bool getDowngradeRewrite();
    int getInstallTypeFlags(const CHIntent& consolePage, CHIntent& target);
    int syncRequestorToVZ(bool console);
    QStringList getMessageIds(const HIntentList& messages);
    QString getScheduleStatusText();

    int readTaskQueueState();
    int checkUpdateMode();

    int setScheduleStatus(int code, QString& etag);
    void syncScheduleFromVZ(const QString& state, const CHIntent& consolePage,
                            const HSharedPtr& schedule, QString& etag);

    int syncVZToTools(QString& etag, bool stateChange);

    int gatherOfflineLogs(const QString& directory, const QString& tag);
    int writeLogChunks(int count, const QString& directory, const QString& archivePath,
                       const QStringList& existingKeys);
    void revertLogChunks();

    int syncToolsToVZ(QString& etag, bool queuedMode, bool putWhole);
    int syncInstallStateToVZ(const CHIntent& freshConsolePage);
    int syncDeployResultToVZ(const CHIntent& freshConsolePage, bool force, bool putWhole);
    int syncMessagesToVZ(const QString& messageId, const QString& arguments, bool split);

    int checkOperationRequestor(QString& etag);
    int setOperationRequestor(bool reloadToolPages, bool reloadConsolePage, bool reloadTaskQueue,
                              bool updateRequestor, QString& etag);
    bool getCorlaneSettingsPage();
    // The request state and what goes with it back to idle, member by member; the first
    // failure, and the names of the members the controller did not take in `refused`.
    int resetRequestStatus(QString& etag, QStringList* refused = nullptr);
    int syncTaskSettings(int taskIndex);
    // --- end of console synchronisation, task queue, schedule, log upload, state publication ---

    // For the metadata facade.
    bool isTarpon() const { return m_istarpon; }
    bool isMiniIso() const { return m_isminiiso; }
    const QString& binDir() const { return m_bindir; }
    const QString& settingsDefaultsPath() const { return m_settingsdefaultspath; }

private:
    // Every public operation holds the adapter's in-process lock: the update manager's
    // progress thread shares the cached pages with the main thread.
    using Guard = std::lock_guard<std::recursive_mutex>;
    // Kinds of a property write, as the adapter's property patch names them.
    enum PatchKind {
        KindBool = 0,
        KindInt = 1,
        KindDouble = 2,
        KindText = 3,
        KindObject = 5,
        KindObjectList = 6
    };

    // One entry per namespace page: its cache, its loaded flag, how it is read and how a
    // property write is sent.
    struct Namespace {
        QString name;
        CHIntent* page;
        bool* loaded;    // null: read on every use
        bool resettable; // resetNamespace forgets it
        int (CKVRInterface::*load)(QString& etag);
        // null: a property write changes the cache only (not a page of the agent's to write).
        int (CKVRInterface::*send)(const QString& property, PatchKind kind, QString& etag);
    };
    const Namespace* findNamespace(const QString& ns) const;
    CHIntent* pageMember(const QString& ns);
    const CHIntent* pageMember(const QString& ns) const;
    int loadZuvo(QString& etag);
    int loadSettings(QString& etag);
    int loadTaskSettings(QString& etag);
    int loadInventory(QString& etag);
    int loadConsole(QString& etag);
    int loadVZTaskSettings(QString& etag);
    int loadTaskQueue(QString& etag);
    int sendZuvo(const QString& property, PatchKind kind, QString& etag);
    int sendSettings(const QString& property, PatchKind kind, QString& etag);
    int sendConsole(const QString& property, PatchKind kind, QString& etag);
    int sendTaskSettings(const QString& property, PatchKind kind, QString& etag);
    int sendInventory(const QString& property, PatchKind kind, QString& etag);
    int sendVZTaskSettings(const QString& property, PatchKind kind, QString& etag);
    // The refresh without the in-process lock (the public operations hold it).
    int refresh(const QString& ns, QString& etag, bool force);
    int failedLoad(int rc);
    // A write through the cache as the controller answered it: the call's result is its
    // read-back's, so a refused write would read as taken. A call that sent nothing keeps its
    // own result.
    int sentOutcome(const std::function<int()>& write);
    // Throws for an empty name or a member of another type; null when the page is not loaded.
    const CHIntent* checkedMember(const QString& ns, const QString& property, int type,
                                  QString& etag, bool& loaded);
    // Sends the stored property (or the whole page) for the namespace.
    int sendProperty(const QString& ns, const QString& property, PatchKind kind, QString& etag);
    // Shared body of the scalar setters: refresh, skip an unchanged value, patch.
    template <typename Same, typename Store>
    int setScalar(const QString& ns, const QString& property, PatchKind kind, QString& etag,
                  Same same, Store store);
    [[noreturn]] static void fail(const QString& message);
    // Read, change and PUT back the console's baseline page with the ETag read as If-Match,
    // so that a console write in between is not lost: on 412 once more from a fresh read,
    // then 17. change answers false when there is nothing to write (0).
    int rewriteConsolePage(const std::function<bool(CHIntent& page)>& change);

    bool m_istarpon;
    bool m_isminiiso;
    QString m_bindir;
    QString m_settingsdefaultspath;
    COperatingSystemSettingsNS m_vzsettingsns;
    CWZToolsSettingsNS m_settingsns;
    CWZToolsSystemInventoryNS m_systeminventoryns;
    CWZToolsNS m_toolsns;
    CVZTaskSettingsNS m_vztasksettingsns;
    CTaskSettingsNS m_tasksettingsns;
    CVEXATaskQueueNS m_taskqueuens;
    CKVRAdapter* m_kvradapter;
    int m_taskqueuecount = 0;
    bool m_toolsloaded = false;
    bool m_settingsloaded = false;
    bool m_inventoryloaded = false;
    bool m_vzsettingsloaded = false;
    bool m_vzpageavailable = false;
    bool m_vzmanaged = false;
    bool m_tasksettingsloaded = false;
    int m_scheduledeploystate = 1;
    int m_updatemode = 85;
    std::vector<Namespace> m_namespaces;
};
