// Record model, class registry and typed member access.
#include "hintent.h"

#include <QMutex>
#include <QMutexLocker>
#include <QTextCodec>

#include <charconv>
#include <cmath>
#include <limits>

namespace
{

// A plain pointer is null before any static initialiser runs, so registerClass can be called from
// one and build the table on demand. No lock guards the table: registration has to be finished
// before other threads look up classes.
QHash<QString, HSharedPtr>* g_classRegistry = nullptr;

// Plain character arrays: data classes register their prototypes from static initialisers of
// other files, which may run before any QString constant of this file is constructed.
constexpr char kHId[] = "h_id";
constexpr char kAttachableId[] = "attachable_id";
constexpr char kAttachableType[] = "attachable_type";
constexpr char kCreatedAt[] = "created_at";
constexpr char kUpdateAt[] = "update_at";

// General format with the given number of significant digits, independent of the C and Qt
// locales: "." as decimal point, no grouping, trailing zeros dropped, exponent with a sign and
// at least two digits.
QString formatGeneral(double value, int precision)
{
    // Room to spare: with 17 digits the longest result has 24 characters, sign, point and an
    // exponent such as e-308 included.
    char buf[64];
    // With 17 digits 0.1 gives "0.10000000000000001"; with 6 digits 0.1 stays "0.1" and 1234567
    // gives "1.23457e+06".
    const auto res =
        std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, precision);
    if (res.ec != std::errc())
        return QString();
    // to_chars writes no terminating zero, so the length has to come from the end pointer it
    // returns.
    return QString::fromLatin1(buf, int(res.ptr - buf));
}

// Nearest integer with halves rounded up (2.5 gives 3, -2.5 gives -2), as the record model's
// conversions always did; NaN gives 0 and values beyond the range saturate, so no conversion
// is undefined.
qlonglong roundToLongLong(double d)
{
    // Tested first because every range comparison with NaN is false and the cast below would then
    // be undefined.
    if (std::isnan(d))
        return 0;
    // As a double this literal rounds to 2^63, one more than the largest qlonglong. The ">="
    // therefore also catches 2^63 itself, which the cast could not hold.
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<qlonglong>::max();
    if (d <= -9223372036854775807.0)
        return std::numeric_limits<qlonglong>::min();
    if (d >= 0.0)
        return qlonglong(d + 0.5);
    // A cast cuts towards zero, which rounds negative values the wrong way, so the value is first
    // shifted to be positive. For -2.5, d - 1 is -3.5 and below is -3; then -2.5 + 3 + 0.5 is 1,
    // and 1 - 3 gives -2. For -2.6 the middle step is 0.9, cut to 0, and the result is -3.
    const qlonglong below = qlonglong(d - 1);
    return qlonglong(d - double(below) + 0.5) + below;
}

// Cuts the fraction off instead of rounding: 2.7 gives 2 and -2.7 gives -2. setDouble uses it to
// store into an integer member, whereas reading a double member as an integer rounds.
qlonglong truncateToLongLong(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<qlonglong>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<qlonglong>::min();
    return qlonglong(std::trunc(d));
}

bool isScalarKind(int type)
{
    return type == HMemberType::LongLong || type == HMemberType::Bool ||
           type == HMemberType::Double || type == HMemberType::String;
}

// The ids of the own list types are known at run time, so they are compared one by one and cannot
// be case labels.
bool isListKind(int type)
{
    return type == HMemberType::StringList || type == HMemberType::intList() ||
           type == HMemberType::doubleList() || type == HMemberType::boolList() ||
           type == HMemberType::hIntentList();
}

// The scalar conversions of the getters and of changeMemberType. They follow the conversions
// the record model was written for, not whatever the Qt version at hand does: a text that is
// no number reads as 0, a double reads as text with 17 significant digits and as an integer
// rounded to the nearest.
bool scalarToLongLong(const QVariant& v, qlonglong& out)
{
    switch (v.userType()) {
    case QMetaType::LongLong:
        out = v.value<qlonglong>();
        return true;
    case QMetaType::Bool:
        out = v.value<bool>() ? 1 : 0;
        return true;
    case QMetaType::Double:
        out = roundToLongLong(v.value<double>());
        return true;
    case QMetaType::QString: {
        bool ok = false;
        // The whole text has to be an integer in range: "12abc", "3.7" and "9223372036854775808"
        // all give 0. The function still returns true, so the caller cannot tell such a text from
        // a real "0".
        const qlonglong n = v.value<QString>().toLongLong(&ok, 10);
        out = ok ? n : 0;
        return true;
    }
    default:
        // Lists, child records and invalid variants end here with out untouched; the callers
        // replace it by their failure value.
        return false;
    }
}

bool scalarToBool(const QVariant& v, bool& out)
{
    switch (v.userType()) {
    case QMetaType::LongLong:
        out = v.value<qlonglong>() != 0;
        return true;
    case QMetaType::Bool:
        out = v.value<bool>();
        return true;
    case QMetaType::Double:
        // NaN is unequal to 0 and therefore reads as true.
        out = v.value<double>() != 0.0;
        return true;
    case QMetaType::QString: {
        const QString s = v.value<QString>().toLower();
        // False is the empty text, "0" or "false" in any case. Everything else is true, including
        // "no" and "0.0".
        out = !(s.isEmpty() || s == QLatin1String("0") || s == QLatin1String("false"));
        return true;
    }
    default:
        return false;
    }
}

