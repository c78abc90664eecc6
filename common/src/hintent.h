// The persistent record: a class name and a table of named, typed members, optionally nested.
// Records travel as JSON text, as XML and as rows of SQLite tables; the class registry lets
// those forms create a record of the right class from nothing but its class name.
//
// Records neither log nor print: failures are false results, cleared ok flags with fixed
// failure values, and null pointers. The exceptions are the lines of writeToMetadataFile
// (the file being written, or why it was not), of tryLoadFromMetadataFile, and the error line
// of a generic XML write that meets a member name XML cannot hold.
#pragma once

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <json/value.h>

#include <string>

class QXmlStreamReader;
class QXmlStreamWriter;

// --- table persistence: forward declarations ---
class CDBConnection;
class CDBStatement;
struct CSqlQuery;
typedef QSharedPointer<CDBConnection> CDBConnectionPtr;
// A parent's link rows: (child row id, child class + "_h_" + member name), in saved order.
typedef QList<QPair<int, QString>> HChildLinks;

class CHIntent;

typedef QSharedPointer<CHIntent> HSharedPtr;
typedef QList<HSharedPtr> HIntentList;
typedef QList<qlonglong> IntList;
typedef QList<double> DoubleList;
typedef QList<bool> BoolList;

Q_DECLARE_METATYPE(HSharedPtr)

// Member kinds. The first five ids are Qt's fixed ones; the list and child ids are assigned by
// Qt when the meta-types are registered, so they are looked up at run time, never written down.
namespace HMemberType
{
constexpr int LongLong = QMetaType::LongLong;
constexpr int Bool = QMetaType::Bool;
constexpr int Double = QMetaType::Double;
constexpr int String = QMetaType::QString;
constexpr int StringList = QMetaType::QStringList;
int intList();
int doubleList();
int boolList();
int hIntent();
int hIntentList();
} // namespace HMemberType

// Failure values of the getters: part of the interface, callers that skip `ok` receive them.
namespace HFailure
{
constexpr qlonglong LongLong = -3276890;
constexpr double Double = -65335.0;
constexpr qlonglong IntListElement = -32768;
constexpr double DoubleListElement = -65335.0;
} // namespace HFailure

class CHIntent
{
public:
    CHIntent();
    explicit CHIntent(const QString& className);
    CHIntent(const CHIntent& other);

    // Virtual operations, in this order: assign, destructor (complete and deleting), clone,
    // create, the three table persistence operations, then the five hooks.
    virtual CHIntent& operator=(const CHIntent& other);
    virtual ~CHIntent();
    // New records owned by the caller: a deep copy of this one, or a default-constructed
    // record of the same concrete class.
    virtual CHIntent* clone() const;
    virtual CHIntent* create() const;
    // Row persistence (implemented with the table side): the row id, 0 on failure.
    virtual int save(int attachableId, const QString& attachableType);
    virtual int update(bool write);
    virtual bool remove();
    // Hooks for derived classes; the base ignores them.
    virtual void beforeSaveHook();
    virtual void afterSaveHook();
    virtual void afterLoadHook();
    virtual bool canSaveHook();
    virtual bool canRemoveHook();

    // Deletes every member and empties the class name and the parent link; the active-record
    // flag and the key members stay.
    void clear();

    QString getClassName() const;
    CHIntent* getParent() const;
    void setParent(CHIntent* parent);
    bool isActiveRecord() const;

    // Built-in members of active-record classes.
    static const QStringList& builtInMemberNames();
    static bool isBuiltInMember(const QString& name);
    void resetActiveRecordMembers();
    void removeActiveRecordMembers();

    bool addKeyMember(const QString& name);
    QStringList getKeyMembers() const;

    // --- class registry ---
    static void registerClass(const QString& className, HSharedPtr prototype);
    static CHIntent* createInstance(const QString& className, bool allowGeneric);
    // A record of a registered class to read a stored row into (null for other names): a copy
    // of an image create() made once, without the default children a row replaces.
    static CHIntent* createForLoad(const QString& className);
    // Gives a record made by createForLoad the default children its row left empty.
    void restoreDefaultChildren();
    static HSharedPtr getRegisteredPrototype(const QString& className);
    static bool isClassRegistered(const QString& className);
    // Names of the registered classes, in the registry's order (empty before the first
    // registration).
    static QStringList registeredClassNames();
    // Registers the five meta-types (idempotent); also called by the first registerClass.
    static void registerMetaTypes();

