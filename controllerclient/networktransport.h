// The Redfish client's road over the network: the HTTP client over TLS to the controller's
// Redfish service, by address, host name or the host-interface adapter ("vnic:").
#pragma once

#include "redfishclient.h"

namespace wzsrv
{
class HttpClient;
}

namespace redfish
{

class NetworkTransport : public Transport
{
public:
    NetworkTransport(Client* owner, wzsrv::HttpClient* http);
    ~NetworkTransport() override;

    int Login() override;
    bool IsConnected() override;
    int Send(wzsrv::HttpRequest* request, wzsrv::HttpResponse* response) override;

    wzsrv::HttpClient* m_Http;
};

// The network forms of Client::SetServerName: attaches a network transport to the client
// (or none for "vnic:" without host interface) and answers the result.
int AttachNetworkServer(Client* client, const char* name);

} // namespace redfish
