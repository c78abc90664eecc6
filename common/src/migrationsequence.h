// Carries the controller connection record an older installation left behind into the current
// store (at every start, and with "-migratedb" from a previous installation's directory), and
// copies records table by table between two databases whose class tables differ.
//
// The transfer never consults the class registry: the shape of every record comes from the
// columns of the table it is read from or written to.
#pragma once

#include "dbconnection.h"
#include "hintent.h"
#include "sqlquery.h"

#include <QDir>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class CDBStatement;

class CMigrationSequence : public QObject
{
    Q_OBJECT

public:
    CMigrationSequence();
    ~CMigrationSequence() override;

    // Both always answer 0; what happened shows in the log.
    int migrateCurrentDatabase();
    int migrateFromPreviousInstallation();

    // Dotted versions; only major, minor and patch count.
    bool isMigrationAllowed(const QString& newVersion, const QString& oldVersion);
    bool isBefore270(const QString& version);
    // Names of the version directories ("a_b_c_d") in dir that hold fileName, in name order.
    QStringList findPreviousDatabases(const QDir& dir, const QString& fileName);
    // The candidate the version file names, else the highest one (possibly empty).
    QString readPreviousVersion(const QStringList& candidates);
    QString highestVersionOf(const QStringList& candidates);

    // --- record transfer ---
    // Reads every CZUVOVexaDetails row of the pool's current database, with its first-level
    // children, into list; true.
    bool readControllerDetails(HIntentList& list);
    // Writes the transferred records into the pool's current database, each rebuilt in the
    // shape of its table there; true when all were saved (or there were none).
    bool saveTransferredRecords();
    // The records saveTransferredRecords writes; readControllerDetails fills it.
    HIntentList& transferList() { return transferredRecords; }

    HSharedPtr prototypeFromTable(const QString& className, const CDBConnectionPtr& connection);
    HSharedPtr prototypeOf(const QString& className) const;
    void readAllRecords(const QString& className, const HSharedPtr& prototype,
                        const CDBConnectionPtr& connection, HIntentList& list);
    QList<int> listRowIds(const QString& className, const CDBConnectionPtr& connection);
    // id -1 reads every row into the same record in turn.
    bool readRow(const QString& className, const HSharedPtr& record,
                 const CDBConnectionPtr& connection, int id);
    bool readChildRecords(const QString& className, const HSharedPtr& record,
                          const CDBConnectionPtr& connection);
    HSharedPtr convertRecord(const HSharedPtr& record, const CDBConnectionPtr& connection);
    // The new row's id, 0 on failure. An empty attachableType makes it a top-level insertion
    // in a transaction of its own.
    int insertRecord(const HSharedPtr& record, const CDBConnectionPtr& connection, int attachableId,
                     const QString& attachableType);
    bool insertChildRecord(const CDBConnectionPtr& connection, const HSharedPtr& child,
                           const QString& parentClass, int parentId, const QString& member);
    bool bindMember(const QString& member, int index, CDBStatement* statement,
                    const HSharedPtr& record);
    QString columnNameOf(const HSharedPtr& record, const QString& member) const;
    bool beginOrCommit(const CDBConnectionPtr& connection, bool begin);
    bool rollback(const CDBConnectionPtr& connection);
    bool executeSql(const CDBConnectionPtr& connection, const QString& sql, bool rollbackOnFailure);
    bool executeSql(const CDBConnectionPtr& connection, const CSqlQuery& query,
                    bool rollbackOnFailure);

private:
    HSharedPtr loadMetadata() const;
    bool writeMetadata(const HSharedPtr& record) const;
    HSharedPtr defaultRecord() const;
    HSharedPtr findControllerRow(bool& ok) const;
    void keepAndStampMetadata(const QString& createdMessage);
    void removeCandidates(const QString& baseDirPath, const QStringList& candidates) const;
    void enterPrototype(const QString& className, const HSharedPtr& prototype,
                        const CDBConnectionPtr& connection);
    void logTableMissing(const QString& className) const;

    QString version;
    QDir baseDir;
    HIntentList transferredRecords;
    QHash<QString, HSharedPtr> prototypes;
    // The database each prototype's table was read from: a record is written in the shape of
    // its target table, never in the shape of the table it came from.
    QHash<QString, QString> prototypeSources;
    int hSharedPtrTypeId;
    int hIntentListTypeId;
    int intListTypeId;
    int doubleListTypeId;
    int boolListTypeId;
};
