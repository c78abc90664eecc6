// A small HTTP/1.1 client over the TLS-capable socket: one server, requests and responses in
// turn, the connection kept while the server asks for keep-alive.
#pragma once

#include "credentials.h"
#include "httpmessage.h"
#include "url.h"

#include <cstdint>

namespace wzsrv
{

class NetSocket;

class HttpClient
{
public:
    class ImplBase;

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    int UseCredentials(const Credentials* record);
    int SetServer(const Url& url);
    void Close();
    void SetHeader(const char* name, const char* value);
    int SendRequest(const HttpRequest& request);
    int ReceiveResponse(HttpResponse* response);

    int LastResult() const { return m_result; }
    void SetLastResult(int result) { m_result = result; }
    bool IsConnected() const;

    // Largest body (Content-Length, or the chunks together) the client takes from a server.
    static constexpr uint64_t kMaxBodySize = 64ull << 20;

private:
    ImplBase* m_impl;
    int m_result = 0;
};

} // namespace wzsrv
