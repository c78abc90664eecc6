// The agent's state as the update-manager adapter and its progress watcher read it, over the
// metadata facade and the controller adapter behind it. The facade takes no lock of its own
// and the watcher calls in from its thread, so every call here is serialised.
#pragma once

#include "wzkormmetadata.h"

#include <mutex>

class MetadataInterface;

class CWZKORMMetadataBridge : public CWZKORMMetadata
{
public:
    // metadata: the command's facade, not owned; it outlives the bridge.
    explicit CWZKORMMetadataBridge(MetadataInterface& metadata);

    QString getString(const QString& nameSpace, const QString& property) override;
    bool getBool(const QString& nameSpace, const QString& property) override;
    HSharedPtr getHIntent(const QString& nameSpace, const QString& property) override;
    void getCredentials(QString& username, QString& password) override;
    int checkTPMModule() override;
    int getSecurityState(QString& state) override;
    int addAdditionalMessageID(const QString& messageId, const QString& messageArgs,
                               bool hasArgs) override;

private:
    MetadataInterface& m_metadata;
    std::mutex m_mutex;
};
