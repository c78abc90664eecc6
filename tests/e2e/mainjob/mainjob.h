// The main job end to end, one driver for the run command and the e2e test: the agent installed
// as on a host against the stand-ins, a queued update carried from the controller's task queue
// and a signed baseline from virtual media to their published results, then the service stopped.
//
// Each milestone prints one line, "[  12.3s] <milestone>: <the log or stand-in line proving it>".
// A milestone missed within its bound prints what was awaited, the last agent log lines and the
// stand-ins' last requests, and the run ends with 1.
#pragma once

#include <QString>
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

} // namespace mainjob
