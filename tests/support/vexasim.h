// Starts the controller stand-in (zuvo-vexad) inside the sandbox: it serves the controller
// driver's device nodes under /vmfs/devices/char/vmkdriver through FUSE. Its folder
// (/sim/vexa) holds the profile applied at start, the control socket and the packet log.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <sys/types.h>

namespace zuvotest
{

class VexaSim
{
public:
    VexaSim() = default;
    ~VexaSim() { stop(); }
    VexaSim(const VexaSim&) = delete;
    VexaSim& operator=(const VexaSim&) = delete;

    // Writes the profile (control lines such as "nodes 4", "poll off", "node 1 deny",
    // "fault cmd=0x0FFF badseq n=3") and starts the daemon; waits, bounded, until the mount is
    // in place and the nodes can be seen. False with error() on failure.
    bool start(const QStringList& profile = QStringList(),
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
    // SIGTERM, a bounded wait, then SIGKILL and a lazy unmount if it did not go.
    void stop();
    bool running() const { return m_pid > 0; }
    QString error() const { return m_error; }

    // One control line at run time; the answer ("ok", "error: ..."), empty when none came.
    QString control(const QString& line);
    // Lines of the packet log; those containing `filter` when given.
    QStringList packets(const QString& filter = QString()) const;
    // Requests the host wrote ("node=N in ...").
    QStringList requests() const { return packets(" in "); }
    void clearPackets();
    // Waits, bounded, until every node the host opened is closed again (the channel module's
    // support check, a status query on a node of its own, runs when its first channel is
    // made), then empties the packet log. False when a node stayed open.
    bool clearPacketsOnceClosed();

    // Profile lines of a controller the host does not secure channels with (generation 4, no
    // channel security): every packet travels and is logged in clear. The default profile is a
    // secured generation-5 controller in the Production state.
    static QStringList plainProfile() { return {"set zark.generation 4"}; }

    static QString stateDir();
    static QString deviceDir();
    static QString nodePath(int n);
    // Empty when the stand-in can run here, else the reason.
    static QString unavailableReason();

private:
    pid_t m_pid = -1;
    QString m_error;
};

} // namespace zuvotest

#define ZUVO_REQUIRE_VEXASIM()                                                                     \
    do {                                                                                           \
        QString why_ = zuvotest::VexaSim::unavailableReason();                                     \
        if (!why_.isEmpty())                                                                       \
            GTEST_SKIP() << why_.toStdString();                                                    \
    } while (0)
