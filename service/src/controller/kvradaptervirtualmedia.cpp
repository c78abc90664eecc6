// CKVRAdapter: the controller's own resources besides the pages: reads and writes by link,
// the managers (reachability), the clock, the consoles that manage the server, the
// certificate-login settings and the virtual-media devices.
#include "kvradapter.h"

#include "globalconstants.h"
#include "logger.h"
#include "restresult.h"

namespace
{

// Matched in mountVirtualMedia as a case-insensitive substring of the failed write's response, to
// tell a device that is already in use from other bad requests.
const QString kBusyText = QStringLiteral("Maximum number of connections are already established");

// Converts the "Members" entry to a list first, because the typed getter below is asked for a
// list. The collection pointer is dereferenced unchecked, so call this only after a read that
// returned 0.
HIntentList membersOf(const HSharedPtr& collection)
{
    bool ok = false;
    collection->convertMemberToList(QStringLiteral("Members"));
    return collection->getHIntentList(QStringLiteral("Members"), ok);
}

} // namespace

int CKVRAdapter::getJsonResource(const QString& link, HSharedPtr& record, QString& etag)
{
    return getResource(link, record, etag, false);
}

int CKVRAdapter::putResource(const CHIntent& record, const QString& link, QString& etag)
{
    QString response;
    return performOperation(REDFISH_OP_RAWPUT, link, response, etag, CHIntent(record));
}

// Differs from putResource by sending the caller's etag as a precondition for the write, so a
// resource that changed since that etag was read is not silently overwritten.
int CKVRAdapter::replaceResource(const CHIntent& record, const QString& link, QString& etag)
{
    QString response;
    // etag is also handed to performOperation by reference, so the precondition travels as a
    // separate copy that stays fixed if etag is updated during the call.
    const QString ifMatch = etag;
    return performOperation(REDFISH_OP_RAWPUT, link, response, etag, CHIntent(record), ifMatch);
}

int CKVRAdapter::patchResource(const CHIntent& record, const QString& link,
                               const QString& /*unused*/, QString& etag)
{
    QString response;
    return performOperation(REDFISH_OP_RAWPATCH, link, response, etag, CHIntent(record));
}

// Tests reachability with a real read of the managers collection; the record is dropped and only
// the result code counts. Any non-zero code, whatever its cause, reads as unreachable.
bool CKVRAdapter::isLinkReachable(QString& etag)
{
    HSharedPtr record;
    return getResource(m_managerslink, record, etag) == 0;
}

// Returns the "DateTime" text as the controller gave it, unparsed. A failed read and a missing
// member both give a null QString, so callers must test for an empty result before parsing.
QString CKVRAdapter::getVexaDateTime(QString& etag)
{
    HSharedPtr record;
    if (getResource(m_datetimelink, record, etag) != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to get VEXA Time at this moment."));
        return QString();
    }
    bool ok = false;
    const QString text = record->getString(QStringLiteral("DateTime"), ok);
    return ok ? text : QString();
}

// Walks root, "Oem", "Wze", then the "Manager" list, and looks for the product in each
// "ExternalManager" text. A failed read or a missing level also yields false, so false means "not
// known to be managed" rather than proof that no console manages the server.
bool CKVRAdapter::isManagedBy(const QString& product, const QString& message)
{
    QString etag;
    HSharedPtr root;
    if (getResource(REDFISH_ROOT_URI, root, etag) != 0)
        return false;
    bool ok = false;
    const HSharedPtr oem = root->getHIntent(QStringLiteral("Oem"), ok);
    if (!ok || !oem)
        return false;
    const HSharedPtr maker = oem->getHIntent(QStringLiteral("Wze"), ok);
    if (!ok || !maker)
        return false;
    const HIntentList managers = maker->getHIntentList(QStringLiteral("Manager"), ok);
    bool managed = false;
    for (const HSharedPtr& manager : managers) {
        if (!manager)
            continue;
        const QString name = manager->getString(QStringLiteral("ExternalManager"), ok);
        // A substring match that ignores case, so a product of "Ferrow" also matches a longer name
        // such as "ferrow 8.0". The loop runs on after a hit, so the message is logged once per
        // matching entry.
        if (ok && name.contains(product, Qt::CaseInsensitive)) {
            ZUVO_LOG_INFO(message);
            managed = true;
        }
    }
    return managed;
}

bool CKVRAdapter::isManagedByFerrow()
{
    return isManagedBy(QStringLiteral("Ferrow"), QStringLiteral("Server Managed by FRW"));
}

bool CKVRAdapter::isManagedByCorlane()
{
    return isManagedBy(QStringLiteral("WZE Corlane"), QStringLiteral("Server Managed by Corlane"));
}

