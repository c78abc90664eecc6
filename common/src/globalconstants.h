// Named constants that every part of the agent shares, and the few process-wide objects.
// Texts are inline so that code running during static initialisation (class registration)
// already sees them, whatever the link order.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include "messageidcode.h"

// The full class comes with logger.h at the bottom of this header; until then this declaration is
// enough, because g_logger is just a pointer.
class CLogger;

// Agent version and the fixed log directory
inline const QString ZUVO_VERSION = QStringLiteral("4.6.0");
// The leading 4.6.0 repeats ZUVO_VERSION as a literal of its own, so a version change has to touch
// both texts.
inline const QString ZUVO_BUILD_VERSION =
    QStringLiteral("4.6.0..WZTOOLS_SVN_BRANCH.WZTOOLS_SVN_VERSION.x64");
// Has no final slash, unlike ZUVO_INSTALL_DIR; a file name needs a separator in front when it is
// joined to this text by hand.
inline const QString ZUVO_TEMP_DIR = QStringLiteral("/opt/zuvo/tmp");
inline const QString ZUVO_LEGACY_INSTALL_PARENT = QStringLiteral("/opt/wz");
inline const QString ZUVO_LEGACY_INSTALL_ENTRY = QStringLiteral("wzzuvo");

// Installation paths and file names
inline const QString ZUVO_INSTALL_DIR = QStringLiteral("/opt/zuvo/");
// Brings its own separators. Appended to a directory without a final slash it gives, for example,
// "/opt/zuvo/tmp//zuvo_aes", and POSIX treats the doubled slash inside a path as one.
inline const QString AES_KEY_FILE_NAME = QStringLiteral("//zuvo_aes");
inline const QString STAGING_DIRECTORY_NAME = QStringLiteral("stagingdirectory");
// Opened as it stands, a path that begins with ".." is resolved against the current directory of
// the process, not against the place of the program file. The same holds for the other "../" paths
// below.
inline const QString ZUVO_RYN10_DATA_FILE = QStringLiteral("../data/ZUVO_Ryn10.json");
inline const QString ZUVO_TASK_SETTINGS_FILE = QStringLiteral("../data/ZUVOTasksettings.json");
inline const QString ZUVO_MESSAGE_REGISTRY_FILE =
    QStringLiteral("../data/ZUVORegistryEN_Redfish.json");
inline const QString ZUVO_REGISTER_SEQUENCE_FILE =
    QStringLiteral("../data/ZUVORegisterSequence.json");
inline const QString VEXAREST_DIR = QStringLiteral("/opt/zuvo/rest/usr/sbin/");
// Spells out VEXAREST_DIR again instead of being built from it; if the tool moves, both literals
// have to change.
inline const QString VEXAREST_PATH = QStringLiteral("/opt/zuvo/rest/usr/sbin/vexarest");
inline const QString VEXAREST_RELATIVE_PATH = QStringLiteral("../rest/vexarest.exe");
inline const QString COMPONENT_WORK_DIR = QStringLiteral("/opt/Trellis_Component");
// The "./" makes the lookup go by the working directory and not by PATH, so the command has to be
// started from the directory that holds the file.
inline const QString EXECUTE_COMPONENT_COMMAND = QStringLiteral("./Execute_Component");
// The two file paths below repeat this directory in full, so changing it here alone does not move
// them.
inline const QString DLV_DIR = QStringLiteral("/var/dlv");
inline const QString COMPONENT_LOG_FILE = QStringLiteral("/var/dlv/Component.log");
inline const QString RPM_REBOOT_REQUIRED_FILE = QStringLiteral("/var/dlv/wze-rpm-reboot-required");
inline const QString KELVANE_SHARE_DIR = QStringLiteral("/usr/share/kelvane/");
inline const QString RPM_SELF_UPDATE_SCRIPT = QStringLiteral("rpmselfupdate.sh");
inline const QString CONSOLE_LOG_FILE_NAME = QStringLiteral("consolelog.log");

