// CKVRAdapter: registration as a data provider of the controller's KVR service, with the
// agent's pages, message registries and schemas; its undoing, the recovery file of an
// interrupted registration, and the console hint when the controller cannot be used.
#include "kvradapter.h"

#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "restresult.h"
#include "tasksettingsns.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"

#include <QDir>
#include <QFileInfo>

#include <cstdlib>
#include <functional>

namespace
{

// checkEnvironment takes the presence of this file as the sign that the service runs; the process
// itself is not looked up.
const QString kServicePidFile = QStringLiteral("/var/run/vorodu/daemon-zuvo-zuvo.pid");

// Step codes kept in the recovery file.
constexpr int kStepRootPage = 5;
// recoverRegistration tells only the code 1 from the rest, so the three codes here lead to the
// same recovery and differ just in what the file records.
constexpr int kStepSettingsPage = 4;
constexpr int kStepTaskSettings = 2;

QString dataPath(const QString& binDir, const QString& name)
{
    return QDir(binDir).filePath(name);
}

} // namespace

// Runs one step and returns the outcome of its write, not of whatever the step did after it. If
// the step ends before a write is counted, as registerProvider does when its descriptor cannot be
// read, its own code is returned.
template <typename Step> int CKVRAdapter::writeStep(Step step)
{
    // The mutex is held across the step, so that a write from another thread cannot move
    // m_writecount or replace the last outcome between the two readings.
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    const unsigned before = m_writecount;
    const int rc = step();
    // The read-back of a refused write can still find an older page, which is no registration.
    return m_writecount == before ? rc : lastWriteOutcome();
}

