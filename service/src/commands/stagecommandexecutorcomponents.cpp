// The baseline's components: the self-discovery selection from the baseline's database, the
// first copy into the staging directory, the clean-up or copy after the update manager's stage
// run, and the agent's own package. Names from data are used only when they are plain file
// names, and only as literal filters.
#include "stagecommandexecutor.h"

#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "global.h"
#include "globalconstants.h"
#include "kvradapter.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "stagerules.h"
#include "stagingpathrules.h"
#include "stopsignals.h"
#include "wztoolssettingsns.h"

#include <QDir>
#include <QFileInfo>

namespace
{

const QString kFilename = QStringLiteral("filename");
const QString kDefaultPackageFile = QStringLiteral("../data/StageDefaultPackages.txt");
constexpr int kCatalogueWaitMs = 10000;

// %1 is the column and tables, %2 the join, %3 the package name test, and %4 and %5 the two
// alternatives of key path. The parentheses around the OR keep the join and the name test binding
// for both alternatives.
const QString kSelfDiscoveryTemplate = QStringLiteral("select %1 where %2 AND %3 AND (%4 OR %5)");
// A component joined to several matching keys would come back once per key, hence DISTINCT.
const char* const kSelect = "DISTINCT [CComponent].component_file_name_h_STRING FROM "
                            "CComponent,CSWKey";
const char* const kJoin = "[CComponent].h_id_h_LONGLONG=[CSWKey].attachable_id_h_LONGLONG";
const char* const kPackages = "([CComponent].component_file_name_h_STRING like \"%.rpm\" OR "
                              "[CComponent].component_file_name_h_STRING like \"%.scexe\")";
const char* const kSelfDiscovery = "[CSWKey].sw_key_expected_path_h_STRING like \"%:sd:%\"";
const char* const kDeviceClasses[] = {"QLOGIC",     "EMULEX", "BROCADE", "NIC",   "INTEL_NIC",
                                      "NETXEN_NIC", "TAPE",   "SEP",     "BPM",   "broadcom",
                                      "sashba",     "lom",    "legacy",  "sactrl"};
// Has no join and no key test, so it yields the rpm and scexe names of the whole CComponent table.
// selectComponentsFromBaselineDb uses it to tell which packages on the image the database does not
// mention.
const char* const kKnownPackages =
    "select DISTINCT component_file_name_h_STRING FROM CComponent where "
    "component_file_name_h_STRING like \"%.rpm\" OR component_file_name_h_STRING like "
    "\"%.scexe\"";

// Builds "(path like firmware AND (path like :QLOGIC OR path like :EMULEX OR ...))" over
// kDeviceClasses. A key path must therefore contain "firmware" and also one of the device classes
// preceded by a colon. Both groups are closed at the end, so the clause can be placed after an OR
// as it stands.
QString firmwareClause()
{
    const QString key = QStringLiteral("[CSWKey].sw_key_expected_path_h_STRING");
    QString clause = QStringLiteral("(") + key + QStringLiteral(" like \"%firmware%\"\t\t\tAND (");
    bool first = true;
    for (const char* device : kDeviceClasses) {
        if (!first)
            clause += QStringLiteral("\t\t\t\tOR ");
        clause +=
            key + QStringLiteral(" like \"%:") + QLatin1String(device) + QStringLiteral("%\"");
        first = false;
    }
    return clause + QStringLiteral("\t\t\t\t)\t\t\t)\t\t");
}

// Runs one fixed statement; the non-empty texts of the first column. False when it could not
// be prepared or run.
bool readNames(CDBConnection* connection, const QString& sql, QStringList& names)
{
    CDBStatementGuard statement(connection, connection->prepare(sql));
    if (!statement) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to create query statement."));
        return false;
    }
    if (!statement->execute()) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to execute the statement: %1").arg(sql));
        return false;
    }
    // The first row is read before next() is called, so execute() is relied on to leave the
    // statement on it. A statement without columns skips the loop. No rows is still a success with
    // names unchanged, which callers must tell apart from false.
    for (bool row = statement->columnCount() > 0; row; row = statement->next()) {
        bool ok = false;
        const QString name = statement->columnText(0, &ok);
        if (ok && !name.isEmpty())
            names << name;
    }
    return true;
}

// Returns bare file names without the directory, sorted without regard to case. The name filters
// also match *.RPM, since QDir matches case-insensitively unless told otherwise.
QStringList packageFilesOf(const QString& directory)
{
    return QDir(directory).entryList({QStringLiteral("*.rpm"), QStringLiteral("*.scexe")},
                                     QDir::Files | QDir::NoDotAndDotDot,
                                     QDir::Name | QDir::IgnoreCase);
}

