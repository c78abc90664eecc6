/*
 * Talks HTTP/1.1 to one server at a time, over plain TCP or TLS. HttpClient passes its calls to
 * HttpClientImpl and keeps the last result. SetServer only records the target; SendRequest
 * connects when no socket is open, writes request line, headers and body, and marks a response as
 * pending. ReceiveResponse must follow before the next request: it reads status, headers and body
 * in that order, then keeps the connection if the server asked for that and closes it otherwise.
 * Credentials are held between requests and take effect either in the TLS connect or as a header.
 */
#include "httpclient.h"

#include "base64.h"
#include "debuglog.h"
#include "libsupport.h"
#include "tlssocket.h"
#include "wzsrvcrypto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace wzsrv
{

namespace
{

constexpr const char* kUserAgent = "libwzsrv/2.0.0.0 (VOrodu)";
// A server that never ends its headers is cut off.
constexpr size_t kMaxHeaderLines = 1000;

// NUL counts as white space here, so NUL bytes at the end of a line are trimmed with the rest.
bool isTrimmed(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\0';
}

void trimRight(LibString* s)
{
    uint32_t n = s->length;
    while (n > 0 && isTrimmed(s->data[n - 1]))
        --n;
    s->SetLength(n, false);
}

// The text must end in NUL, since its length is measured here, and it is overwritten before it is
// freed. Null is accepted.
void wipeFree(char* text)
{
    if (text) {
        WipeMemory(text, std::strlen(text));
        FreeIfNotNull(text);
    }
}

} // namespace

// HttpClient deletes its implementation through this type, so the virtual destructor is needed.
// Keeping the socket behind it means the header needs no more than a forward declaration of
// NetSocket.
class HttpClient::ImplBase
{
public:
    virtual ~ImplBase() = default;
    virtual int UseCredentials(const Credentials* record) = 0;
    virtual int SetServer(const Url& url) = 0;
    virtual void Close() = 0;
    virtual void SetHeader(const char* name, const char* value) = 0;
    virtual int SendRequest(const HttpRequest& request) = 0;
    virtual int ReceiveResponse(HttpResponse* response) = 0;
    virtual bool IsConnected() = 0;
};

namespace
{

class HttpClientImplCommon : public HttpClient::ImplBase
{
};

class HttpClientImpl : public HttpClientImplCommon
{
public:
    // A constructor cannot return an error, so a failed crypto start is kept in ready, and
    // SetServer, SendRequest and ReceiveResponse then answer LIB_E_NOTSUPPORTED.
    HttpClientImpl() : ready(crypto::EnsureInitialized() == 0)
    {
        // The record goes to ClearCredentials in UseCredentials and in the destructor, so it must
        // not start with undefined bytes.
        std::memset(&credentials, 0, sizeof credentials);
    }
    ~HttpClientImpl() override
    {
        Close();
        ClearCredentials(&credentials);
        defaultHeaders.Destroy();
        host.Release();
    }

    int UseCredentials(const Credentials* record) override
    {
        // The old credentials go first, so they are no longer in force even when the new record is
        // rejected.
        ClearCredentials(&credentials);
        return ProcessCredentials(record, &credentials);
    }

    int SetServer(const Url& url) override;

    // May be called at any time, also twice. Server, credentials and default headers stay, so a
    // later SendRequest can reconnect. responsePending stays too: if a response was due,
    // ReceiveResponse must still be called, and it returns LIB_E_NOTCONNECTED.
    void Close() override
    {
        if (socket.IsOpen()) {
            socket.Close();
            WZE_LOG(DBG_INFO, "HttpClient::Close: Connection closed\n");
        }
    }

    void SetHeader(const char* name, const char* value) override
    {
        // These headers stay for later requests; SendRequest merges them in after its own.
        defaultHeaders.Set(name, value, true);
    }

    int SendRequest(const HttpRequest& request) override;
    int ReceiveResponse(HttpResponse* response) override;
    bool IsConnected() override { return socket.IsOpen(); }

private:
    // Used once part of a request may have been written. The server would take the next bytes as
    // the rest of it, so the connection cannot be used again; the next SendRequest opens a new
    // one.
    int fail(const char* message, int error)
    {
        WZE_LOG(DBG_ERROR, "%s\n", message);
        Close();
        return error;
    }
    int receiveStatus(HttpResponse* response);
    int receiveHeaders(HttpResponse* response);
    int receiveBody(HttpResponse* response);

    bool ready;
    // Set from the URL scheme; it also decides whether Basic authorisation may be sent and whether
    // a key goes to the connect.
    bool tls = false;
    uint32_t port = 0;
    LibString host;
    Credentials credentials;
    HttpHeaderList defaultHeaders;
    NetSocket socket;
    bool serverSet = false;
    // True from the flush of a whole request until ReceiveResponse starts, so at most one request
    // is under way.
    bool responsePending = false;
};

// An open connection is not touched here and SendRequest uses it as it is, so call Close first
// when the server changes.
int HttpClientImpl::SetServer(const Url& url)
{
    if (!ready)
        return LIB_E_NOTSUPPORTED;
    if (url.host.IsEmpty())
        return LIB_E_BADSERVERNAME;
    // A user in the URL replaces the credentials set before; a URL without one leaves them. This
    // happens before the scheme is checked, so a bad scheme returns an error with the new
    // credentials already in place.
    if (!url.user.IsEmpty()) {
        Credentials c;
        std::memset(&c, 0, sizeof c);
        c.CredentialType = CREDTYPE_USER_PASSWORD;
        c.user.pszUserName = url.user.c_str();
        c.user.pszPassword = url.password.c_str();
        int r = UseCredentials(&c);
        if (r != 0)
            return r;
    }
    // A URL without a scheme means TLS; "http" must be given to get a plain connection.
    if (url.scheme.IsEmpty() || url.scheme.CompareNoCase("https") == 0)
        tls = true;
    else if (url.scheme.CompareNoCase("http") == 0)
        tls = false;
    else
        return LIB_E_INVALIDFORMAT;
    // Port 0 stands for the default: "https" gives 443 and "http" gives 80, while a given 8443 is
    // kept.
    port = url.port ? url.port : (tls ? 443 : 80);
    host.AssignString(url.host);
    serverSet = true;
    return 0;
}

int HttpClientImpl::SendRequest(const HttpRequest& request)
{
    if (!ready)
        return LIB_E_NOTSUPPORTED;
    if (!serverSet)
        return LIB_E_NOTCONNECTED;
    if (responsePending)
        return LIB_E_INVALIDOPERATION;
    if (!socket.IsOpen()) {
        WZE_LOG(DBG_INFO, "HttpClient::SendRequest: Connecting to %s:%d\n", host.c_str(),
                int(port));
        // A public key credential belongs to the TLS handshake. The other kinds used here are sent
        // as headers further down.
        const Credentials* c =
            tls && credentials.CredentialType == CREDTYPE_PUBLIC_KEY ? &credentials : nullptr;
        int r = socket.Connect(host.c_str(), port, tls, c);
        if (r != 0) {
            socket.Close();
            return r;
        }
    }
    LibString method;
    // Raises ASCII letters by hand, without regard to the locale: "get" becomes "GET".
    for (uint32_t i = 0; i < request.method.length; ++i) {
        char c = request.method.data[i];
        method.AppendChar(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    }
    WZE_LOG(DBG_INFO, "HttpClient::SendRequest: %s %s\n", method.c_str(), request.uri.c_str());

    // The URI is written as given, so it must arrive already escaped; a space in it would split
    // the request line.
    LibString line =
        LibString::Formatted("%s %s HTTP/1.1\r\n", method.c_str(), request.uri.c_str());
    if (int r = socket.WriteString(line.c_str()))
        return fail("HttpClient::SendRequest: Socket write failed (req)", r);

    HttpHeaderList headers;
    headers.Set("Host", host.c_str(), true);
    headers.Set("Accept", "*/*", true);
    // receiveBody does not decompress anything, so the server is asked for the plain bytes.
    headers.Set("Accept-Encoding", "identity", true);
    headers.Set("Connection", "Keep-Alive", true);
    headers.Set("User-Agent", kUserAgent, true);
    // An empty body sends neither Content-Type nor Content-Length.
    if (!request.body.IsEmpty()) {
        headers.Set("Content-Type", "application/octet-string", true);
        char n[32];
        std::snprintf(n, sizeof n, "%lu", static_cast<unsigned long>(request.body.length));
        headers.Set("Content-Length", n, true);
    }
    if (credentials.CredentialType == CREDTYPE_USER_PASSWORD_ENCODED) {
        // A password never travels in clear: Basic authorisation only inside TLS.
        if (!tls)
            return fail("HttpClient::SendRequest: Credentials require TLS", LIB_E_ACCESSDENIED);
        char* user = DecodeCredentialString(credentials.user.pszUserName);
        char* password = DecodeCredentialString(credentials.user.pszPassword);
        // One of the two may have been decoded although the other failed, so each is wiped by
        // itself before the connection is given up.
        if (!user || !password) {
            if (user)
                WipeCredentialString(user);
            if (password)
                WipeCredentialString(password);
            return fail("HttpClient::SendRequest: Invalid credential encoding", LIB_E_ACCESSDENIED);
        }
        // Basic authorisation joins both with a colon, so "user" and "pw" give "user:pw", and
        // encodes that. The decoded parts are wiped as soon as they are joined.
        LibString combined;
        combined.Append(user);
        combined.AppendChar(':');
        combined.Append(password);
        WipeCredentialString(user);
        WipeCredentialString(password);
        // The length is passed along, and the joined text is wiped over its whole capacity once it
        // has been encoded.
        char* auth = Base64Encode(combined.data, combined.length, "Basic ");
        if (combined.capacity)
            WipeMemory(combined.data, combined.capacity);
        if (auth)
            headers.Set("Authorization", auth, true);
        wipeFree(auth);
    } else if (credentials.CredentialType == CREDTYPE_SESSION_TOKEN) {
        // Limits the stored count to one less than the array: with an array of 16 bytes, a count
        // of 10 stays 10, while 16 or more becomes 15.
        uint32_t n = credentials.cbToken < sizeof credentials.szToken
                         ? credentials.cbToken
                         : uint32_t(sizeof credentials.szToken - 1);
        LibString token;
        token.AssignBytes(credentials.szToken, n);
        // CR or LF would end the header line early, and a NUL would cut it short. A token with one
        // of these, or an empty one, is left out and the request goes on without it.
        bool usable = token.length > 0 && !std::memchr(token.data, '\r', token.length) &&
                      !std::memchr(token.data, '\n', token.length) &&
                      std::strlen(token.c_str()) == token.length;
        if (usable)
            headers.Set("X-Auth-Token", token.c_str(), true);
    }
    headers.Merge(defaultHeaders);
    headers.Merge(request.headers);

    LibString text(uint32_t(headers.TextSize() + 3), true);
    for (size_t i = 0; i < headers.Count(); ++i) {
        text.Append(headers.At(i).name);
        text.Append(": ");
        text.Append(headers.At(i).value);
        text.Append("\r\n");
    }
    // The empty line tells the server that the headers are over.
    text.Append("\r\n");
    // The result is kept and tested only after the text is wiped, because the text can hold the
    // password or token and must not stay in memory when the write fails either.
    int r = socket.WriteString(text.c_str());
    if (text.capacity)
        WipeMemory(text.data, text.capacity);
    headers.Destroy();
    if (r)
        return fail("HttpClient::SendRequest: Socket write failed (headers)", r);
    if (!request.body.IsEmpty()) {
        // Written with its length, not as a string, so the body may contain NUL bytes.
        if (int w = socket.Write(request.body.data, request.body.length))
            return fail("HttpClient::SendRequest: Socket write failed (body)", w);
    }
    if (int f = socket.Flush())
        return fail("HttpClient::SendRequest: Socket flush failed", f);
    // Set only after the flush, so a request that failed on the way leaves no response to wait
    // for.
    responsePending = true;
    return 0;
}

int HttpClientImpl::receiveStatus(HttpResponse* response)
{
    LibString line;
    if (int r = socket.ReadLine(&line)) {
        WZE_LOG(DBG_ERROR, "HttpClient::ReceiveResponseStatus: Socket.ReadLine failed\n");
        return r;
    }
    if (line.length < 9 || (std::memcmp(line.data, "HTTP/1.1 ", 9) != 0 &&
                            std::memcmp(line.data, "HTTP/1.0 ", 9) != 0)) {
        WZE_LOG(DBG_ERROR,
                "HttpClient::ReceiveResponseStatus: Response doesn't begin with HTTP/1.1\n");
        return LIB_E_INVALIDFORMAT;
    }
    // In "HTTP/1.1 200 OK" the code starts at index 9. Up to four digits are read so that one too
    // many shows: "2000" gives 2000 and is refused instead of passing as 200.
    unsigned code = 0;
    for (uint32_t i = 9; i < line.length && i < 13 && line.data[i] >= '0' && line.data[i] <= '9';
         ++i)
        code = code * 10 + unsigned(line.data[i] - '0');
    if (code < 100 || code > 999) {
        WZE_LOG(DBG_ERROR, "HttpClient::ReceiveResponseStatus: Invalid status code\n");
        return LIB_E_INVALIDFORMAT;
    }
    response->status = code;
    // Index 12 is the blank after the code, so the reason starts at 13. A line that ends with the
    // code leaves it empty.
    if (line.length > 13)
        response->reason.AssignBytes(line.data + 13, line.length - 13);
    trimRight(&response->reason);
    uint32_t lead = 0;
    while (lead < response->reason.length && isTrimmed(response->reason.data[lead]))
        ++lead;
    if (lead)
        response->reason.Erase(0, lead);
    // A status outside 200 to 299 is only logged. The call still succeeds, so callers have to look
    // at response->status.
    if (code < 200 || code > 299)
        WZE_LOG(DBG_DETAIL, "HttpClient::ReceiveResponseStatus: %d %s\n", int(code),
                response->reason.c_str());
    return 0;
}

int HttpClientImpl::receiveHeaders(HttpResponse* response)
{
    // Room for 1000 headers and the empty line that ends them.
    for (size_t lines = 0; lines <= kMaxHeaderLines; ++lines) {
        LibString line;
        if (int r = socket.ReadLine(&line)) {
            WZE_LOG(DBG_ERROR, "HttpClient::ReceiveResponseHeaders: Socket read failed\n");
            return r;
        }
        // Trimmed before the test for empty, so a line with nothing but white space also ends the
        // headers.
        trimRight(&line);
        if (line.IsEmpty()) {
            WZE_LOG(DBG_DETAIL, "HttpClient::ReceiveResponseHeaders: Received %d headers\n",
                    int(response->headers.Count()));
            return 0;
        }
        // Only the first colon splits, so a value may contain more of them: "Host: a:80" gives the
        // name "Host" and a value that ends in "a:80". A line without a name is refused.
        uint32_t colon = line.FindChar(':');
        if (colon == LibString::NotFound || colon == 0) {
            WZE_LOG(DBG_ERROR, "HttpClient::ReceiveResponseHeaders: Invalid header: %s\n",
                    line.c_str());
            return LIB_E_INVALIDFORMAT;
        }
        LibString name = LibString::Substring(line, 0, colon);
        response->headers.Add(name.c_str(), line.c_str() + colon + 1);
    }
    WZE_LOG(DBG_ERROR, "HttpClient::ReceiveResponseHeaders: Too many headers\n");
    return LIB_E_INVALIDFORMAT;
}

// Chunked transfer takes precedence over Content-Length. Both ways hold the body to kMaxBodySize
// before memory for it is requested.
int HttpClientImpl::receiveBody(HttpResponse* response)
{
    auto readFail = [](int r) {
        WZE_LOG(DBG_ERROR, "HttpClient::ReceiveResponseBody: Socket read failed\n");
        return r;
    };
    auto tooLarge = []() {
        WZE_LOG(DBG_ERROR, "HttpClient::ReceiveResponseBody: Body too large\n");
        return LIB_E_INVALIDSIZE;
    };
    LibString te = response->headers.Find("Transfer-Encoding");
    if (te.Equals("chunked")) {
        for (;;) {
            LibString line;
            if (int r = socket.ReadLine(&line))
                return readFail(r);
            // Reads hex digits up to the first other character, so an extension after the size is
            // ignored: "1a;x" gives 1 * 16 + 10 = 26.
            uint64_t size = 0;
            uint32_t i = 0;
            for (; i < line.length; ++i) {
                char c = line.data[i];
                int v = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
                if (v < 0)
                    break;
                size = size * 16 + uint64_t(v);
                // Tested after each digit, so a long row of digits is refused long before the
                // 64-bit value could overflow.
                if (size > HttpClient::kMaxBodySize)
                    return tooLarge();
            }
            if (i == 0) {
                WZE_LOG(DBG_ERROR, "HttpClient::ReceiveResponseBody: Invalid chunk size\n");
                return LIB_E_INVALIDFORMAT;
            }
            if (size != 0) {
                uint32_t at = response->body.length;
                // The limit holds for all chunks together: with 60 MiB received, a chunk of 5 MiB
                // is refused.
                if (at + size > HttpClient::kMaxBodySize)
                    return tooLarge();
                response->body.SetLength(uint32_t(at + size), false);
                size_t got = 0;
                int r = socket.Read(response->body.data + at, size_t(size), &got);
                // The body was grown for the whole chunk and is now cut to what arrived, so after
                // a failure it holds received bytes only.
                response->body.SetLength(uint32_t(at + got), false);
                if (r)
                    return readFail(r);
                if (got < size)
                    return readFail(LIB_E_EOF);
            }
            LibString end;
            // After chunk data this takes the line end that follows it, and after the chunk of
            // size 0 the empty line that closes the body. Left unread, it would be taken for the
            // next chunk size or status line.
            if (int r = socket.ReadLine(&end))
                return readFail(r);
            if (size == 0)
                break;
        }
    } else {
        LibString cl = response->headers.Find("Content-Length");
        // Text without leading digits gives 0, and then no body is read.
        uint64_t n = std::strtoull(cl.c_str(), nullptr, 10);
        if (n > HttpClient::kMaxBodySize)
            return tooLarge();
        if (n != 0) {
            response->body.SetLength(uint32_t(n), true);
            size_t got = 0;
            int r = socket.Read(response->body.data, size_t(n), &got);
            response->body.SetLength(uint32_t(got), false);
            if (r)
                return readFail(r);
        }
    }
    WZE_LOG(DBG_DETAIL, "HttpClient::ReceiveResponseBody: Received %lu bytes\n",
            static_cast<unsigned long>(response->body.length));
    return 0;
}

int HttpClientImpl::ReceiveResponse(HttpResponse* response)
{
    // Emptied before the checks, so an error never leaves an earlier response in place.
    response->Reset();
    if (!ready)
        return LIB_E_NOTSUPPORTED;
    if (!responsePending)
        return LIB_E_INVALIDOPERATION;
    // Cleared before anything can fail, so a new request may be sent after an error.
    responsePending = false;
    if (!socket.IsOpen())
        return LIB_E_NOTCONNECTED;
    int r = receiveStatus(response);
    if (r == 0)
        r = receiveHeaders(response);
    if (r == 0)
        r = receiveBody(response);
    // The connection is kept only if the server says Keep-Alive; a response without that header
    // closes it. After an error it is closed as well, since the position in the stream is no
    // longer known. A close after a complete response still returns 0.
    if (r == 0 && response->headers.Find("Connection").CompareNoCase("Keep-Alive") == 0)
        return 0;
    Close();
    return r;
}

} // namespace

HttpClient::HttpClient() : m_impl(new HttpClientImpl()) {}

HttpClient::~HttpClient()
{
    delete m_impl;
}

int HttpClient::UseCredentials(const Credentials* record)
{
    // The calls that return a code also store it for LastResult; Close, SetHeader and IsConnected
    // leave the stored one alone.
    return m_result = m_impl->UseCredentials(record);
}

int HttpClient::SetServer(const Url& url)
{
    return m_result = m_impl->SetServer(url);
}

void HttpClient::Close()
{
    m_impl->Close();
}

void HttpClient::SetHeader(const char* name, const char* value)
{
    m_impl->SetHeader(name, value);
}

int HttpClient::SendRequest(const HttpRequest& request)
{
    return m_result = m_impl->SendRequest(request);
}

int HttpClient::ReceiveResponse(HttpResponse* response)
{
    return m_result = m_impl->ReceiveResponse(response);
}

bool HttpClient::IsConnected() const
{
    return m_impl->IsConnected();
}

} // namespace wzsrv
