// Syslog stand-in: a datagram socket at the given path; every datagram that arrives is appended
// to the record file as one line (line feeds inside a datagram become "\n" text), so tests can
// assert on exactly what was sent.
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static volatile sig_atomic_t g_stop = 0;
static void onSignal(int)
{
    g_stop = 1;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOCKET RECORDFILE\n", argv[0]);
        return 2;
    }
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
    unlink(argv[1]);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("syslogd: bind");
        return 1;
    }
    FILE* out = std::fopen(argv[2], "a");
    if (!out) {
        std::perror("syslogd: record file");
        return 1;
    }
    char buf[65536];
    while (!g_stop) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0)
            continue;
        std::string line;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n')
                line += "\\n";
            else
                line += buf[i];
        }
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    }
    unlink(argv[1]);
    return 0;
}