// Fetches the raw response and parses it here. Returns performOperation's code if the read fails
// and 1 if no JSON can be parsed; in those cases both output flags keep the caller's values. On
// success a missing flag counts as false.
int CKVRAdapter::getCertificateLoginSettings(bool& loginEnabled, bool& strictModeEnabled)
{
    QString response, etag;
    const int rc = performOperation(REDFISH_OP_RAWGET, CERTIFICATE_AUTHENTICATION_URI, response,
                                    etag, CHIntent());
    if (rc != 0)
        return rc;
    // Parsing starts at the first brace, which drops any text in front of the JSON body.
    const int start = response.indexOf(QLatin1Char('{'));
    if (start < 0)
        return 1;
    HSharedPtr record;
    // A parse exception is turned into an empty pointer, so malformed JSON leaves through the same
    // return of 1 as a null result.
    try {
        record = CHIntent::fromJson(response.mid(start));
    } catch (const std::exception&) {
        record.reset();
    }
    if (!record)
        return 1;
    bool ok = false;
    loginEnabled = record->getBool(QStringLiteral("CertificateLoginEnabled"), ok);
    if (!ok)
        loginEnabled = false;
    strictModeEnabled = record->getBool(QStringLiteral("StrictCACModeEnabled"), ok);
    if (!ok)
        strictModeEnabled = false;
    ZUVO_LOG_INFO(
        QStringLiteral("isCertificateLoginEnabled is - %1 and isStrictCACModeEnabled is - %2")
            .arg(loginEnabled ? 1 : 0)
            .arg(strictModeEnabled ? 1 : 0));
    return 0;
}

// --- virtual media ---

int CKVRAdapter::getVirtualMediaLink(QString& link, const QString& mediaType)
{
    const QString key = mediaType.toLower();
    const auto cached = m_virtualmedialinks.constFind(key);
    if (cached != m_virtualmedialinks.constEnd()) {
        link = cached.value();
        return 0;
    }
    QString etag;
    return findVirtualMediaLink(link, mediaType, etag);
}

// Walks each manager's "VirtualMedia" collection and stops at the first device whose "MediaTypes"
// contains the wanted type. A manager or device that cannot be read is skipped so the others still
// get a chance. On a match the link is cached for getVirtualMediaLink.
int CKVRAdapter::findVirtualMediaLink(QString& link, const QString& mediaType, QString& etag)
{
    HSharedPtr managers;
    int rc = getResource(m_managerslink, managers, etag);
    if (rc != 0)
        return rc;
    bool ok = false;
    // Reads the resource a collection member links to; rc keeps the last read's result.
    const auto readMember = [&](const HSharedPtr& member, QString& memberLink, HSharedPtr& out) {
        bool named = false;
        memberLink = member ? member->getString(QStringLiteral("@odata.id"), named) : QString();
        // A member without a link is skipped before any read, so rc still holds the result of the
        // previous one.
        if (!named)
            return false;
        rc = getResource(memberLink, out, etag);
        return rc == 0;
    };
    for (const HSharedPtr& entry : membersOf(managers)) {
        QString managerLink;
        HSharedPtr manager;
        if (!readMember(entry, managerLink, manager))
            continue;
        const HSharedPtr media = manager->getHIntent(QStringLiteral("VirtualMedia"), ok);
        if (!ok || !media)
            continue;
        const QString mediaLink = media->getString(QStringLiteral("@odata.id"), ok);
        HSharedPtr devices;
        rc = getResource(ok ? mediaLink : QString(), devices, etag);
        if (rc != 0)
            continue;
        for (const HSharedPtr& device : membersOf(devices)) {
            QString deviceLink;
            HSharedPtr detail;
            if (!readMember(device, deviceLink, detail))
                continue;
            const QStringList types = detail->getStringList(QStringLiteral("MediaTypes"), ok);
            if (types.contains(mediaType, Qt::CaseInsensitive)) {
                m_virtualmediafound = true;
                m_virtualmedialink = deviceLink;
                m_virtualmedialinks.insert(mediaType.toLower(), deviceLink);
                link = deviceLink;
                return 0;
            }
        }
    }
    // This is the last read's code, not a verdict on the search: if every device reads well but
    // none has the type, it is 0 and link is untouched. Callers therefore start with an empty link
    // and test it along with the code.
    return rc;
}

