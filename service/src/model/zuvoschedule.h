// The agent's deploy schedule (member Schedule of CZUVOSettingsData).
#pragma once

#include "hintent.h"

class CZUVOSchedule : public CHIntentInheritor
{
public:
    CZUVOSchedule();
    CZUVOSchedule(const CZUVOSchedule& other) = default;
    ~CZUVOSchedule() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;

    // Enters the prototype in the class registry (idempotent); see registerNamespaceRecordClasses.
    static bool registerPrototype();
};
