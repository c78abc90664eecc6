// The REST operations of CRedfishLib and their result codes.
#include "redfishlib.h"

#include "global.h"
#include "globalconstants.h"
#include "libsupport.h"
#include "logger.h"
#include "restresult.h"
#include "zarkcommands.h"

#include <QRegularExpression>
#include <cstring>

namespace
{

// Body text up to its first zero byte.
QByteArray bodyText(const LibString& body)
{
    // The search is bounded by the length, so the data need not end in a zero. Four bytes "{}",
    // zero, "x" give the two bytes "{}". The result is a copy and stays valid when the response is
    // reset.
    if (body.data == nullptr || body.length == 0)
        return QByteArray();
    const void* zero = std::memchr(body.data, 0, body.length);
    const int n = zero ? static_cast<int>(static_cast<const char*>(zero) - body.data)
                       : static_cast<int>(body.length);
    return QByteArray(body.data, n);
}

// A request body as it may be logged: password members and addresses with user info masked.
// A URI is masked within its own JSON string: its user info ends at that string's last "@",
// not at one further on in the body.
QString maskedBody(const QString& body)
{
    // Works in two passes: password members are replaced in the whole text first, then each piece
    // of the result goes through the URI masking.
    QString text = body;
    // Matches any member whose name contains "password" in any letter case, such as "OldPassword".
    // The value part steps over escaped quotes, so it ends at the real closing quote.
    static const QRegularExpression passwordMember(
        QStringLiteral("(\"[^\"]*password[^\"]*\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\""),
        QRegularExpression::CaseInsensitiveOption);
    text.replace(passwordMember, QStringLiteral("\\1\"") + PASSWORD_MASK + QStringLiteral("\""));
    static const QRegularExpression string(QStringLiteral("\"(?:[^\"\\\\]|\\\\.)*\""));
    QString masked;
    int done = 0;
    // Takes its part by value because the masking changes it in place.
    auto maskPart = [&masked](QString part) {
        CGlobal::maskUriCredentials(part);
        masked += part;
    };
    // Strings and the text between them are masked one by one and joined in order. {"a":"b"} is
    // handled as the five pieces {, "a", :, "b" and }.
    for (auto it = string.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        maskPart(text.mid(done, m.capturedStart() - done));
        maskPart(m.captured());
        done = m.capturedEnd();
    }
    // The rest after the last string; a body without any string passes through here as a whole.
    maskPart(text.mid(done));
    return masked;
}

// The tag as the controller gave it, weak prefix and quotes included: an If-Match must carry it
// so, and a controller takes no other form of it for the same tag.
QString etagOf(const wzsrv::HttpResponse& response)
{
    const LibString value = response.headers.Find("ETag");
    return QString::fromUtf8(value.c_str(), static_cast<int>(value.length)).trimmed();
}

// True for the words whose outcome is read from the HTTP response. The download and BLOB commands
// are not among them, so their own result and output stand.
bool isRestWord(const QString& op)
{
    for (const QString& w : {REDFISH_OP_RAWGET, REDFISH_OP_RAWPOST, REDFISH_OP_RAWPATCH,
                             REDFISH_OP_RAWPUT, REDFISH_OP_RAWDELETE})
        if (op.compare(w, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

// Runs one operation, turns the HTTP status into the result code and, where a new login may help,
// renews the session and repeats the request once. The repeat is a recursive call with retry set
// to 1.
int CRedfishLib::executeRedfishCall(const QString& operation, const QString& link,
                                    const QString& body, QByteArray& response, QString& etag,
                                    int retry, const QString& ifMatch)
{
    ZUVO_LOG_INFO(QStringLiteral("In executeRedfishCall(), the operation is %1 the link is %2")
                      .arg(operation, link));
    auto is = [&](const QString& word) {
        return operation.compare(word, Qt::CaseInsensitive) == 0;
    };

    // This value remains for an unknown word, since no branch below replaces it.
    int rc = RestResult::Failed;
    bool known = true;
    // Each request starts from an empty record, so a request without any answer never reads
    // the status the previous one left behind.
    m_response.Reset();
    m_response.result = 0;
    if (is(REDFISH_OP_RAWGET))
        rc = rawGet(link);
    else if (is(REDFISH_OP_RAWPOST))
        rc = rawModify(QStringLiteral("POST"), link, body, ifMatch);
    else if (is(REDFISH_OP_RAWPATCH))
        rc = rawModify(QStringLiteral("PATCH"), link, body, ifMatch);
    else if (is(REDFISH_OP_RAWPUT))
        rc = rawModify(QStringLiteral("PUT"), link, body, ifMatch);
    else if (is(VEXAREST_DOWNLOADCOMP))
        rc = downloadComponent(link, body);
    else if (is(REDFISH_OP_RAWDELETE))
        rc = rawDelete(link);
    else if (is(REDFISH_OP_WZGOOEY))
        rc = executeBlobOperation(link, response);
    else {
        ZUVO_LOG_ERROR(QStringLiteral(
            "The provided operation does not correspond to any of the existing calls"));
        known = false;
    }

    // Taken for every operation. The reset above ensures that a command without an HTTP request
    // does not return the tag of an earlier one.
    etag = etagOf(m_response);

    // The status outranks the mapped library code: a request that failed with HTTP 404 ends as
    // NotFound. The three excluded results mean there is no status to judge, so they are kept and
    // response is not filled.
    if (known && isRestWord(operation) && rc != RestResult::DriverMissing &&
        rc != RestResult::AccessDenied && rc != RestResult::IoError) {
        response = bodyText(m_response.body);
        rc = validateOutput(operation, static_cast<int>(m_response.status), response);
    }

    QString state;
    // Asked anew after each operation, because shouldRenew() treats an I/O error differently in
    // production.
    getSecurityState(state);
    // After a 401 the session is renewed and the request sent again. If that gives 401 too, the
    // session is renewed once more, but retry is now 1 and Unauthorized is returned. If the
    // renewal fails, the first result stands.
    if (shouldRenew(rc, state)) {
        if (renewSession() != 0) {
            ZUVO_LOG_ERROR(QStringLiteral("Unable to login to Vexa"));
        } else if (retry == 0) {
            // The repeat may end without filling response, for example on an I/O error; the body
            // of the first attempt must not be taken for its answer.
            response.clear();
            rc = executeRedfishCall(operation, link, body, response, etag, 1, ifMatch);
        }
    }
    return rc;
}

// The format needs %1 for the code and %2 for its name.
int CRedfishLib::requestFailed(int code, const char* messageFormat)
{
    ZUVO_LOG_ERROR(QString::fromLatin1(messageFormat)
                       .arg(code)
                       .arg(QString::fromLatin1(redfish::Client::GetErrorName(code))));
    return mapLibraryError(code);
}

// Sends no header list, unlike the other requests. The return value is provisional:
// executeRedfishCall() replaces it by one derived from the status, except for the three results it
// leaves alone.
int CRedfishLib::rawGet(const QString& link)
{
    const QByteArray uri = link.toUtf8();
    const int code = m_client.Request("GET", uri.constData(), nullptr, nullptr, 0, &m_response);
    if (code == 0)
        return 0;
    const int rc = requestFailed(code, "Error value from Transaction is : %1 and error name is %2");
    // This client status means that the controller answered, so there are a status and a reason to
    // log.
    if (m_client.m_Status == LIB_E_HTTPSTATUS) {
        ZUVO_LOG_ERROR(QStringLiteral("HTTP status: %1").arg(m_response.status));
        ZUVO_LOG_INFO(QStringLiteral("HTTP status output is: %1")
                          .arg(QString::fromUtf8(m_response.reason.c_str())));
    }
    return rc;
}

int CRedfishLib::rawModify(const QString& method, const QString& link, const QString& body,
                           const QString& ifMatch)
{
    // The ETag as read (etagOf), unchanged.
    HttpHeaderList conditional;
    // If-Match goes into a copy, because m_headers is used again by later requests and must not
    // carry the condition over to them.
    if (!ifMatch.isEmpty()) {
        conditional = m_headers;
        const QByteArray tag = ifMatch.toUtf8();
        conditional.Set("If-Match", tag.constData(), true);
    }
    const QByteArray verb = method.toUtf8();
    const QByteArray uri = link.toUtf8();
    QByteArray data = body.toUtf8();
    // The body is sent up to its first zero byte, the same rule that bodyText() applies to
    // answers. An empty body is passed as a null pointer with size 0.
    const int zero = data.indexOf('\0');
    if (zero >= 0)
        data.truncate(zero);
    const int code = m_client.Request(verb.constData(), uri.constData(),
                                      ifMatch.isEmpty() ? &m_headers : &conditional,
                                      data.isEmpty() ? nullptr : data.constData(),
                                      static_cast<uint64_t>(data.size()), &m_response);
    // Clears the encoded copy as soon as the request is over; the log line below works from the
    // original text.
    data.fill('\0');
    conditional.Destroy();
    if (code == 0)
        return 0;
    const int rc =
        requestFailed(code, "Error value from Transaction is : %1 and error name is is %2");
    // The body is logged only for a failed request, and only in its masked form.
    ZUVO_LOG_INFO(
        QStringLiteral("Content provided for the Transaction is : %1").arg(maskedBody(body)));
    if (m_client.m_Status == LIB_E_HTTPSTATUS) {
        ZUVO_LOG_ERROR(QStringLiteral("HTTP status: %1").arg(m_response.status));
        ZUVO_LOG_INFO(QStringLiteral("HTTP status output is: %1")
                          .arg(QString::fromUtf8(m_response.reason.c_str())));
    }
    return rc;
}

// Sends the common headers and no body; errors are handled as in rawModify().
int CRedfishLib::rawDelete(const QString& link)
{
    const QByteArray uri = link.toUtf8();
    const int code =
        m_client.Request("DELETE", uri.constData(), &m_headers, nullptr, 0, &m_response);
    if (code == 0)
        return 0;
    const int rc =
        requestFailed(code, "Error value from Transaction is : %1 and error name is is %2");
    if (m_client.m_Status == LIB_E_HTTPSTATUS) {
        ZUVO_LOG_ERROR(QStringLiteral("HTTP status: %1").arg(m_response.status));
        ZUVO_LOG_INFO(QStringLiteral("HTTP status output is: %1")
                          .arg(QString::fromUtf8(m_response.reason.c_str())));
    }
    return rc;
}

// Stands outside executeRedfishCall(): no session renewal takes place, whatever the result. The
// provider header follows the isRedfish argument, not the member, and a separate header list keeps
// the gzip encoding away from other requests.
int CRedfishLib::rawPutCompressed(const QString& link, const char* data, int size, bool isRedfish)
{
    HttpHeaderList headers;
    headers.Set("X-TWYN-KVR-PROVIDER-ID", isRedfish ? "ZUVO-PROVIDER" : "WZZUVO-PROVIDER", true);
    headers.Set("Content-Encoding", "gzip", true);
    headers.Set("Content-Type", "application/json", true);
    const QByteArray uri = link.toUtf8();
    // Done here because this path does not pass the reset in executeRedfishCall();
    // lastHttpStatus() would otherwise report the previous request.
    m_response.Reset();
    m_response.result = 0;
    // A size below 1 must not reach the cast: -1 would become 18446744073709551615. The data is
    // passed by its length and not cut at a zero byte, since compressed data may contain such
    // bytes.
    const bool hasBody = data != nullptr && size > 0;
    const int code = m_client.Request("PUT", uri.constData(), &headers, hasBody ? data : nullptr,
                                      hasBody ? static_cast<uint64_t>(size) : 0, &m_response);
    int rc;
    if (code != 0) {
        // A failed request returns the mapped library code here; the status is evaluated only when
        // Request() returned 0.
        rc = requestFailed(code, "Error value from Transaction is : %1 and error name is is %2");
        if (m_client.m_Status == LIB_E_HTTPSTATUS) {
            ZUVO_LOG_ERROR(QStringLiteral("HTTP status: %1").arg(m_response.status));
            ZUVO_LOG_INFO(QStringLiteral("HTTP status output is: %1")
                              .arg(QString::fromUtf8(m_response.reason.c_str())));
        }
    } else {
        rc = validateOutput(REDFISH_OP_RAWPUT, static_cast<int>(m_response.status),
                            bodyText(m_response.body));
    }
    headers.Destroy();
    return rc;
}

// executeRedfishCall() passes its link as the component name and its body as the destination. The
// call takes a null channel and uses neither the client nor m_response.
int CRedfishLib::downloadComponent(const QString& component, const QString& destination)
{
    ZUVO_LOG_INFO(QStringLiteral("Component to be downloaded is %1 and destLocation is %2")
                      .arg(component, destination));
    const QByteArray name = component.toUtf8();
    const QByteArray path = destination.toUtf8();
    if (Vexa::GetFileFromRepo(nullptr, name.constData(), path.constData()) != 0) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Error while downloading component %1 from repository").arg(component));
        return 1;
    }
    return 0;
}

// Depends only on its arguments, so rawPutCompressed() can use it for its own request as well.
int CRedfishLib::validateOutput(const QString& operation, int status, const QByteArray& body)
{
    ZUVO_LOG_INFO(QStringLiteral("In validateOutput(),operation=%1 httpreturncode = %2")
                      .arg(operation)
                      .arg(status));
    int rc;
    // These two commands have no HTTP status to judge.
    if (operation.compare(REDFISH_OP_WZGOOEY, Qt::CaseInsensitive) == 0 ||
        operation.compare(VEXAREST_DOWNLOADCOMP, Qt::CaseInsensitive) == 0) {
        rc = RestResult::Ok;
    } else {
        switch (status) {
        case 200:
            // A "rawget" with status 200 must also bring an object: the body [] gives
            // NoJsonObject, {"a":1} gives Ok. Only the presence of a brace is checked, the text is
            // not parsed.
            rc = (operation == REDFISH_OP_RAWGET && !body.contains('{')) ? RestResult::NoJsonObject
                                                                         : RestResult::Ok;
            break;
        case 201:
            rc = RestResult::Ok;
            break;
        case 204:
            // Kept apart from Ok, so a caller that compares with Ok alone does not count a 204 as
            // success.
            rc = RestResult::NoContent;
            break;
        case 400:
            rc = RestResult::BadRequest;
            break;
        case 401:
            // The one status for which shouldRenew() always asks for a new login.
            rc = RestResult::Unauthorized;
            break;
        case 404:
            rc = RestResult::NotFound;
            break;
        case 412:
            rc = RestResult::PreconditionFailed;
            break;
        case 415:
            rc = RestResult::UnsupportedMediaType;
            break;
        case 500:
            rc = RestResult::ServerError;
            break;
        default:
            // Takes in every status not listed, such as 202 or 403, and also 0 for a request
            // without an answer.
            rc = RestResult::OtherStatus;
            break;
        }
    }
    ZUVO_LOG_INFO(QStringLiteral("Return value from validateOutput() is %1").arg(rc));
    return rc;
}

// Library codes run from -13 to 0 and are shifted by 13 to index the table: -13 is entry 0
// (IoError), -8 entry 5 (AccessDenied), -5 entry 8 (DriverMissing) and 0 entry 13 (Ok). Entries
// must keep their positions.
int CRedfishLib::mapLibraryError(int code)
{
    constexpr int F = RestResult::Failed;
    static const int kTable[14] = {RestResult::IoError,
                                   F,
                                   F,
                                   F,
                                   F,
                                   RestResult::AccessDenied,
                                   F,
                                   F,
                                   RestResult::DriverMissing,
                                   F,
                                   F,
                                   F,
                                   F,
                                   RestResult::Ok};
    // Keeps the index inside the table: -14 would give -1 and 1 would give 14.
    if (code < -13 || code > 0)
        return RestResult::Failed;
    return kTable[code + 13];
}
