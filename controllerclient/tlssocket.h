// A TLS-capable client socket over the run-time OpenSSL: a buffering BIO on a connect BIO
// (plain) or an SSL connect BIO (TLS). The peer's certificate must chain to a trusted
// authority, and a host name must match it.
#pragma once

#include "credentials.h"
#include "libstring.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wzsrv
{

class NetSocket
{
public:
    class ImplBase;

    NetSocket();
    ~NetSocket();
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;

    bool IsOpen();
    void Close();
    int Connect(const char* host, uint32_t port, bool tls, const Credentials* credentials);
    int Read(void* buffer, size_t length, size_t* count);
    int ReadLine(char* buffer, size_t size, size_t* count);
    int ReadLine(LibString* line);
    int Write(const void* bytes, size_t length);
    int WriteString(const char* text);
    int Flush();
    int LastResult() const { return m_result; }

    // Certification authorities trusted for the peer, besides OpenSSL's default locations;
    // the controller's CA files by default.
    static void SetTrustedCaFiles(const std::vector<std::string>& files);
    static std::vector<std::string> TrustedCaFiles();
    // Bound on every wait for the peer (connect, handshake, read, write).
    static void SetTimeoutMs(int ms);
    static int TimeoutMs();

    // True for an IPv4 or IPv6 address literal (no server name is sent for those).
    static bool IsAddressLiteral(const char* host);

private:
    ImplBase* m_impl;
    int m_result = 0;
};

} // namespace wzsrv
