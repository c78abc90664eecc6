// The deploy-results page in "wzzuvo". No operation of the agent builds one yet; the class keeps
// the page kind beside the others.
// A page holds whatever members its content brings; the class gives it its kind.
#pragma once

#include "hintent.h"

class CWZToolsDeployResultNS : public CHIntentInheritor
{
public:
    CWZToolsDeployResultNS();
    CWZToolsDeployResultNS(const CWZToolsDeployResultNS& other) = default;
    ~CWZToolsDeployResultNS() override = default;
    // Any record may be assigned to a page: class name and members are replaced.
    CWZToolsDeployResultNS& operator=(const CWZToolsDeployResultNS& other) = default;
    CHIntent& operator=(const CHIntent& other) override { return CHIntent::operator=(other); }

    CHIntent* clone() const override { return new CWZToolsDeployResultNS(*this); }
    CHIntent* create() const override { return new CWZToolsDeployResultNS(); }
};