bool scalarToDouble(const QVariant& v, double& out)
{
    switch (v.userType()) {
    case QMetaType::LongLong:
        // Integers beyond 2^53 may not have an exact double, so the value can change slightly
        // here.
        out = double(v.value<qlonglong>());
        return true;
    case QMetaType::Bool:
        out = v.value<bool>() ? 1.0 : 0.0;
        return true;
    case QMetaType::Double:
        out = v.value<double>();
        return true;
    case QMetaType::QString: {
        bool ok = false;
        const double d = v.value<QString>().toDouble(&ok);
        out = ok ? d : 0.0;
        return true;
    }
    default:
        return false;
    }
}

bool scalarToString(const QVariant& v, QString& out)
{
    switch (v.userType()) {
    case QMetaType::LongLong:
        out = QString::number(v.value<qlonglong>());
        return true;
    case QMetaType::Bool:
        out = v.value<bool>() ? QStringLiteral("true") : QStringLiteral("false");
        return true;
    case QMetaType::Double:
        // 17 digits are enough to read back exactly the same double, at the price of texts such as
        // "0.10000000000000001".
        out = formatGeneral(v.value<double>(), 17);
        return true;
    case QMetaType::QString:
        out = v.value<QString>();
        return true;
    case QMetaType::QStringList: {
        const QStringList l = v.value<QStringList>();
        // A list with exactly one text can stand in for that text, so getString still works after
        // convertMemberToList has wrapped a string. With no entry or several there is no single
        // answer, and the read fails.
        if (l.size() != 1)
            return false;
        out = l.first();
        return true;
    }
    default:
        return false;
    }
}

bool indexIn(qlonglong index, int size)
{
    // Compared in 64 bits before the callers narrow the index to int; otherwise 4294967296 would
    // turn into 0 and hit the first entry.
    return index >= 0 && index < qlonglong(size);
}

} // namespace

namespace HMemberType
{
// A function rather than a constant, because qMetaTypeId registers the type on the first call.
// That makes the id available to static initialisers as well.
int intList()
{
    return qMetaTypeId<IntList>();
}
int doubleList()
{
    return qMetaTypeId<DoubleList>();
}
int boolList()
{
    return qMetaTypeId<BoolList>();
}
int hIntent()
{
    return qMetaTypeId<HSharedPtr>();
}
int hIntentList()
{
    return qMetaTypeId<HIntentList>();
}
} // namespace HMemberType

// ---------------------------------------------------------------------------------------------
// Construction, copy, destruction

CHIntent::CHIntent() : parent(nullptr), className(QStringLiteral("CHIntent")), activeRecord(false)
{
}

CHIntent::CHIntent(const QString& name) : parent(nullptr), className(name), activeRecord(false) {}

// Starts with an empty member table, so deepCopyFrom can insert without releasing anything first.
CHIntent::CHIntent(const CHIntent& other) : parent(nullptr), activeRecord(false)
{
    deepCopyFrom(other);
}

CHIntent& CHIntent::operator=(const CHIntent& other)
{
    // Clearing first would empty a record assigned to itself.
    if (this == &other)
        return *this;
    // The source may be one of this record's own children, which clear() could release; copy
    // it before anything of this record goes.
    CHIntent copy(other);
    // From here on the source may be gone, so the rest reads from the local copy.
    clear();
    members.swap(copy.members);
    // The children were cloned for the local copy and still name it as their parent. It dies at
    // the end of this function, so they have to be pointed at this record.
    for (QVariant* v : qAsConst(members)) {
        if (v->userType() == HMemberType::hIntent()) {
            HSharedPtr child = v->value<HSharedPtr>();
            if (child)
                child->parent = this;
        } else if (v->userType() == HMemberType::hIntentList()) {
            for (const HSharedPtr& child : v->value<HIntentList>())
                child->parent = this;
        }
    }
    // The source's parent is taken over as well, so a record that sits in a tree needs its own
    // parent set again after an assignment.
    parent = copy.parent;
    className = copy.className;
    activeRecord = copy.activeRecord;
    keyMembers = copy.keyMembers;
    return *this;
}

CHIntent::~CHIntent()
{
    clear();
}

void CHIntent::deepCopyFrom(const CHIntent& other)
{
    // A copy names the source's parent although that parent does not hold it. Code that puts the
    // copy into a record, such as cloneChild, sets the parent afterwards.
    parent = other.parent;
    className = other.className;
    activeRecord = other.activeRecord;
    keyMembers = other.keyMembers;
    // Every row read starts as a copy of its class's image: one table of the final size.
    members.reserve(other.members.size());
    for (auto it = other.members.cbegin(); it != other.members.cend(); ++it) {
        const QVariant& v = *it.value();
        const int type = v.userType();
        if (type == HMemberType::hIntent()) {
            HSharedPtr child = v.value<HSharedPtr>();
            HSharedPtr copy;
            // A null child is kept as a null member, so the name and its kind survive the copy;
            // null entries of a list are dropped instead.
            if (child) {
                copy = HSharedPtr(child->clone());
                copy->parent = this;
            }
            members.insert(it.key(), new QVariant(QVariant::fromValue(copy)));
        } else if (type == HMemberType::hIntentList()) {
            HIntentList copies;
            for (const HSharedPtr& child : v.value<HIntentList>()) {
                if (!child)
                    continue;
                HSharedPtr copy(child->clone());
                copy->parent = this;
                copies.append(copy);
            }
            members.insert(it.key(), new QVariant(QVariant::fromValue(copies)));
        } else {
            members.insert(it.key(), new QVariant(v));
        }
    }
}

