// The library's Redfish client: REST requests in HTTP/1.1 form with a session token, sent
// through a transport (the local one over the BLOB store, or the network one over TLS).
#pragma once

#include "credentials.h"
#include "httpheaders.h"
#include "httpmessage.h"
#include "libstring.h"

#include <cstdint>

namespace Vexa
{
struct Channel;
}

namespace redfish
{

class Client;

class Transport
{
public:
    explicit Transport(Client* owner);
    virtual ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    virtual int UseCredentials(const Credentials* record);
    virtual int Login();
    virtual int Logout();
    virtual bool IsConnected();
    virtual int Send(wzsrv::HttpRequest* request, wzsrv::HttpResponse* response);

    // Token and session path from a successful session answer.
    void TakeLoginResult(const wzsrv::HttpResponse& response);

    Client* owner;
    Credentials credentials;
};

// NEXO error number to library error code.
int TranslateNexoError(int nexoError);

// A token goes into a header line only when it cannot split the request.
bool IsUsableToken(const char* bytes, uint32_t length);

class Client
{
public:
    explicit Client(const char* serverName = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int SetServerName(const char* serverName);
    int UseLocalServer(Vexa::Channel* holder);
    int Login(const Credentials* record);
    int Login(const char* userName, const char* password);
    int Login(const char* userAndPassword);
    int UseExistingSession(const char* token, const char* location);
    int Request(const char* method, const char* uri, const HttpHeaderList* extraHeaders,
                const void* body, uint64_t bodyLength, wzsrv::HttpResponse* response);
    int Transaction(wzsrv::HttpRequest* request, wzsrv::HttpResponse* response);
    int Logout();
    void Close();
    static const char* GetErrorName(int code);

    int m_Status = -1;
    LibString m_AuthToken;
    LibString m_Location;
    uint8_t m_SecurityDisabled = 0;
    bool m_LogoutOnDestroy = true;
    bool m_NoODataVersion = false;
    HttpHeaderList m_Headers;
    Transport* m_Transport = nullptr;

private:
    int status(int code) { return m_Status = code; }
    int LoginWith(const Credentials* record);
};

} // namespace redfish
