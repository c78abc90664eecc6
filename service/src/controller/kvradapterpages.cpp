// CKVRAdapter: the agent's namespace pages on the controller (links, whole-page and
// one-property writes, reads with their checks) and the runner of every JSON request.
#include "kvradapter.h"

#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "restresult.h"
#include "tasksettingsns.h"
#include "vexataskqueuens.h"
#include "wztoolsnames.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"

#include <QDir>

namespace
{

// The JSON object of an answer: from its first "{" to its end or first zero byte.
QString jsonPart(const QString& response)
{
    // For example, a header line followed by {"a":1}, a zero byte and leftover bytes gives
    // {"a":1}. An answer without a brace gives an empty string, which parseRecord turns into null.
    const int start = response.indexOf(QLatin1Char('{'));
    if (start < 0)
        return QString();
    QString text = response.mid(start);
    const int zero = text.indexOf(QChar(0));
    if (zero >= 0)
        text.truncate(zero);
    return text;
}

// Turns text that is empty or does not parse into a null record, so the callers have one test for
// "no usable answer" and need no exception handling.
HSharedPtr parseRecord(const QString& text)
{
    if (text.isEmpty())
        return HSharedPtr();
    try {
        return CHIntent::fromJson(text);
    } catch (const std::exception&) {
        return HSharedPtr();
    }
}

} // namespace

// Sends the request and returns the code of executeRestCall unchanged. On a failure it also looks
// into the answer for the controller's message id; that search affects the log and
// g_lastvexaerrormsgid but not the result.
int CKVRAdapter::performOperation(const QString& operation, const QString& link, QString& response,
                                  QString& etag, const CHIntent& body, const QString& ifMatch)
{
    ZUVO_LOG_INFO(QStringLiteral("Performing %1 onto %2").arg(operation, link));
    // The body is serialized for reads and deletes as well; their callers pass an empty CHIntent.
    const QString text = body.toJson();
    const int rc = executeRestCall(operation, link, response, text, etag, ifMatch);
    if (rc == RestResult::Ok)
        return RestResult::Ok;
    // The console's pages fail routinely while the console is not set up.
    if (operation == REDFISH_OP_RAWGET &&
        link.contains(QLatin1String("WzServerSettings"), Qt::CaseInsensitive))
        return rc;
    // From here on the request has failed, and each missing piece of the error answer ends the
    // search with the original code.
    const HSharedPtr answer = parseRecord(jsonPart(response));
    if (!answer)
        return rc;
    bool ok = false;
    const HSharedPtr error = answer->getHIntent(QStringLiteral("error"), ok);
    if (!ok || !error)
        return rc;
    const HIntentList info = error->getHIntentList(QStringLiteral("@Message.ExtendedInfo"), ok);
    if (!ok || info.isEmpty() || !info.first()) {
        ZUVO_LOG_INFO(QStringLiteral("No error details in response"));
        return rc;
    }
    // The first entry of the list supplies the id. When it has none, g_lastvexaerrormsgid keeps
    // its earlier value.
    const QString messageId = info.first()->getString(QStringLiteral("MessageId"), ok);
    if (ok)
        g_lastvexaerrormsgid = messageId;
    ZUVO_LOG_INFO(QStringLiteral("Vexa Error Msg ID is %1").arg(ok ? messageId : QString()));
    return rc;
}

// Reads a link into a record. The output record is assigned only on success, so after a failure
// the caller still has what it passed in. A call that succeeds without a parsable JSON object
// counts as a failure with code 1.
int CKVRAdapter::getResource(const QString& link, HSharedPtr& record, QString& etag,
                             bool /*testDouble*/)
{
    QString response;
    const int rc = performOperation(REDFISH_OP_RAWGET, link, response, etag, CHIntent());
    if (rc != 0)
        return rc;
    const HSharedPtr parsed = parseRecord(jsonPart(response));
    if (!parsed)
        return 1;
    record = parsed;
    return 0;
}

