// The console's install schedule (member InstallSchedule of CVZData). The page's Recurrence and
// ScheduleStatus are read from the console page itself, not kept here.
#pragma once

#include "hintent.h"

class CVZInstallSchedule : public CHIntentInheritor
{
public:
    CVZInstallSchedule();
    CVZInstallSchedule(const CVZInstallSchedule& other) = default;
    ~CVZInstallSchedule() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;

    // Enters the prototype in the class registry (idempotent); see registerNamespaceRecordClasses.
    static bool registerPrototype();
};
