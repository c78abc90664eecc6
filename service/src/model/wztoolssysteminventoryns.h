// The agent's system-inventory page in "wzzuvo"; starts with its two link members.
// A page holds whatever members its content brings; the class gives it its kind.
#pragma once

#include "hintent.h"

class CWZToolsSystemInventoryNS : public CHIntentInheritor
{
public:
    CWZToolsSystemInventoryNS();
    CWZToolsSystemInventoryNS(const CWZToolsSystemInventoryNS& other) = default;
    ~CWZToolsSystemInventoryNS() override = default;
    // Any record may be assigned to a page: class name and members are replaced.
    CWZToolsSystemInventoryNS& operator=(const CWZToolsSystemInventoryNS& other) = default;
    CHIntent& operator=(const CHIntent& other) override { return CHIntent::operator=(other); }

    CHIntent* clone() const override { return new CWZToolsSystemInventoryNS(*this); }
    CHIntent* create() const override { return new CWZToolsSystemInventoryNS(); }
};
