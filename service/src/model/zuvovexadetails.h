// The record of the agent's connection to the management controller: one per installation,
// kept only in its local JSON file. The credential members hold the encrypted forms the
// controller REST access writes; nothing here reads or logs their values.
#pragma once

#include "hintent.h"

class CZUVOVexaDetails : public CHIntentInheritor
{
public:
    CZUVOVexaDetails();
    CZUVOVexaDetails(const CZUVOVexaDetails& other) = default;
    ~CZUVOVexaDetails() override = default;

    CHIntent* clone() const override;
    CHIntent* create() const override;

    // Enters the prototype in the class registry (idempotent). It also runs at static
    // initialisation, but only when the linker keeps this object file: a program that needs
    // the class by name (the database tables, the migration's default record) before it uses
    // the class directly calls this first.
    static bool registerPrototype();
};
