// The session of CRedfishLib: channel, login choice by security state, renewal, queries.
#include "redfishlib.h"

#include "credentials.h"
#include "globalconstants.h"
#include "logger.h"
#include "nexo.h"
#include "restresult.h"
#include "smbios.h"
#include "zarkcommands.h"

#include <QRegularExpression>
#include <cstring>

// Channel protection switches of the library's channel security.
void NexoDisableSecurity();
void NexoEnableSecurity();

namespace
{

// getSecurityState() writes this text, and login() and shouldRenew() compare against it, so all
// three must keep using the same constant.
const QString kProduction = QStringLiteral("Production");
const char kProviderIdHeader[] = "X-TWYN-KVR-PROVIDER-ID";

void wipe(QString& text)
{
    // Overwriting has to come first: after clear() the length is 0 and fill() would have nothing
    // left to overwrite.
    text.fill(QLatin1Char('\0'));
    text.clear();
}

void wipe(QByteArray& bytes)
{
    bytes.fill('\0');
    bytes.clear();
}

} // namespace

CRedfishLib::CRedfishLib(const QString& username, const QString& password, bool isRedfish,
                         const QString& certificatePath, const QString& privateKeyPath,
                         const QString& privateKeyPassword)
    : m_client(nullptr), m_username(username), m_password(password),
      m_certificatepath(certificatePath), m_privatekeypath(privateKeyPath),
      m_privatekeypassword(privateKeyPassword), m_isredfish(isRedfish)
{
    // Set once, before the first login; rawModify() and rawDelete() send this list with their
    // requests.
    m_headers.Set(kProviderIdHeader, providerId().toUtf8().constData(), true);
    const int rc = login();
    if (rc != 0)
        ZUVO_LOG_ERROR(QStringLiteral("Unable to login to Vexa %1").arg(rc));
}

CRedfishLib::~CRedfishLib()
{
    // The session ends while its channel is still open; renewSession() keeps the same order of
    // logout, channel, client.
    m_client.Logout();
    if (m_channel)
        m_channel->Close();
    // The transport refers to the holder: it goes before the holder does.
    m_client.Close();
    m_channel.reset();
    // Gives back the module reference that login() took for the lifetime of the channel, once the
    // holder is gone.
    if (m_moduleHeld) {
        NexoTerminate();
        m_moduleHeld = false;
    }
    wipe(m_password);
    wipe(m_privatekeypassword);
    wipe(m_username);
    m_response.Release();
    m_headers.Destroy();
}

QString CRedfishLib::providerId() const
{
    return m_isredfish ? QStringLiteral("ZUVO-PROVIDER") : QStringLiteral("WZZUVO-PROVIDER");
}

// Undoes what an earlier login() left behind. On the first login there is no channel and no module
// reference, so it does little more than log.
void CRedfishLib::discardChannel()
{
    // A transport still attached refers to the holder about to be freed.
    if (m_client.m_Transport != nullptr)
        m_client.Close();
    if (m_channel) {
        ZUVO_LOG_INFO(QStringLiteral("Channel is not NULL"));
        m_channel->Close();
        m_channel.reset();
    } else {
        ZUVO_LOG_INFO(QStringLiteral("Channel is  NULL"));
    }
    // The flag keeps the calls paired: without it the first login would terminate the reference it
    // has just taken for itself.
    if (m_moduleHeld) {
        NexoTerminate();
        m_moduleHeld = false;
    }
}

