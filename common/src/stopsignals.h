// The stop keys of an on-demand run that has written a state saying it works ("Staging",
// "Installing", "verifying", an item "InProgress"): from that write until its outcome is
// written, SIGINT, SIGHUP, SIGTERM and SIGQUIT are recorded instead of ending the agent with the
// state left as it is, and SIGPIPE is ignored (a console whose reader died fails a write, which
// is logged). During a tool run in a process group of its own they are handed on to that
// group; outside one the command stops at its next step and records its outcome as a failure
// that names the signal. The service has its own stop, which never ends a running install: in
// it nothing here does anything.
#pragma once

#include <QString>
#include <sys/types.h>

class CStopSignals
{
public:
    // Windows nest: the recorded signal lasts until the outermost one closes.
    class Window
    {
    public:
        Window() = default;
        ~Window();
        Window(const Window&) = delete;
        Window& operator=(const Window&) = delete;

        // Opens it (once; later calls do nothing). A signal the agent was started to ignore
        // (nohup) stays ignored. A runner's own window (reraise) that closes as the outermost
        // one with a signal recorded raises it again: a command that writes no working state
        // ends on the key as before, once its tool's group is stopped.
        void open(bool reraise = false);
        bool isOpen() const { return m_open; }

    private:
        bool m_open = false;
        bool m_reraise = false;
    };

    // A tool run's process group, for as long as its leader is not reaped: the stop signals go
    // to the group while the leader has not ended. A signal recorded before the run had its
    // group goes to it at once.
    class Run
    {
    public:
        explicit Run(pid_t leader);
        ~Run();
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;

        // A stop signal was handed on while the leader was alive: the run did not run to its
        // end, whatever status it then ends with. One that came after the leader had ended
        // leaves the run to its own status.
        bool stopped() const;

    private:
        bool m_active = false;
    };

    // The first stop signal recorded in the open window; 0 for none (and always in the service).
    static int signal();
    // Waits ms milliseconds on the clock seam in short slices; false when a stop signal cut it
    // short (or had come before).
    static bool sleepMs(int ms);

    // How the console and the records name a stop: "signal 2".
    static QString signalText(int signal);

    // Whether this process is the service, set once as it starts. Not the service-mode flag:
    // a SET that moves the Mode to an automatic one sets that flag inside an on-demand command
    // (the one the agent runs first when a Mode's service is disabled), whose runs still need
    // their stop keys.
    static void setServiceProcess(bool service);
    static bool isServiceProcess();
};
