/*
 * Forwards the adapter's and the watcher's questions to the metadata facade, one at a time. Each
 * call holds the same mutex until the facade has answered, and the controller questions go on
 * through kvrInterface() to its adapter under that lock. The mutex isn't recursive, so a method
 * here must not call another one of this class: it would wait for itself.
 */
#include "wzkormmetadatabridge.h"

#include "kvradapter.h"
#include "kvrinterface.h"
#include "metadatainterface.h"

CWZKORMMetadataBridge::CWZKORMMetadataBridge(MetadataInterface& metadata) : m_metadata(metadata) {}

QString CWZKORMMetadataBridge::getString(const QString& nameSpace, const QString& property)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_metadata.getString(nameSpace, property);
}

bool CWZKORMMetadataBridge::getBool(const QString& nameSpace, const QString& property)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_metadata.getBool(nameSpace, property);
}

HSharedPtr CWZKORMMetadataBridge::getHIntent(const QString& nameSpace, const QString& property)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_metadata.getHIntent(nameSpace, property);
}

void CWZKORMMetadataBridge::getCredentials(QString& username, QString& password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lock covers the whole chain, including the lookup of the adapter, and both output values
    // are written before it is released.
    m_metadata.kvrInterface()->adapter().getCredentials(username, password);
}

int CWZKORMMetadataBridge::checkTPMModule()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_metadata.kvrInterface()->adapter().checkTPMModule();
}

int CWZKORMMetadataBridge::getSecurityState(QString& state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_metadata.kvrInterface()->adapter().getSecurityState(state);
}

int CWZKORMMetadataBridge::addAdditionalMessageID(const QString& messageId,
                                                  const QString& messageArgs, bool hasArgs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without arguments an empty text is passed on, whatever messageArgs holds.
    return m_metadata.addAdditionalMessageID(messageId, hasArgs ? messageArgs : QString(), hasArgs);
}
