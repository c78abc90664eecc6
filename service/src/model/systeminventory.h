// The record of the system inventory "SystemInventory": outcome flags and counts of the last
// deploy. `hasFailedDependency` (lower-case h) is the declared key of the stored format; the
// flag the deploy writes is `HasFailedDependencies`, declared when first stored, after which
// the record carries both. The two component members are declared as single sub-records;
// readers take them as lists.
#pragma once

#include "hintent.h"

class CSystemInventory : public CHIntentInheritor
{
public:
    CSystemInventory();
    CSystemInventory(const CSystemInventory& other) = default;
    ~CSystemInventory() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;

    // Enters the prototype in the class registry (idempotent), and those of its two component
    // classes; see registerNamespaceRecordClasses.
    static bool registerPrototype();
};
