// The agent's gateway to the controller's REST service and its KVR data service: the resource
// paths of the controller generation, the controller credentials (in memory and stored), the
// one CRedfishLib of the process, the lock file through which the agent's processes take
// turns on the controller, and the REST road with its retries and read-back.
#pragma once

#include "cryptointerfacelinux.h"
#include "hintent.h"

#include <QHash>
#include <QString>
#include <memory>
#include <mutex>

class CRedfishLib;
// --- pages, provider registration, virtual media ---
class CWZToolsNS;
class CWZToolsSettingsNS;
class CTaskSettingsNS;
class CVEXATaskQueueNS;
// --- end of pages, provider registration, virtual media ---

// Message id the controller gave for the last failed operation.
extern QString g_lastvexaerrormsgid;

class CKVRAdapter
{
public:
    CKVRAdapter(const QString& appDir, bool tarpon, bool redfish);
    ~CKVRAdapter();
    CKVRAdapter(const CKVRAdapter&) = delete;
    CKVRAdapter& operator=(const CKVRAdapter&) = delete;

    bool isRedfish() const { return m_isredfish; }

    // Exclusive lock on "vexarest.lock" (waited for up to a bound) and on the adapter within the
    // process; 0 when held / released, 1 otherwise. Nested calls on one thread nest.
    int lock();
    int unlock();

    // lock() for a scope: released on every way out of it.
    class RestLock
    {
    public:
        explicit RestLock(CKVRAdapter& adapter) : m_adapter(adapter), m_held(adapter.lock() == 0) {}
        ~RestLock()
        {
            if (m_held)
                m_adapter.unlock();
        }
        RestLock(const RestLock&) = delete;
        RestLock& operator=(const RestLock&) = delete;
        bool held() const { return m_held; }

    private:
        CKVRAdapter& m_adapter;
        bool m_held;
    };

    // One REST operation: up to three attempts 2 s apart under the lock, then the read-back
    // GET after a write, whose result is the result. A write with ifMatch carries it as
    // If-Match; a 412 answer to it is final.
    int executeRestCall(const QString& operation, const QString& link, QString& response,
                        const QString& body, QString& etag, const QString& ifMatch = QString());
    // The write of the latest executeRestCall that was a write: its own result code, HTTP
    // status (0 without an answer) and body, which the read-back does not replace. A write
    // that was never sent (the lock failed) leaves 1 and status 0.
    int lastWriteResult() const { return m_lastwriteresult; }
    // The write's own outcome as a result: 0 when the controller took it (200, 201 or 204).
    int lastWriteOutcome() const;
    int lastWriteStatus() const { return m_lastwritestatus; }
    QString lastWriteResponse() const { return m_lastwriteresponse; }
    // The ETag of the write's own answer (empty when it had none): the page as the write left
    // it, where the read-back's may already hold another writer's change.
    QString lastWriteEtag() const { return m_lastwriteetag; }
    // Counts the writes executeRestCall was asked for: a call that sent none leaves it.
    unsigned writeCount() const { return m_writecount; }

    void setCredentials(const QString& username, const QString& password);
    void setCertificate(const QString& certificatePath, const QString& privateKeyPath,
                        const QString& privateKeyPassword);
    void getCredentials(QString& username, QString& password) const;

    int checkTPMModule();
    int getFirmwareVersion(int& generation, float& version, const QString& text, bool noChannel);
    int checkMinimumFirmware(const QString& text);
    int getSecurityState(QString& state);
    int putCompressedFile(const QString& operation, const QString& link, const QString& unused,
                          const char* data, int size);
    int downloadComponent(const QString& source, const QString& destination, bool testDouble);
    bool buildPropertyPatch(const CHIntent& source, CHIntent& target, const QString& name,
                            int type);
    int getHIntentFromJSONFile(const QString& path, CHIntent& record);

