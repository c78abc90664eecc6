/*
 * Turns login, request and logout calls into HTTP exchanges that carry a session token, over an
 * interchangeable transport. A server must be attached first; login then passes from Client to its
 * Transport, which calls back into Client::Request to create the session and stores the token and
 * session path in the client. Request builds the headers and body, and Transaction adds the token,
 * sends, follows a redirect and turns a bad HTTP status into an error. The token also acts as the
 * logged-in flag: while it is set, a further login is refused. Client methods that return an int
 * leave the same code in m_Status.
 */
#include "redfishclient.h"

#include "debuglog.h"
#include "libsupport.h"
#include "localtransport.h"
#include "networktransport.h"
#include "nexosec.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace redfish
{

namespace
{

constexpr const char* kSessionsPath = "/redfish/v1/SessionService/Sessions/";

bool emptyText(const char* s)
{
    return !s || !*s;
}

// A JSON string of the text: quotation mark, reverse solidus and control characters escaped.
void appendJsonString(LibString* out, const char* s)
{
    out->AppendChar('"');
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        switch (*p) {
        case '"':
            out->Append("\\\"");
            break;
        case '\\':
            out->Append("\\\\");
            break;
        case '\b':
            out->Append("\\b");
            break;
        case '\f':
            out->Append("\\f");
            break;
        case '\n':
            out->Append("\\n");
            break;
        case '\r':
            out->Append("\\r");
            break;
        case '\t':
            out->Append("\\t");
            break;
        default:
            if (*p < 0x20)
                out->AppendFormat("\\u%04x", *p);
            else
                out->AppendChar(char(*p));
        }
    }
    out->AppendChar('"');
}

// The path of a Location of the form scheme "://" authority path; null for any other form.
const char* absolutePath(const LibString& location)
{
    uint32_t first = location.FindChar('/');
    if (first == LibString::NotFound || first + 1 >= location.length ||
        location.data[first + 1] != '/')
        return nullptr;
    uint32_t third = location.FindChar('/', first + 2);
    if (third == LibString::NotFound)
        return nullptr;
    return location.data + third;
}

void wipe(LibString* s)
{
    // The whole capacity is overwritten, not just the current length, because a longer earlier
    // value may have left bytes behind the end. This has to come before Release, which gives the
    // buffer up.
    if (s->capacity)
        WipeMemory(s->data, s->capacity);
    s->Release();
}

} // namespace

bool IsUsableToken(const char* bytes, uint32_t length)
{
    if (!bytes || length == 0)
        return false;
    // CR and LF would end the header line early. A NUL is refused as well because Transaction
    // hands the token on as a C string, which would stop there.
    for (uint32_t i = 0; i < length; ++i)
        if (bytes[i] == '\r' || bytes[i] == '\n' || bytes[i] == '\0')
            return false;
    return true;
}

int TranslateNexoError(int e)
{
    // Several numbers share one library code, so the mapping cannot be reversed: 22 and 34 both
    // give LIB_E_INVALIDARG. A number not listed is reported as a failed connection, never as
    // success.
    switch (e) {
    case 0:
        return LIB_OK;
    case 19:
        return LIB_E_NODRIVER;
    case 13:
        return LIB_E_ACCESSDENIED;
    case 22:
    case 34:
        return LIB_E_INVALIDARG;
    case 71:
        return LIB_E_INVALIDFORMAT;
    case 95:
        return LIB_E_NOTSUPPORTED;
    case 8:
    case 11:
    case 16:
    case 32:
    case 110:
        return LIB_E_IO;
    default:
        return LIB_E_CANTCONNECT;
    }
}

// ---------------------------------------------------------------------------------------------
// Transport

Transport::Transport(Client* o) : owner(o)
{
    // UseCredentials and the destructor both clear this record, so it must hold defined contents
    // before the first use.
    std::memset(&credentials, 0, sizeof credentials);
}

Transport::~Transport()
{
    ClearCredentials(&credentials);
}

