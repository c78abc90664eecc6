// Runs a host program without a shell: an argument list, both output streams into one file
// (replaced or appended), a working directory of the child's own, and a time limit after which
// the child's whole process group is ended, so a hung package leaves nothing running.
#pragma once

#include <QString>
#include <QStringList>

class CHostProcess
{
public:
    enum OutputMode { ReplaceOutput, AppendOutput };

    struct Result {
        // Exit code, the number of the ending signal, 1 otherwise; 127 when it could not start.
        int status = 127;
        bool started = false;
        bool timedOut = false;
        // The signal that ended the child, 0 when it exited.
        int signal = 0;
        // The child's end could not be waited for (it was reaped elsewhere): no status is known.
        bool waitFailed = false;
        // The agent's stop signal (CStopSignals) that was handed on while the child lived, or
        // that came before it would start (started is then false); 0 for none.
        int stopSignal = 0;
        // Only a child that started and exited by itself in time has a status that is an
        // outcome.
        bool ranToEnd() const
        {
            return started && !timedOut && signal == 0 && !waitFailed && stopSignal == 0;
        }
    };

    // An empty outputFile discards the output; an empty workDir keeps the agent's directory. A
    // program name with a "/" is taken relative to workDir. limitMs below 0: no limit. Outside
    // the service the agent's stop signals go to the child's group while it lives, and the
    // child is then ended as at its limit; one that came before keeps it from starting. A run
    // under a CToolRunRecord scope is recorded while its child is not reaped.
    static Result run(const QString& program, const QStringList& arguments,
                      const QString& outputFile, OutputMode mode, const QString& workDir,
                      int limitMs);

    // The display form of a run for the log: the words joined by blanks, then the redirection.
    static QString commandText(const QString& program, const QStringList& arguments,
                               const QString& redirection, const QString& outputFile);
};