CHIntent* CHIntent::clone() const
{
    return new CHIntent(*this);
}

// The name set by the constructor is provisional here: createInstance replaces it with the name it
// was asked for.
CHIntent* CHIntent::create() const
{
    return new CHIntent();
}

void CHIntent::beforeSaveHook() {}
void CHIntent::afterSaveHook() {}
void CHIntent::afterLoadHook() {}
bool CHIntent::canSaveHook()
{
    return true;
}
bool CHIntent::canRemoveHook()
{
    return true;
}

void CHIntent::clear()
{
    // The table owns its variants through plain pointers, so they are deleted before the pointers
    // are dropped. activeRecord and keyMembers are left as they are; operator= assigns both
    // afterwards.
    qDeleteAll(members);
    members.clear();
    className = QLatin1String("");
    parent = nullptr;
}

QString CHIntent::getClassName() const
{
    return className;
}

// A plain pointer without ownership, usable just as long as the parent record lives.
CHIntent* CHIntent::getParent() const
{
    return parent;
}

void CHIntent::setParent(CHIntent* p)
{
    parent = p;
}

bool CHIntent::isActiveRecord() const
{
    return activeRecord;
}

// ---------------------------------------------------------------------------------------------
// Built-in members and key members

const QStringList& CHIntent::builtInMemberNames()
{
    // Built on the first call, so the list is also available to constructors that run during
    // static initialisation.
    static const QStringList names{QLatin1String(kHId), QLatin1String(kAttachableId),
                                   QLatin1String(kAttachableType), QLatin1String(kCreatedAt),
                                   QLatin1String(kUpdateAt)};
    return names;
}

bool CHIntent::isBuiltInMember(const QString& name)
{
    return builtInMemberNames().contains(name, Qt::CaseSensitive);
}

void CHIntent::resetActiveRecordMembers()
{
    // The setters declare a missing member, so this function creates the built-in members as well
    // as resetting them. The two ids become -1. A member that already has one of these names but
    // another kind is refused by its setter and keeps its value.
    setLongLong(QLatin1String(kHId), -1);
    setLongLong(QLatin1String(kAttachableId), -1);
    setString(QLatin1String(kAttachableType), QString(QLatin1String("")));
    setString(QLatin1String(kCreatedAt), QString(QLatin1String("")));
    setString(QLatin1String(kUpdateAt), QString(QLatin1String("")));
}

// Leaves the activeRecord flag alone, so a later resetActiveRecordTree on a flagged record
// declares these members again.
void CHIntent::removeActiveRecordMembers()
{
    for (const QString& name : builtInMemberNames())
        removeMember(name);
}

// The member has to be declared before it can become a key, and it must be a scalar. A repeated
// name is refused. keyMembers holds names alone, and removeMember does not take a name out of it.
bool CHIntent::addKeyMember(const QString& name)
{
    const int type = getMemberType(name);
    if (type == 0 || keyMembers.contains(name) || isListKind(type) ||
        type == HMemberType::hIntent())
        return false;
    keyMembers.append(name);
    return true;
}

QStringList CHIntent::getKeyMembers() const
{
    return keyMembers;
}

void CHIntentInheritor::setClassName(const QString& name)
{
    className = name;
}

void CHIntentInheritor::enableActiveRecord()
{
    // Calling this on a record that already has an identity loses it, because the ids go back to
    // -1.
    resetActiveRecordMembers();
    activeRecord = true;
}

// ---------------------------------------------------------------------------------------------
// Class registry

void CHIntent::registerMetaTypes()
{
    // Registration by name is idempotent; qRegisterMetaType also registers the converters of
    // the list types to the sequential-iterable view.
    qRegisterMetaType<HSharedPtr>("HSharedPtr");
    qRegisterMetaType<HIntentList>("HIntentList");
    qRegisterMetaType<IntList>("IntList");
    qRegisterMetaType<DoubleList>("DoubleList");
    qRegisterMetaType<BoolList>("BoolList");
}

// The first call also registers the list and pointer types with Qt and makes UTF-8 the locale
// codec of the whole process. A name belongs to whoever registers it first; a second prototype
// under the same name is dropped without a message.
void CHIntent::registerClass(const QString& name, HSharedPtr prototype)
{
    if (!g_classRegistry) {
        g_classRegistry = new QHash<QString, HSharedPtr>();
        registerMetaTypes();
        if (QTextCodec* codec = QTextCodec::codecForName("UTF-8"))
            QTextCodec::setCodecForLocale(codec);
    }
    // A null prototype could never make an instance; ignoring it keeps the name free.
    if (!prototype || g_classRegistry->contains(name))
        return;
    g_classRegistry->insert(name, prototype);
}