// Returns 1 only when the device was read and reports "Inserted" as true. A failed lookup, a
// failed read and a missing member all give 0, the same as an empty drive; the log tells them
// apart.
int CKVRAdapter::isVirtualMediaInserted(const QString& mediaType, QString& etag)
{
    QString link;
    const int rc = getVirtualMediaLink(link, mediaType);
    ZUVO_LOG_INFO(QStringLiteral("Virtual Media path:%1").arg(link));
    if (rc != 0 || link.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to get Virtual Media path"));
        return 0;
    }
    HSharedPtr device;
    const int read = getResource(link, device, etag);
    if (read != 0) {
        ZUVO_LOG_INFO(QStringLiteral("GET REST call error code = %1 for %2").arg(read).arg(link));
        return 0;
    }
    bool ok = false;
    bool inserted = device->getBool(QStringLiteral("Inserted"), ok);
    inserted = ok && inserted;
    ZUVO_LOG_INFO(QStringLiteral("Vexa Virtual media is mounted :%1")
                      .arg(inserted ? QStringLiteral("YES") : QStringLiteral("NO")));
    return inserted ? 1 : 0;
}

// Clears image first, so a failure cannot leave an old value behind. A return of 0 with an empty
// image means the device was read but has nothing inserted or names no image.
int CKVRAdapter::getVirtualMediaImage(const QString& mediaType, QString& image)
{
    image.clear();
    QString link;
    const int found = getVirtualMediaLink(link, mediaType);
    if (found != 0 || link.isEmpty())
        return found != 0 ? found : 1;
    HSharedPtr device;
    QString etag;
    const int read = getResource(link, device, etag);
    if (read != 0)
        return read;
    // A device without "Inserted" is known by its image alone.
    bool ok = false;
    const bool inserted = device->getBool(QStringLiteral("Inserted"), ok);
    if (!ok || inserted) {
        const QString held = device->getString(QStringLiteral("Image"), ok);
        if (ok)
            image = held;
    }
    return 0;
}

// Looks up the device, PATCHes its "Image" and then judges the write by the last-write getters.
// Returns 1 if no device is found, VirtualMediaBusy if the controller refuses for lack of
// connections, otherwise the write's own outcome.
int CKVRAdapter::mountVirtualMedia(const QString& imageLink, const QString& mediaType,
                                   QString& etag)
{
    QString link;
    const int found = getVirtualMediaLink(link, mediaType);
    ZUVO_LOG_INFO(QStringLiteral("Virtual Media path:%1").arg(link));
    // A walk that found no device must not patch an empty link.
    if (found != 0 || link.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("Not able to retreive the virtual media path"));
        return 1;
    }
    CHIntent body;
    body.setString(QStringLiteral("Image"), imageLink);
    // For a DVD the body becomes {"Image": imageLink, "Oem": {m_oemkey: {"BootOnNextServerReset":
    // false}}}, so the mount asks for no boot from it at the next reset. Other media types send
    // "Image" alone.
    if (mediaType.compare(QLatin1String("DVD"), Qt::CaseInsensitive) == 0) {
        CHIntent options;
        options.setBool(QStringLiteral("BootOnNextServerReset"), false);
        CHIntent oem;
        oem.setHIntent(m_oemkey, &options);
        body.setHIntent(QStringLiteral("Oem"), &oem);
    }
    // Held from the PATCH until the last-write getters have been read, so another thread that
    // takes this mutex cannot put its own write in between. The mutex is recursive, so nested
    // locking on this thread does not deadlock.
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    QString response;
    performOperation(REDFISH_OP_RAWPATCH, link, response, etag, body);
    // The read-back after the PATCH answers for the device, not for the insert: a refused
    // PATCH is a failure even when the device reads back fine.
    if (lastWriteResult() == RestResult::BadRequest &&
        lastWriteResponse().contains(kBusyText, Qt::CaseInsensitive))
        return RestResult::VirtualMediaBusy;
    return lastWriteOutcome();
}

// Ejects by PATCHing "Image" to null, through the same lookup as mounting. Returns 1 if no device
// is found or the body cannot be built, otherwise the write's outcome.
int CKVRAdapter::unmountVirtualMedia(const QString& mediaType)
{
    QString link;
    const int found = getVirtualMediaLink(link, mediaType);
    ZUVO_LOG_INFO(QStringLiteral("Virtual Media path:%1").arg(link));
    if (found != 0 || link.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("Not able to retreive the virtual media path"));
        return 1;
    }
    HSharedPtr body;
    try {
        // Parsed from text so that the member is a JSON null, which is not the same as an empty
        // string.
        body = CHIntent::fromJson(QStringLiteral("{\"Image\":null}"));
    } catch (const std::exception&) {
        body.reset();
    }
    if (!body)
        return 1;
    // As in mountVirtualMedia, the lock must cover both the PATCH and the lastWriteOutcome call
    // that reports on it.
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    QString response, etag;
    performOperation(REDFISH_OP_RAWPATCH, link, response, etag, *body);
    const int rc = lastWriteOutcome();
    ZUVO_LOG_INFO(QStringLiteral("ret:%1").arg(rc));
    return rc;
}