// Namespace names
inline const QString NS_ZUVO = QStringLiteral("WZZUVO");
inline const QString NS_SETTINGS = QStringLiteral("Settings");
inline const QString NS_DEPLOY_RESULTS = QStringLiteral("DeployResults");
inline const QString NS_SYSTEM_INVENTORY = QStringLiteral("SystemInventory");
inline const QString NS_WZ_SERVER_SETTINGS = QStringLiteral("WzServerSettings");
inline const QString NS_BASELINE_SETTINGS = QStringLiteral("firmwaredriverbaselinesettings");
inline const QString NS_VZ_TASK_SETTINGS = QStringLiteral("vztasksettings");
// This text is also the end of NS_VZ_TASK_SETTINGS. A contains or endsWith test for it accepts
// both names; comparing the whole name tells them apart.
inline const QString NS_TASK_SETTINGS = QStringLiteral("tasksettings");
inline const QString NS_UPDATE_TASK_QUEUE = QStringLiteral("updatetaskqueue");

// Provider pages and provider descriptor
inline const QString PROVIDER_PATH_ZUVO = QStringLiteral("/wzzuvo");
// The form with the final slash takes a name directly: "/wzzuvo/" plus "Settings" gives
// "/wzzuvo/Settings", whereas the form above would run the two words together.
inline const QString PROVIDER_PATH_ZUVO_DIR = QStringLiteral("/wzzuvo/");
inline const QString PROVIDER_PATH_SERVER_SETTINGS = QStringLiteral("/wzserversettings");
inline const QString PROVIDER_PATH_SERVER_SETTINGS_DIR = QStringLiteral("/wzserversettings/");
// Same text as PROVIDER_PATH_ZUVO but a separate literal, so a change to one does not reach the
// other.
inline const QString PROVIDER_LINK_ZUVO = QStringLiteral("/wzzuvo");
inline const QString PROVIDER_LINK_SERVER_SETTINGS = QStringLiteral("/wzserversettings");
inline const QString KEY_ZUVO_NS_REF = QStringLiteral("wzzuvoNSRef");
inline const QString KEY_VZ_NS_REF = QStringLiteral("vzNSRef");
inline const QString KEY_ZUVO_PROVIDER_URL = QStringLiteral("wzzuvoProviderURL");
inline const QString KEY_VEXA_FW_VERSION = QStringLiteral("VexaFWVersion");
inline const QString KEY_VEXA_TYPE = QStringLiteral("VexaType");
inline const QString KEY_ZUVO_PROVIDER_TYPE = QStringLiteral("wzzuvoProviderType");

// REST paths
inline const QString REDFISH_ROOT_URI = QStringLiteral("/redfish/v1/");
// The expand query asks a Redfish service to put the members themselves into the collection's
// reply, which saves one request per member. "?" and "$" are special characters to a shell, so a
// command line that goes through one needs this text quoted.
inline const QString UPDATE_TASK_QUEUE_EXPAND_URI =
    QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.");
inline const QString COMPONENT_REPOSITORY_EXPAND_URI =
    QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/?$expand=.");
// Equal to UPDATE_TASK_QUEUE_EXPAND_URI but held separately; the two have to be changed together
// if they are to stay equal.
inline const QString TASK_QUEUE_EXPAND_LINK =
    QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.");
inline const QString COMPONENT_REPOSITORY_EXPAND_LINK =
    QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/?$expand=.");
// Written in a different case from the queue paths above, so a case-sensitive comparison or prefix
// test between them fails.
inline const QString UPDATE_TASK_QUEUE_URI =
    QStringLiteral("/redfish/v1/updateService/updatetaskqueue/");
inline const QString SECURITY_SERVICE_URI =
    QStringLiteral("/redfish/v1/Managers/1/SecurityService/");
// Begins with the whole of SECURITY_SERVICE_URI. Code that picks a case by prefix has to test this
// longer path first.
inline const QString CERTIFICATE_AUTHENTICATION_URI =
    QStringLiteral("/redfish/v1/Managers/1/SecurityService/CertificateAuthentication/");