// The caller owns the record returned. For an unknown name the result is null, or with
// allowGeneric a plain CHIntent that carries the name.
CHIntent* CHIntent::createInstance(const QString& name, bool allowGeneric)
{
    if (g_classRegistry) {
        const auto it = g_classRegistry->constFind(name);
        if (it != g_classRegistry->constEnd()) {
            CHIntent* record = it.value()->create();
            // Written here so that a record carries its registered name even when the class's
            // create() did not set it.
            if (record)
                record->className = name;
            return record;
        }
    }
    if (!allowGeneric)
        return nullptr;
    return new CHIntent(name);
}

// Keeps two records per class: a new instance with its default children, and a clone of it whose
// child members are null. Rows are cloned from the second, which saves copying default children
// that the row would replace anyway. Both are shared, so callers must clone them and not change
// them.
HSharedPtr CHIntent::loadImage(const QString& name, HSharedPtr* defaults)
{
    struct Image {
        HSharedPtr record;
        HSharedPtr defaults;
    };
    // Made on first use: the registry is complete by then, and a registered name is never
    // registered again.
    static QMutex lock;
    static QHash<QString, Image> images;
    // Held while createInstance and clone run for a new class. QMutex is not recursive by default,
    // so a class must not ask for a load image from its constructor or create().
    QMutexLocker locker(&lock);
    auto it = images.constFind(name);
    if (it == images.constEnd()) {
        Image image;
        // Generic records are not allowed here, so an unregistered name returns null and is not
        // stored.
        image.defaults = HSharedPtr(createInstance(name, false));
        if (!image.defaults)
            return HSharedPtr();
        image.record = HSharedPtr(image.defaults->clone());
        for (QVariant* v : qAsConst(image.record->members)) {
            // The member stays declared with a null child; its kind is what later tells
            // restoreDefaultChildren where a child belongs.
            if (v->userType() == HMemberType::hIntent())
                *v = QVariant::fromValue(HSharedPtr());
        }
        it = images.insert(name, image);
    }
    if (defaults)
        *defaults = it.value().defaults;
    // The pointer is copied before the lock is released, so the caller does not depend on the
    // table staying unchanged.
    return it.value().record;
}

// The caller owns the clone. Its single child members are null until the load fills them or
// restoreDefaultChildren does, so that call has to come after the row has been read.
CHIntent* CHIntent::createForLoad(const QString& name)
{
    const HSharedPtr image = loadImage(name, nullptr);
    return image ? image->clone() : nullptr;
}

void CHIntent::restoreDefaultChildren()
{
    HSharedPtr defaults;
    if (!loadImage(className, &defaults))
        return;
    for (auto it = members.begin(); it != members.end(); ++it) {
        // Children that are already present stay; just the null ones are filled. Values are
        // assigned in place, so the table is not restructured and the iterator stays valid.
        if (it.value()->userType() != HMemberType::hIntent() || it.value()->value<HSharedPtr>())
            continue;
        // A default that is itself null goes through cloneChild as null, and the member then stays
        // as it was.
        const QVariant* fallback = defaults->findMember(it.key());
        if (fallback && fallback->userType() == HMemberType::hIntent())
            *it.value() =
                QVariant::fromValue(cloneChild(fallback->value<HSharedPtr>().data(), false));
    }
}

// Hands out the registered object itself, not a copy. Use createInstance for a record that is to
// be filled.
HSharedPtr CHIntent::getRegisteredPrototype(const QString& name)
{
    if (!g_classRegistry)
        return HSharedPtr();
    return g_classRegistry->value(name);
}

bool CHIntent::isClassRegistered(const QString& name)
{
    return g_classRegistry && g_classRegistry->contains(name);
}

// The keys come from a hash, so their order is not fixed.
QStringList CHIntent::registeredClassNames()
{
    return g_classRegistry ? g_classRegistry->keys() : QStringList();
}

// ---------------------------------------------------------------------------------------------
// Getters

qlonglong CHIntent::getLongLong(const QString& name, bool& ok) const
{
    qlonglong out = 0;
    const QVariant* v = findMember(name);
    // ok is false for a missing member, a list or a child record. It is true for a text that is no
    // number, which reads as 0.
    ok = v && scalarToLongLong(*v, out);
    return ok ? out : HFailure::LongLong;
}

bool CHIntent::getBool(const QString& name, bool& ok) const
{
    bool out = false;
    const QVariant* v = findMember(name);
    ok = v && scalarToBool(*v, out);
    // False is also the failure value, so a caller who must tell "false" from "missing" has to
    // look at ok.
    return ok ? out : false;
}

double CHIntent::getDouble(const QString& name, bool& ok) const
{
    double out = 0.0;
    const QVariant* v = findMember(name);
    ok = v && scalarToDouble(*v, out);
    return ok ? out : HFailure::Double;
}

QString CHIntent::getString(const QString& name, bool& ok) const
{
    QString out;
    const QVariant* v = findMember(name);
    ok = v && scalarToString(*v, out);
    return ok ? out : QString();
}

