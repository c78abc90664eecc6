// The console's firmware and driver baseline page in "wzserversettings".
// A page holds whatever members its content brings; the class gives it its kind.
#pragma once

#include "hintent.h"

class COperatingSystemSettingsNS : public CHIntentInheritor
{
public:
    COperatingSystemSettingsNS();
    COperatingSystemSettingsNS(const COperatingSystemSettingsNS& other) = default;
    ~COperatingSystemSettingsNS() override = default;
    // Any record may be assigned to a page: class name and members are replaced.
    COperatingSystemSettingsNS& operator=(const COperatingSystemSettingsNS& other) = default;
    CHIntent& operator=(const CHIntent& other) override { return CHIntent::operator=(other); }

    CHIntent* clone() const override { return new COperatingSystemSettingsNS(*this); }
    CHIntent* create() const override { return new COperatingSystemSettingsNS(); }
};
