/*
 * Checks the argument text of a command and turns it into records. The constructors set up the
 * state through init(); validateParameters() then picks a validator by the command index, which
 * splits the text at spaces and adds a record to m_parameters for each accepted token.
 * toCommandIntent() comes last and only on success, so m_command stays unfilled for a refused
 * command, although m_parameters may already hold some tokens. A masked text and the known secrets
 * are kept beside the plain text for logging.
 */
#include "command.h"

#include "global.h"
#include "logger.h"
#include "secretmask.h"

#include <QDir>
#include <QFileInfo>

namespace
{

const QString kVexaUserName = QStringLiteral("VEXAUSERNAME");
const QString kVexaPassword = QStringLiteral("VEXAPASSWORD");
const QString kVexaCertificate = QStringLiteral("VEXACERTIFICATE");
const QString kFileName = QStringLiteral("FILENAME");

QStringList tokensOf(const QString& text)
{
    // Empty parts are kept: an empty text gives one empty token, and "a  b" with two spaces gives
    // "a", "" and "b". The validators have to cope with such a token.
    return text.split(QLatin1Char(' '));
}

// A token's name and value: the value is everything after the first "=", so a password
// holding "=" is kept whole.
struct NameValue {
    QString name;
    QString value;
    // Tells "NAME=" (true, with an empty value) from a bare "NAME" (false).
    bool hasValue = false;
};

// "VEXAPASSWORD=a=b" gives the name VEXAPASSWORD and the value "a=b"; "force" gives just a name.
NameValue splitToken(const QString& token)
{
    NameValue nv;
    const int eq = token.indexOf(QLatin1Char('='));
    nv.name = eq < 0 ? token : token.left(eq);
    if (eq >= 0) {
        nv.value = token.mid(eq + 1);
        nv.hasValue = true;
    }
    return nv;
}

} // namespace

CCommand::CCommand(int index, const QString& commandWord, const QString& argumentText,
                   MetadataInterface* metadata)
    : m_metadata(metadata)
{
    init(index, commandWord, argumentText);
}

CCommand::CCommand(int index, const QString& commandWord, const QStringList& arguments,
                   MetadataInterface* metadata)
    : m_metadata(metadata)
{
    init(index, commandWord, arguments.join(QLatin1Char(' ')).trimmed());
    // Replaces what init() worked out from the joined text, so it has to follow that call. The
    // list still shows where each argument ends, which the joined text no longer does for a value
    // with a space in it.
    m_maskedArgumentText = CSecretMask::maskArguments(arguments).trimmed();
    m_secrets = CSecretMask::secretValues(arguments);
}

// Gives the command fresh records and derives the masked text and the secrets from the plain text.
// The parameter index stays -1 except in the Set validator, and the option tables are filled for
// Set alone.
void CCommand::init(int index, const QString& commandWord, const QString& argumentText)
{
    m_index = index;
    m_parameterIndex = -1;
    m_commandWord = commandWord;
    m_argumentText = argumentText;
    m_maskedArgumentText = CSecretMask::maskText(argumentText);
    m_secrets = CSecretMask::secretValues(tokensOf(argumentText));
    m_parameters = HSharedPtr(new CHIntent());
    m_command = HSharedPtr(new CHIntent());
    m_publicOptions.clear();
    m_internalOptions.clear();
    if (index == Set)
        fillOptionTable(m_publicOptions, m_internalOptions);
}

// --- records ---

void CCommand::toParameterIntent(const QString& name, const QString& value)
{
    // The first parameter finds no list and puts an empty one in place; later ones are appended to
    // it. Earlier records of the same name aren't looked for, so a repeated token is added again.
    bool ok = false;
    if (m_parameters->getHIntentList(QStringLiteral("parameter"), ok).isEmpty())
        m_parameters->setHIntentList(QStringLiteral("parameter"), HIntentList());
    CHIntent parameter;
    parameter.setString(QStringLiteral("parameter_name"), name);
    parameter.setString(QStringLiteral("parameter_value"), value);
    parameter.setLongLong(QStringLiteral("parameter_index"), m_parameterIndex);
    m_parameters->appendToHIntentList(QStringLiteral("parameter"), &parameter);
}

// Validators call this after their last toParameterIntent, when the parameters are complete. The
// record is built anew each time, so a second call, as validateReturnCode makes for an empty text,
// replaces the first.
void CCommand::toCommandIntent()
{
    // The class name of a plain record is fixed at construction: the filled record is built
    // under "command" and assigned, so holders of m_command see it.
    CHIntent command(QStringLiteral("command"));
    command.setString(QStringLiteral("command_name"), m_commandWord);
    command.setLongLong(QStringLiteral("command_index"), m_index);
    if (m_parameters)
        command.setHIntent(QStringLiteral("parameters"), m_parameters);
    *m_command = command;
}