namespace
{
// No conversion here: the kind must match exactly. T and type are passed separately and have to
// name the same type.
template <typename T> T listMember(const QVariant* v, int type, bool& ok)
{
    ok = v && v->userType() == type;
    return ok ? v->value<T>() : T();
}
} // namespace

QStringList CHIntent::getStringList(const QString& name, bool& ok) const
{
    return listMember<QStringList>(findMember(name), HMemberType::StringList, ok);
}

IntList CHIntent::getIntList(const QString& name, bool& ok) const
{
    return listMember<IntList>(findMember(name), HMemberType::intList(), ok);
}

DoubleList CHIntent::getDoubleList(const QString& name, bool& ok) const
{
    return listMember<DoubleList>(findMember(name), HMemberType::doubleList(), ok);
}

BoolList CHIntent::getBoolList(const QString& name, bool& ok) const
{
    return listMember<BoolList>(findMember(name), HMemberType::boolList(), ok);
}

// The list is a copy, but its pointers are shared. Appending to it leaves the record alone, while
// changing a child through it changes the record's own child.
HIntentList CHIntent::getHIntentList(const QString& name, bool& ok) const
{
    return listMember<HIntentList>(findMember(name), HMemberType::hIntentList(), ok);
}

// ok tells that the member exists and is of the child kind; the pointer may still be null, so test
// both before using it.
HSharedPtr CHIntent::getHIntent(const QString& name, bool& ok) const
{
    return listMember<HSharedPtr>(findMember(name), HMemberType::hIntent(), ok);
}

HSharedPtr CHIntent::getHIntentFromList(const QString& name, qlonglong index, bool& ok) const
{
    const HIntentList l = getHIntentList(name, ok);
    // The getter's own ok is checked first, so a missing member and an index out of range end in
    // the same failure.
    ok = ok && indexIn(index, l.size());
    return ok ? l.at(int(index)) : HSharedPtr();
}

QString CHIntent::getStringListElement(const QString& name, qlonglong index, bool& ok) const
{
    const QStringList l = getStringList(name, ok);
    ok = ok && indexIn(index, l.size());
    return ok ? l.at(int(index)) : QLatin1String("");
}

qlonglong CHIntent::getIntListElement(const QString& name, qlonglong index, bool& ok) const
{
    const IntList l = getIntList(name, ok);
    ok = ok && indexIn(index, l.size());
    return ok ? l.at(int(index)) : HFailure::IntListElement;
}

double CHIntent::getDoubleListElement(const QString& name, qlonglong index, bool& ok) const
{
    const DoubleList l = getDoubleList(name, ok);
    ok = ok && indexIn(index, l.size());
    return ok ? l.at(int(index)) : HFailure::DoubleListElement;
}

bool CHIntent::getBoolListElement(const QString& name, qlonglong index, bool& ok) const
{
    const BoolList l = getBoolList(name, ok);
    ok = ok && indexIn(index, l.size());
    return ok ? l.at(int(index)) : false;
}

// ---------------------------------------------------------------------------------------------
// Setters

void CHIntent::storeMember(const QString& name, const QVariant& value)
{
    // Replaces a value whatever its kind, so callers check with kindAllows first. An existing
    // variant is assigned in place, which keeps pointers from findMember usable.
    auto it = members.find(name);
    if (it != members.end())
        *it.value() = value;
    else
        members.insert(name, new QVariant(value));
}

namespace
{
// The exact kind test of the setters: an existing member is replaced only when it has the
// setter's kind.
bool kindAllows(const QHash<QString, QVariant*>& members, const QString& name, int type)
{
    const auto it = members.constFind(name);
    return it == members.constEnd() || it.value()->userType() == type;
}

// The same rule for a member already looked up (current, null when absent): it is assigned
// when it has the setter's kind, or declared.
bool assignMember(QHash<QString, QVariant*>& members, const QString& name, QVariant* current,
                  int type, const QVariant& value)
{
    // current must be the result of looking up this very name. A null passed for an existing
    // member would overwrite the table's pointer without deleting the old variant.
    if (!current) {
        members.insert(name, new QVariant(value));
        return true;
    }
    if (current->userType() != type)
        return false;
    *current = value;
    return true;
}
} // namespace

bool CHIntent::setLongLong(const QString& name, qlonglong value)
{
    if (name.isEmpty())
        return false;
    // Numbers adapt to the member: 3 stored into a double member becomes 3.0 and the kind stays.
    // Members of other kinds refuse the value.
    QVariant* current = findMember(name);
    if (current && current->userType() == HMemberType::Double)
        return setDouble(name, double(value));
    return assignMember(members, name, current, HMemberType::LongLong,
                        QVariant::fromValue<qlonglong>(value));
}

bool CHIntent::setBool(const QString& name, bool value)
{
    return !name.isEmpty() && assignMember(members, name, findMember(name), HMemberType::Bool,
                                           QVariant::fromValue<bool>(value));
}