inline const QString SESSIONS_URI = QStringLiteral("/redfish/v1/Sessions/");
// The blanks at both ends belong to the text. They keep it a separate word when it is pasted into
// a command line, but a plain URI needs them trimmed.
inline const QString LEGACY_REST_ROOT = QStringLiteral(" /rest/v1 ");
// The legacy paths from here on have no final slash, unlike the Redfish ones, so an appended name
// needs its own.
inline const QString LEGACY_PROVIDERS_URI = QStringLiteral("/rest/v1/Providers");
inline const QString LEGACY_MANAGERS_URI = QStringLiteral("/rest/v1/Managers");
inline const QString LEGACY_SYSTEMS_URI = QStringLiteral("/rest/v1/Systems");
// The version "2_6.0" is written out in both registry paths and in the four schema paths below;
// nothing derives one from another, so a new version means six edits.
inline const QString REGISTRY_EN_URI =
    QStringLiteral("/rest/v1/registrystore/registries/en/zuvoreg.2_6.0");
inline const QString REGISTRY_JP_URI =
    QStringLiteral("/rest/v1/registrystore/registries/jp/zuvoreg.2_6.0");
inline const QString SCHEMA_ZUVO_URI = QStringLiteral("/rest/v1/schemastore/en/zuvo.2_6.0");
inline const QString SCHEMA_SETTINGS_URI =
    QStringLiteral("/rest/v1/schemastore/en/zuvosettings.2_6.0");
inline const QString SCHEMA_DEPLOY_RESULTS_URI =
    QStringLiteral("/rest/v1/schemastore/en/zuvodeployresults.2_6.0");
inline const QString SCHEMA_SYSTEM_INVENTORY_URI =
    QStringLiteral("/rest/v1/schemastore/en/zuvosysteminventory.2_6.0");

// REST operation words and tool options
inline const QString REDFISH_OP_RAWPOST = QStringLiteral("rawpost");
inline const QString REDFISH_OP_RAWGET = QStringLiteral("rawget");
inline const QString REDFISH_OP_RAWPATCH = QStringLiteral("rawpatch");
inline const QString REDFISH_OP_RAWDELETE = QStringLiteral("rawdelete");
inline const QString REDFISH_OP_RAWPUT = QStringLiteral("rawput");
inline const QString REDFISH_OP_DOWNLOADCOMP = QStringLiteral("downloadcomp");
inline const QString REDFISH_OP_WZGOOEY = QStringLiteral("wzgooey");
inline const QString VEXAREST_RAWPOST = QStringLiteral("rawpost");
inline const QString VEXAREST_RAWGET = QStringLiteral("rawget");
inline const QString VEXAREST_RAWPATCH = QStringLiteral("rawpatch");
inline const QString VEXAREST_RAWDELETE = QStringLiteral("rawdelete");
inline const QString VEXAREST_RAWPUT = QStringLiteral("rawput");
inline const QString VEXAREST_WZGOOEY = QStringLiteral("wzgooey");
inline const QString VEXAREST_DOWNLOADCOMP = QStringLiteral("downloadcomp");
// Holds the option word alone, without "=" or a blank; its value has to follow as a separate
// argument.
inline const QString VEXAREST_OPT_OUTDIR = QStringLiteral("--outdir");
inline const QString VEXAREST_OPT_E = QStringLiteral("-e");
inline const QString VEXAREST_OPT_BINFILE = QStringLiteral("--binfile");
inline const QString VEXAREST_OPT_F = QStringLiteral("-f");
inline const QString VEXAREST_OPT_C = QStringLiteral("-c");
inline const QString JSON_PAYLOAD_KEY = QStringLiteral("JsonPayload");
inline const QString CONTENT_TYPE_JSON = QStringLiteral("application/json");