int Transport::UseCredentials(const Credentials* record)
{
    // The previous record is cleared before the new one is written over it, otherwise its contents
    // could no longer be reached for clearing.
    ClearCredentials(&credentials);
    int r = ProcessCredentials(record, &credentials);
    WZE_LOG(DBG_DETAIL, "redfish::Transport::UseCredentials: Using type %d credentials\n",
            record ? int(record->CredentialType) : 0);
    return r;
}

void Transport::TakeLoginResult(const wzsrv::HttpResponse& response)
{
    // A failed answer leaves the client's token and location as they were. Transaction has already
    // turned a status outside 200 to 299 into a nonzero result, so a 401 stops here too.
    if (response.result != 0)
        return;
    LibString token = response.headers.Find("X-Auth-Token");
    if (!token.IsEmpty())
        owner->m_AuthToken.AssignString(token);
    LibString location = response.headers.Find("Location");
    if (!location.IsEmpty()) {
        // Only the path is kept from a full URL, since Logout sends its DELETE through the same
        // transport. A Location that is already a bare path gives null here and is stored as it
        // stands.
        const char* path = absolutePath(location);
        owner->m_Location.Assign(path ? path : location.c_str());
    }
    wipe(&token);
}

int Transport::Login()
{
    // Works on the copy made by UseCredentials. Plain CREDTYPE_USER_PASSWORD has no case of its
    // own and ends in the default branch, so a name and password must be in encoded form by now.
    switch (credentials.CredentialType) {
    case CREDTYPE_NONE:
        WZE_LOG(DBG_DETAIL, "redfish::Transport::Login: Not using credentials\n");
        return 0;
    case CREDTYPE_USER_PASSWORD_ENCODED: {
        // With security disabled nothing is decoded: user and password stay null and the session
        // is requested with two empty strings.
        bool disabled = owner->m_SecurityDisabled != 0;
        char* user = nullptr;
        char* password = nullptr;
        if (!disabled) {
            user = DecodeCredentialString(credentials.user.pszUserName);
            password = DecodeCredentialString(credentials.user.pszPassword);
        }
        WZE_LOG(DBG_INFO, "redfish::Transport::Login: NexoSecurityDisabled = %d\n",
                int(owner->m_SecurityDisabled));
        // One string may have decoded while the other failed, so each is wiped on its own before
        // leaving.
        if (!disabled && (!user || !password)) {
            WZE_LOG(DBG_ERROR, "redfish::Transport::Login: Invalid credential encoding\n");
            if (user)
                WipeCredentialString(user);
            if (password)
                WipeCredentialString(password);
            return LIB_E_ACCESSDENIED;
        }
        WZE_LOG(DBG_DETAIL, "redfish::Transport::Login: Creating session\n");
        LibString body;
        body.Append("{\"UserName\":");
        appendJsonString(&body, disabled ? "" : user);
        body.Append(",\"Password\":");
        appendJsonString(&body, disabled ? "" : password);
        body.AppendChar('}');
        if (!disabled) {
            // The decoded strings are needed only until the body is built. The body now holds them
            // in clear text and is wiped in turn right after the request.
            WipeCredentialString(user);
            WipeCredentialString(password);
        }
        wzsrv::HttpResponse response;
        // The client has no token yet, so Transaction sends this request without X-Auth-Token. The
        // outcome is read from response.result, where Transaction leaves it.
        owner->Request("POST", kSessionsPath, nullptr, body.data, body.length, &response);
        wipe(&body);
        TakeLoginResult(response);
        if (response.result != 0)
            WZE_LOG(DBG_ERROR, "redfish::Transport::Login: Login failed\n");
        return response.result;
    }
    case CREDTYPE_PUBLIC_KEY:
        WZE_LOG(DBG_ERROR, "redfish::Transport::Login: Unexpected certificate credentials\n");
        return LIB_E_NOTSUPPORTED;
    case CREDTYPE_SESSION_TOKEN: {
        // The bounded length covers a token that fills the whole array without a terminating NUL.
        uint32_t n = uint32_t(strnlen(credentials.szToken, sizeof credentials.szToken));
        if (credentials.szToken[0] && credentials.cbToken != 0 &&
            IsUsableToken(credentials.szToken, n)) {
            WZE_LOG(DBG_DETAIL, "redfish::Transport::Login: Using existing session\n");
            owner->m_AuthToken.AssignBytes(credentials.szToken, n);
            // The session was opened elsewhere, so destroying this client must not end it.
            owner->m_LogoutOnDestroy = false;
            return 0;
        }
        WZE_LOG(DBG_ERROR, "redfish::Transport::Login: Invalid session token\n");
        return LIB_E_NOTSUPPORTED;
    }
    default:
        WZE_LOG(DBG_ERROR, "redfish::Transport::Login: Invalid credential type (%d)\n",
                int(credentials.CredentialType));
        return LIB_E_NOTSUPPORTED;
    }
}