// Builds the link of a page from its name. The comparisons are case sensitive, so callers pass the
// console page's name in lower case, as NS_WZ_SERVER_SETTINGS.toLower(). An empty name gives the
// agent's root page, and subPage has an effect only below the console's page.
QString CKVRAdapter::pageLink(const QString& name, const QString& subPage) const
{
    if (name == NS_WZ_SERVER_SETTINGS.toLower()) {
        QString link = m_serversettingsnslink;
        if (!subPage.isEmpty()) {
            // The console's task settings are asked for under their own name to tell them from the
            // agent's, but in the link they carry NS_TASK_SETTINGS.
            const QString page = subPage.compare(NS_VZ_TASK_SETTINGS, Qt::CaseInsensitive) == 0
                                     ? NS_TASK_SETTINGS
                                     : subPage;
            // The new part follows the style of the link found on the controller: below
            // ".../wzserversettings/" a page X becomes ".../wzserversettings/X/", and below
            // ".../wzserversettings" it becomes ".../wzserversettings/X".
            if (link.endsWith(QLatin1String("/wzserversettings/"), Qt::CaseInsensitive))
                link += page + QLatin1Char('/');
            else
                link += QLatin1Char('/') + page;
        }
        return link;
    }
    if (name == NS_UPDATE_TASK_QUEUE)
        return UPDATE_TASK_QUEUE_URI;
    QString link = m_zuvonslink;
    if (!name.isEmpty()) {
        // The same rule for the agent's pages: ".../wzzuvo/" plus X gives ".../wzzuvo/X/", while a
        // link without the final slash gets "/X".
        if (link.endsWith(QLatin1String("/wzzuvo/"), Qt::CaseInsensitive))
            link += name + QLatin1Char('/');
        else
            link += QLatin1Char('/') + name;
    }
    return link;
}

// The common way out for page writes: the caller chooses PUT or PATCH by the operation, and
// pageLink finds the target. The page is copied into a plain CHIntent for the body, and the
// controller's answer is dropped after performOperation has looked at it.
int CKVRAdapter::putNamespacePage(const CHIntent& page, const QString& name,
                                  const QString& operation, QString& etag, const QString& subPage,
                                  const QString& ifMatch)
{
    QString response;
    return performOperation(operation, pageLink(name, subPage), response, etag, CHIntent(page),
                            ifMatch);
}

// The common way in for page reads. The page is assigned only after a successful read, so a caller
// that passes a page with values keeps them on failure.
int CKVRAdapter::getNamespacePage(const QString& name, CHIntent& page, QString& etag,
                                  const QString& subPage)
{
    HSharedPtr record;
    const int rc = getResource(pageLink(name, subPage), record, etag, false);
    if (rc == 0 && record)
        page = *record;
    return rc;
}

// --- whole-page writes ---

int CKVRAdapter::putZuvoPage(const CWZToolsNS& page, QString& etag, const QString& ifMatch)
{
    // The page is checked before anything is sent, so a page that fails leaves the controller
    // untouched and returns 1.
    if (!page.validate()) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to put into wzzuvo name space"));
        return 1;
    }
    return putNamespacePage(page, QString(), REDFISH_OP_RAWPUT, etag, QString(), ifMatch);
}

// Completes the caller's own page and then writes it, so after the call the caller holds the
// staging directory and version that were sent.
int CKVRAdapter::createZuvoPage(CWZToolsNS& page, QString& etag)
{
    completeZuvoPage(page);
    return putZuvoPage(page, etag);
}

void CKVRAdapter::completeZuvoPage(CWZToolsNS& page)
{
    bool ok = false;
    // The load serves to learn whether the CZUVOData record exists; its content is not used. With
    // a record present, the page keeps the staging directory it came with.
    CHIntent::tryLoadFromMetadataFile(QStringLiteral("CZUVOData"), ok);
    if (!ok) {
        QString directory;
        QString temp;
        // When no temporary path is found, the directory stays an empty string and is set on the
        // page as such.
        if (CGlobal::getTempPath(temp) != 0)
            directory = QDir(temp).filePath(STAGING_DIRECTORY_NAME);
        page.setString(ZuvoNames::kStagingDirectory, directory);
    }
    page.setString(ZuvoNames::kServiceVersion, QStringLiteral("4.6.0."));
}

// Same checks and whole-page PUT as putZuvoPage, aimed at the settings page. A caller that passes
// ifMatch makes the write depend on the tag it read.
int CKVRAdapter::putSettingsPage(const CWZToolsSettingsNS& page, QString& etag,
                                 const QString& ifMatch)
{
    if (!page.validate()) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to put into zuvo settings name space"));
        return 1;
    }
    return putNamespacePage(page, NS_SETTINGS.toLower(), REDFISH_OP_RAWPUT, etag, QString(),
                            ifMatch);
}

