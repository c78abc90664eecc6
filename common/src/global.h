// Program-wide utilities: every one is a static member of CGlobal, which is never instantiated.
// The shared constants and program-wide objects are declared in globalconstants.h.
#pragma once

#include "globalconstants.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>

// The crypto library's cipher context, opaque here (the library is loaded at run time).
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

class CGlobal
{
public:
    CGlobal();
    virtual ~CGlobal() = default;
    virtual void abstractHolder() = 0;

    // --- message identifiers ---
    // Name of a result code, empty for a code without one.
    static QString messageIdName(int code);
    // Product prefix, version and name of the code, e.g. "ZUVO.4.6.0.Success" for 34.
    static void fullMessageId(int code, QString& result);

    // --- directories, console and program-wide setters ---
    // Points g_tempDir at the log directory, then sets the temp path; 1.
    static int initDirectories();
    // Points g_tempPathDir at the log directory; the argument is ignored; 1.
    static int setTempDir(const QString& path);
    // "/tmp"; 1.
    static int getTempPath(QString& path);
    static int getSystemTempPath(QString& path);
    // Points g_legacyInstallDir at "/opt/wz/wzzuvo"; 1.
    static int initLegacyInstallDir();
    // Nothing to prepare on this platform; 1.
    static int prepareAppDirectory();
    static bool isServiceMode();

    // Logging start: directories, then the global logger on "<baseName>_N.log".
    static void initLogging(const QString& baseName);
    // Creates g_logger and opens its main channel unless a global logger exists.
    static void initGlobalLogger(const QString& baseName);
    // Absolute path of the log file to use in dir; rotates a full newest file.
    static QString getLogFileName(const QDir& dir, const QString& baseName);
    static void deleteGlobalLogger();
    // Deletes the global logger (its audit text still goes out), then closes syslog.
    static void closeLogging();
    // Plain print to standard output; never logs.
    static void printToConsole(const QString& text, bool newline = true);

    // --- process runners ---
    // Runs a command line through libc's system and the shell, without a time limit. Result:
    // the exit code, 1 when the shell could not run, or the number of the ending signal. With
    // log set, logs the raw and the decoded status. Only for fixed command lines: text from
    // outside goes through the argument-list form below.
    static int runSystemCommand(const QString& command, bool log);
    // The same without a shell: the program with its argument list, waited for without a time
    // limit, the status decoded and logged as above. Both output streams go to outputFile
    // (created or truncated) or, when it is empty, are discarded.
    static int runSystemCommand(const QString& program, const QStringList& arguments, bool log,
                                const QString& outputFile = QString());
    // Appends " > filePath" to command (in place), runs it with system and reads the whole file
    // into output; true when the file could be read. With remove set the file is deleted
    // before and after, unless it is /dev/null. unused is ignored.
    static bool runCommandToFile(QString& command, QByteArray& output, const QString& filePath,
                                 const QStringList& unused, bool remove);
    // "sh -c command", at most 30 s in all; true only for exit code 0 with a non-empty trimmed
    // standard output.
    static bool runShellCommand(const QString& command, QByteArray& output);
    // Direct runs: 30 s to start, then finishMs (negative: no limit) to end; true when the
    // child started and ended in time. Outputs are trimmed and written only then. A child that
    // outlives its limit is killed and reaped before the runner returns.
    static bool runProcess(const QString& workDir, const QString& program,
                           const QStringList& arguments, QByteArray& output, int finishMs);
    static bool runProcessWithTerminal(const QString& workDir, const QString& program,
                                       const QStringList& arguments, int finishMs);
    // Standard error merged into output; error stays empty.
    static bool runProcessMerged(const QString& workDir, const QString& program,
                                 const QStringList& arguments, QByteArray& output,
                                 QByteArray& error, int finishMs);
    static bool runProcessWithExitCode(const QString& workDir, const QString& program,
                                       const QStringList& arguments, QByteArray& output,
                                       QByteArray& error, int& exitCode, int finishMs);
    // How an update-manager run ended. Only a run that ended by itself has an outcome; one
    // ended by a signal (its own crash, or the operator's stop handed on) or at its time limit
    // did not run to its end, whatever its reports say. NotStarted with a signal: a stop signal
    // of the agent came first (CStopSignals), and the tool was not started.
    struct KormRunEnd {
        enum Kind { NotStarted, Itself, Signal, TimeLimit };
        Kind kind = NotStarted;
        int signal = 0;
    };
    // input and a line feed go to the child's standard input. A non-empty kormRoot is passed
    // as KORM_ROOT (generation set) or WZKORM_ROOT. Outside the service, the stop signals that
    // reach the agent while the run's leader lives are handed on to the run's process group
    // (its own, so a terminal's Ctrl-C would not reach it), and the run is then stopped as at
    // its limit; one that came after the leader had ended leaves the run to its own status.
    // end, when given, says how the run ended.
    static bool runKormProcess(const QString& workDir, const QString& program,
                               const QStringList& arguments, const QString& input,
                               QByteArray& output, QByteArray& error, int& exitCode, int finishMs,
                               const QString& kormRoot, bool generation, KormRunEnd* end = nullptr);
    // Starts the program in its own session, output to /dev/null, not waited for.
    static bool startDetachedProcess(const QString& workDir, const QString& program,
                                     const QStringList& arguments, qint64& pid);
    // False only when no process has this id (and for ids of 0 or below).
    static bool isProcessAlive(qint64 pid);
    // SIGTERM to the process group, 2 s for it to go, then SIGKILL; nothing is reaped.
    static void endProcessGroup(qint64 group);
    // Polls for the child's end until expired() says the wait is over; true when it was reaped
    // (a failed wait counts as reaped, status -1).
    static bool waitForChild(qint64 pid, int& status, const std::function<bool()>& expired);
    // nanosleep's result: 0, or -1 when a signal cut the sleep short.
    static int sleepMs(int ms);

