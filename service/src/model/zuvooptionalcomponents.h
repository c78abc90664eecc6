// Which optional agent components are wanted (member OptionalComponents of CZUVOSettingsData).
// Not registered: it exists only inside the settings record and has no table.
#pragma once

#include "hintent.h"

class CZUVOOptionalComponents : public CHIntentInheritor
{
public:
    CZUVOOptionalComponents();
    CZUVOOptionalComponents(const CZUVOOptionalComponents& other) = default;
    ~CZUVOOptionalComponents() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;
};