int CKVRAdapter::createSettingsPage(const CWZToolsSettingsNS& page, QString& etag)
{
    return putSettingsPage(page, etag);
}

int CKVRAdapter::putTaskSettingsPage(const CTaskSettingsNS& page, QString& etag)
{
    // The checks run here too for the page putInitialTaskSettings reads from a file, so a bad file
    // ends with 1 before any request.
    if (!page.validate()) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to put into zuvo tasksettings name space"));
        return 1;
    }
    return putNamespacePage(page, NS_TASK_SETTINGS, REDFISH_OP_RAWPUT, etag);
}

int CKVRAdapter::putSystemInventoryPage(const CHIntent& page, QString& etag)
{
    // The inventory is a plain CHIntent without page checks, so it is sent as the caller built it.
    return putNamespacePage(page, NS_SYSTEM_INVENTORY.toLower(), REDFISH_OP_RAWPUT, etag);
}

int CKVRAdapter::createSystemInventoryPage(const CHIntent& page, QString& etag)
{
    return putSystemInventoryPage(page, etag);
}

int CKVRAdapter::patchVZTaskSettingsPage(const CHIntent& page, QString& etag)
{
    // This is a PATCH of the page below the console's settings, not of the agent's own task
    // settings, which putTaskSettingsPage writes.
    return putNamespacePage(page, NS_WZ_SERVER_SETTINGS.toLower(), REDFISH_OP_RAWPATCH, etag,
                            NS_VZ_TASK_SETTINGS);
}

// --- one-property writes ---

#define ZUVO_PATCH_PROPERTY(function, pageName, pageSub)                                           \
    int CKVRAdapter::function(const CHIntent& source, const QString& name, int type,               \
                              QString& etag)                                                       \
    {                                                                                              \
        CHIntent body;                                                                             \
        if (!buildPropertyPatch(source, body, name, type))                                         \
            return 1;                                                                              \
        return putNamespacePage(body, (pageName), REDFISH_OP_RAWPATCH, etag, (pageSub));           \
    }

// Each function generated here copies one named property into an otherwise empty body and sends
// that as a PATCH, so the page's other members are not part of the request. If buildPropertyPatch
// refuses the name or type, the result is 1 and nothing is sent. The fourth one goes to a page
// below the console's settings, hence its second page argument.
ZUVO_PATCH_PROPERTY(patchZuvoProperty, QString(), QString())
ZUVO_PATCH_PROPERTY(patchSettingsProperty, NS_SETTINGS.toLower(), QString())
ZUVO_PATCH_PROPERTY(patchTaskSettingsProperty, NS_TASK_SETTINGS, QString())
ZUVO_PATCH_PROPERTY(patchBaselineSettingsProperty, NS_WZ_SERVER_SETTINGS.toLower(),
                    NS_BASELINE_SETTINGS)

#undef ZUVO_PATCH_PROPERTY

// --- reads ---

namespace
{

// A page read whole is handed on even when it fails its checks: its valid members are still
// the controller's, and the caller decides on the others.
template <typename Page>
int checkedPage(int rc, const Page& read, Page& page, const QString& link, const char* failure)
{
    // Three outcomes: 0 with the page filled, PageFailsChecks with the page filled as well, or the
    // read's own code with the page left as it was. A caller must therefore not take a non-zero
    // result as proof that the page is unchanged.
    if (rc == 0) {
        page = read;
        if (read.validate())
            return 0;
        ZUVO_LOG_INFO(QStringLiteral("The page %1 as read fails its checks").arg(link));
        return RestResult::PageFailsChecks;
    }
    ZUVO_LOG_INFO(QString::fromLatin1(failure));
    return rc;
}

} // namespace

int CKVRAdapter::getZuvoPage(CWZToolsNS& page, QString& etag)
{
    // The answer goes into a local page first, so the caller's page is replaced in one step by
    // checkedPage or not at all.
    CWZToolsNS read;
    const int rc = getNamespacePage(QString(), read, etag);
    // NoContent and NotFound are passed on so that the caller can tell an absent page from a
    // failed read; other errors become Failed.
    return checkedPage(rc == RestResult::NoContent || rc == RestResult::NotFound || rc == 0
                           ? rc
                           : int(RestResult::Failed),
                       read, page, pageLink(QString(), QString()),
                       "Failed to get data from zuvo name space");
}

