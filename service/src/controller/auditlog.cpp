/*
 * Turns the agent's texts into size-limited black-box records and hands them to the controller,
 * with an optional syslog copy. logMessage and logBufferedText lead to sendChunked, which cuts the
 * text, and on to sendRecord, which describes the code type to the controller before each record
 * it logs. Separate flags for module, library and feeder let teardown undo just what setup
 * started. m_feederReady gates the sending: a failed description clears it, and a later call runs
 * setup again. m_guid has to be set before sendChunked, because it is part of each record and
 * takes room from the text.
 */
#include "auditlog.h"

#include "blackbox.h"
#include "global.h"
#include "logger.h"
#include "nexo.h"
#include "peervalues.h"

#include <algorithm>
#include <cstring>
#include <syslog.h>

namespace
{

const char* const kFeederName = "ZUVO";
constexpr uint32_t kFeederFlags = 0x2000000;
// The handle after the controller forgot it, until the feeder is registered again.
constexpr uint32_t kLostHandle = 0xFFFFFFFF;

// Descriptor bytes.
constexpr size_t kKindOffset = 0, kClassOffset = 1, kCodeOffset = 2, kIndexOffset = 3,
                 kSeverityOffset = 4, kSizeOffset = 5, kVersionOffset = 6;
constexpr uint8_t kCodeKind = 0x84;
constexpr uint8_t kFieldKind = 0x8C;

// Field types of the black-box log.
constexpr int kFieldText = 1;
constexpr int kFieldU16 = 2;

// Size 0 goes with the text fields, whose length varies and which record() ends with a NUL.
struct FieldLayout {
    const char* name;
    int type;
    int size;
};

// The order here is the byte order record() writes: flags, GUID, text. The position also becomes
// the field's index in its descriptor, so the table and record() must change together.
const FieldLayout kLogFields[] = {{"Installation Flags", kFieldU16, 2},
                                  {"Installation GUID", kFieldText, 0},
                                  {"Installation Data", kFieldText, 0}};
// Event records carry no flags field, so record() leaves out the two leading bytes for them.
const FieldLayout kEventFields[] = {{"Installation GUID", kFieldText, 0},
                                    {"Event Data", kFieldText, 0}};

// Installation Flags of a log-text record.
constexpr int kFirstChunk = 1, kMiddleChunk = 2, kLastChunk = 3;

// sendRecord picks the field table by this test and the record layout by its event flag. The two
// agree for each code that codeOf returns, apart from 0, which is never sent.
bool isEventCode(int code)
{
    return code == CAuditLog::InfoCode || code == CAuditLog::WarningCode ||
           code == CAuditLog::CriticalCode;
}

// Writes no terminator and relies on a zeroed target. Longer text is cut at 87 bytes: from offset
// 8 it ends at byte 94, so the last of the 96 descriptor bytes stays NUL.
void putText(QByteArray& bytes, size_t offset, const char* text)
{
    const size_t n = std::min(std::strlen(text), CAuditLog::kDescriptorTextSize);
    std::memcpy(bytes.data() + offset, text, n);
}

// The same type number has two meanings: 1 is a non-critical event, but a component configuration
// log when event is false.
QString registrationFailure(int type, bool event)
{
    if (event) {
        if (type == 0)
            return QStringLiteral("Registering ZUVO Code Type for success, failed");
        if (type == 2)
            return QStringLiteral("Registering ZUVO Code Type for information, failed");
        if (type == 1)
            return QStringLiteral("Registering ZUVO Code Type for non-critical, failed");
        return QStringLiteral("Registering ZUVO Code Type for failure, failed");
    }
    if (type == 1)
        return QStringLiteral("Registering ZUVO Code Type for component configuration log, failed");
    if (type == 7)
        return CGlobal::isServiceMode()
                   ? QStringLiteral("Registering ZUVO Code Type for service log, failed")
                   : QStringLiteral("Registering ZUVO Code Type for onDemand log, failed");
    if (type == 8)
        return QStringLiteral("Registering ZUVO Code Type for Installer log, failed");
    return QStringLiteral("Registering ZUVO Code Type for Installation log, failed");
}

} // namespace

