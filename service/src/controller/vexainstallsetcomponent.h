// One component of the management controller's install set, with members named after the
// controller's component-repository entries in lower case, and the conversions between the
// controller's activation and criticality words and the codes the record stores.
//
// Unlike the namespace records it has no built-in members and stays a plain (not active)
// record, so the database layer makes no table for it although it is registered by name.
#pragma once

#include "hintent.h"

class CKVRAdapter;

class CVEXAInstallSetComponent : public CHIntentInheritor
{
public:
    CVEXAInstallSetComponent();
    // The adapter is not owned and must outlive the record.
    explicit CVEXAInstallSetComponent(CKVRAdapter* adapter);
    CVEXAInstallSetComponent(const CVEXAInstallSetComponent& other) = default;
    ~CVEXAInstallSetComponent() override = default;

    // A clone keeps the adapter; a created record has none.
    CHIntent* clone() const override;
    CHIntent* create() const override;

    CKVRAdapter* adapter() const { return m_adapter; }

    // Codes 1..4 and 1..3; "unknown" for any other code.
    static QString activatesToText(qlonglong code);
    static QString criticalityToText(qlonglong code);
    // The code whose text equals `text` regardless of case; 0 when none does.
    static qlonglong activatesFromText(const QString& text);
    static qlonglong criticalityFromText(const QString& text);

    // Fills `target` from the repository resource at `uri`, field by field; members the
    // resource does not give keep their values. Without an adapter, or when the resource
    // cannot be read, the target is left as it was.
    void loadFromRepository(const QString& uri, const HSharedPtr& target) const;

    // Enters the prototype in the class registry (idempotent).
    static bool registerPrototype();

private:
    CKVRAdapter* m_adapter;
};