    // --- typed getters: ok is always written; failures give the values of HFailure ---
    qlonglong getLongLong(const QString& name, bool& ok) const;
    bool getBool(const QString& name, bool& ok) const;
    double getDouble(const QString& name, bool& ok) const;
    QString getString(const QString& name, bool& ok) const;
    QStringList getStringList(const QString& name, bool& ok) const;
    IntList getIntList(const QString& name, bool& ok) const;
    DoubleList getDoubleList(const QString& name, bool& ok) const;
    BoolList getBoolList(const QString& name, bool& ok) const;
    HIntentList getHIntentList(const QString& name, bool& ok) const;
    HSharedPtr getHIntent(const QString& name, bool& ok) const;
    HSharedPtr getHIntentFromList(const QString& name, qlonglong index, bool& ok) const;
    QString getStringListElement(const QString& name, qlonglong index, bool& ok) const;
    qlonglong getIntListElement(const QString& name, qlonglong index, bool& ok) const;
    double getDoubleListElement(const QString& name, qlonglong index, bool& ok) const;
    bool getBoolListElement(const QString& name, qlonglong index, bool& ok) const;

    // --- setters: declare or assign; true when the member now holds the value ---
    bool setLongLong(const QString& name, qlonglong value);
    bool setBool(const QString& name, bool value);
    bool setDouble(const QString& name, double value);
    bool setString(const QString& name, const QString& value);
    bool setString(const QString& name, const char* value);
    bool setString(const QString& name, const std::string& value);
    bool setStringList(const QString& name, const QStringList& value);
    bool setIntList(const QString& name, const IntList& value);
    bool setDoubleList(const QString& name, const DoubleList& value);
    bool setBoolList(const QString& name, const BoolList& value);
    // Child records are stored as clones whose parent is this record; with resetIdentity an
    // active-record clone gets its built-in members reset (it becomes a new row).
    bool setHIntent(const QString& name, const HSharedPtr& value, bool resetIdentity = false);
    bool setHIntent(const QString& name, const CHIntent* value, bool resetIdentity = false);
    bool setHIntentList(const QString& name, const HIntentList& value, bool resetIdentity = false);

    bool appendToStringList(const QString& name, const QString& value);
    bool appendToIntList(const QString& name, qlonglong value);
    bool appendToDoubleList(const QString& name, double value);
    bool appendToBoolList(const QString& name, bool value);
    bool appendToHIntentList(const QString& name, const HSharedPtr& value,
                             bool resetIdentity = false);
    bool appendToHIntentList(const QString& name, const CHIntent* value,
                             bool resetIdentity = false);

    // --- structure ---
    bool hasMember(const QString& name) const;
    // The stored value, still owned by the record; null when absent.
    QVariant* findMember(const QString& name) const;
    int getMemberType(const QString& name) const;
    QStringList getMemberNames() const;
    qlonglong getListSize(const QString& name) const;
    bool removeMember(const QString& name);
    HSharedPtr getHIntentByPath(const QStringList& path) const;
    bool convertMemberToList(const QString& name);
    bool changeMemberType(const QString& name, int targetType);
    bool removeFromList(const QString& name, qlonglong index);

    bool copyMembersTo(const HSharedPtr& target, const QStringList& exclude = QStringList()) const;
    static bool copyMembersTo(const HSharedPtr& source, const HSharedPtr& target,
                              const QStringList& exclude = QStringList());
    void resetActiveRecordTree();

    // --- JSON form and metadata files ---
    QString toJson() const;
    static QString escapeJsonString(const QString& text);
    // The readers throw std::runtime_error("Type is not convertible to string") for a number or
    // an array inside an array; no record is returned then.
    static HSharedPtr fromJson(const QString& text);
    static HSharedPtr fromJsonObject(const Json::Value& value);
    static HSharedPtr fromJsonValue(const Json::Value& value, const QString& className);
    static QString metadataFilePath(const QString& name);
    // ok: the file exists and has text. Null for text that does not parse; content the reader
    // throws on still throws. A file unchanged since this process last parsed it is not parsed
    // again (CMetadataFileCache); the record is the caller's own either way.
    static HSharedPtr loadFromMetadataFile(const QString& name, bool& ok);
    // The same, for callers that must not end on content the reader throws on (a number
    // inside an array): that content logs an error and counts as no record, ok false.
    static HSharedPtr tryLoadFromMetadataFile(const QString& name, bool& ok);
    // The reader of a metadata file's text (ok as loadFromMetadataFile sets it).
    static HSharedPtr fromMetadataText(const QString& text, bool& ok);
    static void writeToMetadataFile(const HSharedPtr& record, const QString& name, bool& ok);
    static bool removeMetadataFile(const QString& name);

