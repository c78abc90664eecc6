// The Redfish client's road through the controller's BLOB store: the request as HTTP/1.1 text
// over a NEXO channel, no network involved.
#pragma once

#include "redfishclient.h"
#include "zarkcommands.h"

#include <cstddef>

namespace redfish
{

class LocalTransport : public Transport
{
public:
    // holder null: the transport opens and closes a channel of its own.
    LocalTransport(Client* owner, Vexa::Channel* holder);
    ~LocalTransport() override;

    int UseCredentials(const Credentials* record) override;
    int Login() override;
    int Logout() override;
    bool IsConnected() override;
    int Send(wzsrv::HttpRequest* request, wzsrv::HttpResponse* response) override;

    bool Connect();
    void TakeSessionToken();

    static void FormatHttpRequest(const wzsrv::HttpRequest& request, LibString* text);
    static int ParseHttpResponse(const char* text, size_t length, wzsrv::HttpResponse* response);

    Vexa::Channel m_OwnChannel;
    Vexa::Channel* m_Channel;
    bool m_SessionKeyTaken = false;

private:
    bool connected() const;
};

} // namespace redfish
