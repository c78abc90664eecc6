// The record of the agent's tool namespace "WZZUVO": service state, version, mode, polling
// interval, requestor, staging directory and the self-update fields. Its default is the content
// of a fresh local copy; member names are stored keys, letter for letter.
#pragma once

#include "hintent.h"

class CZUVOData : public CHIntentInheritor
{
public:
    CZUVOData();
    CZUVOData(const CZUVOData& other) = default;
    ~CZUVOData() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;

    // Enters the prototype in the class registry (idempotent); see registerNamespaceRecordClasses.
    static bool registerPrototype();
};
