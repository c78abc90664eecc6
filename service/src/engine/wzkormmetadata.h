// What the update-manager adapter and its progress watcher read of the agent's state (namespace
// properties and the controller facts the REST adapter knows) and the progress the watcher
// records. CWZKORMMetadataBridge implements it over the metadata facade (the facade lies below
// this layer); tests hand in their own. The watcher calls addAdditionalMessageID from its own
// thread.
#pragma once

#include "hintent.h"

#include <QString>

class CWZKORMMetadata
{
public:
    virtual ~CWZKORMMetadata() = default;

    // Namespace properties; a missing one reads as the empty text, false or a null record.
    virtual QString getString(const QString& nameSpace, const QString& property) = 0;
    virtual bool getBool(const QString& nameSpace, const QString& property) = 0;
    virtual HSharedPtr getHIntent(const QString& nameSpace, const QString& property) = 0;

    // The controller REST adapter's answers (CKVRAdapter), reached through the facade.
    // The stored controller user name and password in clear; empty when none are stored.
    virtual void getCredentials(QString& username, QString& password) = 0;
    // 0 when the trusted platform module is enabled and present.
    virtual int checkTPMModule() = 0;
    // 0 with the controller's security state, non-zero when it cannot be read.
    virtual int getSecurityState(QString& state) = 0;

    // Appends a record of the message id and its arguments to AdditionalMessageIDs of the
    // settings namespace (the controller side splits the arguments at ","; hasArgs false for
    // none), in the local copy and then on the controller; the controller write's result.
    // Must be safe to call from a second thread while the owner's thread uses the facade.
    virtual int addAdditionalMessageID(const QString& messageId, const QString& messageArgs,
                                       bool hasArgs) = 0;
};
