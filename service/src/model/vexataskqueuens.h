// The controller's update task queue (read only).
// A page holds whatever members its content brings; the class gives it its kind.
#pragma once

#include "hintent.h"

class CVEXATaskQueueNS : public CHIntentInheritor
{
public:
    CVEXATaskQueueNS();
    CVEXATaskQueueNS(const CVEXATaskQueueNS& other) = default;
    ~CVEXATaskQueueNS() override = default;
    // Any record may be assigned to a page: class name and members are replaced.
    CVEXATaskQueueNS& operator=(const CVEXATaskQueueNS& other) = default;
    CHIntent& operator=(const CHIntent& other) override { return CHIntent::operator=(other); }

    CHIntent* clone() const override { return new CVEXATaskQueueNS(*this); }
    CHIntent* create() const override { return new CVEXATaskQueueNS(); }
};
