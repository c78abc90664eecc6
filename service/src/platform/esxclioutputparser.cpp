/*
 * Turns the console text of an esxcli run into a numeric result and a message id. parse() either
 * reads an exit status or works in three steps: it identifies the header line, collects the lines
 * below as attributes or as one error text, and maps these to a result. The steps share member
 * state and depend on that order. getResult() hands out the outcome after parse(), and reset()
 * belongs between two outputs because parse() adds to the attributes already collected.
 */
#include "esxclioutputparser.h"

#include "globalconstants.h"
#include "logger.h"

#include <QRegularExpression>
#include <QStringList>

namespace
{

// Labels for header texts, not result codes: DependencyError is 3 here, while a recognised
// dependency failure yields result 6.
enum HeaderKind {
    ResultBlockColon = 0,
    ResultBlock = 1,
    InstallationError = 2,
    DependencyError = 3,
    DowngradeError = 4
};

const QString kResultHeaderColon = QStringLiteral("Installation Result:");
const QString kResultHeader = QStringLiteral("Installation Result");
const QString kInstallationErrorHeader = QStringLiteral("[InstallationError]");
const QString kDependencyErrorHeader = QStringLiteral("[DependencyError]");
const QString kDowngradeErrorHeader = QStringLiteral("[ComponentDowngradeError]");

// These phrases are searched for inside longer text without regard to case, so a trailing full
// stop or surrounding words do not matter.
const QString kHostNotChanged = QStringLiteral("Host is not changed");
const QString kOperationFinished = QStringLiteral("Operation finished successfully");
const QString kUpdateCompleted = QStringLiteral("update completed successfully");
const QString kUntrustedSigner = QStringLiteral("Could not find a trusted signer");
const QString kAcceptanceLevel = QStringLiteral("change the host acceptance level");

const QString kMessageKey = QStringLiteral("Message");
const QString kRebootKey = QStringLiteral("Reboot Required");

// The text between the line's first and second "=", or to its end.
QString keyValue(const QString& line)
{
    // "k=a=b" gives "a", and a line without "=" gives an empty text.
    return line.section(QLatin1Char('='), 1, 1);
}

} // namespace

CEsxcliOutputParser::CEsxcliOutputParser()
{
    m_headertypes.insert(kResultHeaderColon, ResultBlockColon);
    m_headertypes.insert(kResultHeader, ResultBlock);
    m_headertypes.insert(kInstallationErrorHeader, InstallationError);
    m_headertypes.insert(kDependencyErrorHeader, DependencyError);
    m_headertypes.insert(kDowngradeErrorHeader, DowngradeError);
}

// Result, message id and output text stay, but getResult() withholds them while m_parsed is false,
// and the next parse() overwrites them.
void CEsxcliOutputParser::reset()
{
    m_header.clear();
    m_attributes.clear();
    m_errortext.clear();
    m_parsed = false;
}

int CEsxcliOutputParser::parse(const QString& consoleText, int outputKind)
{
    m_parsed = true;
    // Starting from a failure means that an unknown outputKind, which returns 1 below, still
    // leaves 100 and a failed message id for getResult().
    m_result = 100;
    m_messageid = UPDATE_RESULT_UPDATE_FAILED;
    m_output = consoleText.trimmed();
    if (outputKind == ExitStatusOutput) {
        parseExitStatus();
        return 0;
    }
    if (outputKind != InstallationOutput) {
        ZUVO_LOG_ERROR(
            QStringLiteral("ESXCLI console output from an unknown component type is provided"));
        return 1;
    }
    // A return of 0 means the text was processed, not that the update succeeded; the verdict comes
    // from getResult().
    parseErrorHeader();
    parseInstallationResult();
    mapMessageToResult();
    return 0;
}

int CEsxcliOutputParser::getResult(int& code, QString& messageId) const
{
    if (!m_parsed)
        return 1;
    code = m_result;
    messageId = m_messageid;
    return 0;
}

