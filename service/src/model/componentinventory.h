// One component of the deploy inventory with its result. RebootRequired is the text "Yes" or
// "No" as the update engine writes it, not a flag.
#pragma once

#include "hintent.h"

class CComponentInventory : public CHIntentInheritor
{
public:
    CComponentInventory();
    CComponentInventory(const CComponentInventory& other) = default;
    ~CComponentInventory() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;

    // Enters the prototype in the class registry (idempotent); see registerNamespaceRecordClasses.
    static bool registerPrototype();
};
