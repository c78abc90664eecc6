// The installed component's version from esxcli, and the five-field comparison that decides
// whether installing a component file would be a downgrade.
#include "install.h"

#include "esxclioutputparser.h"
#include "global.h"
#include "hostprocess.h"
#include "logger.h"

#include <QDir>
#include <QRegularExpression>

namespace
{

// Indexed by field number in parseVersion's error line, so order and count must match
// kVersionFields.
const char* const kFieldNames[] = {"Major", "Minor", "SubMinor", "SubSubMinor", "subSubSubMinor"};

// The leading digits of a textual field as a number, -1 when they do not convert.
int leadingNumber(const QString& text)
{
    // Empty text or digits too large for an int fail the conversion; "10a" gives 10.
    bool ok = false;
    const int value = CInstall::splitVersionSegment(text).first().toInt(&ok);
    return ok ? value : -1;
}

} // namespace

// Asks esxcli about the name before the first underscore, "fw" for "fw_1.9.2-1.zip", by way of a
// temporary file named after the component. The result of the run is not looked at, only the file:
// when it cannot be read, the version is empty and installedName stays as it was.
QString CInstall::getInstalledVersion(const QString& component, QString& installedName)
{
    const QString name = component.section(QLatin1Char('_'), 0, 0);
    const QString queryLog = ZUVO_TEMP_DIR + QLatin1Char('/') +
                             QString(component).remove(QStringLiteral(".zip")) +
                             QStringLiteral("_componentDetails.log");
    const QStringList arguments = {QStringLiteral("--formatter=keyvalue"),
                                   QStringLiteral("software"),
                                   QStringLiteral("component"),
                                   QStringLiteral("get"),
                                   QStringLiteral("-n"),
                                   name};
    // This text is for the log only: the run below takes the arguments as a list and the output
    // file separately, so ">&" is not part of the command.
    ZUVO_LOG_INFO(
        QString("Running command [%1] to validate version of the bundle file")
            .arg(QStringList{ESXCLI_COMPONENT_GET_COMMAND, name, QStringLiteral(">&"), queryLog}
                     .join(QLatin1Char(' '))));
    CHostProcess::run(QStringLiteral("esxcli"), arguments, queryLog, CHostProcess::ReplaceOutput,
                      QString(), kToolTimeLimitMs);
    QString version;
    QString text;
    if (!CGlobal::readTextFile(text, queryLog))
        ZUVO_LOG_INFO(QString("Read from file [%1] failed").arg(queryLog));
    else
        version = m_parser->parseComponentNameVersion(text, installedName);
    if (!CGlobal::deleteFile(queryLog))
        ZUVO_LOG_INFO(QString("Failed to remove  %1 file").arg(queryLog));
    return version;
}

bool CInstall::isDowngrade(const QString& component, QString& installedName)
{
    // An unreadable answer leaves installedName untouched, so a name from an earlier call has to
    // go first.
    installedName.clear();
    const QString installedText = getInstalledVersion(component, installedName);
    return isDowngrade(component, installedText, installedName);
}

// Compares only what stands before the first "-". With "1.10.0-3" installed and "fw_1.9.2-1.zip"
// to install, 1.10.0 meets 1.9.2; the second field decides, 10 against 9 as numbers, and the
// result is true.
bool CInstall::isDowngrade(const QString& component, const QString& installedText,
                           const QString& installedName)
{
    if (installedText.isEmpty() || installedName.isEmpty()) {
        ZUVO_LOG_INFO(
            QString("Component %1 is not installed on the server. Skipping uninstallation.")
                .arg(component));
        return false;
    }
    const QString installed = installedText.section(QLatin1Char('-'), 0, 0);
    ZUVO_LOG_INFO(QString("Component installed version is %1").arg(installed));
    const int underscore = component.indexOf(QLatin1Char('_'));
    const QString fresh =
        underscore < 0 ? QString() : component.mid(underscore + 1).section(QLatin1Char('-'), 0, 0);
    ZUVO_LOG_INFO(
        QString("Component to be installed is %1 and version is %2").arg(component, fresh));

    // parseVersion resets texts and values but only ever sets these flags. One left from an
    // earlier comparison would send a plain number through the textual comparison.
    for (auto& field : m_versionTextual)
        field[0] = field[1] = false;
    if (!parseVersion(installed, 0))
        return false;
    // The result is not needed: parseVersion has zeroed the slot first, so a text it refuses
    // compares as zeros.
    parseVersion(fresh, 1);
    return compareVersions() == 1;
}

