/*
 * Gives the deploy-results page its class name and adds no members.
 */
#include "wztoolsdeployresultns.h"

CWZToolsDeployResultNS::CWZToolsDeployResultNS()
{
    setClassName(QStringLiteral("CWZToolsDeployResultNS"));
}