// JSON property names and values
inline const QString KEY_LINKS = QStringLiteral("links");
inline const QString KEY_VIRTUAL_MEDIA = QStringLiteral("VirtualMedia");
inline const QString KEY_MEDIA_TYPES = QStringLiteral("MediaTypes");
inline const QString KEY_INSERTED = QStringLiteral("Inserted");
inline const QString KEY_MEMBER = QStringLiteral("Member");
// Differs from KEY_MEMBER by one letter; an exact lookup under one does not find the other.
inline const QString KEY_MEMBERS = QStringLiteral("Members");
inline const QString KEY_RESOURCES = QStringLiteral("Resources");
inline const QString KEY_HREF = QStringLiteral("href");
inline const QString KEY_TYPE = QStringLiteral("Type");
inline const QString KEY_FIRMWARE = QStringLiteral("Firmware");
inline const QString KEY_CURRENT = QStringLiteral("Current");
inline const QString KEY_VERSION_STRING = QStringLiteral("VersionString");
inline const QString KEY_FIRMWARE_VERSION = QStringLiteral("FirmwareVersion");
inline const QString KEY_REGISTER_SEQUENCE = QStringLiteral("RegisterSequence");
inline const QString KEY_TRUSTED_MODULES = QStringLiteral("TrustedModules");
inline const QString KEY_OEM = QStringLiteral("Oem");
inline const QString KEY_STATUS = QStringLiteral("Status");
inline const QString KEY_STATE = QStringLiteral("State");
inline const QString VALUE_PRESENT_ENABLED = QStringLiteral("PresentEnabled");
// Also the end of "PresentEnabled". A state has to be compared as a whole, because a contains test
// for this word accepts both values.
inline const QString VALUE_ENABLED = QStringLiteral("Enabled");
// The "@" and the dot are part of the name, so a key like this must not be split at dots as if it
// were a path.
inline const QString KEY_ODATA_ID = QStringLiteral("@odata.id");
inline const QString KEY_ODATA_TYPE = QStringLiteral("@odata.type");
inline const QString KEY_ODATA_CONTEXT = QStringLiteral("@odata.context");
inline const QString KEY_MESSAGE_EXTENDED_INFO = QStringLiteral("@Message.ExtendedInfo");
inline const QString KEY_MESSAGE_ID = QStringLiteral("MessageId");
inline const QString KEY_OEM_WZE = QStringLiteral("Wze");
inline const QString KEY_MANAGER = QStringLiteral("Manager");
inline const QString KEY_EXTERNAL_MANAGER = QStringLiteral("ExternalManager");
inline const QString CERTIFICATE_LOGIN_ENABLED_KEY = QStringLiteral("CertificateLoginEnabled");
inline const QString STRICT_CAC_MODE_ENABLED_KEY = QStringLiteral("StrictCACModeEnabled");
inline const QString SECURITY_STATE_KEY = QStringLiteral("SecurityState");
inline const QString SECURITY_STATE_HIGH_SECURITY = QStringLiteral("HighSecurity");
inline const QString SECURITY_STATE_SUITE_B = QStringLiteral("SuiteB");
inline const QString SECURITY_STATE_FIPS = QStringLiteral("FIPS");
inline const QString FERROW_MANAGER_NAME = QStringLiteral("Ferrow");
inline const QString WZBLOB_KEYWORD = QStringLiteral("wzblob");
inline const QString HIGH_SECURITY_CREDENTIALS_NAME =
    QStringLiteral("highsecurity_mode_credentials");
inline const QString HIGH_SECURITY_SESSION_ID_NAME = QStringLiteral("highsecurity_mode_sessionid");

// Regular expressions and the credential mask
inline const QString CREDENTIAL_URI_PATTERN = QStringLiteral("htt[ps]+://.*:.*@.*");
// Has a fixed length, so it does not show how long the hidden text was.
inline const QString PASSWORD_MASK = QStringLiteral("<********>");
// Blanks before the number are optional, and the capture keeps them: "Ryn10" and "Ryn 10" both
// match but come out as different texts, so remove the blanks before comparing.
inline const QString SERVER_GENERATION_PATTERN = QStringLiteral("(Ryn\\s*\\d+)");
// The capture starts at the first non-blank character and runs to the end of the line, trailing
// blanks included. With nothing after the colon there is no match; with blanks alone the last
// blank is captured, so trim the result.
inline const QString PRODUCT_NAME_PATTERN = QStringLiteral("Product Name: *(.+)");
// Group 1 is the digit after "Vexa", group 2 the version. Exactly two digits are taken after the
// point: "Vexa 5 version 2.78" gives "5" and "2.78", while "2.7" does not match.
inline const QString VEXA_VERSION_PATTERN =
    QStringLiteral("Vexa ([456]) version ([0-9]+\\.[0-9][0-9])");
