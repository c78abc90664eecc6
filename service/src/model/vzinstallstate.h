// The install state the agent reports to the console (member InstallState of CVZData); State
// holds the console's words.
#pragma once

#include "hintent.h"

class CVZInstallState : public CHIntentInheritor
{
public:
    CVZInstallState();
    CVZInstallState(const CVZInstallState& other) = default;
    ~CVZInstallState() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;

    // Enters the prototype in the class registry (idempotent); see registerNamespaceRecordClasses.
    static bool registerPrototype();
};