    // --- stored credentials ---
    int saveCredentials(const QString& username, const QString& password);
    int saveCertificate(const QString& certificatePath, const QString& privateKeyPath,
                        const QString& privateKeyPassword);
    int reloadCredentials();
    int clearCredentialsInDB();
    int clearCertificateInDB();
    int loadCredentialsFromDB(bool apply);
    int initializeKeys();
    int storeCredentialsInDB(const QString& passphrase, const QString& username,
                             const QString& encryptedPassword);
    int storeCertificateInDB(const QString& passphrase, const QString& certificatePath,
                             const QString& privateKeyPath, const QString& encryptedKeyPassword);
    // What checkClientCertificate found.
    enum ClientCertificateCheck : int {
        CertificateUsable = 0,
        CertificateInvalid = 1, // not a regular file holding an X.509 certificate
        PrivateKeyMismatch = 2, // not a regular file, does not open with the password, or
                                // not the certificate's key
    };
    // The files as the certificate login will load them; nothing is logged of the password.
    static int checkClientCertificate(const QString& certificatePath, const QString& privateKeyPath,
                                      const QString& privateKeyPassword);
    // From the given time on, every call to the controller (REST and black box alike) gives up
    // at once and no channel opens its nodes again: the bound of a stopping process's last calls.
    // Safe in a signal handler.
    static void giveUpOnControllerAfter(int ms);
    // The process is stopping: a wait for another process's hold on "vexarest.lock" ends a short
    // bound after it sees this, and every later one at the same moment. Safe in a signal handler.
    static void stopRequested();
    // A client of its own logs in with the certificate alone (no stored user, no empty
    // login) and reads the manager collection: true when that answers a JSON object.
    bool isCertificateLoginReachable(const QString& certificatePath, const QString& privateKeyPath,
                                     const QString& privateKeyPassword);

    // --- pages, provider registration, virtual media ---
    // Every JSON request of the adapter; a failed answer's controller message id is noted.
    int performOperation(const QString& operation, const QString& link, QString& response,
                         QString& etag, const CHIntent& body, const QString& ifMatch = QString());
    // The resource as a record; 1 also when the answer holds no JSON object.
    int getResource(const QString& link, HSharedPtr& record, QString& etag,
                    bool testDouble = false);
    int putNamespacePage(const CHIntent& page, const QString& name, const QString& operation,
                         QString& etag, const QString& subPage = QString(),
                         const QString& ifMatch = QString());
    int getNamespacePage(const QString& name, CHIntent& page, QString& etag,
                         const QString& subPage = QString());
    // A whole-page PUT; with ifMatch only over the page at that ETag (lastWriteResult() 17
    // when the controller holds another).
    int putZuvoPage(const CWZToolsNS& page, QString& etag, const QString& ifMatch = QString());
    int createZuvoPage(CWZToolsNS& page, QString& etag);
    // The members the root page gets on its creation (the service version, and the staging
    // directory when there is no local record).
    static void completeZuvoPage(CWZToolsNS& page);
    int putSettingsPage(const CWZToolsSettingsNS& page, QString& etag,
                        const QString& ifMatch = QString());
    int createSettingsPage(const CWZToolsSettingsNS& page, QString& etag);
    int putTaskSettingsPage(const CTaskSettingsNS& page, QString& etag);
    int putSystemInventoryPage(const CHIntent& page, QString& etag);
    int createSystemInventoryPage(const CHIntent& page, QString& etag);
    int patchVZTaskSettingsPage(const CHIntent& page, QString& etag);
    // One-property PATCH of the member `name` of source; type as buildPropertyPatch.
    int patchZuvoProperty(const CHIntent& source, const QString& name, int type, QString& etag);
    int patchSettingsProperty(const CHIntent& source, const QString& name, int type, QString& etag);
    int patchTaskSettingsProperty(const CHIntent& source, const QString& name, int type,
                                  QString& etag);
    int patchBaselineSettingsProperty(const CHIntent& source, const QString& name, int type,
                                      QString& etag);
    // The page as read; PageFailsChecks (the page given all the same) when it fails its checks.
    int getZuvoPage(CWZToolsNS& page, QString& etag);
    int getSettingsPage(CWZToolsSettingsNS& page, QString& etag);
    int getTaskSettingsPage(CTaskSettingsNS& page, QString& etag);
    int getSystemInventoryPage(CHIntent& page, QString& etag);
    int getBaselineSettingsPage(CHIntent& page, QString& etag);
    int getVZTaskSettingsPage(CHIntent& page, QString& etag);
    int getTaskQueuePage(CVEXATaskQueueNS& page, QString& etag);
    bool isNamespacePagePresent(QString& etag);
    int deleteSession(QString& etag);

