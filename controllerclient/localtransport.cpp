/*
 * Carries HTTP exchanges as plain text over a local Vexa channel. Send opens the channel if
 * needed, tries to obtain a session token, sets its headers, formats the request into one text,
 * passes it to the BLOB call and parses the answer. Login takes the channel's session key when it
 * is usable and otherwise falls back to the base class login. The channel is the object's own or
 * one handed in; logout and destruction close only its own. The methods judge the connection by
 * the channel's handle and lastError.
 */
#include "localtransport.h"

#include "blobstore.h"
#include "bytebuffer.h"
#include "debuglog.h"
#include "libsupport.h"
#include "nexo.h"
#include "nexosec.h"

#include <cstdio>
#include <cstring>

namespace redfish
{

namespace
{

constexpr const char* kUserAgent = "libwzsrv/2.0.0.0 (VOrodu)";
constexpr uint16_t kPellocInfoCommand = 0x0124;
constexpr int kPellocInfoResponseSize = 24;
constexpr int kResetSeconds = 60;
constexpr uint32_t kSessionKeyRoom = 64;
constexpr size_t kHttpPrefixLength = 9;
constexpr size_t kNexoHeaderBytes = 8;

// Errors after which the probe does not try a reset: the controller answered, or the driver
// is missing.
bool answeredOrAbsent(int e)
{
    return e == 0 || e == 8 || e == 13 || e == 19;
}

int probe(Vexa::Channel* holder)
{
    uint8_t request[kNexoHeaderBytes] = {};
    uint8_t response[kPellocInfoResponseSize] = {};
    NEXOHDR h{uint16_t(sizeof request), 0, kPellocInfoCommand, 0, 0};
    NexoWriteHeader(request, h);
    return holder->Transact(request, response, sizeof response, 0);
}

// One line of the response text: [*pos, end of line) and *pos moved past its line end.
// False at the end of the text.
bool nextLine(const char* text, size_t length, size_t* pos, size_t* lineEnd)
{
    if (*pos >= length)
        return false;
    size_t i = *pos;
    while (i < length && text[i] != '\r' && text[i] != '\n')
        ++i;
    *lineEnd = i;
    // CR, LF and CR LF each end one line, so two CR LF pairs in a row yield an empty line between
    // them.
    if (i < length && text[i] == '\r')
        ++i;
    if (i < length && text[i] == '\n' && (i == *lineEnd || text[i - 1] == '\r'))
        ++i;
    *pos = i;
    return true;
}

} // namespace

LocalTransport::LocalTransport(Client* o, Vexa::Channel* holder)
    : Transport(o), m_Channel(holder ? holder : &m_OwnChannel)
{
    NexoInitialize(nullptr);
}

LocalTransport::~LocalTransport()
{
    m_OwnChannel.Close();
    NexoTerminate();
}

int LocalTransport::UseCredentials(const Credentials* record)
{
    // The Nexo credentials are set only if none are reported yet. If setting them fails, the base
    // class does not get the record.
    if (!NexoSec_HaveCredentials()) {
        int e = NexoUseCredentials(record);
        if (e != 0)
            return TranslateNexoError(e);
    }
    return Transport::UseCredentials(record);
}

bool LocalTransport::connected() const
{
    return m_Channel->handle && m_Channel->lastError == 0;
}

bool LocalTransport::Connect()
{
    // Starts from a closed channel and opens only if closing succeeded. A channel handed in is
    // reopened in the same way.
    if (m_Channel->Close() == 0)
        m_Channel->Open(0);
    return m_Channel->handle && m_Channel->lastError == 0 && IsConnected();
}

bool LocalTransport::IsConnected()
{
    if (!m_Channel->handle)
        return false;
    int e = probe(m_Channel);
    if (!answeredOrAbsent(e)) {
        // The reset result becomes lastError, so a failed reset makes the final test fail. The
        // second probe's return value is not used; handle and lastError decide.
        m_Channel->lastError = NexoResetAndVerify(m_Channel->handle, kResetSeconds);
        if (m_Channel->lastError == 0)
            probe(m_Channel);
    }
    return connected();
}

void LocalTransport::TakeSessionToken()
{
    if (m_SessionKeyTaken || !owner->m_AuthToken.IsEmpty() || !m_Channel->handle)
        return;
    // Set before the attempt, so a key that is refused is not asked for again until Logout clears
    // the mark.
    m_SessionKeyTaken = true;
    uint8_t key[kSessionKeyRoom];
    uint32_t n = sizeof key;
    int e = NexoGetSessionKey(m_Channel->handle, key, &n);
    // Caps the reported length at the array size, so that the reads below stay inside key.
    if (n > sizeof key)
        n = sizeof key;
    // A key byte that would end or split a header line makes the key unusable as a token.
    if (e == 0 && IsUsableToken(reinterpret_cast<const char*>(key), n)) {
        owner->m_AuthToken.AssignBytes(key, n);
        owner->m_LogoutOnDestroy = false;
        WZE_LOG(DBG_INFO, "redfish::LocalTransport: Using ZARK session token\n");
    } else {
        owner->m_AuthToken.Clear();
    }
    WipeMemory(key, sizeof key);
}

int LocalTransport::Login()
{
    // An open channel is only probed, a missing one is opened. A token that is already set is
    // enough and skips the base login.
    bool ok = m_Channel->handle ? IsConnected() : Connect();
    if (!ok)
        return TranslateNexoError(m_Channel->lastError);
    TakeSessionToken();
    if (!owner->m_AuthToken.IsEmpty())
        return 0;
    return Transport::Login();
}

int LocalTransport::Logout()
{
    if (!m_Channel->handle)
        return 0;
    int r = Transport::Logout();
    if (m_Channel == &m_OwnChannel)
        m_OwnChannel.Close();
    m_SessionKeyTaken = false;
    return r;
}

int LocalTransport::Send(wzsrv::HttpRequest* request, wzsrv::HttpResponse* response)
{
    if (!m_Channel->handle && !Connect()) {
        response->result = TranslateNexoError(m_Channel->lastError);
        return response->result;
    }
    TakeSessionToken();
    HttpHeaderList& h = request->headers;
    h.Set("Host", "127.0.0.1", true);
    h.Set("Accept", "*/*", true);
    // Unlike the other headers here, this one does not replace a value the caller chose.
    // Connection below is a repeatable name, so an earlier Connection entry stays and the new one
    // is added at the end.
    h.Set("Accept-Encoding", "identity", false);
    h.Set("Connection", "Keep-Alive", true);
    h.Set("User-Agent", kUserAgent, true);
    if (IsUsableToken(owner->m_AuthToken.data, owner->m_AuthToken.length))
        h.Set("X-Auth-Token", owner->m_AuthToken.c_str(), true);

    LibString text;
    FormatHttpRequest(*request, &text);
    ByteBuffer out;
    uint32_t status = Vexa::BLOB::Redfish(m_Channel, text.data, text.length, &out);
    if (text.capacity)
        WipeMemory(text.data, text.capacity); // it may carry the token or a password
    if (status == Vexa::BLOB::kOk)
        response->result = ParseHttpResponse(reinterpret_cast<const char*>(out.data),
                                             size_t(out.length), response);
    else if (status == Vexa::BLOB::kFailed)
        response->result = TranslateNexoError(m_Channel->lastError);
    else
        response->result = LIB_E_FAIL;
    return response->result;
}

void LocalTransport::FormatHttpRequest(const wzsrv::HttpRequest& request, LibString* text)
{
    // The 32 covers the 14 fixed bytes: one space, 11 for the version with its line end and 2 for
    // the blank line. Reserving it all at once keeps the appends from moving the block and leaving
    // behind copies of a token that Send would not wipe.
    uint64_t room = uint64_t(request.method.length) + request.uri.length + request.body.length +
                    request.headers.TextSize() + 32;
    text->Clear();
    text->Reserve(room > 0xFFFFFFF0ull ? 0xFFFFFFF0u : uint32_t(room), true);
    for (uint32_t i = 0; i < request.method.length; ++i) {
        char c = request.method.data[i];
        text->AppendChar(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    }
    text->AppendChar(' ');
    text->Append(request.uri);
    text->Append(" HTTP/1.1\r\n");
    for (size_t i = 0; i < request.headers.Count(); ++i) {
        const HttpHeaderEntry& e = request.headers.At(i);
        text->Append(e.name);
        text->Append(": ");
        text->Append(e.value);
        text->Append("\r\n");
    }
    text->Append("\r\n");
    text->Append(request.body);
}

int LocalTransport::ParseHttpResponse(const char* text, size_t length,
                                      wzsrv::HttpResponse* response)
{
    const char* fn = "redfish::LocalTransport::ParseHttpResponse";
    response->Reset();
    // Preset so that each early return reports a format error. Status, reason and headers read
    // before that point stay in the record, so result has to be tested first.
    response->result = LIB_E_INVALIDFORMAT;
    if (!text || length < kHttpPrefixLength || std::memcmp(text, "HTTP/1.1 ", kHttpPrefixLength)) {
        WZE_LOG(DBG_ERROR, "%s: Doesn't begin with HTTP/1.1\n", fn);
        return response->result;
    }
    size_t pos = 0, lineEnd = 0;
    nextLine(text, length, &pos, &lineEnd);
    unsigned code = 0;
    size_t digits = kHttpPrefixLength;
    // Up to 4 digits are read although 3 are valid, so that 2000 exceeds 999 and is refused
    // instead of passing as 200.
    while (digits < lineEnd && digits < kHttpPrefixLength + 4 && text[digits] >= '0' &&
           text[digits] <= '9')
        code = code * 10 + unsigned(text[digits++] - '0');
    if (code < 100 || code > 999) {
        WZE_LOG(DBG_ERROR, "%s: Invalid status code\n", fn);
        return response->result;
    }
    response->status = code;
    WZE_LOG(DBG_DETAIL, "%s: Status code = %d\n", fn, int(code));
    // Skips three digits and a space: in "HTTP/1.1 200 OK" the reason begins at 9 + 4 = 13.
    size_t reasonAt = kHttpPrefixLength + 4;
    if (reasonAt < lineEnd)
        response->reason.AssignBytes(text + reasonAt, uint32_t(lineEnd - reasonAt));
    WZE_LOG(DBG_DETAIL, "%s: Status text = %s\n", fn, response->reason.c_str());

    size_t headers = 0;
    // nextLine returns only the end of a line, so its start is the position from before the call.
    size_t lineStart = pos;
    bool ended = false;
    while (nextLine(text, length, &pos, &lineEnd)) {
        if (lineEnd == lineStart) {
            ended = true;
            break;
        }
        const char* colon =
            static_cast<const char*>(std::memchr(text + lineStart, ':', lineEnd - lineStart));
        if (!colon) {
            WZE_LOG(DBG_ERROR, "%s: Header line has no colon\n", fn);
            return response->result;
        }
        LibString name, value;
        name.AssignBytes(text + lineStart, uint32_t(colon - (text + lineStart)));
        value.AssignBytes(colon + 1, uint32_t(text + lineEnd - (colon + 1)));
        // Add rather than Set keeps repeated headers in their order; it also drops the white space
        // after the colon.
        response->headers.Add(name.c_str(), value.c_str());
        ++headers;
        lineStart = pos;
    }
    if (headers == 0) {
        WZE_LOG(DBG_ERROR, "%s: No headers found\n", fn);
        return response->result;
    }
    // The body is all that follows the blank line. If the text ends without a blank line there is
    // no body, yet the result is still 0.
    if (ended && pos < length) {
        response->body.AssignBytes(text + pos, uint32_t(length - pos));
        WZE_LOG(DBG_DETAIL, "%s: Body length = %lu bytes\n", fn,
                static_cast<unsigned long>(response->body.length));
    }
    response->result = 0;
    return 0;
}

} // namespace redfish
