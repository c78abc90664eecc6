// The agent's tool page (root page of its namespace "wzzuvo").
// A page holds whatever members its content brings; the class gives it its kind.
#pragma once

#include "hintent.h"

class CWZToolsNS : public CHIntentInheritor
{
public:
    CWZToolsNS();
    CWZToolsNS(const CWZToolsNS& other) = default;
    ~CWZToolsNS() override = default;
    // Any record may be assigned to a page: class name and members are replaced.
    CWZToolsNS& operator=(const CWZToolsNS& other) = default;
    CHIntent& operator=(const CHIntent& other) override { return CHIntent::operator=(other); }

    CHIntent* clone() const override { return new CWZToolsNS(*this); }
    CHIntent* create() const override { return new CWZToolsNS(); }

    // Whether the page may be used; logs each member it rejects (the option rules' messages
    // are logged, not printed: the page is not the operator's own options).
    bool validate() const;
    // The members the checks reject, in check order (empty: the page may be used).
    QStringList invalidMembers() const;
};