    int registerWithController(CWZToolsNS& rootPage, CWZToolsSettingsNS& settingsPage,
                               CHIntent& inventoryPage, bool force);
    int registerProvider(QString& etag);
    int registerMessageRegistries();
    int registerSchemas();
    int putInitialTaskSettings(CTaskSettingsNS& page);
    int deregisterProvider(QString& etag);
    int findProviderLink(QString& providerLink, QString& namespaceLink, QString& providerType,
                         QString& serverSettingsLink);
    void recoverRegistration();
    void checkEnvironment();
    bool isRegistered() const { return m_isregistered; }

    int getJsonResource(const QString& link, HSharedPtr& record, QString& etag);
    int putResource(const CHIntent& record, const QString& link, QString& etag);
    // PUT of a page that was read with etag, sent as If-Match so that a write made in between
    // is not overwritten; the read-back rule as putResource, lastWriteResult() 17 on a 412.
    int replaceResource(const CHIntent& record, const QString& link, QString& etag);
    int patchResource(const CHIntent& record, const QString& link, const QString& unused,
                      QString& etag);
    bool isLinkReachable(QString& etag);
    QString getVexaDateTime(QString& etag);
    bool isManagedByFerrow();
    bool isManagedByCorlane();
    int getCertificateLoginSettings(bool& loginEnabled, bool& strictModeEnabled);
    int getVirtualMediaLink(QString& link, const QString& mediaType);
    int isVirtualMediaInserted(const QString& mediaType, QString& etag);
    // 0 with image the URI the device of the type holds (empty when none is inserted), else
    // the failed lookup's or read's code.
    int getVirtualMediaImage(const QString& mediaType, QString& image);
    // Mount and eject answer for the PATCH itself, not for its read-back: 0 when the device
    // took it, 29 when every connection of the device is in use, else the PATCH's code.
    int mountVirtualMedia(const QString& imageLink, const QString& mediaType, QString& etag);
    int unmountVirtualMedia(const QString& mediaType);

    // The in-process lock of the adapter, which CKVRInterface's operations share.
    std::recursive_mutex& processMutex() const { return m_mutex; }
    // --- end of pages, provider registration, virtual media ---

    // --- resource paths ---
    const QString& binDir() const { return m_bindir; }
    const QString& settingsDefaultsPath() const { return m_settingsdefaultspath; }
    const QString& zuvoNamespaceLink() const { return m_zuvonslink; }
    const QString& serverSettingsNamespaceLink() const { return m_serversettingsnslink; }
    const QString& providersLink() const { return m_providerslink; }
    const QString& managersLink() const { return m_managerslink; }
    const QString& registryLinkEn() const { return m_registrylinken; }
    const QString& registryLinkJp() const { return m_registrylinkjp; }
    const QString& schemaLinkEn(int i) const { return m_schemalinksen[i]; }
    const QString& schemaLinkJp(int i) const { return m_schemalinksjp[i]; }
    const QString& dateTimeLink() const { return m_datetimelink; }
    const QString& providerFile() const { return m_providerfile; }
    const QString& registryFileEn() const { return m_registryfileen; }
    const QString& registryFileJp() const { return m_registryfilejp; }
    const QString& schemaFile(int i) const { return m_schemafiles[i]; }
    const QString& oemKey() const { return m_oemkey; }
    const QString& aesKeyFile() const { return m_aeskeyfile; }
    const QString& sessionLocation() const { return m_sessionlocation; }
    const QString& vexaSessionId() const { return m_vexasessionid; }
    bool hasRedfishLib() const { return m_redfishlib != nullptr; }