int CKVRAdapter::getSettingsPage(CWZToolsSettingsNS& page, QString& etag)
{
    CWZToolsSettingsNS read;
    const int rc = getNamespacePage(NS_SETTINGS.toLower(), read, etag);
    // Unlike in getZuvoPage, NotFound is turned into Failed here; only NoContent keeps its own
    // code.
    return checkedPage(rc == RestResult::NoContent || rc == 0 ? rc : int(RestResult::Failed), read,
                       page, pageLink(NS_SETTINGS.toLower(), QString()),
                       "Failed to get data from zuvo settings name space");
}

int CKVRAdapter::getTaskSettingsPage(CTaskSettingsNS& page, QString& etag)
{
    CTaskSettingsNS read;
    const int rc = getNamespacePage(NS_TASK_SETTINGS, read, etag);
    // This read is stricter than checkedPage: a page that fails its checks is not handed on, and
    // the result is Failed although the read itself returned 0.
    if (rc == 0 && read.validate()) {
        page = read;
        return 0;
    }
    ZUVO_LOG_INFO(QStringLiteral("Failed to get data from zuvo tasksettings name space"));
    return rc == RestResult::NoContent ? rc : int(RestResult::Failed);
}

int CKVRAdapter::getSystemInventoryPage(CHIntent& page, QString& etag)
{
    ZUVO_LOG_INFO(QStringLiteral("Reading from SystemInventory KVR"));
    return getNamespacePage(NS_SYSTEM_INVENTORY.toLower(), page, etag);
}

int CKVRAdapter::getBaselineSettingsPage(CHIntent& page, QString& etag)
{
    return getNamespacePage(NS_WZ_SERVER_SETTINGS.toLower(), page, etag, NS_BASELINE_SETTINGS);
}

int CKVRAdapter::getVZTaskSettingsPage(CHIntent& page, QString& etag)
{
    return getNamespacePage(NS_WZ_SERVER_SETTINGS.toLower(), page, etag, NS_VZ_TASK_SETTINGS);
}

int CKVRAdapter::getTaskQueuePage(CVEXATaskQueueNS& page, QString& etag)
{
    // Without Redfish there is no request: the result is 0 and the page stays as the caller passed
    // it, so 0 does not prove that a queue was read.
    if (!m_isredfish) {
        ZUVO_LOG_INFO(
            QStringLiteral("Skip reading Vexa Task Queue as system is not a Ryn10 system"));
        return 0;
    }
    CVEXATaskQueueNS read;
    const int rc = getNamespacePage(NS_UPDATE_TASK_QUEUE, read, etag);
    if (rc != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to get data from vexa task queue name space"));
        return rc;
    }
    page = read;
    return 0;
}

// Tells registerWithController whether it may create a page. An error such as Failed gives true,
// so in doubt the page is left alone.
bool CKVRAdapter::isPageHeld(const QString& name)
{
    CHIntent read;
    QString etag;
    // Only the controller's answer that it has no page says so; a read that failed may have
    // missed a page a console changed.
    const int rc = getNamespacePage(name, read, etag);
    return rc != RestResult::NoContent && rc != RestResult::NotFound;
}

// Leans the other way from isPageHeld: a read that fails for whatever reason gives false here, so
// the two are not interchangeable.
bool CKVRAdapter::isNamespacePagePresent(QString& etag)
{
    CWZToolsNS read;
    return getNamespacePage(QString(), read, etag) == 0;
}

// No tool session is ever recorded in this agent, so there is nothing to delete.
int CKVRAdapter::deleteSession(QString& etag)
{
    // Without a recorded location the result is 1 and no request is made.
    if (m_sessionlocation.isEmpty())
        return 1;
    // The scheme is removed from the member itself, so the shortened form stays in
    // m_sessionlocation after the call.
    m_sessionlocation.remove(QStringLiteral("https://"));
    QString response;
    const int rc =
        performOperation(REDFISH_OP_RAWDELETE, m_sessionlocation, response, etag, CHIntent());
    ZUVO_LOG_INFO(QStringLiteral("Session deleted succesfully"));
    return rc;
}
