// The REST engine served over HTTPS on a loopback port, for the library's network road.
// Controls:
//   rest.https.start CERT KEY   (re)starts the listener on 127.0.0.1 with that certificate
//                               chain and key (PEM files); answers the port number
//   rest.https.stop
//   rest.https.connections      number of connections accepted so far
// Settings:
//   rest.https.chunked  "5,3": answer bodies in chunks of those sizes (the rest in one more)
//   rest.https.keepalive "0": close after every answer even when the client asks to keep it
//   rest.https.clientca  PEM CA file (read at start): a client certificate is asked for, and
//                        one that chains to it logs in through "/html/login_cert.html"
// Every answer carries Content-Length or chunked encoding: the client never reads to the end
// of the connection.
#include "rest.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexad
{

namespace
{

constexpr size_t kMaxHead = 65536;
constexpr size_t kMaxBody = 64u << 20;
constexpr int kIoTimeoutSeconds = 10;

std::string lowerText(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Header value by name from a head text ("Name: value" lines).
std::string headerOf(const std::string& head, const std::string& name)
{
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t c = line.find(':');
        if (c != std::string::npos && lowerText(line.substr(0, c)) == lowerText(name)) {
            std::string v = line.substr(c + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    }
    return std::string();
}

bool writeAll(SSL* ssl, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        int n = SSL_write(ssl, s.data() + done, int(s.size() - done));
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The engine's answer re-framed: its own length header replaced by the listener's framing.
std::string frame(const Bytes& answer, bool keepAlive)
{
    std::string text(answer.begin(), answer.end());
    size_t end = text.find("\r\n\r\n");
    std::string head = end == std::string::npos ? text : text.substr(0, end);
    std::string body = end == std::string::npos ? std::string() : text.substr(end + 4);
    std::istringstream in(head);
    std::string line, out;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string name = lowerText(line.substr(0, line.find(':')));
        if (name == "content-length" || name == "connection" || name == "transfer-encoding")
            continue;
        out += line + "\r\n";
    }
    out += keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
    std::string chunks = setting("rest.https.chunked");
    if (chunks.empty()) {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return out;
    }
    out += "Transfer-Encoding: chunked\r\n\r\n";
    size_t at = 0;
    std::istringstream sizes(chunks);
    std::string item;
    char hex[32];
    while (std::getline(sizes, item, ',') && at < body.size()) {
        size_t n = std::min(size_t(std::strtoul(item.c_str(), nullptr, 10)), body.size() - at);
        if (n == 0)
            continue;
        std::snprintf(hex, sizeof hex, "%zx;ext=1\r\n", n);
        out += hex + body.substr(at, n) + "\r\n";
        at += n;
    }
    if (at < body.size()) {
        std::snprintf(hex, sizeof hex, "%zx\r\n", body.size() - at);
        out += hex + body.substr(at) + "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

class Listener
{
public:
    ~Listener() { stop(); }

    std::string start(const std::string& cert, const std::string& key)
    {
        stop();
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx)
            return "error: no TLS context";
        if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            return "error: cannot load " + cert + " / " + key;
        }
        std::string clientCa = setting("rest.https.clientca");
        if (!clientCa.empty()) {
            if (SSL_CTX_load_verify_locations(ctx, clientCa.c_str(), nullptr) != 1) {
                SSL_CTX_free(ctx);
                return "error: cannot load " + clientCa;
            }
            // Asked for, not required: clients without one still get an answer.
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::pipe(m_wake) != 0) {
            if (fd >= 0)
                ::close(fd);
            SSL_CTX_free(ctx);
            return "error: cannot listen";
        }
        m_ctx = ctx;
        m_fd = fd;
        // OpenSSL registered its clean-up at exit when the context was made; this one is
        // registered later, so it runs first and no connection outlives the library.
        static std::once_flag once;
        std::call_once(once, [] { std::atexit(&stopAtExit); });
        m_thread = std::thread([this] { run(); });
        return std::to_string(ntohs(a.sin_port));
    }

    void stop()
    {
        if (m_thread.joinable()) {
            char c = 0;
            if (::write(m_wake[1], &c, 1) < 0) {
            }
            m_thread.join();
        }
        {
            std::lock_guard<std::mutex> lock(m_connLock);
            for (int fd : m_open)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : m_workers)
            t.join();
        m_workers.clear();
        for (int* fd : {&m_fd, &m_wake[0], &m_wake[1]}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        if (m_ctx)
            SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }

    unsigned long connections() const { return m_connections; }
    static void stopAtExit();

private:
    void run()
    {
        // A client that went away must not end the stand-in: writes to it fail with EPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0)
                continue;
            if (p[1].revents)
                return;
            if (!(p[0].revents & POLLIN))
                continue;
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++m_connections;
            timeval tv{kIoTimeoutSeconds, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            // One thread per connection: a client that keeps its connection open does not
            // hold up the next one.
            {
                std::lock_guard<std::mutex> lock(m_connLock);
                m_open.insert(c);
            }
            m_workers.emplace_back([this, c] {
                serve(c);
                std::lock_guard<std::mutex> lock(m_connLock);
                m_open.erase(c);
                ::close(c);
            });
        }
    }

    void serve(int fd)
    {
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            serviceLog("rest", "https handshake failed");
            ERR_clear_error();
            SSL_free(ssl);
            return;
        }
        X509* peer = SSL_get1_peer_certificate(ssl);
        bool certified = peer && SSL_get_verify_result(ssl) == X509_V_OK;
        if (peer)
            X509_free(peer);
        std::string pending;
        char buf[16384];
        for (;;) {
            size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                if (pending.size() > kMaxHead)
                    goto done;
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0)
                    goto done;
                pending.append(buf, size_t(n));
            }
            std::string head = pending.substr(0, end + 4);
            std::string cl = headerOf(head, "Content-Length");
            size_t want = cl.empty() ? 0 : size_t(std::strtoull(cl.c_str(), nullptr, 10));
            if (want > kMaxBody)
                goto done;
            while (pending.size() < end + 4 + want) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0)
                    goto done;
                pending.append(buf, size_t(n));
            }
            std::string request = pending.substr(0, end + 4 + want);
            pending.erase(0, end + 4 + want);
            bool keep = lowerText(headerOf(head, "Connection")) == "keep-alive" &&
                        setting("rest.https.keepalive") != "0";
            Bytes answer = restAnswer(certified ? kNodeClientCertificate : kNodeNetwork,
                                      Bytes(request.begin(), request.end()));
            if (!writeAll(ssl, frame(answer, keep)) || !keep)
                break;
        }
    done:
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }

    SSL_CTX* m_ctx = nullptr;
    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::vector<std::thread> m_workers;
    std::mutex m_connLock;
    std::set<int> m_open;
    std::atomic<unsigned long> m_connections{0};
};

std::mutex g_lock;

Listener& listener()
{
    static Listener l;
    return l;
}

void Listener::stopAtExit()
{
    std::lock_guard<std::mutex> lock(g_lock);
    listener().stop();
}

struct Controls {
    Controls()
    {
        registerControl("rest.https.start", [](const std::string& args) {
            std::istringstream in(args);
            std::string cert, key;
            if (!(in >> cert >> key))
                return std::string("error: rest.https.start CERT KEY");
            std::lock_guard<std::mutex> lock(g_lock);
            return listener().start(cert, key);
        });
        registerControl("rest.https.stop", [](const std::string&) {
            std::lock_guard<std::mutex> lock(g_lock);
            listener().stop();
            return std::string("ok");
        });
        registerControl("rest.https.connections", [](const std::string&) {
            return std::to_string(listener().connections());
        });
    }
} const g_controls;

} // namespace

} // namespace vexad