bool CHIntent::setDouble(const QString& name, double value)
{
    if (name.isEmpty())
        return false;
    // The counterpart of setLongLong: 2.9 stored into an integer member becomes 2. The two cannot
    // call each other endlessly, because each passes on just the kind that the other stores
    // itself.
    QVariant* current = findMember(name);
    if (current && current->userType() == HMemberType::LongLong)
        return setLongLong(name, truncateToLongLong(value));
    return assignMember(members, name, current, HMemberType::Double,
                        QVariant::fromValue<double>(value));
}

bool CHIntent::setString(const QString& name, const QString& value)
{
    return !name.isEmpty() && assignMember(members, name, findMember(name), HMemberType::String,
                                           QVariant::fromValue<QString>(value));
}

bool CHIntent::setString(const QString& name, const char* value)
{
    // A null pointer is stored as a null text and not refused.
    return setString(name, value ? QString::fromUtf8(value) : QString());
}

bool CHIntent::setString(const QString& name, const std::string& value)
{
    // Goes through c_str(), so the text ends at the first zero byte in the string.
    return setString(name, QString::fromUtf8(value.c_str()));
}

bool CHIntent::setStringList(const QString& name, const QStringList& value)
{
    return !name.isEmpty() && assignMember(members, name, findMember(name), HMemberType::StringList,
                                           QVariant::fromValue<QStringList>(value));
}

bool CHIntent::setIntList(const QString& name, const IntList& value)
{
    return !name.isEmpty() && assignMember(members, name, findMember(name), HMemberType::intList(),
                                           QVariant::fromValue<IntList>(value));
}

bool CHIntent::setDoubleList(const QString& name, const DoubleList& value)
{
    return !name.isEmpty() &&
           assignMember(members, name, findMember(name), HMemberType::doubleList(),
                        QVariant::fromValue<DoubleList>(value));
}

bool CHIntent::setBoolList(const QString& name, const BoolList& value)
{
    return !name.isEmpty() && assignMember(members, name, findMember(name), HMemberType::boolList(),
                                           QVariant::fromValue<BoolList>(value));
}

// The caller's record is not touched; the copy gets this record as parent. With resetIdentity the
// copy itself loses its ids, but records nested below it keep theirs. resetActiveRecordTree is the
// one that goes down the whole tree.
HSharedPtr CHIntent::cloneChild(const CHIntent* child, bool resetIdentity)
{
    if (!child)
        return HSharedPtr();
    HSharedPtr copy(child->clone());
    if (resetIdentity && copy->activeRecord)
        copy->resetActiveRecordMembers();
    copy->parent = this;
    return copy;
}

bool CHIntent::setHIntent(const QString& name, const HSharedPtr& value, bool resetIdentity)
{
    return setHIntent(name, value.data(), resetIdentity);
}

bool CHIntent::setHIntent(const QString& name, const CHIntent* value, bool resetIdentity)
{
    // Cloned before the member is touched: the record given may be the current child itself.
    return value && adoptChild(name, cloneChild(value, resetIdentity));
}

bool CHIntent::setHIntentList(const QString& name, const HIntentList& value, bool resetIdentity)
{
    // All clones are made before the member is replaced, so the list passed in may come from that
    // same member. Null entries are skipped, and an empty list is stored as an empty list.
    HIntentList copies;
    for (const HSharedPtr& child : value) {
        if (child)
            copies.append(cloneChild(child.data(), resetIdentity));
    }
    return adoptChildList(name, copies);
}

namespace
{
template <typename L, typename T>
bool appendTo(QHash<QString, QVariant*>& members, const QString& name, int type, const T& value)
{
    const auto it = members.find(name);
    // A missing list is not created: declare it first with the matching setter, otherwise the
    // append returns false.
    if (it == members.end() || it.value()->userType() != type)
        return false;
    // The list is moved out of the variant before the append: while the variant still shares
    // it, every append would copy the whole list.
    QVariant held;
    held.swap(*it.value());
    L list = held.value<L>();
    // Drops the second reference to the list data; with it in place the append would still copy
    // everything.
    held = QVariant();
    list.append(value);
    *it.value() = QVariant::fromValue<L>(list);
    return true;
}
} // namespace

bool CHIntent::appendToStringList(const QString& name, const QString& value)
{
    return appendTo<QStringList>(members, name, HMemberType::StringList, value);
}

bool CHIntent::appendToIntList(const QString& name, qlonglong value)
{
    return appendTo<IntList>(members, name, HMemberType::intList(), value);
}

bool CHIntent::appendToDoubleList(const QString& name, double value)
{
    return appendTo<DoubleList>(members, name, HMemberType::doubleList(), value);
}

bool CHIntent::appendToBoolList(const QString& name, bool value)
{
    return appendTo<BoolList>(members, name, HMemberType::boolList(), value);
}

// Stores the pointer itself, without a clone. The child should belong to no other record, since it
// can name one parent, and must not be an ancestor of this one, because shared pointers in a ring
// are never released.
bool CHIntent::adoptChild(const QString& name, HSharedPtr child)
{
    if (name.isEmpty() || !child || !kindAllows(members, name, HMemberType::hIntent()))
        return false;
    // Set after the checks, so a refused child keeps its former parent.
    child->parent = this;
    storeMember(name, QVariant::fromValue<HSharedPtr>(child));
    return true;
}

