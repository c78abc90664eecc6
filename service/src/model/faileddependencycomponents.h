// One component of the system inventory that failed a dependency check.
#pragma once

#include "hintent.h"

class CFailedDependencyComponents : public CHIntentInheritor
{
public:
    CFailedDependencyComponents();
    CFailedDependencyComponents(const CFailedDependencyComponents& other) = default;
    ~CFailedDependencyComponents() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;

    // Enters the prototype in the class registry (idempotent); see registerNamespaceRecordClasses.
    static bool registerPrototype();
};