    // --- files and directories ---
    // Whole file as text; false when it is missing or cannot be opened (text unchanged then).
    static bool readTextFile(QString& text, const QString& path);
    // Creates or truncates the file and writes text as UTF-8; true when it could be opened.
    static bool writeTextFile(const QString& text, const QString& path);
    // The whole data into a private (0600) temporary file beside path, flushed and renamed over
    // it: a reader sees the old content or the new, and a link at path is replaced, not
    // followed. False (nothing changed) when any step fails.
    static bool writePrivateFileAtomically(const QByteArray& data, const QString& path);
    // The file's bytes followed by one zero byte in a malloc'ed block the caller frees; 0 on
    // success, 1 on failure (nothing handed back, logged). An empty file is a failure.
    static int readFileToBuffer(const QString& path, char*& buffer, long& length);
    // False for an empty path, true when there is no such file, else whether it was removed.
    static bool deleteFile(const QString& path);
    // Up to three copies, 2 s apart; removeTarget removes an existing target first.
    static bool copyFileWithRetry(const QString& source, const QString& target, bool removeTarget);
    static QString lastPathComponent(const QString& path);
    // Adds the sizes of the entries matching filters, in dir and every sub-directory.
    static void sumFileSizes(const QString& dir, const QStringList& filters, qint64& total);
    // Creates path (relative paths below dir) with its missing parents; true when it exists.
    static bool makePath(const QDir& dir, const QString& path);
    // Removes the directory and what it holds (hidden entries excepted), walking by
    // descriptor: links are removed as links, a path that is itself a link is left alone.
    static bool removeDirectory(const QString& path);
    // The same for a directory in a place others can write: refused (and false) when the
    // path is not a directory owned by root.
    static bool removeRootDirectory(const QString& path, bool& refused);
    // Empties an existing directory and creates it again; result of the removal.
    static bool recreateDirectory(const QString& path);
    // Empties the directory open at fd in place, hidden entries included, walking by
    // descriptor on its own mount; the directory itself stays. path names it in the log.
    static bool emptyDirectoryAt(int fd, const QString& path);
    // Copies the files matching filters (and, recursive, every sub-directory) without
    // overwriting; limitMs > 0 stops once g_stageClock has passed it.
    static bool copyDirectory(const QString& source, const QString& target,
                              const QStringList& filters, bool recursive, bool ownerExecute,
                              bool removeSource, const QStringList& exclusions, int limitMs);
    // Replaces the user info of a URI by PASSWORD_MASK before it is logged: from "://" to the
    // last "@" when the URI holds a ":" and an "@" after it, else to an "@" before the first
    // "/", "?", "#", ":" or blank (a token alone).
    static void maskUriCredentials(QString& uri);
    // The password of such a URI (after the first ":" of its user info, or the token); empty
    // without one.
    static QString uriPassword(const QString& uri);
    // Extracts every entry below destination; 0 on success, 1 otherwise. Entries that are
    // absolute or lead outside destination end the extraction; nothing is written outside.
    static int extractZip(const QString& archive, const QString& destination);
    // "hh:mm:ss:zzz::" and the text on the console.
    static void printTimestamped(const QString& text);
    // Posts an event of type 192 to the application object.
    static void postApplicationEvent();

