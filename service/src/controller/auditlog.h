// The agent's audit trail in the controller's black-box log: one feeder of class "ZUVO", seven
// code types described when their first record goes out, and every text sent as records of at
// most 976 bytes. Single messages are copied to syslog as well. The logger owns the only
// instance (installed with CLogger::setAuditWriterFactory) and calls it under its mutex.
#pragma once

#include "auditwriter.h"

#include <QObject>
#include <QString>
#include <array>
#include <cstdint>

class CAuditLog : public QObject, public CAuditWriter
{
public:
    // Black-box code types; 5 does not exist.
    enum Code : int {
        ComponentCode = 1,
        InfoCode = 2,
        WarningCode = 3,
        CriticalCode = 4,
        OnDemandCode = 6,
        ServiceCode = 7,
        InstallerCode = 8
    };

    struct BbInitData {
        int severity = 0;
        const char* description = "";
        int code = 0;
        bool registered = false;
    };

    // Record layout.
    static constexpr int kRecordSize = 976;
    static constexpr int kChunkRoom = 971; // less the GUID's bytes
    static constexpr size_t kDescriptorSize = 96;
    static constexpr size_t kDescriptorTextOffset = 8;
    static constexpr size_t kDescriptorTextSize = 87;

    CAuditLog();
    ~CAuditLog() override;
    CAuditLog(const CAuditLog&) = delete;
    CAuditLog& operator=(const CAuditLog&) = delete;

    bool isReady() const override { return m_feederReady; }
    bool logInstallationResult(const QString& text, int codeType) override
    {
        return logBufferedText(text, codeType);
    }
    // flags: bit 0 syslog copy, bit 1 black-box log; extra has no effect.
    bool logMessage(const QString& text, int type, const QString& extraText, bool withEvent,
                    int flags, int extra) override;

    bool logBufferedText(const QString& text, int type);
    bool UploadFieldDescriptor(const uint8_t* descriptor);

    // Layouts, as plain functions of values (tests check them byte for byte).
    static QByteArray codeDescriptor(int classId, const BbInitData& data);
    static QByteArray fieldDescriptor(int classId, const BbInitData& data, int index,
                                      const char* name, int fieldType, int fieldSize);
    static QByteArray record(const QString& chunk, const QString& guid, int flags, bool event);
    // The text cut between characters into parts of at most maxBytes UTF-8 bytes; an empty
    // text is one empty part.
    static QStringList chunks(const QString& text, int maxBytes);
    // Extra text and the type's result phrase.
    static QString composed(const QString& extraText, int type);
    // The code type of a record; 0 when the type has none.
    static int codeOf(int type, bool event, bool serviceMode);

private:
    void setup();
    // Stops what a set-up started: the feeder (while still valid), the library, the module.
    void teardown();
    bool allocateClass();
    bool registerFeeder();
    bool registerCodeType(BbInitData& data, bool event);
    BbInitData* initDataOf(int code);
    bool sendChunked(int type, const QString& text, bool compose, const QString& extraText,
                     bool event);
    int sendRecord(int type, const QString& chunk, int number, int count, bool event);
    bool sendMessage(const QString& text, int type, const QString& extraText, bool withEvent);

    int m_destinations = 3;
    bool m_feederReady = false;
    // Codes 4, 3, 2, 1, 6, 7, 8.
    std::array<BbInitData, 7> m_initData{};
    QString m_guid;
    int m_classId = -1;
    uint32_t m_feederHandle = 0;
    // The controller holds the feeder: it must be unregistered before the library stops.
    bool m_feederRegistered = false;
    bool m_nexoStarted = false;
    bool m_libraryStarted = false;
};
