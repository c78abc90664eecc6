// Install-mode switches (member InstallationOptions of CZUVOSettingsData).
// Not registered: it exists only inside the settings record and has no table.
#pragma once

#include "hintent.h"

class CZUVOInstallationOptions : public CHIntentInheritor
{
public:
    CZUVOInstallationOptions();
    CZUVOInstallationOptions(const CZUVOInstallationOptions& other) = default;
    ~CZUVOInstallationOptions() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;
};