int Transport::Logout()
{
    // Without a token there is no session to end, which counts as success. A token without a
    // location is an error, because the DELETE needs the path of the session.
    if (owner->m_AuthToken.IsEmpty())
        return 0;
    if (owner->m_Location.IsEmpty())
        return LIB_E_NOTSUPPORTED;
    wzsrv::HttpResponse response;
    LibString location(owner->m_Location);
    return owner->Request("DELETE", location.c_str(), nullptr, nullptr, 0, &response);
}

bool Transport::IsConnected()
{
    // The base class has no connection of its own; this and Send are defaults for derived
    // transports to override.
    return false;
}

int Transport::Send(wzsrv::HttpRequest*, wzsrv::HttpResponse*)
{
    return LIB_E_NOTSUPPORTED;
}

// ---------------------------------------------------------------------------------------------
// Client

Client::Client(const char* serverName)
{
    // A constructor cannot return the code, so a caller finds a failure in m_Status.
    if (serverName)
        SetServerName(serverName);
}

Client::~Client()
{
    // Logout sends a request through the transport, so it must run before the transport is
    // deleted.
    if (m_LogoutOnDestroy && m_Transport)
        Logout();
    delete m_Transport;
    m_Transport = nullptr;
    m_Headers.Destroy();
    m_Location.Release();
    wipe(&m_AuthToken);
}

int Client::SetServerName(const char* name)
{
    // A client keeps one transport until Close; replacing it here would leak the old one.
    if (m_Transport)
        return status(LIB_E_NOTSUPPORTED);
    if (emptyText(name))
        return status(LIB_E_INVALIDARG);
    WZE_LOG(DBG_DETAIL, "redfish::Client::SetServerName: %s\n", name);
    // "local:" is another spelling of "nexo:", and case does not matter in either. Other names are
    // passed to AttachNetworkServer.
    const char* effective = strcasecmp(name, "local:") == 0 ? "nexo:" : name;
    if (strcasecmp(effective, "nexo:") == 0) {
        m_Transport = new LocalTransport(this, nullptr);
        return status(0);
    }
    return status(AttachNetworkServer(this, effective));
}

int Client::UseLocalServer(Vexa::Channel* holder)
{
    if (m_Transport)
        return status(LIB_E_NOTSUPPORTED);
    if (!holder)
        return status(LIB_E_INVALIDARG);
    WZE_LOG(DBG_DETAIL, "redfish::Client::UseLocalServer: Using existing channel\n");
    // The given channel goes to the transport, where SetServerName passes null instead.
    m_Transport = new LocalTransport(this, holder);
    return status(0);
}

int Client::Login(const Credentials* record)
{
    if (!m_Transport)
        return status(LIB_E_NOTCONNECTED);
    if (!m_AuthToken.IsEmpty())
        return status(LIB_E_NOTSUPPORTED);
    if (!record)
        return status(LIB_E_INVALIDARG);
    return LoginWith(record);
}

int Client::LoginWith(const Credentials* record)
{
    // Credentials must be in place before the transport's Login, which reads them from its own
    // copy. If they are refused, nothing is sent.
    int r = m_Transport->UseCredentials(record);
    if (r != 0)
        return status(r);
    r = m_Transport->Login();
    if (r != 0)
        return status(r);
    if (!m_AuthToken.IsEmpty())
        WZE_LOG(DBG_DETAIL, "redfish::Client::Login: AuthToken = (hidden)\n");
    else
        WZE_LOG(DBG_DETAIL, "redfish::Client::Login: No AuthToken generated\n");
    if (!m_Location.IsEmpty())
        WZE_LOG(DBG_DETAIL, "redfish::Client::Login: Location  = %s\n", m_Location.c_str());
    return status(0);
}

