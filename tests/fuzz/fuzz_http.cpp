// The HTTP client's reading of a response: status line, headers, a counted or chunked body,
// over a real connection to a loopback server that sends the fuzz input and closes.
#include "httpclient.h"
#include "url.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

struct Server {
    int listener = -1;
    uint16_t port = 0;
    std::mutex lock;
    std::condition_variable changed;
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool armed = false; // an input waits to be taken
    bool busy = false;  // the server is sending the input

    Server()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            abort();
        port = ntohs(a.sin_port);
        std::thread([this] { run(); }).detach();
    }

    // One connection per input: the input, the end of sending, then whatever the client sent.
    void run()
    {
        for (;;) {
            int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::unique_lock<std::mutex> g(lock);
            changed.wait(g, [this] { return armed; });
            armed = false;
            busy = true;
            const uint8_t* p = data;
            size_t left = size;
            g.unlock();
            while (left > 0) {
                ssize_t w = ::send(c, p, left, MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                p += w;
                left -= size_t(w);
            }
            ::shutdown(c, SHUT_WR);
            char sink[4096];
            while (::recv(c, sink, sizeof sink, 0) > 0) {
            }
            ::close(c);
            g.lock();
            busy = false;
            changed.notify_all();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Server server;
    static wzsrv::HttpClient* client = [] {
        auto* c = new wzsrv::HttpClient;
        wzsrv::Url url;
        std::string text = "http://127.0.0.1:" + std::to_string(server.port) + "/";
        if (!wzsrv::Url::Parse(&url, text.c_str()) || c->SetServer(url) != 0)
            abort();
        return c;
    }();
    {
        std::lock_guard<std::mutex> g(server.lock);
        server.data = data;
        server.size = size;
        server.armed = true;
    }
    server.changed.notify_all();
    wzsrv::HttpRequest request;
    request.method.Assign("GET");
    request.uri.Assign("/redfish/v1/");
    wzsrv::HttpResponse response;
    if (client->SendRequest(request) == 0)
        client->ReceiveResponse(&response);
    client->Close();
    response.Release();
    request.Release();
    // The input stays the server's until it has sent it and seen the connection end.
    std::unique_lock<std::mutex> g(server.lock);
    server.armed = false; // not taken: no connection was made
    server.changed.wait(g, [] { return !server.busy; });
    return 0;
}