// The form with a bare "v" before the number. It accepts 4 and 5, not 6, so "Vexa 5 v2.78" matches
// and "Vexa 6 v1.10" does not.
inline const QString VEXA_SHORT_VERSION_PATTERN =
    QStringLiteral("Vexa ([45]) v([0-9]+\\.[0-9][0-9])");

// Message words of update results
inline const QString UPDATE_RESULT_UPDATE_FAILED = QStringLiteral("UpdateFailed");
inline const QString UPDATE_RESULT_SUCCESS_FEEDBACK = QStringLiteral("SuccessFeedback");
// Also the beginning of "SuccessFeedback"; a substring search has to try the longer word first or
// it cannot tell the two apart.
inline const QString UPDATE_RESULT_SUCCESS = QStringLiteral("Success");
inline const QString UPDATE_RESULT_SYSTEM_RESET_REQUIRED = QStringLiteral("SystemResetRequired");
inline const QString UPDATE_RESULT_DEVICE_RESET_REQUIRED = QStringLiteral("DeviceResetRequired");
inline const QString UPDATE_RESULT_ALREADY_UP_TO_DATE = QStringLiteral("AlreadyUpToDate");
inline const QString UPDATE_RESULT_REPOSITORY_UNAVAILABLE =
    QStringLiteral("UpdateRepositoryUnavailable");
inline const QString UPDATE_RESULT_NOT_APPLICABLE = QStringLiteral("UpdateNotApplicable");
inline const QString UPDATE_RESULT_BAD_PARAMETER = QStringLiteral("UpdateBadParameter");
inline const QString UPDATE_RESULT_INVALID_OS = QStringLiteral("UpdateInvalidOS");
inline const QString UPDATE_RESULT_INVALID_FILE = QStringLiteral("UpdateInvalidFile");
// Contained in both "SystemResetRequired" and "DeviceResetRequired", so a substring test for it is
// true for all three results.
inline const QString UPDATE_RESULT_RESET_REQUIRED = QStringLiteral("ResetRequired");
inline const QString UPDATE_RESULT_CANCELLED = QStringLiteral("UpdateCancelled");
inline const QString UPDATE_RESULT_ALREADY_IN_PROGRESS = QStringLiteral("UpdateAlreadyInProgress");
inline const QString UPDATE_RESULT_DEPENDENCY_FAILURE = QStringLiteral("UpdateDependencyFailure");
inline const QString UPDATE_RESULT_INTERNAL_ERROR = QStringLiteral("InternalError");
inline const QString FW_FLASH_TPM_OVERRIDE_ENABLED = QStringLiteral("FWFlashTPMOverrideEnabled");

// Installer commands and component-log texts
inline const QString RPM_OPTIONS_NOSCRIPTS_REPLACE =
    QStringLiteral("-Uvh --noscripts --replacefiles --replacepkgs --oldpackage");
// All four option sets contain --oldpackage, without which rpm refuses to replace a package by an
// older one. The two sets with --noscripts keep the package's own scripts from running. Each text
// holds several words and has to be split when a program is started without a shell.
inline const QString RPM_OPTIONS_NOSCRIPTS_REINSTALL =
    QStringLiteral("-Uvh --noscripts --reinstall --oldpackage");
inline const QString RPM_OPTIONS_REPLACE =
    QStringLiteral("-Uvh --replacefiles --replacepkgs --oldpackage");
inline const QString RPM_OPTIONS_REINSTALL = QStringLiteral("-Uvh --reinstall --oldpackage");
// Matches rpm's untranslated message, so the search depends on rpm running in an English or C
// locale.
inline const QString RPM_FAILED_DEPENDENCIES_TEXT = QStringLiteral("error: Failed dependencies:");
inline const QString SILENT_OPTION = QStringLiteral("-s");
inline const QString SILENT_OPTION_SLASH = QStringLiteral("/s");
inline const QString SILENT_FORCE_OPTIONS = QStringLiteral("-s -f");
// Ends directly after "-n"; the caller has to add a blank before the component name.
inline const QString ESXCLI_COMPONENT_REMOVE_COMMAND =
    QStringLiteral("esxcli software component remove -n");
inline const QString ESXCLI_VIB_REMOVE_COMMAND = QStringLiteral("esxcli software vib remove -n");
inline const QString ESXCLI_SOURCES_COMPONENT_LIST_COMMAND =
    QStringLiteral("esxcli software sources component list -d");