// Plain names only, each as a filter that matches itself.
QStringList literalFilters(const QStringList& names)
{
    // The result can be empty although names was not. QDir reads an empty filter list as
    // "everything", so stageComponents and copyCompsigFiles check for that case before listing.
    QStringList filters;
    for (const QString& name : names) {
        if (CStageRules::isPlainName(name))
            filters << CStageRules::escapeWildcards(name);
        else
            ZUVO_LOG_ERROR(QStringLiteral("Skipping component %1: not a plain file name")
                               .arg(CStagingPathRules::printable(name)));
    }
    return filters;
}

// Null record, missing member and failed read all come back as an empty string, so callers have a
// single case to test.
QString recordText(const HSharedPtr& record, const QString& member)
{
    bool ok = false;
    const QString text = record ? record->getString(member, ok) : QString();
    return ok ? text : QString();
}

} // namespace

// Lines starting with # are left out, as are lines containing a slash, because a filter applies to
// names within one directory. The rest is passed on unescaped, unlike the names in literalFilters,
// so a wildcard in the list takes effect.
QStringList CStageCommandExecutor::defaultPackageList()
{
    QStringList names;
    CGlobal::readLines(g_appDir.absoluteFilePath(kDefaultPackageFile), names);
    QStringList filters;
    for (const QString& name : names) {
        if (!name.startsWith(QLatin1Char('#')) && !name.contains(QLatin1Char('/')))
            filters << name;
    }
    // Without the list every firmware package of the image is a candidate.
    if (filters.isEmpty())
        filters << QStringLiteral("*.scexe");
    return filters;
}

// Adds to selected the packages the self-discovery query finds that are also on the image, then
// the packages on the image the database does not know. With a.rpm, b.rpm and c.scexe on the
// image, a and b known and only a found, the selection is a.rpm and c.scexe; b.rpm is known but
// did not qualify. Returns 0, or 1 when the database cannot be opened or queried; selected is then
// unchanged.
int CStageCommandExecutor::selectComponentsFromBaselineDb(QStringList& selected,
                                                          const QString& databasePath,
                                                          const QString& sourceDir)
{
    // The baseline's database is not the agent's store: a pool of its own for the process.
    static CDBConnectionPool pool;
    // The pool outlives the call, so the path has to be set again before a connection is taken; a
    // later run may bring another image path.
    pool.setDatabasePath(databasePath);
    CDBPooledConnection connection(pool, true);
    if (!connection || !connection->isOpen()) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to connect to Database."));
        return 1;
    }

    // The five texts go in with one arg() call, which replaces the markers in a single pass.
    // Chained calls would scan the LIKE wildcards of the texts already inserted for markers again.
    const QString selfDiscovery = kSelfDiscoveryTemplate.arg(
        QLatin1String(kSelect), QLatin1String(kJoin), QLatin1String(kPackages),
        QLatin1String(kSelfDiscovery), firmwareClause());
    QStringList found;
    const bool selectionRead = readNames(connection.get().data(), selfDiscovery, found);
    QStringList known;
    const bool knownRead = readNames(connection.get().data(), QLatin1String(kKnownPackages), known);
    // Either statement failing leaves the selection unusable.
    if (!selectionRead || !knownRead)
        return 1;

    const QStringList onImage = packageFilesOf(sourceDir);
    for (const QString& name : found) {
        if (!CStageRules::isPlainName(name)) {
            ZUVO_LOG_ERROR(QStringLiteral("Skipping component %1: not a plain file name")
                               .arg(CStagingPathRules::printable(name)));
            continue;
        }
        // A name the database lists but the image lacks is dropped, as there would be no file to
        // copy. The query and the loop below can offer the same name, so duplicates are filtered
        // in both places.
        if (onImage.contains(name, Qt::CaseSensitive) && !selected.contains(name))
            selected << name;
    }
    for (const QString& name : onImage) {
        if (!known.contains(name, Qt::CaseSensitive) && !selected.contains(name))
            selected << name;
    }
    return 0;
}