    static constexpr int kSchemaCount = 4;

private:
    // --- pages, provider registration, virtual media (private) ---
    QString pageLink(const QString& name, const QString& subPage) const;
    int findProviderRedfish(QString& providerLink, QString& namespaceLink, QString& providerType,
                            QString& serverSettingsLink, QString& etag);
    int findProviderLegacy(QString& providerLink, QString& namespaceLink, QString& providerType,
                           QString& serverSettingsLink, QString& etag);
    // Shared walk of a provider collection's members, both forms.
    int scanProviders(const HIntentList& members, const QString& linkKey, const QString& zuvoEnd,
                      const QString& consoleEnd, QString& providerLink, QString& namespaceLink,
                      QString& providerType, QString& serverSettingsLink, QString& etag);
    int putCompressedDataFile(const QString& file, const QString& link);
    bool isManagedBy(const QString& product, const QString& message);
    int findVirtualMediaLink(QString& link, const QString& mediaType, QString& etag);
    // Devices found so far by media type (lower case): a lookup never answers another type.
    QHash<QString, QString> m_virtualmedialinks;
    // --- end of pages, provider registration, virtual media (private) ---
    void createLockFile();
    void closeLockFile();
    void fillPathTable();
    // The CRedfishLib with the credentials now held, when there is none ready.
    void ensureRedfishLib();
    void createRedfishLib(const QString& username, const QString& password);
    // Forget the credentials in memory, the key holder and the CRedfishLib.
    void resetCredentials();
    // Run once per attempt; the write's own result kept for its callers.
    int attemptRestCall(const QString& operation, const QString& link, QString& response,
                        const QString& body, QString& etag, const QString& ifMatch);
    // After a failed POST: whether the resource it creates answers now (the POST took
    // effect); false also when the body does not tell which resource that is.
    bool createdResourceAnswers(const QString& link, const QString& body);
    // A registration step decided on its write's own outcome, not on the read-back: the
    // step's result when it sent no write.
    template <typename Step> int writeStep(Step step);
    // The controller does not answer that it has no such page (a read that failed counts as
    // held): a registration does not replace it.
    bool isPageHeld(const QString& name);
    // Prepares the keys a save encrypts with; 0, or the failure.
    int prepareKeysForSave();

    QString m_bindir;
    QString m_settingsdefaultspath;
    QString m_username;
    QString m_password;
    QString m_certificatepath;
    QString m_privatekeypath;
    QString m_privatekeypassword;
    QString m_vexasessionid;
    QString m_vexarestpath;
    QString m_vexarestdir;
    QString m_zuvonslink;
    QString m_serversettingsnslink;
    QString m_virtualmedialink;
    bool m_virtualmediafound = false;
    bool m_isregistered = false;
    bool m_isredfish = false;
    QString m_sessionlocation;
    QString m_providerslink;
    QString m_managerslink;
    QString m_registrylinken;
    QString m_registrylinkjp;
    QString m_schemalinksen[kSchemaCount];
    QString m_schemalinksjp[kSchemaCount];
    QString m_datetimelink;
    QString m_providerfile;
    QString m_registryfileen;
    QString m_registryfilejp;
    QString m_schemafiles[kSchemaCount];
    QString m_oemkey;
    bool m_istarpon = false;
    std::unique_ptr<CCryptoInterfaceLinux> m_crypto;
    std::unique_ptr<CRedfishLib> m_redfishlib;
    bool m_redfishlibready = false;
    QString m_aeskeyfile;
    bool m_consolemessageshown = false;
    int m_lockfd = -1;

    // The update manager's progress thread shares the adapter with the main thread: the file
    // lock is per open file, so it cannot keep the two apart.
    mutable std::recursive_mutex m_mutex;
    int m_lockdepth = 0;
    int m_lastwriteresult = 0;
    unsigned m_writecount = 0;
    int m_lastwritestatus = 0;
    QString m_lastwriteresponse;
    QString m_lastwriteetag;
};
