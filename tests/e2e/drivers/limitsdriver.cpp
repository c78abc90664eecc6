// The agent's own program with a shorter deploy limit, for the tests of a run at its limit: the
// entry point of the build (compiled in here under another name) after the limit's seam is set
// from ZUVO_DRIVER_DEPLOY_LIMIT_MS. The tests install it in the agent's place; the agent itself
// has no such setting and reads no switch for it.
#include "wzkormadapter.h"

#include <QString>

int zuvoAgentMain(int argc, char** argv);

int main(int argc, char** argv)
{
    bool ok = false;
    const int limitMs = qEnvironmentVariable("ZUVO_DRIVER_DEPLOY_LIMIT_MS").toInt(&ok);
    if (ok && limitMs > 0)
        CWZKORMAdapter::setDeployLimitMs(limitMs);
    return zuvoAgentMain(argc, argv);
}
