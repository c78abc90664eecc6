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

class CKVRAdapter;

class CKVRInterface
{
public:
    CKVRInterface(CKVRAdapter& adapter, bool istarpon, bool isminiiso);
    ~CKVRInterface();
    CKVRInterface(const CKVRInterface&) = delete;
    CKVRInterface& operator=(const CKVRInterface&) = delete;

    // --- page cache ---
    // Loads the named page unless it is loaded (or with force); 0, or the adapter's code.
    int refreshPage(const QString& ns, QString& etag, bool force);
    void resetNamespace(const QString& ns);
    // A copy of the cached page, not refreshed; an empty object for an unknown name.
    CHIntent getPageObject(const QString& ns) const;

    int getZuvoPage(CWZToolsNS& out, QString& etag, bool force);
    int getSettingsPage(CWZToolsSettingsNS& out, QString& etag, bool force);
    int getCorlanePage(COperatingSystemSettingsNS& out, QString& etag, bool force);
    int getVZTaskSettings(CVZTaskSettingsNS& out, QString& etag);
    int getTaskSettings(CTaskSettingsNS& out, QString& etag);
    // 1 while the inventory page has never been loaded.
    int getSystemInventory(CWZToolsSystemInventoryNS& out, QString& etag, bool force);

    int writeZuvoPage(const CWZToolsNS& page, QString& etag);
    int writeSettingsPage(const CWZToolsSettingsNS& page, QString& etag);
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
    int setHIntent(const QString& ns, const QString& property, const HSharedPtr& value, QString& etag);
    int setHIntentList(const QString& ns, const QString& property, const HIntentList& value,
                       QString& etag);

    // --- other operations ---
    int getOperationMode(QString& out);
    int getProviderType(QString& out, QString& etag);
    int setLastOperationTime(QString& etag);
    QString getCurrentVexaDateTime(QString& etag);
    int readVZTaskSettings();

    int getScheduleStatus() const { return m_scheduledeploystate; }
    int getUpdateModeCode() const { return m_updatemode; }
    bool hasVexaTaskQueueEntries() const { return m_taskqueuecount > 0; }
    bool isQueuedUpdatePending() const { return m_updatemode >= 86 && m_updatemode <= 89; }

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
    int resetRequestStatus(QString& etag);
    int syncTaskSettings(int taskIndex);
    // --- end of console synchronisation, task queue, schedule, log upload, state publication ---

    // Read directly by the metadata facade.
    bool m_istarpon;
    bool m_isminiiso;
    QString m_bindir;
    QString m_settingsdefaultspath;

private:
    // Kinds of a property write, as the adapter's property patch names them.
    enum PatchKind { KindBool = 0, KindInt = 1, KindDouble = 2, KindText = 3, KindObject = 5, KindObjectList = 6 };

    CHIntent* pageMember(const QString& ns);
    const CHIntent* pageMember(const QString& ns) const;
    // The refresh without the in-process lock (the public operations hold it).
    int refresh(const QString& ns, QString& etag, bool force);
    int failedLoad(int rc);
    // Throws for an empty name or a member of another type; null when the page is not loaded.
    const CHIntent* checkedMember(const QString& ns, const QString& property, int type, QString& etag,
                                  bool& loaded);
    // Sends the stored property (or the whole page) for the namespace.
    int sendProperty(const QString& ns, const QString& property, PatchKind kind, QString& etag);
    // Shared body of the scalar setters: refresh, skip an unchanged value, patch.
    template <typename Same, typename Store>
    int setScalar(const QString& ns, const QString& property, PatchKind kind, QString& etag,
                  Same same, Store store);
    [[noreturn]] static void fail(const QString& message);

public:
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
};