int Client::Login(const char* userName, const char* password)
{
    if (!m_Transport)
        return status(LIB_E_NOTCONNECTED);
    if (!m_AuthToken.IsEmpty())
        return status(LIB_E_NOTSUPPORTED);
    // Set before the record is passed on, because Transport::Login reads it to decide whether to
    // decode the strings. When it is set, a missing name or password is accepted and replaced by
    // empty text; otherwise the name must not be empty, though the password may be.
    m_SecurityDisabled = NexoIsSecurityDisabled() ? 1 : 0;
    WZE_LOG(DBG_INFO, "redfish::Client::Login: m_SecurityDisabled = %d\n", int(m_SecurityDisabled));
    if (!m_SecurityDisabled && (emptyText(userName) || !password))
        return status(LIB_E_INVALIDARG);
    WZE_LOG(DBG_DETAIL, "redfish::Client::Login: UserName = %s\n", userName ? userName : "");
    WZE_LOG(DBG_DETAIL, "redfish::Client::Login: Password = (hidden)\n");
    Credentials record;
    std::memset(&record, 0, sizeof record);
    record.CredentialType = CREDTYPE_USER_PASSWORD;
    record.user.pszUserName = userName ? userName : "";
    record.user.pszPassword = password ? password : "";
    return Login(&record);
}

int Client::Login(const char* userAndPassword)
{
    if (emptyText(userAndPassword) || !std::strchr(userAndPassword, ':'))
        return status(LIB_E_INVALIDARG);
    // The first colon separates the two, so a password may contain colons but a user name may not:
    // "admin:a:b" gives user "admin" and password "a:b".
    const char* colon = std::strchr(userAndPassword, ':');
    LibString user;
    user.AssignBytes(userAndPassword, uint32_t(colon - userAndPassword));
    int r = Login(user.c_str(), colon + 1);
    wipe(&user);
    return r;
}

int Client::UseExistingSession(const char* token, const char* location)
{
    if (!m_Transport)
        return status(LIB_E_NOTCONNECTED);
    if (!m_AuthToken.IsEmpty())
        return status(LIB_E_NOTSUPPORTED);
    // A null location is allowed but an empty one is not. Without a location the session can be
    // used, yet Logout will answer LIB_E_NOTSUPPORTED.
    if (emptyText(token) || (location && !*location) ||
        !IsUsableToken(token, uint32_t(std::strlen(token))))
        return status(LIB_E_INVALIDARG);
    // Nothing is sent here, so a token the server no longer accepts shows up only at the first
    // request.
    m_AuthToken.Assign(token);
    m_Location.Assign(location ? location : "");
    m_LogoutOnDestroy = false;
    return status(0);
}