    // --- host probes ---
    // Now minus the host's uptime; true when the uptime is at least one second.
    static bool getHostBootTime(QDateTime& bootTime);
    // A line of the process list ends with name or has it before a blank.
    static bool isProcessRunning(const QString& name);
    static bool isKormServiceRunning();
    // An update manager is alive: its service (the names isKormServiceRunning matches) or the
    // program the agent runs itself for a stage or a deploy ("korm_bin_x64",
    // "wzkorm_bin_x64"). True also when the process list cannot be read: the callers then
    // keep what a running deploy still needs.
    static bool isUpdateManagerAlive();
    // The same, telling an unreadable list apart.
    enum class Liveness { NoneAlive, Alive, Unreadable };
    static Liveness updateManagerLiveness();
    // Counts the agent's service processes ("/svc") and its other ("-word") processes.
    static bool countZuvoProcesses(int& serviceCount, int& otherCount);
    static bool isServiceRunning();
    // product is always "VOrodu ESXi"; version the third word of "vorodu -v".
    static bool getEsxiVersion(QString& product, QString& version);
    // The generation (e.g. Ryn10) from the product name; 0 when found, 1 otherwise.
    static int getServerGeneration(QString& generation);
    // Chooses the component package of a directory; 0 when one was chosen, 1 otherwise.
    static int findComponentFile(const QString& dir, QString& file, int level);
    // 0 when the directory holds exactly one executable package, 1 otherwise.
    static int findVmexeFile(const QString& dir, QString& file);
    static bool writeLinuxServicePidToFile();
    static bool readLinuxServicePidFromFile(int& pid);
    // Appends the file's non-empty lines (white space collapsed); 0 when the list is not empty.
    static int readLines(const QString& path, QStringList& lines);
    // Replaces drives by the CD-ROM device names of the kernel, when it lists any.
    static void listCdromDrives(QStringList& drives);
    // 0 when the device is the controller's virtual DVD; device then becomes "/dev/<name>".
    static int findVexaVirtualDvd(QString& device);

    // --- cryptography ---
    // Candidate crypto libraries (bare file names, sorted); 0 when one was found, 1 otherwise.
    static int findCryptoLibraries(QStringList& names);
    // Loads the newest usable crypto library and fills its function table; 0 or 1.
    static int loadOpenSslLibrary();

    // Cipher steps on a context: AES-CBC with a raw key and the zero IV; true on success.
    static bool aes128EncryptInit(const unsigned char* key, EVP_CIPHER_CTX* ctx);
    static bool aes128DecryptInit(const unsigned char* key, EVP_CIPHER_CTX* ctx);
    static bool aes256EncryptInit(const unsigned char* key, EVP_CIPHER_CTX* ctx);
    static bool aes256DecryptInit(const unsigned char* key, EVP_CIPHER_CTX* ctx);
    // New array of the input's length with the result (length: what the library wrote); null
    // on failure.
    static unsigned char* aesEncryptUpdate(EVP_CIPHER_CTX* ctx, const unsigned char* input,
                                           int& length);
    static unsigned char* aesDecryptUpdate(EVP_CIPHER_CTX* ctx, const unsigned char* input,
                                           int& length);