// Unlike the removal commands, this one ends in a blank, so the name can be appended as it is. The
// keyvalue formatter gives output meant for parsing instead of a table.
inline const QString ESXCLI_COMPONENT_GET_COMMAND =
    QStringLiteral(" esxcli --formatter=keyvalue software component get -n ");
// Lacks the leading "esxcli", so it is not a complete command by itself.
inline const QString ESXCLI_COMPONENT_APPLY_WORDS = QStringLiteral("software component apply");
inline const QString INSTALL_LOG_HEADER =
    QStringLiteral("\n=============== Kelvane Tool Installation Log ===============\n");
inline const QString INSTALL_LOG_FOOTER =
    QStringLiteral("\n==================================================================\n");
// The newlines at both ends keep the message on a line of its own even when the log text before it
// does not end in one.
inline const QString INSTALL_LOG_MISSING_TEXT =
    QStringLiteral("\nError: Update log is not generated by component.\n");

// Install states, in the order the settings validator expects
inline const QStringList g_installStates = {
    QStringLiteral("Pending"),        QStringLiteral("Staging"),
    QStringLiteral("Staged"),         QStringLiteral("StageFailed"),
    QStringLiteral("Installing"),     QStringLiteral("InstalledPendingReboot"),
    QStringLiteral("InstallFailed"),  QStringLiteral("Activating"),
    QStringLiteral("ActivateFailed"), QStringLiteral("Activated"),
    QStringLiteral("ScheduleFailed"), QStringLiteral("Scheduled"),
};

// Stopwatch of the staging run: reads 0 until it is first started. Built on a monotonic clock,
// so it neither wraps at midnight nor jumps with the wall clock.
class CStageClock
{
public:
    // On a running clock this discards the time measured so far; use restart() when that time is
    // still needed.
    void start() { m_timer.start(); }
    // Restarts and returns the milliseconds since the previous start (0 when never started).
    int restart()
    {
        // Read before the timer is started again, otherwise the result would be about 0.
        const int elapsedMs = elapsed();
        m_timer.start();
        return elapsedMs;
    }
    // An invalid QElapsedTimer has no defined elapsed time, hence the test. The result is an int
    // of milliseconds, which is enough for about 24 days.
    int elapsed() const { return m_timer.isValid() ? int(m_timer.elapsed()) : 0; }
    // Tells a clock that was never started from one started just now; elapsed() gives 0 for both.
    bool isValid() const { return m_timer.isValid(); }

private:
    // Invalid until its first start(), which is the state that elapsed() and isValid() rely on.
    QElapsedTimer m_timer;
};

// Process-wide objects. Directory objects start at the current directory; the setters of
// CGlobal re-point them. Flags are written and read by the main thread only.
extern QDir g_tempDir;           // log directory, set by CGlobal::initDirectories
// The QDir and QString objects here are constructed during static initialisation, unlike the
// inline constants above in an order not fixed against other source files. Static initialisers
// elsewhere must not use them.
extern QDir g_tempPathDir;       // temp path, set by CGlobal::setTempDir
extern QDir g_legacyInstallDir;  // set by CGlobal::initLegacyInstallDir
extern QDir g_appDir;            // the program's own directory, set by the application object
extern QString g_logChannel;     // key of the main log channel (path of the current log file)
extern QString g_libraryLogFile; // log file of the controller client library; null until chosen
// Initialised with a constant, so code that runs during static initialisation already sees null
// here and can test for it.
extern CLogger* g_logger;        // the global logger; null before the logging start
extern bool g_isEsxi700;         // the hypervisor version is exactly "7.0.0"
// Starts as true, as g_supportedPlatform does; the other flags start as false.
extern bool g_acceptVmwZip;      // a "*VMw.zip" package may be chosen
extern CStageClock g_stageClock; // elapsed time of staging
extern bool g_serviceMode;       // the process runs as the service
extern bool g_supportedPlatform; // the management controller's PCI device is present
extern bool g_gatherLogsAtExit;  // gather the update manager's logs at exit (TARPON mode)

#include "logger.h"