bool CHIntent::adoptChildList(const QString& name, HIntentList children)
{
    if (name.isEmpty() || !kindAllows(members, name, HMemberType::hIntentList()))
        return false;
    // Keeps null out of stored lists; the loop below and the one in operator= use the entries
    // without a test.
    children.removeAll(HSharedPtr());
    for (const HSharedPtr& child : qAsConst(children))
        child->parent = this;
    storeMember(name, QVariant::fromValue<HIntentList>(children));
    return true;
}

bool CHIntent::adoptListChild(const QString& name, HSharedPtr child)
{
    // The kind is checked before the child is changed, so the append that follows cannot refuse a
    // child that already has a new parent.
    if (!child || getMemberType(name) != HMemberType::hIntentList())
        return false;
    child->parent = this;
    return appendTo<HIntentList>(members, name, HMemberType::hIntentList(), child);
}

bool CHIntent::appendToHIntentList(const QString& name, const HSharedPtr& value, bool resetIdentity)
{
    return appendToHIntentList(name, value.data(), resetIdentity);
}

bool CHIntent::appendToHIntentList(const QString& name, const CHIntent* value, bool resetIdentity)
{
    // The kind is checked first: no clone is made for a member that cannot take it.
    return value && getMemberType(name) == HMemberType::hIntentList() &&
           adoptListChild(name, cloneChild(value, resetIdentity));
}

// ---------------------------------------------------------------------------------------------
// Structure

bool CHIntent::hasMember(const QString& name) const
{
    return members.contains(name);
}

// Gives access to the stored variant itself, even from a const record. The pointer is valid until
// the member is removed or the record is cleared.
QVariant* CHIntent::findMember(const QString& name) const
{
    if (name.isEmpty() || members.isEmpty())
        return nullptr;
    return members.value(name, nullptr);
}

// 0 means that there is no such member.
int CHIntent::getMemberType(const QString& name) const
{
    const QVariant* v = findMember(name);
    return v ? v->userType() : 0;
}

QStringList CHIntent::getMemberNames() const
{
    return members.keys();
}

// -1 stands for a missing member or one that is no list, which keeps 0 free for an empty list.
qlonglong CHIntent::getListSize(const QString& name) const
{
    const QVariant* v = findMember(name);
    if (!v)
        return -1;
    const int type = v->userType();
    if (type == HMemberType::StringList)
        return v->value<QStringList>().size();
    if (type == HMemberType::intList())
        return v->value<IntList>().size();
    if (type == HMemberType::doubleList())
        return v->value<DoubleList>().size();
    if (type == HMemberType::boolList())
        return v->value<BoolList>().size();
    if (type == HMemberType::hIntentList())
        return v->value<HIntentList>().size();
    return -1;
}

bool CHIntent::removeMember(const QString& name)
{
    const auto it = members.find(name);
    if (it == members.end())
        return false;
    delete it.value();
    members.erase(it);
    return true;
}

HSharedPtr CHIntent::getHIntentByPath(const QStringList& path) const
{
    if (path.isEmpty())
        return HSharedPtr();
    bool ok = false;
    HSharedPtr node = getHIntent(path.first(), ok);
    // For the path "a", "b" this reads child "a" of this record and then child "b" of that one. A
    // missing name or a null child makes node null and ends the loop. Lists cannot be stepped
    // through.
    for (int i = 1; node && i < path.size(); ++i)
        node = node->getHIntent(path.at(i), ok);
    return node;
}

bool CHIntent::convertMemberToList(const QString& name)
{
    const QVariant* v = findMember(name);
    if (!v)
        return false;
    // A copy, because removeMember deletes the variant that v points to.
    const QVariant old = *v;
    const int type = old.userType();
    if (type == HMemberType::hIntent()) {
        const HSharedPtr child = old.value<HSharedPtr>();
        // Removed first, since the setter would refuse a member that has the single kind. The
        // local pointer keeps the child alive until it has been cloned, and its ids are kept. A
        // null child gives an empty list.
        removeMember(name);
        return setHIntentList(name, HIntentList{child}, false);
    }
    if (type == HMemberType::Double) {
        removeMember(name);
        return setDoubleList(name, DoubleList{old.value<double>()});
    }
    if (type == HMemberType::String) {
        removeMember(name);
        return setStringList(name, QStringList{old.value<QString>()});
    }
    // An integer member holding 5 becomes the list {5}; the other scalars work the same way.
    if (type == HMemberType::LongLong) {
        removeMember(name);
        return setIntList(name, IntList{old.value<qlonglong>()});
    }
    if (type == HMemberType::Bool) {
        removeMember(name);
        return setBoolList(name, BoolList{old.value<bool>()});
    }
    return false;
}