// --- option rules ---

void CCommand::fillOptionTable(COptionRules::OptionTable& publicOptions,
                               COptionRules::OptionTable& internalOptions)
{
    COptionRules::fillOptionTable(publicOptions, internalOptions);
}

bool CCommand::validateOptionValue(int optionIndex, QString& value, bool quiet)
{
    // value goes in by reference, so the rules can change it; the Set validator stores it as it is
    // after this call.
    return COptionRules::validateOptionValue(optionIndex, value, quiet);
}

void CCommand::reportOptionError(const QString& message, bool quiet)
{
    COptionRules::reportOptionError(message, quiet);
}

bool CCommand::isInternalOption(int optionIndex, const QString& value, bool allow, bool quiet)
{
    return COptionRules::isInternalOption(optionIndex, value, allow, quiet);
}

bool CCommand::parseOptionalComponents(const QString& value)
{
    return COptionRules::parseOptionalComponents(value);
}

bool CCommand::parseInstallationOptions(QString& value)
{
    return COptionRules::parseInstallationOptions(value);
}

// --- files ---

bool CCommand::fileExists(const QString& path)
{
    // QFileInfo::exists is true for directories as well, which validateParametersImportKeysCommand
    // relies on for its "dir" value.
    return !path.isEmpty() && QFileInfo::exists(path);
}

bool CCommand::directoryOfFileExists(const QString& path)
{
    // A bare file name such as "out.json" is resolved against the current directory, so it is that
    // directory which is checked.
    return QFileInfo(path).absoluteDir().exists();
}

// --- dispatch ---

bool CCommand::validateParameters()
{
    switch (m_index) {
    case Help:
    case Deregister:
    case IsSelfUpdate:
    case ImportConfigFromTrv:
    case ClearVexaCreds:
    case ClearCertificate:
        return validateNoParameters();
    case Status:
        ZUVO_LOG_INFO(QStringLiteral("Inside the validate parameter check for status"));
        return validateParametersStatusCommand();
    case Stage:
        return validateParametersStageCommand();
    case Deploy:
        return validateParametersDeployCommand();
    case DeployReboot:
        return validateParametersDeployRebootCommand();
    case Set:
        return validateParametersSetCommand();
    case ImportConfig:
        return validateParametersImportConfigCommand();
    case ExportConfig:
        return validateParametersExportConfigCommand();
    case Register:
        // On this platform the command is refused before its arguments are looked at, and
        // m_command stays unfilled.
        return !g_isEsxi700 && validateNoParameters();
    case ClearStaging:
        return validateParametersClearStagingCommand();
    case Activate:
        return validateParametersActivateCommand();
    case Stop:
        return validateParametersStopCommand();
    case Start:
        return validateParametersStartCommand();
    case Version:
        return validateParametersVersionCommand();
    case DeployFinish:
        return validateParametersInstallFinishCommand();
    case Verify:
        return validateParametersVerifyCommand();
    case Configure:
        return validateParametersConfigureCommand();
    case ImportKeys:
        return validateParametersImportKeysCommand();
    case VexaQueuedUpdate:
        return validateParametersVexaQueuedUpdateCommand();
    case AddCertificate:
        return validateParametersAddCertificateCommand();
    default:
        // 0, 18 (recovery), 21 (scheduled deploy), 24 and anything beyond the table.
        return false;
    }
}

// Accepts only a truly empty text. The list constructor trims its text but the other one doesn't,
// so a single space given there counts as an argument and is refused.
bool CCommand::validateNoParameters()
{
    if (!m_argumentText.isEmpty())
        return false;
    toCommandIntent();
    return true;
}

// An unknown name makes the result false but doesn't end the loop. "force bogus" with "force"
// allowed records FORCE, then returns false without filling the command record.
bool CCommand::parseParameters(const QStringList& allowed)
{
    bool valid = true;
    for (const QString& token : tokensOf(m_argumentText)) {
        const NameValue nv = splitToken(token);
        const QString name = nv.name.toUpper();
        // Names match in upper or lower case and are stored in upper case. A missing value isn't
        // refused here: a bare name is recorded with an empty one.
        if (allowed.contains(name, Qt::CaseInsensitive))
            toParameterIntent(name, nv.value);
        else
            valid = false;
    }
    if (valid)
        toCommandIntent();
    return valid;
}