    // AES forms on buffers; keys are hexadecimal text (32 or 64 digits); the output is a new
    // array (delete[]) and length its size. True when the output was produced.
    static bool aes128Encrypt(const unsigned char* input, const char* hexKey,
                              unsigned char*& output, qint64& length);
    static bool aes256Encrypt(const unsigned char* input, const char* hexKey,
                              unsigned char*& output, qint64& length);
    static bool aes256Decrypt(const unsigned char* input, const char* hexKey,
                              unsigned char*& output, qint64& length);

    // Text wrappers over AES-256 (true on success) and AES-128 (false on success).
    static bool encryptToHex(const QString& plain, const QString& hexKey, QString& cipherHex,
                             bool plainIsHex);
    static bool decryptFromHex(const QString& cipherHex, const QString& hexKey, QString& plain,
                               bool wantHex);
    static bool encryptDataToHex(const QString& plain, QString& cipherHex, const QString& hexKey);

    // Hexadecimal codec: new arrays (delete[]); the length is doubled or halved.
    static char* hexEncode(const unsigned char* bytes, qint64& length);
    static unsigned char* hexDecode(const char* text, qint64& length);
    static int hexDigitValue(char c);
    static char hexDigitChar(int value);

    // Base64, standard alphabet: 0 on success, -1 when the destination is missing or too
    // small (written then gives the size needed) or the text is not valid.
    static int base64Encode(char* dst, size_t dstSize, size_t* written, const unsigned char* src,
                            size_t srcLength);
    static int base64Decode(unsigned char* dst, size_t dstSize, size_t* written, const char* src,
                            size_t srcLength);
    // malloc'ed blocks (free): prefix and zero-terminated text; decoded bytes and their count.
    static char* base64EncodeAlloc(const unsigned char* src, size_t length, const char* prefix);
    static unsigned char* base64DecodeAlloc(const char* src, size_t length, size_t* count);

    // A random value whose lowest byte is not zero.
    static int randomNonZeroByte();
    // In-memory credential scrambler: malloc'ed zero-terminated texts (free); null on failure.
    static char* scrambleText(const char* text);
    static char* unscrambleText(const char* scrambled);
    // Source identifier of the controller audit records.
    static QString getAuditGuid();

    // --- signature verification ---
    // True when the signature file holds a valid RSA/SHA-512 signature of the file under the
    // public key file (SubjectPublicKeyInfo when spkiKey, else PKCS #1).
    static bool verifyHasSignature(const QString& fileToVerify, const QString& signatureFile,
                                   const QString& publicKeyFile, bool spkiKey);

    // --- start-up, paths and platform hooks ---
    // True when the version text is above 4.6.0; logs the three numbers it read.
    static bool isNewerThanCurrentVersion(const QString& version);
    // Creates "4_6_0_" beside the program directory; 0 when it exists afterwards, 1 otherwise.
    static int createVersionDirectory();
    // Points the connection pool at the agent's database, creates the tables of every
    // registered class and opens the "Database Log" channel; 0.
    static int initDatabase();

    // The start-up error report of TARPON mode goes to the controller through the REST
    // access objects, which live above this library: they install the reporter. It gets the
    // program directory, the Redfish and VUVURIRARURE flags and the staging directory whose
    // logs it gathers (under the word "Error"); the TARPON flag is set whenever it is called.
    using StartupErrorReporter = std::function<void(const QString& appDir, bool redfish,
                                                    bool miniImage, const QString& stagingDir)>;
    static void setStartupErrorReporter(StartupErrorReporter reporter);
    // Nothing when tarpon is clear; otherwise runs the reporter (when one is installed).
    static void reportStartupError(const QString& appDir, bool tarpon, bool redfish,
                                   bool miniImage);