// Makes the first copy, before the update manager's stage run. The filters come from the install
// set for a direct deploy, else from selected, else from the default patterns. Returns Success or
// whatever setStageResult gives for the outcome it recorded. noComponents is set to true when
// there is nothing to copy but never reset, so the caller must initialise it to false.
int CStageCommandExecutor::stageComponents(const QString& sourceDir, const QString& stagingDir,
                                           HIntentList& installSet, const QStringList& selected,
                                           bool directDeploy, bool newLayout, bool& noComponents)
{
    QStringList filters;
    // Separates "names were given but none may be used" from "no names were given". Both leave
    // filters empty, and an empty list passed to entryList would match each file of the image.
    bool nothingUsable = false;
    if (directDeploy) {
        CWZToolsSettingsNS page;
        QString etag;
        if (m_kvrAdapter->getSettingsPage(page, etag) == 0) {
            bool ok = false;
            installSet = page.getHIntentList(QStringLiteral("InstallSet"), ok);
            if (!installSet.isEmpty())
                ZUVO_LOG_INFO(QStringLiteral("There are %1 components in the install set.")
                                  .arg(installSet.size()));
            QStringList names;
            for (const HSharedPtr& entry : installSet) {
                const QString name = recordText(entry, QStringLiteral("InstallComponent"));
                // Compared without case because the directory listing matches that way too; two
                // spellings of one name would select the same file.
                if (!name.isEmpty() && !names.contains(name, Qt::CaseInsensitive))
                    names << name;
            }
            filters = literalFilters(names);
            // Install-set names that are all refused must not widen to every file.
            nothingUsable = filters.isEmpty() && !names.isEmpty();
        }
    } else if (!selected.isEmpty()) {
        filters = literalFilters(selected);
        nothingUsable = filters.isEmpty();
    } else {
        filters << QStringLiteral("*.rpm");
        if (!newLayout)
            filters += defaultPackageList();
    }

    ZUVO_LOG_INFO(QStringLiteral("dir = :%1").arg(QDir(sourceDir).absolutePath()));
    const QStringList packages =
        nothingUsable ? QStringList()
                      : QDir(sourceDir).entryList(filters, QDir::Files | QDir::NoDotAndDotDot,
                                                  QDir::Name | QDir::IgnoreCase);
    // Added after packages has been listed, so that a catalogue alone does not count as a
    // component. An image with bp1.xml and no package takes the branch below; with packages
    // present the catalogue is copied along with them.
    filters << QStringLiteral("bp*.xml");

    if (packages.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("There are no components in the provided TRV. Thus moving the "
                                     "state to activated"));
        noComponents = true;
        return setStageResult(QStringLiteral("Activated"),
                              QStringLiteral("Moving the firmware Install state to activated as "
                                             "the server is up-to-date"),
                              Success, true, CStageRules::kNoDetail, {}, QString());
    }

    int result = Success;
    if (!QFileInfo(stagingDir).isDir()) {
        ZUVO_LOG_INFO(
            QStringLiteral("swpackages directory not present in staging directory...creating it"));
        if (CGlobal::makePath(QDir(g_tempDir), stagingDir))
            ZUVO_LOG_INFO(QStringLiteral("swpackages directory successfully created"));
    }
    quint64 required = 0;
    // Measured on the packages just listed, before anything is copied, so a shortage leaves no
    // half-filled directory. required comes back from the check and goes into the recorded detail
    // together with the directory.
    if (!checkDiskSpaceForComponents(sourceDir, packages, stagingDir, required)) {
        result = setStageResult(QStringLiteral("StageFailed"),
                                QStringLiteral("Insufficient available disk space to copy the "
                                               "components; Staging Failed"),
                                InsufficientDiskSpace, false, InsufficientDiskSpaceDetail,
                                {stagingDir, QString::number(required)}, QString());
    } else if (!CGlobal::copyDirectory(sourceDir, stagingDir, filters, false, false, false, {},
                                       CStageRules::kCopyLimitMs)) {
        ZUVO_LOG_ERROR(QStringLiteral("Copying failed"));
        // copyDirectory gives just true or false, so the time on g_stageClock decides whether the
        // failure is recorded as a copy error or as the staging time running out.
        if (CStageRules::copyFailureId(g_stageClock.elapsed()) == FileCopyError)
            result = setStageResult(QStringLiteral("StageFailed"),
                                    QStringLiteral("Components could not be copied to staging "
                                                   "directory/swpackages; Staging Failed"),
                                    FileCopyError, false, CStageRules::kNoDetail, {}, QString());
        else
            result = setStageResult(QStringLiteral("StageFailed"),
                                    QStringLiteral("Components could not be copied in the alloted "
                                                   "time for staging"),
                                    StagingTimeOutOccurred, false, CStageRules::kNoDetail, {},
                                    QString());
    } else {
        // A failure here is logged and leaves result at Success; the packages themselves are
        // already in place.
        if (directDeploy && newLayout) {
            if (copyCompsigFiles(sourceDir, stagingDir, packages))
                ZUVO_LOG_INFO(QStringLiteral("copied the compsig files"));
            else
                ZUVO_LOG_ERROR(QStringLiteral("compsig files copying failed"));
        }
        // Only the listed packages' folders: another package's would stay behind unused.
        QStringList folders;
        for (const QString& package : packages) {
            for (const QString& folder : {CStageRules::componentConfFolder(package),
                                          CStageRules::selfDiscoveryConfFolder(package)}) {
                // Two packages can map to the same folder name, and many have no such folder on
                // the image. Both cases are sorted out here so that the copy loop handles each
                // existing folder once.
                if (!folders.contains(folder) &&
                    QFileInfo(sourceDir + QLatin1Char('/') + folder).isDir())
                    folders << folder;
            }
        }
        for (const QString& folder : folders) {
            if (CGlobal::copyDirectory(sourceDir + QLatin1Char('/') + folder,
                                       stagingDir + QLatin1Char('/') + folder, {}, true, false,
                                       false, {}, 0))
                ZUVO_LOG_INFO(QStringLiteral("Copied config directory %1").arg(folder));
            else
                ZUVO_LOG_WARN(QStringLiteral("Unable to copy config directory %1").arg(folder));
        }
    }
    ZUVO_LOG_INFO(QStringLiteral("Elapsed time = %1").arg(g_stageClock.elapsed()));
    return result;
}

