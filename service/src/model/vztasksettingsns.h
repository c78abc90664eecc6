// The console's task-settings page in "wzserversettings".
// A page holds whatever members its content brings; the class gives it its kind.
#pragma once

#include "hintent.h"

class CVZTaskSettingsNS : public CHIntentInheritor
{
public:
    CVZTaskSettingsNS();
    CVZTaskSettingsNS(const CVZTaskSettingsNS& other) = default;
    ~CVZTaskSettingsNS() override = default;
    // Any record may be assigned to a page: class name and members are replaced.
    CVZTaskSettingsNS& operator=(const CVZTaskSettingsNS& other) = default;
    CHIntent& operator=(const CHIntent& other) override { return CHIntent::operator=(other); }

    CHIntent* clone() const override { return new CVZTaskSettingsNS(*this); }
    CHIntent* create() const override { return new CVZTaskSettingsNS(); }

    // Whether the page may be used; logs each member it rejects.
    bool validate() const;
};