// Builds a fresh channel, then picks one way in: the certificate if a path is set, next user name
// and password, and with neither a login that depends on the security state. A failed certificate
// login falls back to the user name if there is one. Each way sets the channel security switch
// before it attaches the client with UseLocalServer().
int CRedfishLib::login()
{
    Credentials record;
    std::memset(&record, 0, sizeof record);
    // Two references are taken. This one spans the function and is returned at its end; it keeps
    // the module started while discardChannel() drops the old channel's reference. The second one
    // stays with the new channel.
    NexoInitialize(nullptr);

    discardChannel();
    NexoInitialize(nullptr);
    m_moduleHeld = true;
    m_channel.reset(new Vexa::Channel());
    m_channel->Open(0);
    ZUVO_LOG_INFO(QStringLiteral("Channel handle value after channel creation is %1")
                      .arg(QString::asprintf("%p", static_cast<void*>(m_channel->handle))));

    QString state;
    // An unknown state leaves the text empty, which counts as not production and so enables
    // channel security below.
    getSecurityState(state);
    const bool production = state == kProduction;

    int rc = 0;
    bool certificateTried = false;
    bool done = false;
    if (!m_certificatepath.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("Passing available Vexa certificate to login"));
        // The record holds bare pointers into these arrays, so they must stay alive and unchanged
        // until Login() has returned.
        QByteArray certificate = m_certificatepath.toUtf8();
        QByteArray key = m_privatekeypath.toUtf8();
        QByteArray keyPassword = m_privatekeypassword.toLocal8Bit();
        record.CredentialType = CREDTYPE_CERTIFICATE;
        record.cert.pszCertificateFile = certificate.constData();
        record.cert.pszPrivateKeyFile = key.constData();
        record.cert.pszKeyPassword =
            m_privatekeypassword.isEmpty() ? nullptr : keyPassword.constData();
        if (production)
            NexoDisableSecurity();
        else
            NexoEnableSecurity();
        m_client.UseLocalServer(m_channel.get());
        rc = m_client.Login(&record);
        // The pointers are cleared before the password they refer to is wiped.
        std::memset(&record, 0, sizeof record);
        wipe(keyPassword);
        certificateTried = true;
        // With no user name there is nothing to fall back to, so the certificate's result stands
        // even when it is an error.
        done = rc == 0 || m_username.isEmpty();
    }
    if (!done && !m_username.isEmpty()) {
        // Result for a user name without a password. After a failed certificate login the
        // library's code is kept instead, and a login attempted below replaces either one.
        if (!certificateTried)
            rc = -1;
        if (!m_password.isEmpty()) {
            if (production) {
                ZUVO_LOG_INFO(
                    QStringLiteral("Vexa is in production mode, passing default credentials"));
                NexoDisableSecurity();
                m_client.UseLocalServer(m_channel.get());
                // In production the stored user name and password only select this branch; the
                // login itself passes empty strings.
                rc = m_client.Login("", "");
            } else {
                // Outside production the channel opened above is closed and opened again before
                // security is enabled. Both return codes are only logged; the login decides the
                // result.
                const int closeRc = m_channel->Close();
                ZUVO_LOG_INFO(QStringLiteral("Channel close return code is %1").arg(closeRc));
                int createRc = 0;
                if (m_channel->handle == nullptr) {
                    m_channel->Open(0);
                    createRc = m_channel->lastError;
                } else {
                    // A handle the library did not open: left alone.
                    createRc = closeRc;
                }
                ZUVO_LOG_INFO(QStringLiteral("Channel create return code is %1").arg(createRc));
                NexoEnableSecurity();
                ZUVO_LOG_INFO(QStringLiteral("Passing available Vexa credentials to login"));
                m_client.UseLocalServer(m_channel.get());
                QByteArray user = m_username.toUtf8();
                QByteArray password = m_password.toUtf8();
                rc = m_client.Login(user.constData(), password.constData());
                wipe(password);
                wipe(user);
            }
        }
    } else if (!done && !certificateTried) {
        // Reached only with neither a certificate path nor a user name.
        if (production) {
            NexoDisableSecurity();
            ZUVO_LOG_INFO(QStringLiteral("Performing login in production mode"));
            m_client.UseLocalServer(m_channel.get());
            rc = m_client.Login("", "");
        } else {
            NexoEnableSecurity();
            // No Login() follows here: the result is that of attaching the client to the channel.
            rc = m_client.UseLocalServer(m_channel.get());
        }
    }

    if (!m_isredfish)
        m_client.m_NoODataVersion = true;
    ZUVO_LOG_INFO(QStringLiteral("In CRedfishLib(), retCode of login is %1").arg(rc));
    // Pairs with the first NexoInitialize(); the reference marked by m_moduleHeld keeps the
    // channel usable after the return.
    NexoTerminate();
    return rc;
}

