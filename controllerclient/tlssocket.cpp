/*
 * A blocking TCP or TLS client stream built from OpenSSL BIOs, whose functions are reached through
 * the ossl table. NetSocket forwards each operation to its implementation and keeps the returned
 * code in m_result. Connect stacks a buffer BIO on a connect BIO, with an SSL BIO between them for
 * TLS, then connects, sets the socket's time-outs, shakes hands and checks the peer's certificate.
 * Reads and writes go through the top of that chain, and written bytes may wait there until Flush.
 * The CA file list and the time-out are process-wide, guarded by one mutex and read during
 * Connect.
 */
#include "tlssocket.h"

#include "certificates.h"
#include "debuglog.h"
#include "libsupport.h"
#include "opensslloader.h"
#include "wzsrvcrypto.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace wzsrv
{

namespace
{

using crypto::ossl;

// OpenSSL control numbers (stable across 1.0, 1.1 and 3.x).
constexpr int kBioCtrlFlush = 11;
constexpr int kBioSetConnect = 100;
constexpr int kBioDoStateMachine = 101;
constexpr int kBioGetFd = 105;
constexpr int kBioGetSsl = 110;
constexpr int kSslCtrlOptions = 32;
constexpr int kSslCtrlSetTlsextHostname = 55;
constexpr int kSslCtrlSetVerifyCertStore = 106;
constexpr long kTlsextNameTypeHostName = 0;
constexpr long kOptions = 0x3020000; // no SSL 2, no SSL 3, no compression
constexpr int kSslVerifyPeer = 1;
// Applies up to TLS 1.2; OpenSSL configures the TLS 1.3 suites separately.
constexpr const char* kCipherList = "HIGH:!aNULL:!kRSA:!PSK:!SRP:!MD5:!RC4";
constexpr int kLineRoom = 4096;
// BIO_read and BIO_write take an int length, so larger transfers are cut into pieces that fit.
constexpr size_t kIoChunk = 1 << 20;

// Guards g_caFiles and g_timeoutMs, which all sockets share.
std::mutex g_settingsLock;
std::vector<std::string> g_caFiles{crypto::kVexaCaFile, crypto::kBmcCaFile};
int g_timeoutMs = 30000;

// The one function the shared table lacks: the BIO under the SSL BIO, so that the TCP connect
// can be done (and the socket given its time-outs) before the handshake.
using BioNextFn = bio_st* (*)(bio_st*);
// Worked out once, on first use, and kept even when null. dladdr names the library file that
// BIO_ctrl came from, and RTLD_NOLOAD opens that loaded copy, so BIO_next cannot come from a
// second OpenSSL in the process.
BioNextFn bioNext()
{
    static BioNextFn fn = [] {
        Dl_info info;
        if (!ossl.BIO_ctrl || !dladdr(reinterpret_cast<void*>(ossl.BIO_ctrl), &info) ||
            !info.dli_fname)
            return BioNextFn(nullptr);
        void* h = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        if (!h)
            return BioNextFn(nullptr);
        auto f = reinterpret_cast<BioNextFn>(dlsym(h, "BIO_next"));
        dlclose(h); // the table keeps the library loaded
        return f;
    }();
    return fn;
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void setTimeouts(int fd, int ms)
{
    // 1500 ms becomes 1 s and 500000 us. A zero timeval would mean no time-out at all, which is
    // why SetTimeoutMs stores at least 1.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int ioError(const char* operation)
{
    crypto::LogOpenSslErrors(operation);
    return LIB_E_IO;
}

} // namespace

class NetSocket::ImplBase
{
public:
    // Virtual because NetSocket deletes the implementation through this base.
    virtual ~ImplBase() = default;
    virtual bool IsOpen() = 0;
    virtual void Close() = 0;
    virtual int Connect(const char* host, uint32_t port, bool tls, const Credentials* c) = 0;
    virtual int Read(void* buffer, size_t length, size_t* count) = 0;
    virtual int ReadLine(char* buffer, size_t size, size_t* count) = 0;
    virtual int ReadLine(LibString* line) = 0;
    virtual int Write(const void* bytes, size_t length) = 0;
    virtual int WriteString(const char* text) = 0;
    virtual int Flush() = 0;
};

namespace
{

class NetSocketImpl_OpenSSL : public NetSocket::ImplBase
{
public:
    // A failed initialisation is only remembered here; Connect reports it as LIB_E_NOTSUPPORTED.
    NetSocketImpl_OpenSSL() : m_ready(crypto::EnsureInitialized() == 0) {}
    ~NetSocketImpl_OpenSSL() override
    {
        Close();
        if (m_ctx)
            ossl.SSL_CTX_free(m_ctx);
    }

    bool IsOpen() override { return m_stream != nullptr; }

    void Close() override
    {
        // Frees the whole chain, and with it the SSL object, so m_ssl must be cleared and never
        // freed by itself. m_ctx stays until the next TLS Connect or the destructor.
        if (m_stream)
            ossl.BIO_free_all(m_stream);
        m_stream = nullptr;
        m_ssl = nullptr;
    }

    int Connect(const char* host, uint32_t port, bool tls, const Credentials* c) override;

    // Loops until length bytes have arrived or the stream ends, so success with a short count
    // means the end. After an error, count still tells how many bytes were stored.
    int Read(void* buffer, size_t length, size_t* count) override
    {
        *count = 0;
        if (!m_stream)
            return LIB_E_NOTCONNECTED;
        char* out = static_cast<char*>(buffer);
        while (*count < length) {
            size_t want = length - *count < kIoChunk ? length - *count : kIoChunk;
            int n = ossl.BIO_read(m_stream, out + *count, int(want));
            if (n < 0)
                return ioError("NetSocket::Read");
            if (n == 0)
                break; // the stream ended: the caller sees the short count
            *count += size_t(n);
        }
        return 0;
    }

    int ReadLine(char* buffer, size_t size, size_t* count) override
    {
        *count = 0;
        if (!m_stream || size == 0 || size > 0x7FFFFFFF)
            return LIB_E_INVALIDARG;
        // BIO_gets keeps the newline and adds a NUL, so a line fills at most size - 1 bytes and a
        // longer one continues on the next call. Unlike Read, the end of the stream is an error
        // here.
        int n = ossl.BIO_gets(m_stream, buffer, int(size));
        if (n <= 0)
            return ioError("NetSocket::ReadLine");
        *count = size_t(n);
        return 0;
    }

    int ReadLine(LibString* line) override
    {
        line->Clear();
        if (!m_stream)
            return LIB_E_NOTCONNECTED;
        // One call returns at most 4095 bytes; the rest of a longer line comes with the next call.
        char buffer[kLineRoom];
        int n = ossl.BIO_gets(m_stream, buffer, sizeof buffer);
        if (n <= 0)
            return ioError("NetSocket::ReadLine");
        line->AssignBytes(buffer, uint32_t(n));
        return 0;
    }

    int Write(const void* bytes, size_t length) override
    {
        if (!m_stream)
            return LIB_E_NOTCONNECTED;
        const char* p = static_cast<const char*>(bytes);
        size_t done = 0;
        while (done < length) {
            size_t n = length - done < kIoChunk ? length - done : kIoChunk;
            // BIO_write may take fewer bytes than offered, so the loop moves on by w. Success
            // means that the chain accepted the bytes; Flush pushes out what is still buffered.
            int w = ossl.BIO_write(m_stream, p + done, int(n));
            if (w <= 0)
                return ioError("NetSocket::Write");
            done += size_t(w);
        }
        return 0;
    }

    int WriteString(const char* text) override
    {
        if (!m_stream)
            return LIB_E_NOTCONNECTED;
        // Writing nothing would return 0, which the test below would take for a failure.
        if (!*text)
            return 0;
        if (ossl.BIO_puts(m_stream, text) <= 0)
            return ioError("NetSocket::WriteString");
        return 0;
    }

    int Flush() override
    {
        if (!m_stream)
            return LIB_E_NOTCONNECTED;
        if (ossl.BIO_ctrl(m_stream, kBioCtrlFlush, 0, nullptr) <= 0)
            return ioError("NetSocket::Flush");
        return 0;
    }

private:
    bool configureTls(const char* host);

    bool m_ready;
    bool m_tls = false;
    // Owned here and made by configureTls; null until the first TLS connection.
    ssl_ctx_st* m_ctx = nullptr;
    // Top of the BIO chain, which it owns. Non-null is what IsOpen reports.
    bio_st* m_stream = nullptr;
    // Borrowed from the SSL BIO in the chain.
    ssl_st* m_ssl = nullptr;
};

// Peer verification against the trusted authorities, with the name check for a host name.
bool NetSocketImpl_OpenSSL::configureTls(const char* host)
{
    // TLS_client_method exists from OpenSSL 1.1 on; SSLv23_client_method is the older name for
    // negotiating the version.
    const ssl_method_st* method = ossl.TLS_client_method      ? ossl.TLS_client_method()
                                  : ossl.SSLv23_client_method ? ossl.SSLv23_client_method()
                                                              : nullptr;
    if (!method)
        return false;
    ssl_ctx_st* ctx = ossl.SSL_CTX_new(method);
    if (!ctx)
        return false;
    // The old context goes only after the new one exists, so a failed SSL_CTX_new leaves m_ctx
    // valid.
    if (m_ctx)
        ossl.SSL_CTX_free(m_ctx);
    m_ctx = ctx;
    ossl.SSL_CTX_set_cipher_list(ctx, kCipherList);
    // With peer verification on, a certificate that fails the checks ends the handshake.
    ossl.SSL_CTX_set_verify(ctx, kSslVerifyPeer, nullptr);
    ossl.SSL_CTX_ctrl(ctx, kSslCtrlOptions, kOptions, nullptr);

    x509_store_st* store = ossl.X509_STORE_new();
    if (!store)
        return false;
    // CA files that do not exist are skipped silently; one that cannot be loaded is logged, and
    // the rest still count.
    for (const std::string& f : NetSocket::TrustedCaFiles())
        if (fileExists(f) && ossl.X509_STORE_load_locations(store, f.c_str(), nullptr) != 1)
            WZE_LOG(DBG_ERROR, "NetSocket::Connect: Can't load CA file %s\n", f.c_str());
    ossl.X509_STORE_set_default_paths(store);
    if (!NetSocket::IsAddressLiteral(host)) {
        // The expected name travels in the store's parameters, which makes the name match part of
        // the verification during the handshake.
        X509_VERIFY_PARAM_st* param = ossl.X509_VERIFY_PARAM_new();
        if (!param || ossl.X509_VERIFY_PARAM_set1_host(param, host, 0) != 1 ||
            ossl.X509_STORE_set1_param(store, param) != 1) {
            if (param)
                ossl.X509_VERIFY_PARAM_free(param);
            ossl.X509_STORE_free(store);
            return false;
        }
        // set1_param copied the values, so param is still ours to free.
        ossl.X509_VERIFY_PARAM_free(param);
    }
    // The 1 makes the context take a reference of its own; with 0 the free below would take the
    // store away from it.
    long set = ossl.SSL_CTX_ctrl(ctx, kSslCtrlSetVerifyCertStore, 1, store);
    ossl.X509_STORE_free(store); // the context holds its own reference
    return set == 1;
}

int NetSocketImpl_OpenSSL::Connect(const char* host, uint32_t port, bool tls, const Credentials* c)
{
    if (!m_ready)
        return LIB_E_NOTSUPPORTED;
    // One connection at a time: Close has to come before another Connect, also after an attempt
    // that failed once m_stream was set.
    if (m_stream)
        return LIB_E_INVALIDOPERATION;
    if (!host || !*host || port == 0 || port > 65535) {
        WZE_LOG(DBG_DETAIL, "NetSocket::Connect: Invalid host/port\n");
        return LIB_E_INVALIDARG;
    }
    // Port 443 means TLS even when the caller passes false.
    bool useTls = port == 443 || tls;
    m_tls = false;
    if (useTls) {
        if (!configureTls(host))
            return LIB_E_FAIL;
        m_tls = true;
    }
    // The buffer goes on top because an SSL BIO cannot serve BIO_gets; it also gathers small
    // writes.
    bio_st* buffer = ossl.BIO_new(ossl.BIO_f_buffer());
    if (!buffer)
        return LIB_E_FAIL;
    bio_st* conn = useTls ? ossl.BIO_new_ssl_connect(m_ctx) : ossl.BIO_new_connect(host);
    if (!conn) {
        WZE_LOG(DBG_DETAIL, "NetSocket::Connect: BIO_new_connect failed\n");
        crypto::LogOpenSslErrors("BIO_new_connect");
        ossl.BIO_free(buffer);
        return LIB_E_CANTCONNECT;
    }
    bio_st* chain = ossl.BIO_push(buffer, conn);
    // Without a chain the two parts are still separate and are freed one by one.
    if (!chain) {
        ossl.BIO_free(buffer);
        ossl.BIO_free_all(conn);
        return LIB_E_FAIL;
    }
    // From here m_stream owns the chain, so the failure returns below free nothing and leave that
    // to Close or the destructor.
    m_stream = chain;
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", int(port));
    // The control passes down the chain to the connect BIO; argument 0 sets the host and 1 the
    // port.
    ossl.BIO_ctrl(chain, kBioSetConnect, 0, const_cast<char*>(host));
    ossl.BIO_ctrl(chain, kBioSetConnect, 1, portText);

    if (useTls) {
        ossl.BIO_ctrl(chain, kBioGetSsl, 0, &m_ssl);
        if (!m_ssl)
            return LIB_E_FAIL;
        // The server name extension carries host names only, so an address literal is not sent.
        if (!NetSocket::IsAddressLiteral(host))
            ossl.SSL_ctrl(m_ssl, kSslCtrlSetTlsextHostname, kTlsextNameTypeHostName,
                          const_cast<char*>(host));
        // The client certificate and its key must be set before the handshake, which is when the
        // server may ask for them.
        if (c && c->CredentialType == CREDTYPE_PUBLIC_KEY && c->key.pPublicKey) {
            ossl.SSL_use_certificate(m_ssl, c->key.pPublicKey->GetCertificateHandle());
            ossl.SSL_use_PrivateKey(m_ssl, c->key.pPublicKey->GetPrivateKeyHandle());
        }
    }

    // The TCP connection first, so that the handshake and every later wait are bounded.
    bio_st* tcp = useTls ? (bioNext() ? bioNext()(conn) : nullptr) : conn;
    if (tcp) {
        if (ossl.BIO_ctrl(tcp, kBioDoStateMachine, 0, nullptr) <= 0) {
            WZE_LOG(DBG_DETAIL, "NetSocket::Connect: BIO_do_connect failed\n");
            crypto::LogOpenSslErrors("BIO_do_connect");
            return LIB_E_CANTCONNECT;
        }
        int fd = -1;
        // The descriptor exists only after the connect step, so the time-outs cannot be set
        // earlier.
        if (ossl.BIO_ctrl(tcp, kBioGetFd, 0, &fd) >= 0 && fd >= 0)
            setTimeouts(fd, NetSocket::TimeoutMs());
    }
    if (!useTls)
        return 0;
    if (ossl.BIO_ctrl(chain, kBioDoStateMachine, 0, nullptr) <= 0) {
        WZE_LOG(DBG_DETAIL, "NetSocket::Connect: BIO_do_handshake failed\n");
        crypto::LogOpenSslErrors("BIO_do_handshake");
        return LIB_E_CANTCONNECT;
    }
    x509_st* cert = nullptr;
    // Chosen by the interface the bound library offers (3.x has only the get1 form).
    if (crypto::IsOpenSsl3Interface() && ossl.SSL_get1_peer_certificate) {
        WZE_LOG(DBG_INFO, "NetSocket::Connect: Calling SSL_get1_peer_certificate\n");
        cert = ossl.SSL_get1_peer_certificate(m_ssl);
    } else if (ossl.SSL_get_peer_certificate) {
        WZE_LOG(DBG_INFO, "NetSocket::Connect: Calling SSL_get_peer_certificate\n");
        cert = ossl.SSL_get_peer_certificate(m_ssl);
    }
    // OpenSSL also reports 0 when the peer sent no certificate, so the result counts only together
    // with a non-null cert. Both getters return a reference, which is freed here.
    long verify = ossl.SSL_get_verify_result(m_ssl);
    if (cert)
        ossl.X509_free(cert);
    if (!cert || verify != 0)
        return LIB_E_CANTCONNECT;
    return 0;
}

} // namespace

NetSocket::NetSocket() : m_impl(new NetSocketImpl_OpenSSL()) {}

NetSocket::~NetSocket()
{
    delete m_impl;
}

bool NetSocket::IsOpen()
{
    return m_impl->IsOpen();
}

void NetSocket::Close()
{
    m_impl->Close();
}

int NetSocket::Connect(const char* host, uint32_t port, bool tls, const Credentials* c)
{
    // m_result keeps the code of the latest operation; IsOpen and Close leave it alone.
    return m_result = m_impl->Connect(host, port, tls, c);
}

int NetSocket::Read(void* buffer, size_t length, size_t* count)
{
    return m_result = m_impl->Read(buffer, length, count);
}

int NetSocket::ReadLine(char* buffer, size_t size, size_t* count)
{
    return m_result = m_impl->ReadLine(buffer, size, count);
}

int NetSocket::ReadLine(LibString* line)
{
    return m_result = m_impl->ReadLine(line);
}

int NetSocket::Write(const void* bytes, size_t length)
{
    return m_result = m_impl->Write(bytes, length);
}

int NetSocket::WriteString(const char* text)
{
    return m_result = m_impl->WriteString(text);
}

int NetSocket::Flush()
{
    return m_result = m_impl->Flush();
}

// Replaces the whole list, defaults included. It counts from the next TLS Connect on; open
// connections keep their own store.
void NetSocket::SetTrustedCaFiles(const std::vector<std::string>& files)
{
    std::lock_guard<std::mutex> lock(g_settingsLock);
    g_caFiles = files;
}

// Returns a copy, so configureTls can go through the files without holding the lock.
std::vector<std::string> NetSocket::TrustedCaFiles()
{
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_caFiles;
}

void NetSocket::SetTimeoutMs(int ms)
{
    std::lock_guard<std::mutex> lock(g_settingsLock);
    // Zero or a negative value becomes 1 ms. Sockets already connected keep the time-out they were
    // given.
    g_timeoutMs = ms > 0 ? ms : 1;
}

int NetSocket::TimeoutMs()
{
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_timeoutMs;
}

bool NetSocket::IsAddressLiteral(const char* host)
{
    if (!host || !*host)
        return false;
    bool dotsAndDigits = true, dot = false;
    bool ipv6Chars = true, colon = false;
    for (const char* p = host; *p; ++p) {
        char ch = *p;
        bool digit = ch >= '0' && ch <= '9';
        bool hex = digit || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        if (ch == '.')
            dot = true;
        else if (!digit)
            dotsAndDigits = false;
        if (ch == ':')
            colon = true;
        else if (!hex && ch != '[' && ch != ']' && ch != '%')
            ipv6Chars = false;
    }
    return (dotsAndDigits && dot) || (colon && ipv6Chars);
}

} // namespace wzsrv
