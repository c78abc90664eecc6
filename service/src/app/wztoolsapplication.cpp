/*
 * Builds the one application object and supplies what the service loop runs on: the stop signals,
 * the wiring of a tick, the paced waits and the stored state that tells service running from
 * on-demand running. A stop signal sets g_stopRequested, which the five-second wait tests around
 * its sleep, so a stop ends that wait early. The tick knows this object only through callbacks,
 * and those reach the records through the metadata member. Mode and self-update checks combine
 * several stored values, and the order in which they are tested decides the answer.
 */
#include "wztoolsapplication.h"

#include "global.h"
#include "logger.h"
#include "metadatafilelock.h"
#include "vexadetailsreadflag.h"
#include "wztoolsnames.h"

#include <QDir>
#include <QElapsedTimer>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>

std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

namespace
{

const QString kToolsClass = QStringLiteral("CZUVOData");
constexpr int kEventSliceMs = 1000;
constexpr int kWaitRoundMs = 5000;

} // namespace

// The base class comes first because applicationDirPath() needs an existing application object.
// The other initialisers follow the member order of the header, so tickSteps() runs while
// m_requestRecovery is not built yet; that works because it only stores lambdas and calls none of
// them.
CWZTOOLSApplication::CWZTOOLSApplication(int& argc, char** argv, bool tarponMode,
                                         bool supportedPlatform, bool miniIsoMode)
    : QCoreApplication(argc, argv),
      kvrAdapter(QCoreApplication::applicationDirPath(), tarponMode, supportedPlatform),
      metadata(&kvrInterface, &jsonInterface), kvrInterface(kvrAdapter, tarponMode, miniIsoMode),
      jsonInterface(), m_tarponMode(tarponMode), m_supportedPlatform(supportedPlatform),
      m_miniIsoMode(miniIsoMode), m_argc(argc), m_argv(argv), m_tick(tickSteps()),
      m_requestRecovery({[] {
                             return CInterruptedRequestRecovery::readOnDemandProcesses(
                                 CInterruptedRequestRecovery::kStepListingLimitMs);
                         },
                         [this] { return recoverInterruptedRequest(); }})
{
    g_appDir = QDir(QCoreApplication::applicationDirPath());
}

// The members go in reverse order of construction, the core application last.
CWZTOOLSApplication::~CWZTOOLSApplication() = default;

// ---------------------------------------------------------------------------------------------
// Service loop pieces

void killSignalHandler(int)
{
    // The flag goes first, so that a wait ended by the calls below already finds isStopRequested()
    // true.
    g_stopRequested.store(true);
    // Said at once, in the lock file: a start meanwhile waits for this stop to end.
    markServiceLockStopping();
    // A tick waiting for another process's hold on the controller lock would hold the stop.
    CKVRAdapter::stopRequested();
}

bool CWZTOOLSApplication::keepOutOfCoreDumps()
{
    // Soft and hard limit both go to zero, so the process cannot raise the limit again without
    // privilege.
    const struct rlimit none = {0, 0};
    const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    // RLIMIT_CORE does not hold back a core that the kernel pipes to a program; clearing the
    // dumpable flag covers that case. Both calls are made whatever the first one returns, and the
    // result is true only when both succeeded.
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && noCore;
}

bool CWZTOOLSApplication::installSignalHandlers()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    // The signal mask is inherited from the parent process, so a signal blocked there would
    // otherwise never reach the handler.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // No SA_RESTART: a signal cuts the sleep in progress short.
    struct sigaction action = {};
    action.sa_handler = killSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return true;
}

bool CWZTOOLSApplication::isStopRequested()
{
    return g_stopRequested.load();
}

void CWZTOOLSApplication::runAutomodeTick()
{
    m_tick.run();
}

// The lambdas capture this and are kept in m_tick, a member, so they cannot outlive the object
// they call.
CAutomodeTick::Steps CWZTOOLSApplication::tickSteps()
{
    CAutomodeTick::Steps steps;
    steps.reloadCredentials = [this] {
        // Needed only as the output argument of takeUp(); the step makes no use of the outcome.
        bool reloaded = false;
        CVexaDetailsReadFlag::takeUp([this]() { metadata.reloadControllerCredentials(); },
                                     reloaded);
    };
    steps.initialiseDatabase = [this] { initialiseDatabase(); };
    steps.pollingIntervalMinutes = [this] {
        return metadata.getInt(NS_ZUVO, QStringLiteral("PollingIntervalInMinutes"));
    };
    steps.isSelfUpdateInProgress = [this] { return isSelfUpdateInProgress(); };
    // Only the first of the four flags is set here, while the pull in runAutomodeStep() sets all
    // of them.
    steps.resync = [this] { metadata.syncFromKVR(true, false, false, false); };
    steps.isSchedulePending = [this] { return metadata.isSchedulePending(); };
    steps.printSystemDetails = [this] { printSystemDetails(); };
    steps.runAutomodeStep = [this] { runAutomodeStep(); };
    return steps;
}

void CWZTOOLSApplication::waitPollingInterval()
{
    int minutes = 0;
    try {
        minutes = metadata.getInt(NS_ZUVO, QStringLiteral("PollingIntervalInMinutes"));
    } catch (const std::exception& e) {
        ZUVO_LOG_ERROR(QStringLiteral("Application error: %1\n").arg(QString::fromUtf8(e.what())));
        // A known exception falls back to 5, a limit of 300 ms, and an unknown one to 0. Both end
        // after a single round, because the limit is tested only once a round is over.
        minutes = 5;
    } catch (...) {
        ZUVO_LOG_INFO(QStringLiteral("Unknown application error\n"));
        minutes = 0;
    }
    // Milliseconds on purpose: the tick measures the polling period, this only paces ticks.
    sleepInFiveSecondSteps(minutes * 60);
}