// Registers the provider, then creates the pages in a fixed order and publishes registries and
// schemas. A failure of the root, settings or task settings page undoes the registration; trouble
// with the inventory, registries or schemas is only logged. When already registered and not
// forced, it just runs recoverRegistration and returns 0.
int CKVRAdapter::registerWithController(CWZToolsNS& rootPage, CWZToolsSettingsNS& settingsPage,
                                        CHIntent& inventoryPage, bool force)
{
    int result = 0;
    if (force || !m_isregistered) {
        ZUVO_LOG_INFO(QStringLiteral("ZUVO is not registered in VEXA. Registering as a provider"));
        // A page the controller would refuse is found before the provider exists: refused
        // after it, the undo would take the provider and every page away.
        CWZToolsNS root(rootPage);
        // The check works on a completed copy, because the caller's page gets its staging
        // directory and version only later, in createZuvoPage.
        completeZuvoPage(root);
        if (!root.validate() || !settingsPage.validate()) {
            ZUVO_LOG_ERROR(QStringLiteral(
                "A ZUVO page fails its checks, ZUVO is not registered as a provider"));
            recoverRegistration();
            return RestResult::Failed;
        }
        QString etag;
        const int rc = writeStep([&] { return registerProvider(etag); });
        if (rc != 0) {
            // This prints the console hint that fits the failure before the code is returned.
            checkEnvironment();
            ZUVO_LOG_INFO(QStringLiteral("Failed to register ZUVO as external provider"));
            recoverRegistration();
            return rc;
        }
        ZUVO_LOG_INFO(QStringLiteral("VEXA registration successful"));

        // A page the controller still holds is not replaced: a console's change on it would
        // be lost. What the local records hold ahead of it a pull publishes conditionally.
        const auto create = [this](const QString& name, const std::function<int()>& put) {
            // A held page counts as success, so the chain below goes on to the next page.
            if (!isPageHeld(name))
                return writeStep(put);
            ZUVO_LOG_INFO(QStringLiteral("The page %1 is held, it is not replaced")
                              .arg(pageLink(name, QString())));
            return 0;
        };
        // Step stays 0 as long as nothing has failed; a non-zero value starts the undo below and
        // is what the recovery file records.
        int step = 0;
        int stepResult = 0;
        // The chain stops at the first failure: if the settings page is refused, step is 4,
        // stepResult is its code, and neither the inventory nor the task settings are tried.
        if ((stepResult = create(QString(), [&] { return createZuvoPage(rootPage, etag); })) != 0) {
            ZUVO_LOG_ERROR(QStringLiteral("Failed to PUT values to ZUVO.json page"));
            step = kStepRootPage;
        } else if ((stepResult = create(NS_SETTINGS.toLower(), [&] {
                        return createSettingsPage(settingsPage, etag);
                    })) != 0) {
            ZUVO_LOG_ERROR(QStringLiteral("Failed to PUT values to Zuvo Settings page"));
            step = kStepSettingsPage;
        } else {
            // The result is not kept in stepResult, so a refused inventory page does not undo the
            // registration.
            if (create(NS_SYSTEM_INVENTORY.toLower(),
                       [&] { return createSystemInventoryPage(inventoryPage, etag); }) != 0)
                ZUVO_LOG_INFO(QStringLiteral(
                    "Unable to PUT default value in wzzuvo/systeminventory namespace"));
            CTaskSettingsNS taskSettings;
            if ((stepResult = writeStep([&] { return putInitialTaskSettings(taskSettings); })) !=
                0) {
                ZUVO_LOG_ERROR(
                    QStringLiteral("Failed to PUT values to %1 registries").arg(m_registrylinken));
                step = kStepTaskSettings;
            } else {
                // Registries and schemas come last, after the pages that can cause an undo, and
                // their failure leaves the provider registered.
                if (registerMessageRegistries() != 0)
                    ZUVO_LOG_WARN(QStringLiteral("Failed to PUT values to %1 registries")
                                      .arg(m_registrylinken));
                if (registerSchemas() != 0)
                    ZUVO_LOG_WARN(QStringLiteral("Failed to PUT values to %1 schemas")
                                      .arg(m_schemalinksen[0]));
            }
        }

        bool registered = true;
        if (step != 0) {
            ZUVO_LOG_INFO(QStringLiteral(
                "Failed to create one of the ZUVO pages, trying to deregister ZUVO provider"));
            // The undo removes the provider itself; the pages created before the failing step are
            // not deleted one by one.
            const int undo = deregisterProvider(etag);
            if (undo == 0) {
                ZUVO_LOG_INFO(QStringLiteral("ZUVO provider deregistered successfully"));
                // The registration did not happen: the failing step's code is the result and
                // the next call tries again.
                result = stepResult;
                registered = false;
            } else {
                ZUVO_LOG_ERROR(QStringLiteral("Failed to deregister the external provider ZUVO"));
                // The provider could not be removed, so the failing step is written down. For a
                // refused settings page the file holds RegisterSequence 4.
                CHIntent sequence;
                sequence.setLongLong(QStringLiteral("RegisterSequence"), step);
                const QString path = dataPath(m_bindir, ZUVO_REGISTER_SEQUENCE_FILE);
                if (CGlobal::writeTextFile(sequence.toJson(), path))
                    ZUVO_LOG_ERROR(QStringLiteral("Recovery file %1 is created").arg(path));
                else
                    ZUVO_LOG_ERROR(QStringLiteral("Recovery file %1 creation failed").arg(path));
                ZUVO_LOG_INFO(
                    QStringLiteral("Internal error occurred while ZUVO provider registration, but "
                                   "not able to deregister ZUVO provider"));
                // The caller gets the code of the failed undo here, not that of the page that
                // failed first.
                result = undo;
                registered = false;
            }
        }
        if (registered) {
            ZUVO_LOG_INFO(QStringLiteral("Namespace path=%1\n").arg(m_zuvonslink));
            // Set only when step stayed 0, so after a failure the next call registers again even
            // without force.
            m_isregistered = true;
        }
    }
    // Runs on every path that gets this far, so a recovery file written just above is already
    // picked up in the same call.
    recoverRegistration();
    return result;
}

int CKVRAdapter::registerProvider(QString& etag)
{
    // The working directory belongs to the whole process and is not set back afterwards.
    QDir::setCurrent(QStringLiteral("/opt/zuvo/bin/"));
    CHIntent descriptor;
    const QString path = dataPath(m_bindir, m_providerfile);
    // An empty descriptor would register a provider without resources.
    if (getHIntentFromJSONFile(path, descriptor) != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to read from file %1").arg(path));
        return 1;
    }
    QString response;
    // The descriptor file is posted as the request body; the provider's link is not taken from the
    // answer but looked up later by findProviderLink.
    return performOperation(REDFISH_OP_RAWPOST, m_providerslink, response, etag, descriptor);
}