    // Sets g_supportedPlatform when the host's PCI table lists the management controller.
    static void detectSupportedPlatform();
    // True when the controller's channel driver package is installed.
    static bool isVexaVibInstalled();
    // Platform hooks: on this platform no upgrade or second instance is ever reported, and the
    // on-demand lock is released at once (0).
    static bool isUpgradeInProgress();
    static bool isAnotherInstanceRunning(int mode);
    static int releaseOnDemandLock(int mode);
    static int reservedHookA();
    static int reservedHookB();
    static int reservedHookC();

    // Defined in global_hostops.cpp, beside the self-update check that needs it.
    // True when the version text (major.minor.sub, an optional "-build" on sub) is 4.6.0.
    static bool isCurrentVersion(const QString& version);

    // --- host operations of the commands ---
    // Removes the update manager's "WZKORM" directory under "/tmp"; true when there was none or
    // it was removed.
    static bool cleanKormTempDirectory(bool useTempPath);
    // Mounts at "/media/wzzuvovmediaiso"; 0 when mounted, 1 otherwise (no mount point left).
    static int mountVirtualMedia(const QString& device);
    static int mountIsoImage(const QString& image);
    // Unmounts and removes "/media/wzzuvovmediaiso"; true when both succeeded.
    static bool unmountVirtualMedia(const QString& mountPoint);
    // Whether the package file is a newer build of the installed agent; decided once per run.
    static bool isSelfUpdateAvailable(const QString& packagePath);
    static void resetSelfUpdateCheck();
    static bool isRpm412OrLater();
    // KORMDebrandedVersion when a build marker in the directory shows a build above 799, else
    // KORMPreviousVersion; versions receives the build texts found.
    static int readKORMVersion(const QString& stagingDir, QStringList& versions);
    // Free bytes of the file system holding path; freeBytes is written only on success.
    static bool getFreeDiskSpace(const QString& path, quint64& freeBytes);
    // Next character of standard input without line editing or echo; EOF at end of input.
    static int readConsoleChar();
    // The line typed after the prompt, without its line feed (or what came before the end of
    // input).
    static QString readConsoleLine(const QString& prompt, bool echo);
    // A line typed without echo, trimmed; prompt "Password: " when empty.
    static QString readPassword(const QString& prompt);
    // Removes the first start marker and the last end marker, then trims; true when something
    // is left. A marker that does not occur is not removed.
    static bool stripMarkers(QString& text, const QString& startMarker, const QString& endMarker);
    static QString stripMarkersCopy(QString text, const QString& startMarker,
                                    const QString& endMarker);
    // Logs the bytes in hexadecimal, "%x " each.
    static void logHexDump(const unsigned char* buffer, int length);
};

// --- start-up, paths and platform hooks (free functions) ---
// Descriptors of the lock files, kept open for the life of the process (-1: none).
extern int g_serviceLockFd;
extern int g_onDemandLockFd;
// Record lock on "ondemand.lock" (mode 1) or "service.lock" in g_appDir: false when this
// process now holds it, true when it could not be taken.
bool lockFileForConcurrency(int mode);
// The same in another directory.
bool lockFileForConcurrency(int mode, const QDir& dir);
// The service lock in dir. A service that is stopping holds it until its last seconds and says
// so in the lock file: a start that finds it held waits kServiceStopMarkGraceMs for that mark
// (the host's stop may send its signal a moment after it returns), then, marked, up to limitMs
// for the lock. Unopened: the lock file cannot be opened (a link, a directory), so nothing
// would keep a second service out; Held: a service that is not stopping holds it, or a
// stopping one kept it past the wait. The one that takes it clears a mark a dead holder left.
enum class ServiceLock { Taken, Held, Unopened };
constexpr int kServiceLockPollMs = 200;
constexpr int kServiceStopMarkGraceMs = 2000;
ServiceLock takeServiceLock(const QDir& dir, int limitMs);
// Marks the service lock this process holds as stopping ("stopping <pid>"); safe in a signal
// handler. Nothing when the process holds no service lock.
void markServiceLockStopping();
// Logs only; the standard descriptors stay open; 1.
int closeStandardFds();
// Removes the service's pid file.
void deleteLinuxServicePidFile();