// Having no compsig file to copy counts as success; false means that the copy itself failed. Names
// that are not plain are passed over silently.
bool CStageCommandExecutor::copyCompsigFiles(const QString& sourceDir, const QString& targetDir,
                                             QStringList fileNames)
{
    QStringList filters;
    for (const QString& name : fileNames) {
        if (CStageRules::isPlainName(name))
            filters << CStageRules::compsigFilter(name);
    }
    // The empty test must come first: entryList without filters would list the whole directory,
    // and the copy below would then run unfiltered.
    if (filters.isEmpty() || QDir(sourceDir).entryList(filters, QDir::Files).isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("No components have compsig files"));
        return true;
    }
    return CGlobal::copyDirectory(sourceDir, targetDir, filters, false, false, false, {}, 0);
}

// Copies the components one by one after the stage run, then the bp*.xml catalogue. Returns 0, 1
// when the space check fails, or FileCopyError for a stop signal, a failed package or a catalogue
// that is absent or cannot be copied. When the agent's own package proves not to be newer,
// selfUpdate, ownPackageFound and components can change through keepHigherZuvoComponent.
int CStageCommandExecutor::copyComponents(HIntentList& components, const QString& stagingDir,
                                          const QString& sourceDir, QString& ownPackage,
                                          bool& selfUpdate, bool& ownPackageFound)
{
    if (!checkDiskSpaceForFileList(sourceDir, components, stagingDir))
        return 1;

    int result = 0;
    QStringList staged;
    // keepHigherZuvoComponent may remove a record from components during the loop. Walking a copy
    // keeps the iteration valid and still visits the records after the removed one.
    const HIntentList walk = components;
    for (const HSharedPtr& record : walk) {
        // A stop signal cuts the staging short: what is not staged is not deployed.
        if (CStopSignals::signal() != 0)
            return FileCopyError;
        const QString file = componentFile(record);
        if (file.isEmpty())
            continue;
        const QString name = recordText(record, QStringLiteral("name"));
        ZUVO_LOG_INFO(
            QStringLiteral("\tCopying %1 from %2 to %3 ").arg(file, sourceDir, stagingDir));
        // The copy comes before the own-package test below because that test examines the file in
        // the staging directory.
        if (!CGlobal::copyFileWithRetry(sourceDir + QLatin1Char('/') + file,
                                        stagingDir + QLatin1Char('/') + file, false)) {
            if (!name.isEmpty())
                printMessage(QStringLiteral("Staging failed %1 : %2").arg(file, name), true, true,
                             Error, 0);
            else
                printMessage(QStringLiteral("Staging failed %1\n").arg(file), true, true, Error, 0);
            // Emptied so that no partial list is reported as staged. The loop is left with break
            // rather than return, so the wait and the catalogue copy still take place, and
            // FileCopyError is returned at the end.
            staged.clear();
            // A package that is not staged cannot be deployed: the copy failed.
            result = FileCopyError;
            break;
        }
        // Without a self-update the own package is neither reported as staged nor given its
        // compsig file and config folder. With one, it goes on like other components only if it is
        // newer; otherwise keepHigherZuvoComponent has deleted the copy just made.
        if (file.trimmed().compare(ownPackage.trimmed(), Qt::CaseInsensitive) == 0) {
            if (!selfUpdate)
                continue;
            if (!keepHigherZuvoComponent(selfUpdate, ownPackage, components, stagingDir,
                                         ownPackageFound))
                continue;
        }
        printMessage(name.isEmpty() ? QStringLiteral("Staging %1").arg(file)
                                    : QStringLiteral("Staging %1 : %2").arg(file, name),
                     true, true, Information, 0);
        staged << file;
        if (copyCompsigFiles(sourceDir, stagingDir, {file}))
            ZUVO_LOG_INFO(QStringLiteral("Compsig file is copied successfully"));
        else
            ZUVO_LOG_WARN(QStringLiteral("Copy of compsig file failed"));
        const QString conf = CStageRules::componentConfFolder(file);
        if (QFileInfo(sourceDir + QLatin1Char('/') + conf).isDir()) {
            if (CGlobal::copyDirectory(sourceDir + QLatin1Char('/') + conf,
                                       stagingDir + QLatin1Char('/') + conf, {}, true, false, false,
                                       {}, 0))
                ZUVO_LOG_INFO(QStringLiteral("Copied config directory %1\n").arg(conf));
            else
                ZUVO_LOG_WARN(QStringLiteral("Unable to copy config directory %1\n").arg(conf));
        }
    }
    if (!staged.isEmpty())
        setGranularStatus(StageComponent, staged.join(QLatin1Char(',')), false);
    // A wait that is cut short ends as a copy failure, like the stop check in the loop, and the
    // catalogue is not copied.
    if (!CStopSignals::sleepMs(kCatalogueWaitMs))
        return FileCopyError;

    const QStringList catalogues = QDir(sourceDir).entryList(
        {QStringLiteral("bp*.xml")}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    if (catalogues.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("Could not copy the %1 file from swpackages to staging "
                                      "directory")
                           .arg(QStringLiteral("bp*.xml")));
        return FileCopyError;
    }
    // Just the first name in case-insensitive order is used: of bp1.xml and bp2.xml, bp1.xml is
    // copied. This differs from stageComponents, whose filter takes every match.
    const QString catalogue = catalogues.first();
    if (!CGlobal::copyFileWithRetry(sourceDir + QLatin1Char('/') + catalogue,
                                    stagingDir + QLatin1Char('/') + catalogue, true)) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Could not copy the %1 file from swpackages to staging directory")
                .arg(catalogue));
        return FileCopyError;
    }
    ZUVO_LOG_INFO(QStringLiteral("Successfully copied %1 file from swpackages to staging directory")
                      .arg(catalogue));
    // May still hold the FileCopyError of a failed package although the catalogue was copied.
    return result;
}