CAuditLog::CAuditLog() : QObject(nullptr)
{
    setup();
}

CAuditLog::~CAuditLog()
{
    ZUVO_LOG_INFO(QStringLiteral("In cleanup of AuditLog"));
    teardown();
}

// --- layouts ---

QByteArray CAuditLog::codeDescriptor(int classId, const BbInitData& data)
{
    // The zero fill also supplies the index and size bytes, which a code descriptor leaves unset,
    // and the end of the description.
    QByteArray d(int(kDescriptorSize), '\0');
    d[int(kKindOffset)] = char(kCodeKind);
    d[int(kClassOffset)] = char(classId & 0xFF);
    d[int(kCodeOffset)] = char(data.code & 0xFF);
    d[int(kSeverityOffset)] = char(data.severity & 0x0F);
    d[int(kVersionOffset)] = 1;
    putText(d, kDescriptorTextOffset, data.description);
    return d;
}

// Starts from the code's own descriptor so that class, code and version match it, then overwrites
// what differs for a field.
QByteArray CAuditLog::fieldDescriptor(int classId, const BbInitData& data, int index,
                                      const char* name, int fieldType, int fieldSize)
{
    QByteArray d = codeDescriptor(classId, data);
    d[int(kKindOffset)] = char(kFieldKind);
    d[int(kIndexOffset)] = char(index & 0xFF);
    // Severity and field type share one byte, severity in the low half: severity 5 with type 2
    // gives 0x25.
    d[int(kSeverityOffset)] = char((data.severity & 0x0F) | ((fieldType & 0x0F) << 4));
    d[int(kSizeOffset)] = char(fieldSize & 0xFF);
    // The code's description is still in place here and must be wiped first: "Event Data" written
    // over "ZUVO Critical Event" would otherwise read "Event Datacal Event".
    std::memset(d.data() + kDescriptorTextOffset, 0, kDescriptorTextSize);
    putText(d, kDescriptorTextOffset, name);
    return d;
}

QByteArray CAuditLog::record(const QString& chunk, const QString& guid, int flags, bool event)
{
    QByteArray r;
    if (!event) {
        // The flags go out low byte first, so the last-chunk value 3 becomes the bytes 03 00.
        r.append(char(flags & 0xFF));
        r.append(char((flags >> 8) & 0xFF));
    }
    r.append(guid.toUtf8());
    r.append('\0');
    r.append(chunk.toUtf8());
    r.append('\0');
    return r;
}

