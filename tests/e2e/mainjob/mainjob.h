// The main job end to end, one driver for the run command and the e2e test: the agent installed
// as on a host against the stand-ins, a queued update carried from the controller's task queue
// and a signed baseline from virtual media to their published results, then the service stopped.
//
// Each milestone prints one line, "[  12.3s] <milestone>: <the log or stand-in line proving it>".
// A milestone missed within its bound prints what was awaited, the last agent log lines and the
// stand-ins' last requests, and the run ends with 1.
#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace mainjob
{

struct Options {
    // Empty: the main job. Otherwise a failure variant (see variants()).
    QString variant;
};

// Names of the failure variants, one a line, for the run command's help.
QString variants();

// Runs inside the sandbox (tests/sandbox/sandbox.sh): 0 when every milestone was reached and the
// stand-ins' records match, 1 otherwise, 77 when the sandbox lacks what the run needs.
int run(const Options& options, QTextStream& out);
// A one-off run: the agent's exit code, its console the caller's. The world (the installed and
// registered agent, Mode "ondemand", the controller's pages) is made on the first run and kept
// in the sandbox's kept directories (sandbox.sh --keep); each run starts the agent's service
// for its length and keeps the controller's pages as the run left them.
int oneOff(const QStringList& agentArgs, QTextStream& out);

} // namespace mainjob
