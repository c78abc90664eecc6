// The agent's task-settings page in "wzzuvo".
// A page holds whatever members its content brings; the class gives it its kind.
#pragma once

#include "hintent.h"

class CTaskSettingsNS : public CHIntentInheritor
{
public:
    CTaskSettingsNS();
    CTaskSettingsNS(const CTaskSettingsNS& other) = default;
    ~CTaskSettingsNS() override = default;
    // Any record may be assigned to a page: class name and members are replaced.
    CTaskSettingsNS& operator=(const CTaskSettingsNS& other) = default;
    CHIntent& operator=(const CHIntent& other) override { return CHIntent::operator=(other); }

    CHIntent* clone() const override { return new CTaskSettingsNS(*this); }
    CHIntent* create() const override { return new CTaskSettingsNS(); }

    // Whether the page may be used; logs each member it rejects.
    bool validate() const;
};