// Fills each part greedily by UTF-8 size: with maxBytes 3, "aé€" gives "aé" (1 + 2 bytes) and "€"
// (3 bytes).
QStringList CAuditLog::chunks(const QString& text, int maxBytes)
{
    QStringList out;
    QString current;
    int currentBytes = 0;
    for (int i = 0; i < text.size();) {
        // A surrogate pair is one character: never cut between its halves.
        const int units =
            (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
                ? 2
                : 1;
        const QString character = text.mid(i, units);
        const int bytes = character.toUtf8().size();
        // The check for an empty part keeps a character that is larger than maxBytes from
        // producing an empty part before it; such a character goes out whole.
        if (currentBytes + bytes > maxBytes && !current.isEmpty()) {
            out << current;
            current.clear();
            currentBytes = 0;
        }
        current += character;
        currentBytes += bytes;
        i += units;
    }
    if (!current.isEmpty() || out.isEmpty())
        out << current;
    return out;
}

// A type above 2 has no phrase and returns the extra text unchanged.
QString CAuditLog::composed(const QString& extraText, int type)
{
    if (type == 0)
        return extraText + QStringLiteral(" Installation Success");
    if (type < 0)
        return extraText + QStringLiteral(" Installation Failed");
    if (type == 1)
        return extraText + QStringLiteral(" Installation Success, Reboot Required");
    if (type == 2)
        return extraText + QStringLiteral(" Installation not needed, Upto Date");
    return extraText;
}

// For events the sign and value of the type choose the severity, and a type above 2 gives 0, which
// sendRecord reports as a failure without sending. For log text, types other than 7 and 8 fall to
// ComponentCode, negative ones included.
int CAuditLog::codeOf(int type, bool event, bool serviceMode)
{
    if (event) {
        if (type == 0 || type == 2)
            return InfoCode;
        if (type == 1)
            return WarningCode;
        if (type < 0)
            return CriticalCode;
        return 0;
    }
    if (type == 8)
        return InstallerCode;
    if (type == 7)
        return serviceMode ? ServiceCode : OnDemandCode;
    return ComponentCode;
}

// --- set-up and clean-up ---

void CAuditLog::setup()
{
    // A re-setup starts from nothing: the old feeder would stay with the controller, and the
    // library's start count would never fall back to zero (so it never retries its channel).
    teardown();
    // Refilling the table also clears the registered marks, so after a new set-up no code counts
    // as described until the controller accepts it again.
    m_initData = {{{1, "ZUVO Critical Event", CriticalCode, false},
                   {2, "ZUVO Warning Event", WarningCode, false},
                   {3, "ZUVO Information Logs", InfoCode, false},
                   {5, "ZUVO Component Installation Logs", ComponentCode, false},
                   {5, "ZUVO OnDemand Logs", OnDemandCode, false},
                   {5, "ZUVO Service Logs", ServiceCode, false},
                   {5, "ZUVO Installer Logs", InstallerCode, false}}};
    m_classId = -1;
    m_feederHandle = 0;

    // The library's shared channel needs the channel module started first.
    m_nexoStarted = NexoInitialize(nullptr) == 0;
    bool started = false;
    if (m_nexoStarted) {
        // The library counts every start, a failed one too: each is matched by a stop.
        m_libraryStarted = true;
        // Success is non-zero here, unlike the neighbouring calls, where 0 means success.
        started = InitBlackboxLibrary() != 0;
    }
    if (!started) {
        ZUVO_LOG_INFO(QStringLiteral("InitBlackboxLibrary failed"));
        ZUVO_LOG_ERROR(QStringLiteral("Initialize blackbox lib failed"));
        teardown();
        return;
    }
    // If either step fails, the library and module stay started and the feeder is not ready; the
    // teardown at the start of the next setup, or in the destructor, stops them.
    if (allocateClass())
        registerFeeder();
}

// Undoes setup in reverse order. Each step is guarded by its own flag and clears it, so a second
// call does nothing more and a half-finished set-up can be undone too.
void CAuditLog::teardown()
{
    m_feederReady = false;
    if (m_libraryStarted) {
        if (m_feederRegistered) {
            const int rc = UnregisterBlackboxFeeder(m_feederHandle);
            if (rc == 0)
                m_feederHandle = 0;
            else
                ZUVO_LOG_INFO(QStringLiteral("UnregisterBlackboxFeeder failed %1").arg(rc));
            // Cleared even when unregistering failed, so the call is not repeated for this handle.
            m_feederRegistered = false;
        }
        TerminateBlackboxLibrary();
        m_libraryStarted = false;
    }
    if (m_nexoStarted) {
        NexoTerminate();
        m_nexoStarted = false;
    }
}

bool CAuditLog::allocateClass()
{
    const int classId = AllocateBlackboxClass(kFeederName);
    if (classId == -1) {
        ZUVO_LOG_INFO(QStringLiteral("AllocateBlackboxClass failed"));
        ZUVO_LOG_ERROR(QStringLiteral("WZZUVO Allocation class Failed"));
        m_classId = -1;
        return false;
    }
    m_classId = classId;
    return true;
}

bool CAuditLog::registerFeeder()
{
    uint32_t handle = 0;
    const int rc =
        RegisterBlackboxFeeder(kFeederName, m_classId, kFeederFlags, kRecordSize, &handle);
    // The handle is stored before the result is checked, so only the two flags below tell whether
    // it belongs to a registered feeder.
    m_feederHandle = handle;
    if (rc != 0) {
        ZUVO_LOG_INFO(QStringLiteral("RegisterBlackboxFeeder failed %1").arg(rc));
        ZUVO_LOG_INFO(QStringLiteral("Feeder Registration failed %1").arg(int(handle)));
        m_feederReady = false;
        return false;
    }
    m_feederRegistered = true;
    m_feederReady = true;
    return true;
}

// --- code types ---

CAuditLog::BbInitData* CAuditLog::initDataOf(int code)
{
    for (BbInitData& data : m_initData)
        if (data.code == code)
            return &data;
    return nullptr;
}

// When the controller no longer knows the handle, allocates the class and registers the feeder
// again, then sends the same descriptor once more. Other errors, and a second failure, are final.
bool CAuditLog::UploadFieldDescriptor(const uint8_t* descriptor)
{
    int rc = DescribeBlackboxField(m_feederHandle, int(kDescriptorSize), descriptor);
    if (rc == int(peer::kBlackboxResultUnknownHandle)) {
        ZUVO_LOG_INFO(QStringLiteral("UploadFieldDescriptor: Invalid handle; calling InitFeeders"));
        m_feederHandle = kLostHandle;
        // The controller has dropped this feeder, so teardown must not try to unregister it if the
        // recovery below fails.
        m_feederRegistered = false;
        if (!allocateClass()) {
            ZUVO_LOG_INFO(
                QStringLiteral("UploadFieldDescriptor: DescribeBlackboxField failed %1").arg(rc));
            return false;
        }
        if (!registerFeeder())
            return false;
        rc = DescribeBlackboxField(m_feederHandle, int(kDescriptorSize), descriptor);
    }
    if (rc == 0)
        return true;
    ZUVO_LOG_INFO(QStringLiteral("UploadFieldDescriptor: DescribeBlackboxField failed %1").arg(rc));
    return false;
}

// Runs for each record, not only the first of a code. The code is described first, then its fields
// in table order, and only when all were accepted is the code set on the feeder.
bool CAuditLog::registerCodeType(BbInitData& data, bool event)
{
    bool ok = false;
    const QByteArray code = codeDescriptor(m_classId, data);
    const int rc = DescribeBlackboxCode(m_feederHandle, int(kDescriptorSize), code.constData());
    if (rc != 0) {
        ZUVO_LOG_INFO(QStringLiteral("DescribeBlackboxCode failed %1").arg(rc));
    } else {
        ok = true;
        const FieldLayout* fields = event ? kEventFields : kLogFields;
        const int count = event ? int(std::size(kEventFields)) : int(std::size(kLogFields));
        for (int i = 0; i < count && ok; ++i) {
            const QByteArray field =
                fieldDescriptor(m_classId, data, i, fields[i].name, fields[i].type, fields[i].size);
            ok = UploadFieldDescriptor(reinterpret_cast<const uint8_t*>(field.constData()));
        }
        if (ok) {
            const int set = SetBlackboxFeederCode(m_feederHandle, uint32_t(data.code));
            if (set != 0) {
                ZUVO_LOG_INFO(QStringLiteral("SetBlackboxFeederCode failed %1").arg(set));
                ok = false;
            }
        }
    }
    if (ok) {
        data.registered = true;
        return true;
    }
    // Not ready before the warning: the warning is audited, and must not start a buffer send
    // through a feeder that just failed.
    m_feederReady = false;
    if (!data.registered)
        ZUVO_LOG_WARN(QStringLiteral("Describe code failed."));
    // A code accepted earlier still counts as registered after a failed repeat, so sendRecord goes
    // on to log the record, although the feeder is now marked not ready.
    return data.registered;
}

// --- sending ---

int CAuditLog::sendRecord(int type, const QString& chunk, int number, int count, bool event)
{
    // Stays 1, a failure, when the type has no code or its description is refused; 0 from the
    // library means logged.
    int result = 1;
    const int code = codeOf(type, event, CGlobal::isServiceMode());
    BbInitData* data = code ? initDataOf(code) : nullptr;
    if (data) {
        if (!registerCodeType(*data, isEventCode(code))) {
            ZUVO_LOG_INFO(registrationFailure(type, event));
        } else {
            // The last-chunk test comes first, so a text that fits in one record is marked 3;
            // three parts are marked 1, 2, 3.
            const int flags = number == count ? kLastChunk
                              : number == 1   ? kFirstChunk
                                              : kMiddleChunk;
            const QByteArray bytes = record(chunk, m_guid, flags, event);
            result = LogBlackboxData(m_feederHandle, bytes.constData(), bytes.size());
        }
    }
    if (result != 0)
        ZUVO_LOG_INFO(QStringLiteral("Failed to Logged the Message to Blackbox with error code %1")
                          .arg(result));
    return result;
}

bool CAuditLog::sendChunked(int type, const QString& text, bool compose, const QString& extraText,
                            bool event)
{
    const QString whole = event && compose ? composed(extraText, type) : text;
    // Counted in bytes, so that flags, GUID, text and their NULs fit the feeder's record size.
    const int room = std::max(1, kChunkRoom - int(m_guid.toUtf8().size()));
    // With a 36-byte GUID the room is 971 - 36 = 935 bytes, and a full log record takes 2 + 36 + 1
    // + 935 + 1 = 975 of the 976 bytes.
    const QStringList parts = chunks(whole, room);
    int result = 1;
    for (int i = 0; i < parts.size(); ++i) {
        result = sendRecord(type, parts.at(i), i + 1, parts.size(), event);
        ZUVO_LOG_INFO(QStringLiteral("The return code from Blackbox is: %1").arg(result));
    }
    return result == 0;
}

// With withEvent set, sends two entries under one GUID: an event with the composed result phrase,
// then, only if that succeeded, the text as a log record. Type 1 thus gives a WarningCode event
// followed by a ComponentCode record. Without it, the text itself goes out as an event.
bool CAuditLog::sendMessage(const QString& text, int type, const QString& extraText, bool withEvent)
{
    m_guid = CGlobal::getAuditGuid();
    if (withEvent) {
        if (!sendChunked(type, text, true, extraText, true))
            return false;
        return sendChunked(type, text, false, QString(), false);
    }
    return sendChunked(type, text, false, QString(), true);
}

// A destination is used only when its bit is set in both flags and m_destinations. The result
// speaks for the black-box log alone: with flags 1 the syslog copy is written and the answer is
// still false.
bool CAuditLog::logMessage(const QString& text, int type, const QString& extraText, bool withEvent,
                           int flags, int extra)
{
    Q_UNUSED(extra);
    if ((flags & 1) && (m_destinations & 1)) {
        const QByteArray copy = (withEvent ? composed(extraText, type) : text).toUtf8();
        // The text is passed as an argument, so a percent sign in it is not read as a format.
        syslog(LOG_INFO, "%s", copy.constData());
    }
    if (!((flags & 2) && (m_destinations & 2)))
        return false;
    bool sent = false;
    if (m_feederReady)
        sent = sendMessage(text, type, extraText, withEvent);
    // Tries again only if the feeder was not ready or lost its readiness during the send; a
    // failure that leaves it ready is not repeated. There is at most one set-up per call.
    if (!sent && !m_feederReady) {
        setup();
        if (m_feederReady)
            sent = sendMessage(text, type, extraText, withEvent);
    }
    if (!sent)
        ZUVO_LOG_WARN(QStringLiteral("Log to Blackbox failed"));
    return sent;
}

bool CAuditLog::logBufferedText(const QString& text, int type)
{
    if (!m_feederReady) {
        // The logger keeps its buffer and offers it again.
        setup();
        // False even when the set-up just succeeded; the text goes out when it is offered again.
        return false;
    }
    m_guid = CGlobal::getAuditGuid();
    // Sent as log text, not as an event, so types 7 and 8 select the service, on-demand or
    // installer code.
    return sendChunked(type, text, false, QString(), false);
}