// Sends one data file from the program's folder as it is stored. The buffer comes from
// readFileToBuffer and belongs to this function after a successful read.
int CKVRAdapter::putCompressedDataFile(const QString& file, const QString& link)
{
    char* buffer = nullptr;
    long length = 0;
    const int read = CGlobal::readFileToBuffer(dataPath(m_bindir, file), buffer, length);
    if (read != 0)
        return read;
    const int rc =
        putCompressedFile(REDFISH_OP_RAWPUT, link, QString(), buffer, static_cast<int>(length));
    // The buffer is released before the result is looked at, so both outcomes free it. It goes
    // through free, so readFileToBuffer must keep allocating with malloc and not with new.
    std::free(buffer);
    if (rc != 0)
        ZUVO_LOG_INFO(QStringLiteral("Failed to register schema for %1").arg(link));
    return rc;
}

// Publishes the English registry and then the Japanese one. If the first is refused, the second is
// not tried and the first code is returned.
int CKVRAdapter::registerMessageRegistries()
{
    int rc = putCompressedDataFile(m_registryfileen, m_registrylinken);
    if (rc != 0)
        return rc;
    rc = putCompressedDataFile(m_registryfilejp, m_registrylinkjp);
    return rc;
}

// Puts each schema file under two links. The three arrays are read with the same index, so they
// must list the schemas in the same order and have kSchemaCount entries each.
int CKVRAdapter::registerSchemas()
{
    for (int i = 0; i < kSchemaCount; ++i) {
        int rc = putCompressedDataFile(m_schemafiles[i], m_schemalinksjp[i]);
        // The first refusal ends the loop without taking anything back: if the second link of
        // schema 1 fails, schema 0 is complete, schema 1 has just its first link, and later ones
        // are not sent.
        if (rc != 0)
            return rc;
        rc = putCompressedDataFile(m_schemafiles[i], m_schemalinksen[i]);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Fills the page from the file of initial values and writes it, so the caller's page holds those
// values afterwards. An unreadable file gives 1 before any request, which registerWithController
// treats like a refused page.
int CKVRAdapter::putInitialTaskSettings(CTaskSettingsNS& page)
{
    const QString path = dataPath(m_bindir, ZUVO_TASK_SETTINGS_FILE);
    if (getHIntentFromJSONFile(path, page) != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to read initial values from %1").arg(path));
        return 1;
    }
    QString etag;
    return putTaskSettingsPage(page, etag);
}

// Finishes what an interrupted registration left open. The existence of the recovery file is the
// whole trigger, and its deletion marks the work as done; a return before that keeps the file for
// the next call.
void CKVRAdapter::recoverRegistration()
{
    const QString path = dataPath(m_bindir, ZUVO_REGISTER_SEQUENCE_FILE);
    if (!QFileInfo(path).isFile())
        return;
    ZUVO_LOG_INFO(
        QStringLiteral(
            "ZUVO recovery file %1 exists attempting to recover message catalogue and schema files")
            .arg(path));
    CHIntent sequence;
    if (getHIntentFromJSONFile(path, sequence) != 0) {
        ZUVO_LOG_INFO(
            QStringLiteral("Failed to read from file %1").arg(ZUVO_REGISTER_SEQUENCE_FILE));
        return;
    }
    bool ok = false;
    qlonglong code = sequence.getLongLong(QStringLiteral("RegisterSequence"), ok);
    // A file without a readable number counts as 0, which leads to the full recovery with
    // registries and schemas.
    if (!ok)
        code = 0;
    // Code 1 skips the registries and goes straight to the schemas. With 0, 2, 4 or 5 the
    // registries are sent first, and a failure there keeps the file.
    if (code != 1 && registerMessageRegistries() != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("ZUVO Message Catalog registration failed"));
        return;
    }
    // As in registerWithController, a schema failure is only warned about and does not stop the
    // recovery.
    if (registerSchemas() != 0)
        ZUVO_LOG_WARN(QStringLiteral("Failed to PUT values to %1 schemas").arg(m_schemalinksen[0]));
    ZUVO_LOG_INFO(QStringLiteral(
        "ZUVO Message Catalog or schema registration is success during recovery attempt"));
    if (!CGlobal::deleteFile(path))
        ZUVO_LOG_ERROR(QStringLiteral("Failed to delete file %1").arg(path));
}

// Finds the agent's provider and the console's settings page in one search. A result of 0 means
// the search ran, not that something was found: an output without a match keeps its earlier value,
// so callers start with empty strings and test them.
int CKVRAdapter::findProviderLink(QString& providerLink, QString& namespaceLink,
                                  QString& providerType, QString& serverSettingsLink)
{
    QString etag;
    if (m_isredfish)
        return findProviderRedfish(providerLink, namespaceLink, providerType, serverSettingsLink,
                                   etag);
    return findProviderLegacy(providerLink, namespaceLink, providerType, serverSettingsLink, etag);
}

namespace
{

// Walks one provider's "Resources": the first entry with one of the two endings is taken.
void takeResource(const HSharedPtr& provider, const QString& candidate, const QString& zuvoEnd,
                  const QString& consoleEnd, QString& providerLink, QString& namespaceLink,
                  QString& providerType, QString& serverSettingsLink, bool& foundZuvo,
                  bool& foundConsole)
{
    bool ok = false;
    const HIntentList resources = provider->getHIntentList(QStringLiteral("Resources"), ok);
    for (const HSharedPtr& resource : resources) {
        if (!resource)
            continue;
        // An entry without a link is passed over, and the search goes on with the next one.
        const QString href = resource->getString(QStringLiteral("href"), ok);
        if (!ok)
            continue;
        // An entry with the agent's ending but no Type sets nothing, yet it still ends the walk
        // through this provider.
        if (href.endsWith(zuvoEnd, Qt::CaseInsensitive)) {
            const QString type = resource->getString(QStringLiteral("Type"), ok);
            if (ok) {
                providerType = type;
                namespaceLink = href;
                providerLink = candidate;
                foundZuvo = true;
            }
            return;
        }
        if (href.endsWith(consoleEnd, Qt::CaseInsensitive)) {
            serverSettingsLink = href;
            foundConsole = true;
            // One provider yields one of the two links at most. The found flags belong to the
            // caller and carry over from provider to provider.
            return;
        }
    }
}

} // namespace

int CKVRAdapter::findProviderRedfish(QString& providerLink, QString& namespaceLink,
                                     QString& providerType, QString& serverSettingsLink,
                                     QString& etag)
{
    HSharedPtr collection;
    int rc = getResource(m_providerslink, collection, etag);
    if (rc != 0)
        return rc;
    bool ok = false;
    const HIntentList members = collection->getHIntentList(QStringLiteral("Members"), ok);
    // The endings carry a final slash here and none in the legacy search. The comparison is on the
    // exact end, so a link ending in "/wzzuvo" is not found with "/wzzuvo/", though upper and
    // lower case do not matter.
    return scanProviders(members, QStringLiteral("@odata.id"), QStringLiteral("/wzzuvo/"),
                         QStringLiteral("/wzserversettings/"), providerLink, namespaceLink,
                         providerType, serverSettingsLink, etag);
}

int CKVRAdapter::findProviderLegacy(QString& providerLink, QString& namespaceLink,
                                    QString& providerType, QString& serverSettingsLink,
                                    QString& etag)
{
    HSharedPtr collection;
    int rc = getResource(m_providerslink, collection, etag);
    if (rc != 0)
        return rc;
    bool ok = false;
    const HSharedPtr links = collection->getHIntent(QStringLiteral("links"), ok);
    // The code is 0 at this point, so a collection without links is reported as a search that
    // found nothing, not as an error.
    if (!ok || !links)
        return rc;
    const HIntentList members = links->getHIntentList(QStringLiteral("Member"), ok);
    return scanProviders(members, QStringLiteral("href"), QStringLiteral("/wzzuvo"),
                         QStringLiteral("/wzserversettings"), providerLink, namespaceLink,
                         providerType, serverSettingsLink, etag);
}

// Both searches share this loop and differ in the key and endings they pass. Each member holds
// just a link, so every provider has to be read on its own to see its resources.
int CKVRAdapter::scanProviders(const HIntentList& members, const QString& linkKey,
                               const QString& zuvoEnd, const QString& consoleEnd,
                               QString& providerLink, QString& namespaceLink, QString& providerType,
                               QString& serverSettingsLink, QString& etag)
{
    bool ok = false;
    bool foundZuvo = false, foundConsole = false;
    for (const HSharedPtr& member : members) {
        if (!member)
            continue;
        const QString candidate = member->getString(linkKey, ok);
        if (!ok)
            continue;
        HSharedPtr provider;
        // A provider that cannot be read ends the whole search with its code, even if a later one
        // would have matched. The etag left behind is that of the last read.
        const int rc = getResource(candidate, provider, etag);
        if (rc != 0)
            return rc;
        takeResource(provider, candidate, zuvoEnd, consoleEnd, providerLink, namespaceLink,
                     providerType, serverSettingsLink, foundZuvo, foundConsole);
        // If the first provider holds the console's page and the second the agent's, the loop ends
        // after the second; while either is missing, all the members are read.
        if (foundZuvo && foundConsole)
            break;
    }
    return 0;
}

// Looks the provider up anew instead of relying on a remembered link, then deletes it. The other
// three outputs of the search are not needed here.
int CKVRAdapter::deregisterProvider(QString& etag)
{
    QString providerLink, scratch1, scratch2, scratch3;
    findProviderLink(providerLink, scratch1, scratch2, scratch3);
    // Without a link there is nothing to delete, and that counts as a completed undo.
    if (providerLink.isEmpty())
        return 0;
    QString response;
    return performOperation(REDFISH_OP_RAWDELETE, providerLink, response, etag, CHIntent());
}

// Picks one hint for the user after a failed registration. The tests run in order and the first
// match wins, so an old firmware hides a missing driver, and the advice on credentials is given
// only when the other causes do not apply.
void CKVRAdapter::checkEnvironment()
{
    const QString minimum = QStringLiteral("2.30");
    QString message;
    if (checkMinimumFirmware(QString()) == 25) {
        message =
            QStringLiteral(
                "Current Vexa version is less than v%1. Upgrade Vexa firmware to v%1 or higher")
                .arg(minimum);
    } else if (!CGlobal::isVexaVibInstalled()) {
        message = QStringLiteral("Vexa Channel Interface Driver is not installed; ZUVO cannot "
                                 "function with out Vexa Channel Interface Driver");
    } else if (!m_isredfish) {
        message =
            QStringLiteral(
                "Unable to read Vexa version details. Ensure that Vexa version is v%1 or higher")
                .arg(minimum);
    } else if (!QFileInfo::exists(kServicePidFile)) {
        message = QStringLiteral("ZUVO service is not running. Execute '/etc/init.d/zuvo restart' "
                                 "and retry the command.");
    } else {
        // This general text stands when the security state cannot be read or is Production;
        // another state replaces it with the firmer message below.
        message = QStringLiteral(
            "Communication to Vexa failed. If Vexa is configured in any of the higher security "
            "modes, then use zuvo -set vexausername=<username> vexapassword=<password> to set the "
            "Vexa credentials. If Vexa is in CAC mode, then use zuvo -addcertificate "
            "<path_to_certificate_file> to set the certificate details");
        QString state;
        if (getSecurityState(state) == 0 &&
            state.compare(QLatin1String("Production"), Qt::CaseInsensitive) != 0)
            message = QStringLiteral(
                "Vexa is in a higher security mode. ZUVO needs credentials to communicate with "
                "Vexa. Use zuvo -set vexausername=<username> vexapassword=<password> to set the "
                "Vexa credentials. If Vexa is in CAC mode, then use zuvo -addcertificate "
                "<path_to_certificate_file> to set the certificate details");
    }
    // The hint is printed once in the adapter's lifetime, so repeated registration attempts do not
    // fill the console.
    if (!m_consolemessageshown) {
        m_consolemessageshown = true;
        CGlobal::printToConsole(message, true);
        CGlobal::printToConsole(QStringLiteral("The configuration changes for the command will be "
                                               "saved once the details are provided"),
                                true);
    }
}
