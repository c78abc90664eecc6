// The record of the console's server-settings baseline page "WzServerSettings": baseline URI,
// the switch for controller-queued updates, install state, install schedule and install type.
#pragma once

#include "hintent.h"

class CVZData : public CHIntentInheritor
{
public:
    CVZData();
    CVZData(const CVZData& other) = default;
    ~CVZData() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;

    // Enters the prototype in the class registry (idempotent); see registerNamespaceRecordClasses.
    static bool registerPrototype();
};
