// The record of the agent's settings namespace "Settings": baseline URIs, request state, message
// ids, the installation, optional-component, reboot and schedule options, operation mode and
// stage retries. Its default is the content of a fresh local copy.
#pragma once

#include "hintent.h"

class CZUVOSettingsData : public CHIntentInheritor
{
public:
    CZUVOSettingsData();
    CZUVOSettingsData(const CZUVOSettingsData& other) = default;
    ~CZUVOSettingsData() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;

    // Enters the prototype in the class registry (idempotent); see registerNamespaceRecordClasses.
    static bool registerPrototype();
};