bool CHIntent::changeMemberType(const QString& name, int targetType)
{
    const QVariant* v = findMember(name);
    if (!v)
        return false;
    const int type = v->userType();
    if (type == targetType)
        return true;
    // Numbers and booleans can become any scalar kind, while a text can become a number or a
    // boolean. Lists and child records are not converted.
    const bool numeric =
        type == HMemberType::LongLong || type == HMemberType::Double || type == HMemberType::Bool;
    const bool allowed = (numeric && isScalarKind(targetType)) ||
                         (type == HMemberType::String &&
                          (targetType == HMemberType::LongLong || targetType == HMemberType::Bool ||
                           targetType == HMemberType::Double));
    if (!allowed)
        return false;

    QVariant converted;
    if (targetType == HMemberType::LongLong) {
        qlonglong n = 0;
        // Follows the getters' rules, so information can be lost: 2.5 becomes 3 and stays 3 when
        // turned back into a double, and a text that is no number becomes 0.
        scalarToLongLong(*v, n);
        converted = QVariant::fromValue<qlonglong>(n);
    } else if (targetType == HMemberType::Bool) {
        bool b = false;
        scalarToBool(*v, b);
        converted = QVariant::fromValue<bool>(b);
    } else if (targetType == HMemberType::Double) {
        double d = 0.0;
        scalarToDouble(*v, d);
        converted = QVariant::fromValue<double>(d);
    } else {
        QString s;
        scalarToString(*v, s);
        converted = QVariant::fromValue<QString>(s);
    }
    // Comes after the conversion because it deletes the variant that v points to.
    removeMember(name);
    members.insert(name, new QVariant(converted));
    return true;
}

bool CHIntent::removeFromList(const QString& name, qlonglong index)
{
    QVariant* v = findMember(name);
    if (!v || index < 0)
        return false;
    const int type = v->userType();
    // Works on a copy of the list and stores it back after the removal; the parameter's type
    // decides which list type is written. An index past the end returns before anything is stored.
    auto cut = [&](auto list) {
        using L = decltype(list);
        if (!indexIn(index, list.size()))
            return false;
        list.removeAt(int(index));
        *v = QVariant::fromValue<L>(list);
        return true;
    };
    if (type == HMemberType::StringList)
        return cut(v->value<QStringList>());
    if (type == HMemberType::intList())
        return cut(v->value<IntList>());
    if (type == HMemberType::doubleList())
        return cut(v->value<DoubleList>());
    if (type == HMemberType::boolList())
        return cut(v->value<BoolList>());
    if (type == HMemberType::hIntentList())
        return cut(v->value<HIntentList>());
    return false;
}

bool CHIntent::copyMembersTo(const HSharedPtr& target, const QStringList& exclude) const
{
    if (!target)
        return false;
    // Records whether any member passed the filter below. That is the return value; it does not
    // say whether the target's setters accepted the values.
    bool eligible = false;
    // The names are taken first: the target may be this record itself.
    const QStringList names = members.keys();
    for (const QString& name : names) {
        if (isBuiltInMember(name) || name.contains(QLatin1String("__attr"), Qt::CaseSensitive) ||
            exclude.contains(name, Qt::CaseSensitive))
            continue;
        eligible = true;
        // A copy of the variant, since with the target being this record a setter would replace
        // the original while it is being read. The target's kinds win: a double copied onto an
        // integer member is cut, and a kind that does not fit leaves the target's member alone.
        const QVariant v = *members.value(name);
        const int type = v.userType();
        if (type == HMemberType::Bool)
            target->setBool(name, v.value<bool>());
        else if (type == HMemberType::LongLong)
            target->setLongLong(name, v.value<qlonglong>());
        else if (type == HMemberType::Double)
            target->setDouble(name, v.value<double>());
        else if (type == HMemberType::String)
            target->setString(name, v.value<QString>());
        else if (type == HMemberType::StringList)
            target->setStringList(name, v.value<QStringList>());
        else if (type == HMemberType::intList())
            target->setIntList(name, v.value<IntList>());
        else if (type == HMemberType::doubleList())
            target->setDoubleList(name, v.value<DoubleList>());
        else if (type == HMemberType::boolList())
            target->setBoolList(name, v.value<BoolList>());
        else if (type == HMemberType::hIntentList())
            target->setHIntentList(name, v.value<HIntentList>(), true);
        else if (type == HMemberType::hIntent()) {
            const HSharedPtr child = v.value<HSharedPtr>();
            // A null child is passed over, so the target keeps the child it has.
            if (child)
                target->setHIntent(name, child, true);
        }
    }
    return eligible;
}

bool CHIntent::copyMembersTo(const HSharedPtr& source, const HSharedPtr& target,
                             const QStringList& exclude)
{
    if (!source)
        return false;
    return source->copyMembersTo(target, exclude);
}

// Resets the children first and then this record, at every depth and in lists too. Records without
// the activeRecord flag are left alone, but their children are still visited.
void CHIntent::resetActiveRecordTree()
{
    for (QVariant* v : qAsConst(members)) {
        const int type = v->userType();
        if (type == HMemberType::hIntent()) {
            const HSharedPtr child = v->value<HSharedPtr>();
            if (child)
                child->resetActiveRecordTree();
        } else if (type == HMemberType::hIntentList()) {
            for (const HSharedPtr& child : v->value<HIntentList>()) {
                if (child)
                    child->resetActiveRecordTree();
            }
        }
    }
    if (activeRecord)
        resetActiveRecordMembers();
}

QString CHIntent::formatDouble6(double value)
{
    // Six digits are for display and can lose precision: 1234567 becomes "1.23457e+06".
    // scalarToString uses 17 where the value has to be read back.
    return formatGeneral(value, 6);
}
