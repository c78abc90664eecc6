/*
 * Gives the task queue page its class name and adds no members.
 */
#include "vexataskqueuens.h"

CVEXATaskQueueNS::CVEXATaskQueueNS()
{
    setClassName(QStringLiteral("CVEXATaskQueueNS"));
}