    // --- XML forms ---
    QString toXml(bool generic) const;
    void writeXml(QXmlStreamWriter& writer) const;
    // False, with an error line naming the member, when an element or attribute name would
    // not be an XML name (such a document could not be read back).
    bool writeGenericXml(QXmlStreamWriter& writer, const QString& elementName) const;
    void writeXmlAttributes(QXmlStreamWriter& writer) const;
    // The readers give null for a document whose shape would make Qt's reader slow: a tag of
    // more than 256 attributes, more than 256 namespace declarations in scope, a document
    // type declaring entities or attribute lists.
    static HSharedPtr fromXml(const QString& text);
    static HSharedPtr fromGenericXml(const QString& text);
    static HSharedPtr fromTypedXml(const QString& text);
    static HSharedPtr loadFromXmlFile(const QString& path);
    // A file's bytes read as loadFromXmlFile reads the file (generic form).
    static HSharedPtr fromXmlFileBytes(const QByteArray& bytes);
    static HSharedPtr fromXmlReader(QXmlStreamReader& reader, bool generic);
    static HSharedPtr readXmlElement(QXmlStreamReader& reader, QString& elementName, bool& error);
    static void readXmlList(QXmlStreamReader& reader, const QString& kindWord,
                            const QString& enclosingName, const QString& memberName,
                            const HSharedPtr& record, bool& error);
    static HSharedPtr readGenericXmlElement(QXmlStreamReader& reader, QString& elementName,
                                            const HSharedPtr& parent, bool& error);
    static HSharedPtr readTypedXmlElement(QXmlStreamReader& reader, QString& elementName,
                                          const HSharedPtr& parent, bool& error);

    // Number texts shared by the JSON and XML forms: 6 significant digits, general format.
    static QString formatDouble6(double value);

    // --- table persistence ---
    // Declarations of the SQL side (table mapping, row persistence, finders, row reading)
    // go here; their bodies live in hintentsql*.cpp. save/update/remove are declared above in
    // the virtual table and implemented there as well.
    // Every statement names tables and columns as quoted identifiers of registered classes
    // and their members; values are bound parameters. Messages go to standard output.

    // Table mapping.
    QString getColumnName(const QString& name) const;
    QString getColumnName(const QString& name, const QVariant& value) const;
    QString getColumnSqlType(const QString& name, const QVariant& value) const;
    static int typeFromTag(QString& tag);
    bool beginTransaction(const CDBConnectionPtr& connection, bool begin);
    bool rollbackTransaction(const CDBConnectionPtr& connection);
    bool executeSql(const CDBConnectionPtr& connection, const QString& sql, bool rollback);
    bool executeSql(const CDBConnectionPtr& connection, const CSqlQuery& query, bool rollback);
    static void createTablesForAllClasses();
    bool createTable();
    int syncTableSchema(const CDBConnectionPtr& connection);
    static bool dropTables(const QStringList& tables);
    static QStringList listTables();
    static int countRows(const QString& className);
    static void printRegisteredClasses();
    QString orderByClause(QString& member, bool ascending) const;
    CSqlQuery idQueryByField(const QString& member, const QString& value, int offset, int count,
                             QString orderMember, bool ascending, bool withAttachable) const;
    CSqlQuery idQueryByFields(const QStringList& members, const QStringList& values, int offset,
                              int count, QString orderMember, bool ascending,
                              bool withAttachable) const;
    static bool queryHasRow(const CSqlQuery& query, bool& ok);
    static bool existsByField(const QString& className, bool& ok, const QString& member,
                              const QString& value);
    static bool existsByFields(const QString& className, bool& ok, const QStringList& members,
                               const QStringList& values);
    static bool getQualifiedMemberNames(const QString& className, QStringList& names);
    static QString getQualifiedColumnName(const QString& text);

    // Row persistence and row reading.
    bool validateForSave();
    int insertRow(const CDBConnectionPtr& connection, int attachableId,
                  const QString& attachableType);
    int updateRow(const CDBConnectionPtr& connection, bool write, bool transaction);
    // Reads the stored row of h_id and the children it links. fresh: the record came from
    // createForLoad, so the children its row leaves empty get their defaults.
    int readRow(const CDBConnectionPtr& connection, bool fresh);
    bool insertChildLink(const CDBConnectionPtr& connection, const HSharedPtr& child,
                         const QString& parentClass, int parentId, const QString& member);
    bool deleteLinkedChild(const CDBConnectionPtr& connection, int childId,
                           const QString& childClass, const QString& member, int parentId,
                           const QString& parentClass);
    bool deleteRowCascade(const CDBConnectionPtr& connection, bool transaction);
    bool bindMemberValue(const QString& name, int index, CDBStatement* statement,
                         const QVariant& value);
    HChildLinks loadChildLinks(const CDBConnectionPtr& connection, const QString& memberFilter,
                               const QString& className, int parentId);