// Also stores the code and the id in the object, so a later getResult() reports them. Codes
// without a case of their own, such as 4 or 7, count as a failed update.
void CEsxcliOutputParser::resultToMessageId(int code, QString& messageId)
{
    m_result = code;
    switch (code) {
    case 0:
        m_messageid = UPDATE_RESULT_SUCCESS;
        break;
    case 1:
        m_messageid = UPDATE_RESULT_SYSTEM_RESET_REQUIRED;
        break;
    case 2:
        m_messageid = UPDATE_RESULT_ALREADY_UP_TO_DATE;
        break;
    case 3:
        // Code 3 is ambiguous: under a downgrade header it means the update was refused, otherwise
        // that nothing needed updating. The answer therefore depends on the header last parsed.
        m_messageid = m_header.compare(kDowngradeErrorHeader, Qt::CaseInsensitive) == 0
                          ? UPDATE_RESULT_UPDATE_FAILED
                          : UPDATE_RESULT_ALREADY_UP_TO_DATE;
        break;
    case 5:
        m_messageid = UPDATE_RESULT_CANCELLED;
        break;
    case 6:
        m_messageid = UPDATE_RESULT_DEPENDENCY_FAILURE;
        break;
    case 100:
        m_messageid = UPDATE_RESULT_INTERNAL_ERROR;
        break;
    default:
        m_messageid = UPDATE_RESULT_UPDATE_FAILED;
        break;
    }
    messageId = m_messageid;
}

// Callers in this unit pass 7, which resultToMessageId() would map to the same failed id.
void CEsxcliOutputParser::setFailed(int code, const QString& error)
{
    m_result = code;
    m_messageid = UPDATE_RESULT_UPDATE_FAILED;
    ZUVO_LOG_ERROR(error);
    // What esxcli printed goes into the log whenever it could not be understood.
    ZUVO_LOG_INFO(QString("ESXCLI console output is : %1").arg(m_output));
}

void CEsxcliOutputParser::parseErrorHeader()
{
    // split() returns at least one element even for empty output, so first() is valid; the empty
    // header then counts as unknown and gives result 7. Parsing continues, but
    // mapMessageToResult() leaves that result alone.
    m_header = m_output.split(QLatin1Char('\n')).first().simplified();
    if (!m_headertypes.contains(m_header))
        setFailed(
            7, QString("ESXCLI console output has an unknown header string = [%1]").arg(m_header));
}

void CEsxcliOutputParser::parseInstallationResult()
{
    QStringList lines = m_output.split(QLatin1Char('\n'));
    lines.removeFirst();
    const bool block = m_header.compare(kResultHeaderColon, Qt::CaseInsensitive) == 0 ||
                       m_header.compare(kResultHeader, Qt::CaseInsensitive) == 0 ||
                       m_header.compare(kDowngradeErrorHeader, Qt::CaseInsensitive) == 0;
    if (!block) {
        // Joining the lines and collapsing white space lets a phrase match even when the console
        // wrapped it: "change the host" and "acceptance level" on two lines become one searchable
        // text.
        m_errortext = lines.join(QLatin1Char('\n')).simplified();
        m_attributes.clear();
        return;
    }
    for (const QString& raw : lines) {
        const QString line = raw.simplified();
        const QStringList parts = line.split(QLatin1Char(':'));
        if (parts.size() < 2) {
            ZUVO_LOG_INFO(QString("Ignoring line [%1]").arg(line));
            continue;
        }
        // Only the first colon separates key from value, so "Message: a: b" stores "a: b" under
        // "Message". A later line with the same key takes precedence.
        m_attributes.insert(parts.first().simplified(),
                            parts.mid(1).join(QLatin1Char(':')).simplified());
    }
    m_errortext.clear();
}

