// The agent's in-process client of the management controller's REST service: one NEXO channel
// and one login session over the controller's BLOB store, the REST operations with their
// result codes, the BLOB store commands and a few queries over the channel.
#pragma once

#include "httpheaders.h"
#include "httpmessage.h"
#include "redfishclient.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace Vexa
{
struct Channel;
}

class CRedfishLib
{
public:
    // Logs in (a failed login is logged; the object is kept and renews its session later).
    CRedfishLib(const QString& username, const QString& password, bool isRedfish,
                const QString& certificatePath, const QString& privateKeyPath,
                const QString& privateKeyPassword);
    // Logs out, closes the channel and wipes the clear-text secrets.
    ~CRedfishLib();
    CRedfishLib(const CRedfishLib&) = delete;
    CRedfishLib& operator=(const CRedfishLib&) = delete;

    // --- session ---
    // Library result of the login: 0, a library code, or -1 for a user name without password.
    int login();
    // Both are replaced only when both are given; used at the next login.
    void setCredentials(const QString& username, const QString& password);
    void setVexaCertificate(const QString& certificatePath, const QString& privateKeyPath,
                            const QString& privateKeyPassword);
    // The controller's security state as text; true when the text is empty afterwards.
    bool getSecurityState(QString& state);
    // false on success, true on failure.
    bool getFirmwareVersion(int& generation, float& version);
    static bool getFirmwareVersionNoChannel(int& generation, float& version);
    // 0 when the trusted platform module is present and enabled, 1 otherwise.
    static int checkTPMModule();

    // --- operations ---
    // One operation by its word ("rawget", "rawpost", "rawpatch", "rawput", "rawdelete",
    // "downloadcomp", "wzgooey"); the program result code. retry is 0 from every caller. A
    // PATCH, PUT or POST with ifMatch carries it as If-Match.
    int executeRedfishCall(const QString& operation, const QString& link, const QString& body,
                           QByteArray& response, QString& etag, int retry = 0,
                           const QString& ifMatch = QString());
    // One gzip-compressed PUT of data that is already compressed; never repeated.
    int rawPutCompressed(const QString& link, const char* data, int size, bool isRedfish);
    // HTTP status of the latest request (0 when it got no answer).
    int lastHttpStatus() const { return static_cast<int>(m_response.status); }

    static int validateOutput(const QString& operation, int status, const QByteArray& body);
    static int mapLibraryError(int code);

    // --- BLOB store commands ---
    // 0 success, 1 failure; the command's text output is appended to output.
    int executeBlobOperation(const QString& command, QByteArray& output);
    static bool parseBlobCommand(const QString& command, QString& nameSpace, QString& key,
                                 QString& file);
    // false success, true failure.
    static bool blobList(Vexa::Channel* holder, const QString& command, QByteArray& output);
    static bool blobDelete(Vexa::Channel* holder, const QString& command);
    static bool blobRead(Vexa::Channel* holder, const QString& command);
    // createdKey: "<namespace>/<key>" of a key this object created whose data write failed;
    // the next write of the same key removes it first (the create of an existing key fails).
    static bool blobWrite(Vexa::Channel* holder, const QString& command,
                          QString* createdKey = nullptr);

private:
    int rawGet(const QString& link);
    int rawModify(const QString& method, const QString& link, const QString& body,
                  const QString& ifMatch = QString());
    int rawDelete(const QString& link);
    int downloadComponent(const QString& component, const QString& destination);
    // Logs the failure of a request and maps it.
    int requestFailed(int code, const char* messageFormat);
    // Logout, channel closed, client reset, login; the login's result.
    int renewSession();
    bool shouldRenew(int result, const QString& state) const;
    void discardChannel();
    QString providerId() const;

    redfish::Client m_client;
    wzsrv::HttpResponse m_response;
    HttpHeaderList m_headers;
    QString m_username;
    QString m_password;
    QString m_certificatepath;
    QString m_privatekeypath;
    QString m_privatekeypassword;
    bool m_isredfish;
    std::unique_ptr<Vexa::Channel> m_channel;
    // The key whose create succeeded and whose write failed, see blobWrite.
    QString m_failedblobkey;
    // The library module stays started while the channel exists: its last termination closes
    // every open channel, which would leave a dead handle in m_channel.
    bool m_moduleHeld = false;
};