    // Finders and removal by selection.
    static HSharedPtr loadById(HSharedPtr object, const CSqlQuery& query, bool& ok);
    static HIntentList loadAllByIdQuery(const CSqlQuery& query, const QString& className, bool& ok);
    static HSharedPtr findFirstByField(const QString& className, bool& ok, const QString& member,
                                       const QString& value);
    static HSharedPtr findFirstByFields(const QString& className, bool& ok,
                                        const QStringList& members, const QStringList& values);
    static HSharedPtr findFirstByCondition(const QString& className, bool& ok,
                                           const QString& condition);
    static HSharedPtr findFirst(const QString& className, bool& ok);
    static HIntentList findAllByField(const QString& className, bool& ok, const QString& member,
                                      const QString& value, int offset = 0, int limit = -1,
                                      const QString& orderMember = "h_id", bool ascending = true);
    static HIntentList findAllByFields(const QString& className, bool& ok,
                                       const QStringList& members, const QStringList& values,
                                       int offset = 0, int limit = -1,
                                       const QString& orderMember = "h_id", bool ascending = true);
    static HIntentList findAllByCondition(const QString& className, bool& ok,
                                          const QString& condition, int offset = 0, int limit = -1,
                                          const QString& orderMember = "h_id",
                                          bool ascending = true);
    static HIntentList findAll(const QString& className, bool& ok, int offset = 0, int limit = -1,
                               const QString& orderMember = "h_id", bool ascending = true);
    CSqlQuery idQueryByCondition(const QString& condition, int offset, int limit,
                                 QString& orderMember, bool ascending) const;
    bool removeBySelect(const CDBConnectionPtr& connection, const CSqlQuery& query);
    static bool removeByQuery(const HSharedPtr& prototype, const CSqlQuery& query);
    static bool removeByField(const QString& className, const QString& member,
                              const QString& value);
    static bool removeByFields(const QString& className, const QStringList& members,
                               const QStringList& values);
    static bool removeAll(const QString& className);

    // Multi-class selection: one generic record per row with the selected members.
    static HIntentList selectObjects(QStringList& selectList, bool& ok, const QString& condition,
                                     QString& groupBy, bool distinct = false, int offset = 0,
                                     int limit = -1);

protected:
    // Replaces the member's value (taking ownership) or declares it.
    void storeMember(const QString& name, const QVariant& value);
    // Clone of a child for storing under this record (null for a null input).
    HSharedPtr cloneChild(const CHIntent* child, bool resetIdentity);
    // Children made for this record (a row or a document just read, held by no one else)
    // stored as they are, without the copy the setters make: a reader copying each child into
    // its parent would copy every node once per level above it. The setters' kind rules:
    // false, child dropped, when the member has another kind (adoptListChild: when it is no
    // list of records).
    bool adoptChild(const QString& name, HSharedPtr child);
    bool adoptChildList(const QString& name, HIntentList children);
    bool adoptListChild(const QString& name, HSharedPtr child);
    void deepCopyFrom(const CHIntent& other);
    // The image createForLoad copies, and (defaults) the record create() made it from.
    static HSharedPtr loadImage(const QString& className, HSharedPtr* defaults);

    QHash<QString, QVariant*> members;
    CHIntent* parent;
    QString className;
    bool activeRecord;
    QStringList keyMembers;

private:
    // The generic and typed readers' one body, and how an element read joins its parent.
    static HSharedPtr readGenericForm(QXmlStreamReader& reader, QString& elementName,
                                      const HSharedPtr& parent, bool& error, bool typed);
    static void attachGeneric(const HSharedPtr& parent, const QString& name,
                              const HSharedPtr& record, const QString& text);
    static void attachTyped(const HSharedPtr& parent, const QString& name, const HSharedPtr& record,
                            const QString& text);
};

// Abstract base of every data and namespace-page class. A class declares its members with
// their defaults in its constructor, ends it with enableActiveRecord, and registers one
// prototype under its class name at start-up.
class CHIntentInheritor : public CHIntent
{
public:
    CHIntentInheritor() = default;
    CHIntentInheritor(const CHIntentInheritor& other) = default;
    CHIntentInheritor& operator=(const CHIntentInheritor& other) = default;
    ~CHIntentInheritor() override = default;

    CHIntent* clone() const override = 0;
    CHIntent* create() const override = 0;

    void setClassName(const QString& name);
    void enableActiveRecord();
};
