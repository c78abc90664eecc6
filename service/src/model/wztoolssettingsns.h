// The agent's settings page in "wzzuvo".
// A page holds whatever members its content brings; the class gives it its kind.
#pragma once

#include "hintent.h"

class CWZToolsSettingsNS : public CHIntentInheritor
{
public:
    CWZToolsSettingsNS();
    CWZToolsSettingsNS(const CWZToolsSettingsNS& other) = default;
    ~CWZToolsSettingsNS() override = default;
    // Any record may be assigned to a page: class name and members are replaced.
    CWZToolsSettingsNS& operator=(const CWZToolsSettingsNS& other) = default;
    CHIntent& operator=(const CHIntent& other) override { return CHIntent::operator=(other); }

    CHIntent* clone() const override { return new CWZToolsSettingsNS(*this); }
    CHIntent* create() const override { return new CWZToolsSettingsNS(); }

    // Whether the page may be used; logs each member it rejects (the option rules' messages
    // are logged, not printed: the page is not the operator's own options).
    bool validate() const;
    // The members the checks reject, in check order; a sub-record is named whole.
    QStringList invalidMembers() const;
};