// Returns 0 as soon as one entry was removed and 1 when none was, so 1 also covers a directory
// with nothing to remove. Entries that cannot be deleted are logged and the loop goes on.
int CStageCommandExecutor::deleteUnneededComponents(const QString& stagingDir,
                                                    const HIntentList& components)
{
    QStringList patterns;
    for (const HSharedPtr& record : components) {
        const QString file = componentFile(record);
        if (!file.isEmpty())
            patterns << CStageRules::keepPattern(file);
    }
    const QDir staging(stagingDir);
    const QDir::Filters entries = QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot;
    // An empty pattern list matches everything. Without a usable component record, all entries
    // therefore count as kept and nothing is deleted.
    const QStringList kept = staging.entryList(patterns, entries);
    // Limits deletion to packages, their compsig files and their config folders. Other content of
    // the staging directory, such as bp*.xml, is not considered.
    const QStringList candidates =
        staging.entryList({QStringLiteral("*.rpm"), QStringLiteral("*.scexe"),
                           QStringLiteral("*.compsig"), QStringLiteral("*_conf")},
                          entries);
    int result = 1;
    for (const QString& entry : candidates) {
        if (kept.contains(entry, Qt::CaseInsensitive))
            continue;
        const QString path = staging.absoluteFilePath(entry);
        // A symbolic link is kept out of the recursive removal, which is meant for real config
        // folders, and is handled as a single file instead.
        if (path.contains(QLatin1String("_conf"), Qt::CaseInsensitive) && QFileInfo(path).isDir() &&
            !QFileInfo(path).isSymLink()) {
            if (CGlobal::removeDirectory(path))
                result = 0;
            else
                ZUVO_LOG_INFO(QStringLiteral("Unable to delete folder %1").arg(path));
        } else if (CGlobal::deleteFile(path)) {
            result = 0;
        } else {
            ZUVO_LOG_INFO(QStringLiteral("Unable to delete component %1").arg(path));
        }
    }
    return result;
}