bool CCommand::validateGeneric(const QStringList& allowed)
{
    // An empty text is handled first, because its one empty token would be refused by
    // parseParameters.
    if (m_argumentText.isEmpty())
        return validateNoParameters();
    return parseParameters(allowed);
}

// --- the commands ---

bool CCommand::validateParametersStatusCommand()
{
    return validateGeneric(
        {QStringLiteral("serversettings"), kVexaUserName, kVexaPassword, kVexaCertificate});
}

bool CCommand::validateParametersStageCommand()
{
    return validateGeneric(
        {QStringLiteral("simulate"), kVexaUserName, kVexaPassword, kVexaCertificate});
}

bool CCommand::validateParametersDeployCommand()
{
    return validateGeneric({QStringLiteral("offlinehighsecurity"), QStringLiteral("noautoverify"),
                            QStringLiteral("simulate"), kVexaUserName, kVexaPassword,
                            kVexaCertificate});
}

bool CCommand::validateParametersDeployRebootCommand()
{
    return validateGeneric(
        {QStringLiteral("noautoverify"), kVexaUserName, kVexaPassword, kVexaCertificate});
}

bool CCommand::validateParametersClearStagingCommand()
{
    return validateGeneric({kVexaUserName, kVexaPassword});
}

bool CCommand::validateParametersActivateCommand()
{
    return validateGeneric(
        {QStringLiteral("force"), kVexaUserName, kVexaPassword, kVexaCertificate});
}

bool CCommand::validateParametersVerifyCommand()
{
    // Verify takes the same arguments as Activate, so a change to that list applies to both.
    return validateParametersActivateCommand();
}

bool CCommand::validateParametersStopCommand()
{
    // Stop shares Start's arguments and also its refusal on ESXi 7.0.
    return validateParametersStartCommand();
}

bool CCommand::validateParametersStartCommand()
{
    if (g_isEsxi700)
        return false;
    return validateGeneric({kVexaUserName, kVexaPassword, kVexaCertificate});
}

// An unknown option lets the loop go on to the next token, while a missing or invalid value ends
// it at once; the result is false in both cases. The upper-case name is the key into the public
// option table.
bool CCommand::validateParametersSetCommand()
{
    bool valid = true;
    for (const QString& token : tokensOf(m_argumentText)) {
        const NameValue nv = splitToken(token);
        const QString word = nv.name.toUpper();
        const auto option = m_publicOptions.constFind(word);
        if (option == m_publicOptions.constEnd()) {
            valid = false;
            continue;
        }
        if (!nv.hasValue)
            return false;
        // Set before toParameterIntent, which writes the current index into the parameter's
        // record.
        m_parameterIndex = option.value();
        QString value = nv.value;
        if (!validateOptionValue(m_parameterIndex, value, false))
            return false;
        toParameterIntent(word, value.trimmed());
    }
    if (valid)
        toCommandIntent();
    return valid;
}

// Takes the whole text as one file name, so spaces in a path are kept. No name at all is valid and
// is recorded as an empty FILENAME.
bool CCommand::validateParametersExportConfigCommand()
{
    const QString name = m_argumentText.trimmed();
    if (name.isEmpty()) {
        toParameterIntent(kFileName, QString());
        toCommandIntent();
        return true;
    }
    // The file needn't exist, but its directory must or is created: for "/tmp/a/out.json" a
    // missing "/tmp/a" is made. If that fails, the command is refused.
    bool located = directoryOfFileExists(name);
    if (!located) {
        const QString directory = QFileInfo(name).absolutePath();
        ZUVO_LOG_INFO(QStringLiteral("Absolute path of the file is %1").arg(directory));
        located = CGlobal::makePath(QDir(), directory);
        ZUVO_LOG_INFO(located ? QStringLiteral("Successfully created the location provided")
                              : QStringLiteral("Could not create the provided location"));
    }
    toParameterIntent(kFileName, name);
    if (located)
        toCommandIntent();
    return located;
}

bool CCommand::validateParametersImportConfigCommand()
{
    // Both commands need one thing only, the name of something that exists.
    return validateParametersAddCertificateCommand();
}

bool CCommand::validateParametersAddCertificateCommand()
{
    const QString name = m_argumentText.trimmed();
    if (name.isEmpty() || !fileExists(name))
        return false;
    toParameterIntent(kFileName, name);
    toCommandIntent();
    return true;
}