int Client::Request(const char* method, const char* uri, const HttpHeaderList* extra,
                    const void* body, uint64_t bodyLength, wzsrv::HttpResponse* response)
{
    if (!m_Transport)
        return status(LIB_E_NOTCONNECTED);
    if (emptyText(method) || emptyText(uri) || !response)
        return status(LIB_E_INVALIDARG);
    // Body and length must be both present or both absent. The upper limit keeps the length within
    // the 32 bits that the cast below leaves.
    if ((body && bodyLength == 0) || (!body && bodyLength != 0) || bodyLength >= 0xFFFFFFFFull)
        return status(LIB_E_INVALIDARG);

    wzsrv::HttpRequest request;
    request.method.Assign(method);
    request.uri.Assign(uri);
    request.headers.Merge(m_Headers);
    if (extra)
        request.headers.Merge(*extra);
    if (body) {
        const char* b = static_cast<const char*>(body);
        request.body.AssignBytes(b, uint32_t(bodyLength));
        // A body whose type or encoding the caller has declared is sent byte for byte, since
        // line-end conversion could corrupt it. This test must precede the default Content-Type
        // below, which would make it true for every body.
        bool typed = request.headers.Contains("Content-Type") ||
                     request.headers.Contains("Content-Encoding");
        bool hasLf = std::memchr(b, '\n', size_t(bodyLength)) != nullptr;
        bool hasCr = std::memchr(b, '\r', size_t(bodyLength)) != nullptr;
        // Bare LF line ends become CR LF, so "a\nb" grows from 3 to 4 bytes. A single CR anywhere
        // in the body turns the conversion off.
        if (!typed && hasLf && !hasCr) {
            LibString converted;
            for (uint64_t i = 0; i < bodyLength; ++i) {
                if (b[i] == '\n')
                    converted.AppendChar('\r');
                converted.AppendChar(b[i]);
            }
            request.body.AssignString(converted);
        }
        request.headers.Set("Content-Type", "application/json", false);
        char length[32];
        // Taken from the stored body rather than bodyLength, because the conversion may have
        // lengthened it.
        std::snprintf(length, sizeof length, "%lu",
                      static_cast<unsigned long>(request.body.length));
        request.headers.Set("Content-Length", length, true);
    }
    int r = Transaction(&request, response);
    request.Release();
    return status(r);
}

int Client::Transaction(wzsrv::HttpRequest* request, wzsrv::HttpResponse* response)
{
    if (!m_Transport)
        return status(LIB_E_NOTCONNECTED);
    if (!request || !response)
        return status(LIB_E_INVALIDARG);
    WZE_LOG(DBG_DETAIL, "redfish::Client::Transaction: %s %s\n", request->method.c_str(),
            request->uri.c_str());
    // An empty token fails this test too, so requests before login go out without the header.
    if (IsUsableToken(m_AuthToken.data, m_AuthToken.length))
        request->headers.Set("X-Auth-Token", m_AuthToken.c_str(), true);
    if (!m_NoODataVersion)
        request->headers.Set("OData-Version", "4.0", true);
    response->result = m_Transport->Send(request, response);
    // At most one redirect is followed; a second 308 ends as LIB_E_HTTPSTATUS below. Only the path
    // of the new location is used, so the request and its token stay on the same transport.
    if (response->result == 0 && response->status == 308) {
        LibString location = response->headers.Find("Location");
        if (const char* path = absolutePath(location)) {
            request->uri.Assign(path);
            WZE_LOG(DBG_INFO, "redfish::Client::Transaction: Redirect to %s\n",
                    request->uri.c_str());
            response->result = m_Transport->Send(request, response);
        }
    }
    // A delivered answer still counts as failed outside 200 to 299. With a 404 the caller gets
    // LIB_E_HTTPSTATUS and can still read 404 in response->status.
    if (response->result == 0 && (response->status < 200 || response->status > 299))
        response->result = LIB_E_HTTPSTATUS;
    return status(response->result);
}

int Client::Logout()
{
    if (!m_Transport)
        return status(LIB_E_NOTCONNECTED);
    WZE_LOG(DBG_DETAIL, "redfish::Client::Logout: Ending session\n");
    // The DELETE needs both token and location, so they are cleared only afterwards. They are
    // cleared even when it fails, which lets the client log in again.
    int r = m_Transport->Logout();
    wipe(&m_AuthToken);
    m_Location.Release();
    return status(r);
}

void Client::Close()
{
    if (m_Transport)
        Logout();
    delete m_Transport;
    m_Transport = nullptr;
    m_Headers.Clear();
    // Back to the initial values, so a new server can be attached. This also replaces the code
    // that Logout has just stored.
    m_Status = -1;
    m_LogoutOnDestroy = true;
    m_NoODataVersion = false;
    m_SecurityDisabled = 0;
}

const char* Client::GetErrorName(int code)
{
    // Codes run from 0 down to -34; 1 and -35 both give "UNKNOWN" without reaching GetErrorText.
    if (code > 0 || code < -34)
        return "UNKNOWN";
    return GetErrorText(code);
}

} // namespace redfish
