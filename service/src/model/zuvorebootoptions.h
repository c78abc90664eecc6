// What to do about a reboot after a deploy (member RebootOptions of CZUVOSettingsData).
// Not registered: it exists only inside the settings record and has no table.
#pragma once

#include "hintent.h"

class CZUVORebootOptions : public CHIntentInheritor
{
public:
    CZUVORebootOptions();
    CZUVORebootOptions(const CZUVORebootOptions& other) = default;
    ~CZUVORebootOptions() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;
};