void CEsxcliOutputParser::mapMessageToResult()
{
    // An unknown header already received result 7 in parseErrorHeader(); returning here keeps it.
    if (!m_headertypes.contains(m_header))
        return;
    switch (m_headertypes.value(m_header)) {
    case InstallationError:
        if (m_errortext.contains(kUntrustedSigner, Qt::CaseInsensitive)) {
            m_result = 100;
            m_messageid = UPDATE_RESULT_INVALID_FILE;
        } else {
            setFailed(7, QStringLiteral("ESXCLI console output has an unknown installation error"));
        }
        return;
    case DependencyError:
        if (m_errortext.contains(kAcceptanceLevel, Qt::CaseInsensitive)) {
            m_result = 6;
            m_messageid = UPDATE_RESULT_DEPENDENCY_FAILURE;
        } else {
            setFailed(7, QStringLiteral("ESXCLI console output has an unknown dependency error"));
        }
        return;
    // The header alone decides this case; the attributes are not consulted.
    case DowngradeError:
        m_result = 3;
        m_messageid = UPDATE_RESULT_UPDATE_FAILED;
        return;
    default:
        break;
    }
    const QString message = m_attributes.value(kMessageKey);
    // A missing reboot line yields an empty value and so counts as no reboot.
    const bool reboot =
        m_attributes.value(kRebootKey).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    // Tested first, so a message holding both this phrase and a success phrase gives 2, not 0. A
    // required reboot outranks either and gives 1.
    if (message.contains(kHostNotChanged, Qt::CaseInsensitive)) {
        m_result = reboot ? 1 : 2;
    } else if (message.contains(kOperationFinished, Qt::CaseInsensitive) ||
               message.contains(kUpdateCompleted, Qt::CaseInsensitive)) {
        m_result = reboot ? 1 : 0;
    } else {
        setFailed(7,
                  QString("ESXCLI console output Message string [%1] does not match known values")
                      .arg(message));
        return;
    }
    m_messageid = reboot ? UPDATE_RESULT_SYSTEM_RESET_REQUIRED : UPDATE_RESULT_SUCCESS;
}

void CEsxcliOutputParser::parseExitStatus()
{
    // The whole number: a status of 12 is 12, not 1.
    static const QRegularExpression status(QStringLiteral("Exit Status: ([0-9]+)"));
    const QRegularExpressionMatch match = status.match(m_output);
    bool ok = false;
    // ok stays false without a match and also when the digits exceed the range of int, so both end
    // as result 7 instead of a false 0.
    const int code = match.hasMatch() ? match.captured(1).toInt(&ok) : 0;
    if (!ok) {
        setFailed(7, QStringLiteral("ESXCLI console output does not have exit status"));
        return;
    }
    QString ignored;
    resultToMessageId(code, ignored);
    // An exit status brings no header, so the header test for code 3 could only see one from an
    // earlier output; the id is set here regardless of it.
    if (code == 3)
        m_messageid = UPDATE_RESULT_ALREADY_UP_TO_DATE;
}

QString CEsxcliOutputParser::parseComponentNameVersion(const QString& keyValueText, QString& name)
{
    QString found;
    QString version;
    // Both values may come in either order, and the scan stops once it has both. The first name is
    // kept, while a later version replaces an earlier one until then.
    for (const QString& line : keyValueText.split(QLatin1Char('\n'))) {
        if (found.isEmpty() && line.contains(QLatin1String("Name"))) {
            const QStringList fields = line.split(QLatin1Char('.'));
            // The third dot-separated field must be exactly "Name": "a.b.Name.c=foo" yields "foo",
            // but "a.b.Name=foo" is passed over because its field is "Name=foo".
            if (fields.size() >= 3 && fields.at(2) == QLatin1String("Name"))
                found = keyValue(line);
        }
        if (line.contains(QLatin1String("DisplayVersion")))
            version = keyValue(line);
        if (!found.isEmpty() && !version.isEmpty()) {
            name = found;
            ZUVO_LOG_INFO(
                QString("Component name is %1 and displayversion is %2").arg(found, version));
            return version;
        }
    }
    ZUVO_LOG_ERROR(QStringLiteral("Component name or version could not be parsed"));
    // On failure name is untouched, yet a version found without a name is still returned, so a
    // filled return value does not prove that name was set.
    return version;
}