bool CCommand::validateParametersVersionCommand()
{
    if (m_argumentText.isEmpty()) {
        toCommandIntent();
        return true;
    }
    if (m_argumentText.compare(QLatin1String("short"), Qt::CaseInsensitive) != 0)
        return false;
    // The word is stored as it was typed, unlike the names in parseParameters, so a reader must
    // compare it without regard to case.
    toParameterIntent(m_argumentText, QString());
    toCommandIntent();
    return true;
}

// Stops at the first token it doesn't know or whose value is wrong. At least one token is needed,
// as the empty token of an empty text is refused too.
bool CCommand::validateParametersConfigureCommand()
{
    for (const QString& token : tokensOf(m_argumentText)) {
        const NameValue nv = splitToken(token);
        if (nv.name.compare(QLatin1String("options"), Qt::CaseInsensitive) == 0) {
            // Finding either word anywhere in the value is enough, in upper or lower case. Values
            // given to "serversettings" or "stage" are dropped and recorded as empty.
            if (!nv.hasValue ||
                !(nv.value.contains(QLatin1String("BIOS"), Qt::CaseInsensitive) ||
                  nv.value.contains(QLatin1String("LOCALSTORAGE"), Qt::CaseInsensitive)))
                return false;
            toParameterIntent(QStringLiteral("OPTIONS"), nv.value.trimmed());
        } else if (nv.name.compare(QLatin1String("serversettings"), Qt::CaseInsensitive) == 0) {
            toParameterIntent(QStringLiteral("SERVERSETTINGS"), QString());
        } else if (nv.name.compare(QLatin1String("stage"), Qt::CaseInsensitive) == 0) {
            toParameterIntent(QStringLiteral("STAGE"), QString());
        } else {
            return false;
        }
    }
    toCommandIntent();
    return true;
}

bool CCommand::validateParametersImportKeysCommand()
{
    for (const QString& token : tokensOf(m_argumentText)) {
        const NameValue nv = splitToken(token);
        // A token must be "dir=" with an existing path; "dir=/keys" is recorded as IMPORTKEYS with
        // the value "/keys". An empty text fails because its token has no value.
        if (!nv.hasValue || nv.name.compare(QLatin1String("dir"), Qt::CaseInsensitive) != 0 ||
            !fileExists(nv.value))
            return false;
        toParameterIntent(QStringLiteral("IMPORTKEYS"), nv.value);
    }
    toCommandIntent();
    return true;
}

bool CCommand::validateParametersInstallFinishCommand()
{
    return validateReturnCode(QStringLiteral("validateParametersInstallFinishCommand"));
}

bool CCommand::validateParametersVexaQueuedUpdateCommand()
{
    return validateReturnCode(QStringLiteral("validateParametersVexaQueuedUpdateCommand"));
}

// The last token decides: a zuvoreturncode token makes the command valid, any other token
// invalid (unless the whole text is empty).
bool CCommand::validateReturnCode(const QString& validatorName)
{
    ZUVO_LOG_INFO(QStringLiteral("Inside %1 rest of the command %2")
                      .arg(validatorName, m_maskedArgumentText));
    bool valid = false;
    for (const QString& token : tokensOf(m_argumentText)) {
        const NameValue nv = splitToken(token);
        const QString name = nv.name.toUpper();
        ZUVO_LOG_INFO(QStringLiteral("Parameter name %1").arg(loggable(token, name)));
        if (name.compare(QLatin1String("zuvoreturncode"), Qt::CaseInsensitive) == 0) {
            // A missing value refuses the command at once, wherever the token stands.
            if (!nv.hasValue)
                return false;
            ZUVO_LOG_INFO(QStringLiteral("Parameter value %1").arg(loggable(token, nv.value)));
            toParameterIntent(QStringLiteral("ZUVORETURNCODE"), nv.value.trimmed());
            valid = true;
        } else {
            // This is true only for an empty text, which is thus accepted without a parameter.
            // Otherwise "zuvoreturncode=0 x" ends as invalid and "x zuvoreturncode=0" as valid.
            valid = validateNoParameters();
        }
    }
    if (valid)
        toCommandIntent();
    return valid;
}

// Returns the form of text that may be logged. A token that is part of a known secret is masked
// whole: with the secret "top key", split at the space, the token "key" gives the mask. The rest
// is left to maskArgument.
QString CCommand::loggable(const QString& token, const QString& text) const
{
    // An empty token is contained in all strings and would be masked as soon as one secret is
    // known.
    if (!token.isEmpty())
        for (const QString& secret : m_secrets)
            if (secret.contains(token))
                return PASSWORD_MASK;
    return CSecretMask::maskArgument(text);
}
