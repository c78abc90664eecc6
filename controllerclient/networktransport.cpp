/*
 * Sends the Redfish client's requests through an HTTPS client and treats the result of the last
 * one as the connection state. AttachNetworkServer turns a server name into a URL, hands it to a
 * new HTTP client and puts a transport on the Redfish client; the transport owns the HTTP client
 * from then on. Send adds the session token and records each result, which IsConnected reads back.
 */
#include "networktransport.h"

#include "debuglog.h"
#include "httpclient.h"
#include "libsupport.h"
#include "smbios.h"
#include "url.h"

#include <cstring>
#include <strings.h>

namespace redfish
{

NetworkTransport::NetworkTransport(Client* o, wzsrv::HttpClient* http) : Transport(o), m_Http(http)
{
}

NetworkTransport::~NetworkTransport()
{
    delete m_Http;
}

bool NetworkTransport::IsConnected()
{
    return m_Http->LastResult() == 0;
}

int NetworkTransport::Send(wzsrv::HttpRequest* request, wzsrv::HttpResponse* response)
{
    if (IsUsableToken(owner->m_AuthToken.data, owner->m_AuthToken.length))
        request->headers.Set("X-Auth-Token", owner->m_AuthToken.c_str(), true);
    int r = m_Http->SendRequest(*request);
    if (r == 0)
        r = m_Http->ReceiveResponse(response);
    m_Http->SetLastResult(r);
    response->result = r;
    return r;
}

int NetworkTransport::Login()
{
    // Public-key credentials are set on the HTTP client just for the fetch of the certificate page
    // and replaced by CREDTYPE_NONE straight after it, whether it worked or not.
    if (credentials.CredentialType != CREDTYPE_PUBLIC_KEY)
        return Transport::Login();
    WZE_LOG(DBG_DETAIL, "redfish::Transport::Login: Creating session\n");
    m_Http->UseCredentials(&credentials);
    wzsrv::HttpResponse response;
    owner->Request("GET", "/html/login_cert.html", nullptr, nullptr, 0, &response);
    TakeLoginResult(response);
    Credentials none;
    std::memset(&none, 0, sizeof none);
    none.CredentialType = CREDTYPE_NONE;
    m_Http->UseCredentials(&none);

    // The last path segment (with its trailing "/") in lower case.
    LibString& loc = owner->m_Location;
    uint32_t slash = loc.FindLastChar('/');
    // For "/a/Sessions/7F/" the last slash is at 14, the end of the text, so the search goes on
    // before it and finds 11; "/7F/" becomes "/7f/".
    if (slash != LibString::NotFound && slash + 1 == loc.length && slash > 0)
        slash = loc.FindLastChar('/', slash - 1);
    if (slash != LibString::NotFound && slash > 0) {
        loc.MakeOwned();
        for (uint32_t i = slash; i < loc.length; ++i)
            if (loc.data[i] >= 'A' && loc.data[i] <= 'Z')
                loc.data[i] = char(loc.data[i] - 'A' + 'a');
    }
    if (response.result != 0)
        WZE_LOG(DBG_ERROR, "redfish::Transport::Login: Login failed\n");
    return response.result;
}

// A server that the HTTP client refuses still gets a transport and the answer 0; the error is kept
// as the last result, so IsConnected says false.
int AttachNetworkServer(Client* client, const char* name)
{
    LibString effective(name);
    if (strcasecmp(name, "vnic:") == 0) {
        LibString address = Vexa::VNIC::ServiceAddress();
        if (address.IsEmpty())
            return LIB_E_BADSERVERNAME;
        effective = LibString::Concat(LibString("https://"), address.c_str());
        uint16_t port = Vexa::VNIC::ServicePort();
        if (port != 0 && port != 443)
            effective.AppendFormat(":%d", int(port));
    }
    wzsrv::Url url;
    wzsrv::Url::Parse(&url, effective.c_str());
    url.scheme.Assign("https");
    url.user.Clear();
    url.password.Clear();
    auto* http = new wzsrv::HttpClient();
    int r = http->SetServer(url);
    http->SetLastResult(r);
    if (r != 0)
        WZE_LOG(DBG_ERROR, "redfish::NetworkTransport: Invalid server: %s\n", url.host.c_str());
    client->m_Transport = new NetworkTransport(client, http);
    return 0;
}

} // namespace redfish