// The limit is rounded up to whole rounds of about 5 s. With 5 minutes it is 300 ms and one round
// is enough; with 120 minutes it is 7200 ms, so the first round ends below it and a second one
// follows.
void CWZTOOLSApplication::sleepInFiveSecondSteps(int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, kEventSliceMs);
        // A signal that arrived during event processing has no sleep left to interrupt, so the
        // flag is tested again before sleeping; otherwise the stop would wait out the full 5 s.
        if (!isStopRequested())
            CGlobal::sleepMs(kWaitRoundMs);
        if (timer.elapsed() >= limitMs || isStopRequested())
            return;
    }
}

// Makes at least one pass and does not look at the stop flag. Events may take up to ms before the
// sleep of ms, so a call with 200 can last about 400 ms; a pass that ends early is followed by
// another full one.
void CWZTOOLSApplication::sleepMsWithEvents(int ms)
{
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, ms);
        CGlobal::sleepMs(ms);
    } while (timer.elapsed() < ms);
}

// ---------------------------------------------------------------------------------------------
// Stored state

int CWZTOOLSApplication::setServiceState(const QString& state)
{
    metadata.reloadControllerCredentials();
    int result = 0;
    const QString current = metadata.getString(NS_ZUVO, QStringLiteral("ServiceState"));
    if (current.compare(state, Qt::CaseInsensitive) != 0)
        result = metadata.setString(NS_ZUVO, QStringLiteral("ServiceState"), state);
    // The mark is set even when the stored state was "Stopped" already and nothing was written.
    // Unlike the comparison above, this one respects letter case.
    if (state == QLatin1String("Stopped"))
        CVexaDetailsReadFlag::markForReload();
    return result;
}

bool CWZTOOLSApplication::isSelfUpdateInProgress()
{
    const QString status = metadata.getString(NS_ZUVO, QStringLiteral("SelfUpdateStatus"));
    // A status other than "None" decides alone: "InProgress" gives true, anything else, an empty
    // text included, gives false. Only "None" leads on to the checks below.
    if (status.compare(QLatin1String("None"), Qt::CaseInsensitive) != 0)
        return status.compare(QLatin1String("InProgress"), Qt::CaseInsensitive) == 0;
    if (!metadata.getBool(NS_ZUVO, QStringLiteral("IsSelfUpdate")))
        return false;
    const bool administrator =
        metadata.getString(NS_ZUVO, QStringLiteral("OperationRequestor"))
            .compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0;
    bool processTest = false;
    // On Redfish a non-empty task queue requested by the administrator is enough to go on to the
    // process check. If one of the three conditions fails, RequestStatus must be "Installing"
    // instead.
    if (kvrAdapter.isRedfish() &&
        metadata.getInt(NS_UPDATE_TASK_QUEUE, QStringLiteral("Members@odata.count")) > 0 &&
        administrator)
        processTest = true;
    else
        processTest = metadata.getString(NS_SETTINGS, QStringLiteral("RequestStatus"))
                          .compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0;
    if (!processTest)
        return false;
    // The recorded process has the last word: a pid of 0 or below counts as no process, and so
    // does one that has ended.
    const int pid = metadata.getInt(NS_ZUVO, QStringLiteral("WZKORMPID"));
    return pid >= 1 && CGlobal::isProcessAlive(pid);
}

bool CWZTOOLSApplication::getStoredMode()
{
    bool hasText = false;
    const HSharedPtr tools = loadMetadataRecord(kToolsClass, hasText);
    // A copy that exists but cannot stand as the tool page leaves the Mode unknown: the agent
    // stays on demand, as it does once the copy is set aside.
    if (hasText && (!tools || !MetadataInterface::isPublishableTools(*tools))) {
        ZUVO_LOG_INFO(QStringLiteral("The local tool settings could not be read; running on "
                                     "demand."));
        return true;
    }
    if (!tools) {
        ZUVO_LOG_INFO(
            QStringLiteral("Mode value could not be retrieved. Setting the value to autostage."));
        return false;
    }
    // From here false means that the service is to run and true that the agent stays on demand.
    bool ok = false;
    if (tools->getString(ZuvoNames::kMode, ok)
            .compare(ZuvoNames::kModeOnDemand, Qt::CaseInsensitive) != 0)
        return false;
    // With no self-update under way the stored "ondemand" stands. Otherwise the provider type must
    // name this version, with dots turned into underscores: 1.2.3 is looked for as 1_2_3. An empty
    // provider type or another version gives false and keeps the service running.
    if (!metadata.getBool(NS_ZUVO, QStringLiteral("IsSelfUpdate")))
        return true;
    QString etag;
    const QString providerType = metadata.getWZZUVOProviderType(etag);
    if (providerType.isEmpty())
        return false;
    const QString version = QString(ZUVO_VERSION).replace(QLatin1Char('.'), QLatin1Char('_'));
    ZUVO_LOG_INFO(QStringLiteral("The provider type from KVR is %1 and the wzzuvoversion is %2")
                      .arg(providerType, version));
    return providerType.contains(version);
}