// Zeroes the whole slot before reading, so fields the text does not reach count as 0: "1.2"
// becomes 1.2.0.0.0, and an empty text five zeros.
bool CInstall::parseVersion(const QString& text, int slot)
{
    for (int f = 0; f < kVersionFields; ++f) {
        m_versionText[f][slot].clear();
        m_versionValue[f][slot] = 0;
    }
    if (text.isEmpty())
        return true;
    const QString word = text.section(QLatin1Char(' '), 0, 0);
    if (word.isEmpty())
        return false;
    // A digit followed by at least one more digit or letter, such as "10a". It is tried only after
    // toInt has failed.
    static const QRegularExpression textual(QStringLiteral("^[0-9][0-9a-zA-Z]+$"));
    const QStringList parts = word.split(QLatin1Char('.'));
    for (int f = 0; f < kVersionFields; ++f) {
        const QString part = f < parts.size() ? parts.at(f) : QString();
        // A missing or empty field ends the reading; only an empty first field makes the text
        // unusable.
        if (part.isEmpty())
            return f != 0;
        bool ok = false;
        const int value = part.toInt(&ok, 10);
        if (ok) {
            m_versionValue[f][slot] = value;
        } else if (textual.match(part).hasMatch()) {
            // The value stays 0 here; compareVersionField takes the number from the text.
            m_versionText[f][slot] = part;
            m_versionTextual[f][slot] = true;
        } else {
            // Anything else, such as "u3", ranks below 0 and ends the reading: "1.u3.5" is kept as
            // 1, -1, 0, 0, 0.
            m_versionValue[f][slot] = -1;
            ZUVO_LOG_ERROR(QString("%1 field value in version is set to -1")
                               .arg(QLatin1String(kFieldNames[f])));
            return true;
        }
    }
    return true;
}

// The first differing field decides. Both slots must have been filled by parseVersion before.
int CInstall::compareVersions() const
{
    for (int f = 0; f < kVersionFields; ++f) {
        // One textual side is enough, as a plain number must also be ranked against "7b".
        if (m_versionTextual[f][0] || m_versionTextual[f][1]) {
            const int r = compareVersionField(m_versionText[f][0], m_versionValue[f][0],
                                              m_versionTextual[f][0], m_versionText[f][1],
                                              m_versionValue[f][1], m_versionTextual[f][1]);
            if (r != 0)
                return r;
            continue;
        }
        if (m_versionValue[f][1] > m_versionValue[f][0])
            return -1;
        if (m_versionValue[f][1] < m_versionValue[f][0])
            return 1;
    }
    return 0;
}

// Needs at least one textual side: two equal plain numbers would come out as -1 instead of 0. The
// leading numbers go first, so "10a" ranks above 9; on a tie 7 ranks below "7b", and "7a" below
// "7b".
int CInstall::compareVersionField(const QString& installedText, int installedValue,
                                  bool installedTextual, const QString& newText, int newValue,
                                  bool newTextual)
{
    const int a = installedTextual ? leadingNumber(installedText) : installedValue;
    const int b = newTextual ? leadingNumber(newText) : newValue;
    if (b > a)
        return -1;
    if (b < a)
        return 1;
    // The same number: a field with letters ranks above one without.
    if (!installedTextual)
        return -1;
    if (!newTextual)
        return 1;
    // Both sides are textual with equal numbers here. Case counts: "7B" ranks below "7a".
    const int order = QString::compare(splitVersionSegment(installedText).at(1),
                                       splitVersionSegment(newText).at(1), Qt::CaseSensitive);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// "10a" gives "10" and "a". The list has two entries on both paths, which the callers' first() and
// at(1) rely on.
QStringList CInstall::splitVersionSegment(const QString& text)
{
    static const QRegularExpression segment(QStringLiteral("(\\d*)(\\D*)"));
    const QRegularExpressionMatch match = segment.match(text, 0, QRegularExpression::NormalMatch,
                                                        QRegularExpression::AnchoredMatchOption);
    if (!match.hasMatch())
        return {QString(), QString()};
    return {match.captured(1), match.captured(2)};
}