// The result speaks of the version and isOwnPackage of the name; a caller searching for the
// agent's package needs both. isOwnPackage is set to true but never to false, so it must be false
// on entry. For other packages the version compared is empty.
bool CStageCommandExecutor::isNewerZuvoComponent(const QString& directory, QString fileName,
                                                 bool& isOwnPackage)
{
    // Taken before the name is lowered, since the file on disk keeps its own spelling. The lowered
    // name serves the package test, the version and the log.
    const QString path = QDir(directory).absoluteFilePath(fileName);
    fileName = fileName.toLower();
    QString version;
    if (CStageRules::isOwnPackage(fileName)) {
        isOwnPackage = true;
        version = CStageRules::ownPackageVersion(fileName);
    }
    ZUVO_LOG_INFO(QStringLiteral("product version is %1").arg(version));
    // A higher version is enough by itself. With an equal version the package file decides through
    // isSelfUpdateAvailable, and with a lower one the result is false.
    const bool newer = CGlobal::isNewerThanCurrentVersion(version) ||
                       (CGlobal::isCurrentVersion(version) && CGlobal::isSelfUpdateAvailable(path));
    if (newer)
        ZUVO_LOG_INFO(QStringLiteral("Available ZUVO component is %1").arg(fileName));
    return newer;
}

// The first own package ends the search whether or not it is newer. ownPackage is filled in both
// cases, so false with a name means "found, but not newer", and keepHigherZuvoComponent uses that
// name to remove it.
bool CStageCommandExecutor::findZuvoComponentInList(HIntentList components,
                                                    const QString& directory, QString& ownPackage)
{
    for (const HSharedPtr& record : components) {
        const QString file = componentFile(record);
        if (file.isEmpty())
            continue;
        bool own = false;
        const bool newer = isNewerZuvoComponent(directory, file, own);
        if (own) {
            ownPackage = file;
            return newer;
        }
    }
    return false;
}

// True means the own package is newer and stays, with the staged file and the list untouched.
// False means the self-update is called off: the flag is cleared here and in the metadata, and a
// package known by name is deleted from the staging directory and taken out of components.
bool CStageCommandExecutor::keepHigherZuvoComponent(bool& selfUpdate, QString& ownPackage,
                                                    HIntentList& components,
                                                    const QString& stagingDir,
                                                    bool& ownPackageFound)
{
    if (ownPackage.isEmpty()) {
        if (findZuvoComponentInList(components, stagingDir, ownPackage))
            return true;
        // Reached when the list holds no own package and also when it holds one that is not newer.
        // In the second case ownPackage now has its name, and the clean-up below applies to it.
        ownPackageFound = false;
        ZUVO_LOG_INFO(QStringLiteral("Unable to find the higher version of zuvo component in the "
                                     "staging directory\n"));
    } else {
        bool own = false;
        if (isNewerZuvoComponent(stagingDir, ownPackage, own))
            return true;
    }

    selfUpdate = false;
    m_metadata->setBool(NS_ZUVO, QStringLiteral("IsSelfUpdate"), false);
    // The name may come from the caller unchecked. absoluteFilePath returns an absolute name as it
    // is and keeps "../", so a name that is not plain could lead the deletion out of the staging
    // directory.
    if (!ownPackage.isEmpty() && CStageRules::isPlainName(ownPackage)) {
        if (!CGlobal::deleteFile(QDir(stagingDir).absoluteFilePath(ownPackage)))
            ZUVO_LOG_INFO(QStringLiteral("Unable to delete ZUVO component %1").arg(ownPackage));
        for (int i = 0; i < components.size(); ++i) {
            if (recordText(components.at(i), kFilename).compare(ownPackage, Qt::CaseInsensitive) ==
                0) {
                // Removal shifts the later indexes, so the loop stops here; one matching record is
                // taken out.
                components.removeAt(i);
                break;
            }
        }
    }
    return false;
}