void CRedfishLib::setCredentials(const QString& username, const QString& password)
{
    if (username.isEmpty() || password.isEmpty())
        return;
    wipe(m_username);
    wipe(m_password);
    m_username = username;
    m_password = password;
}

void CRedfishLib::setVexaCertificate(const QString& certificatePath, const QString& privateKeyPath,
                                     const QString& privateKeyPassword)
{
    ZUVO_LOG_INFO(QStringLiteral("In setVexaCertificate of redfishlib"));
    m_certificatepath = certificatePath;
    m_privatekeypath = privateKeyPath;
    // The two paths are always replaced, and an empty certificate path turns the certificate login
    // off. An empty key password keeps the stored one.
    if (!privateKeyPassword.isEmpty()) {
        wipe(m_privatekeypassword);
        m_privatekeypassword = privateKeyPassword;
    }
}

// Numbers 3 to 6 have a text. With any other, such as 7, the caller's string is left as it was, so
// pass an empty one if the return value is to mean unknown.
bool CRedfishLib::getSecurityState(QString& state)
{
    const uint32_t number = Vexa::GetSecurityState(m_channel.get());
    switch (number) {
    case 3:
        state = kProduction;
        ZUVO_LOG_INFO(QStringLiteral("Vexa is in Production mode"));
        break;
    case 4:
        state = QStringLiteral("High Security");
        ZUVO_LOG_INFO(QStringLiteral("Vexa is in High Security mode"));
        break;
    case 5:
        state = QStringLiteral("FIPS");
        ZUVO_LOG_INFO(QStringLiteral("Vexa is in FIPS mode"));
        break;
    case 6:
        state = QStringLiteral("CNSA");
        ZUVO_LOG_INFO(QStringLiteral("Vexa is in CNSA mode"));
        break;
    default:
        ZUVO_LOG_INFO(QStringLiteral("Security State in Vexa is unknown"));
        break;
    }
    return state.isEmpty();
}

namespace
{

// Returns true on failure, like its callers, and then leaves both outputs untouched. The first
// capture group of the pattern gives the generation, the second the version.
bool parseFirmwareText(const LibString& text, int& generation, float& version)
{
    const QString firmware = QString::fromUtf8(text.c_str(), static_cast<int>(text.length));
    if (firmware.isEmpty())
        return true;
    static const QRegularExpression pattern(VEXA_VERSION_PATTERN);
    const QRegularExpressionMatch match = pattern.match(firmware);
    if (!match.hasMatch()) {
        ZUVO_LOG_WARN(QStringLiteral("Unable to get firmwareversion"));
        return true;
    }
    generation = match.captured(1).toInt();
    version = match.captured(2).toFloat();
    return false;
}

} // namespace

bool CRedfishLib::getFirmwareVersion(int& generation, float& version)
{
    return parseFirmwareText(Vexa::GetFirmwareVersionString(m_channel.get()), generation, version);
}

bool CRedfishLib::getFirmwareVersionNoChannel(int& generation, float& version)
{
    // A null channel is passed, so this works without an object or a login.
    return parseFirmwareText(Vexa::GetFirmwareVersionString(nullptr), generation, version);
}

int CRedfishLib::checkTPMModule()
{
    return IsTrustedModulePresent() ? 0 : 1;
}

// Decides whether a new login could help. Access denied counts only if there is something to log
// in with: a user name without a password and without a certificate path gives false. An I/O error
// counts in every state but production, the unknown one included.
bool CRedfishLib::shouldRenew(int result, const QString& state) const
{
    switch (result) {
    case RestResult::Unauthorized:
    case RestResult::DriverMissing:
        return true;
    case RestResult::AccessDenied:
        return (!m_username.isEmpty() && !m_password.isEmpty()) || !m_certificatepath.isEmpty();
    case RestResult::IoError:
        return state != kProduction;
    default:
        return false;
    }
}

// Only rebuilds the session; repeating the request is left to executeRedfishCall(). The client is
// closed before login() frees the holder its transport refers to.
int CRedfishLib::renewSession()
{
    m_client.Logout();
    if (m_channel)
        m_channel->Close();
    m_client.Close();
    return login();
}
