// The update-manager adapter's view of the agent's state over the metadata facade and the
// process's controller adapter: what a command hands to CWZKORMAdapter.
#pragma once

#include "wzkormmetadata.h"

class MetadataInterface;

class CWZKORMMetadataFacade : public CWZKORMMetadata
{
public:
    // Not owned; both outlive the update-manager adapter.
    explicit CWZKORMMetadataFacade(MetadataInterface* metadata);

    QString getString(const QString& nameSpace, const QString& property) override;
    bool getBool(const QString& nameSpace, const QString& property) override;
    HSharedPtr getHIntent(const QString& nameSpace, const QString& property) override;
    void getCredentials(QString& username, QString& password) override;
    int checkTPMModule() override;
    int getSecurityState(QString& state) override;
    int addAdditionalMessageID(const QString& messageId, const QString& messageArgs,
                               bool hasArgs) override;

private:
    MetadataInterface* m_metadata;
};
