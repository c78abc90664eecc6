// The HTTP client's reading of a response: status line, headers, a counted or chunked body,
// over a real connection to a loopback server that sends the fuzz input and ends sending.
#include "httpclient.h"
#include "url.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Inputs fit the socket buffers, so one thread both serves and reads.
constexpr size_t kMaxInput = 65536;

int listener(uint16_t* port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        abort();
    *port = ntohs(a.sin_port);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    static uint16_t port = 0;
    static const int server = listener(&port);
    static wzsrv::HttpClient* client = [] {
        auto* c = new wzsrv::HttpClient;
        wzsrv::Url url;
        const std::string text = "http://127.0.0.1:" + std::to_string(port) + "/";
        if (!wzsrv::Url::Parse(&url, text.c_str()) || c->SetServer(url) != 0)
            abort();
        return c;
    }();
    wzsrv::HttpRequest request;
    request.method.Assign("GET");
    request.uri.Assign("/redfish/v1/");
    const int sent = client->SendRequest(request);
    // The connection made by the request waits in the listener's queue.
    const int peer = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) {
        int room = int(4 * kMaxInput);
        ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        const uint8_t* p = data;
        size_t left = size;
        while (left > 0) {
            const ssize_t w = ::send(peer, p, left, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            p += w;
            left -= size_t(w);
        }
        ::shutdown(peer, SHUT_WR);
    }
    wzsrv::HttpResponse response;
    if (sent == 0 && peer >= 0)
        client->ReceiveResponse(&response);
    client->Close();
    if (peer >= 0)
        ::close(peer);
    response.Release();
    request.Release();
    return 0;
}
