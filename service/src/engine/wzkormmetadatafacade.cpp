/*
 * Answers the adapter's questions by passing them unchanged to the metadata object, with the
 * controller questions going through its kvrInterface() to the adapter there. The pointer is used
 * without a null check, so it must be valid from the first call on, and the controller calls also
 * need kvrInterface() to return an object. Results and error codes come back as they are.
 */
#include "wzkormmetadatafacade.h"

#include "kvradapter.h"
#include "kvrinterface.h"
#include "metadatainterface.h"

CWZKORMMetadataFacade::CWZKORMMetadataFacade(MetadataInterface* metadata) : m_metadata(metadata) {}

QString CWZKORMMetadataFacade::getString(const QString& nameSpace, const QString& property)
{
    return m_metadata->getString(nameSpace, property);
}

bool CWZKORMMetadataFacade::getBool(const QString& nameSpace, const QString& property)
{
    return m_metadata->getBool(nameSpace, property);
}

HSharedPtr CWZKORMMetadataFacade::getHIntent(const QString& nameSpace, const QString& property)
{
    return m_metadata->getHIntent(nameSpace, property);
}

void CWZKORMMetadataFacade::getCredentials(QString& username, QString& password)
{
    m_metadata->kvrInterface()->adapter().getCredentials(username, password);
}

int CWZKORMMetadataFacade::checkTPMModule()
{
    return m_metadata->kvrInterface()->adapter().checkTPMModule();
}

int CWZKORMMetadataFacade::getSecurityState(QString& state)
{
    return m_metadata->kvrInterface()->adapter().getSecurityState(state);
}

int CWZKORMMetadataFacade::addAdditionalMessageID(const QString& messageId,
                                                  const QString& messageArgs, bool hasArgs)
{
    // messageArgs is passed on even when hasArgs is false, so the receiver has to go by the flag.
    return m_metadata->addAdditionalMessageID(messageId, messageArgs, hasArgs);
}
