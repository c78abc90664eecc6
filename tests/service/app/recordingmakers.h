// Makers that build recording executors: each object made is one line "KINDn(arguments)" in
// the recorder, its arguments shown as the objects they are (CS1, SM1, ...), flags as t/f,
// texts quoted, parameter lists as [NAME=value,...], the application path as PATH. Objects
// given to several receivers show the same name, so the lines tell the wiring.
#pragma once

#include "commandexecutor.h"
#include "commandexecutormakers.h"

#include <QCoreApplication>
#include <QHash>
#include <QStringList>
#include <QWeakPointer>
#include <stdexcept>

namespace factorytest
{

// Declared ahead because the executor keeps a reference to it. The two executor methods that use
// its members are defined below, once the struct is complete.
struct Recorder;

// Running it does nothing and leaves no trace. Only the two overrides defined at the end of the
// header write to the recorder's events.
class RecordingExecutor : public CCommandExecutor
{
public:
    RecordingExecutor(Recorder& recorder, const QString& label)
        : CCommandExecutor(false, false, nullptr), m_recorder(recorder), label(label)
    {
    }
    int execute() override { return 0; }
    void setIsRebootAllowedFlag(bool value) override;
    bool isActivationPending() override;

    // A plain reference: the recorder has to outlive every executor it made.
    Recorder& m_recorder;
    const QString label;
};

// What a service manager or security utility is here: a name.
struct Token {
    QString label;
};

struct Recorder {
    // One line for each object made, in the order of making. The events list below holds the later
    // calls on the executors instead.
    QStringList calls;
    QStringList events;
    // Objects made so far for each kind. A missing entry starts at 0 and is raised before use, so
    // the first CS is CS1 and the second CS2, whatever other kinds were made between them.
    QHash<QString, int> counts;
    // Read when an executor is asked, not when it is made, so a change reaches executors that
    // already exist.
    bool activationPending = false;
    // Kinds whose maker throws.
    QString failingKind;
    ConfigurationBackupPtr backup;
    // Weak references, so the recorder does not keep an executor alive and a test can see whether
    // its owners have let it go.
    QList<QWeakPointer<CCommandExecutor>> executors;

    QString nextLabel(const QString& kind) { return kind + QString::number(++counts[kind]); }

    static QString describe(bool v) { return v ? QStringLiteral("t") : QStringLiteral("f"); }
    static QString describe(const QString& v)
    {
        // Without a QCoreApplication the path is empty, so an empty text would otherwise be shown
        // as PATH.
        if (!v.isEmpty() && v == QCoreApplication::applicationFilePath())
            return QStringLiteral("PATH");
        return QLatin1Char('"') + v + QLatin1Char('"');
    }
    // Without an overload of its own, a pointer would convert to bool and be shown as t or f.
    static QString describe(MetadataInterface* p)
    {
        return p ? QStringLiteral("meta") : QStringLiteral("null");
    }
    static QString describe(CKVRAdapter* p)
    {
        return p ? QStringLiteral("adapter") : QStringLiteral("null");
    }
    static QString describe(CKVRInterface* p)
    {
        return p ? QStringLiteral("kvr") : QStringLiteral("null");
    }
    // An executor of another class is shown as null too, just like an empty pointer. This overload
    // also keeps executors away from the template below, which would read them as a Token.
    static QString describe(const CommandExecutorPtr& p)
    {
        const auto* r = dynamic_cast<const RecordingExecutor*>(p.data());
        return r ? r->label : QStringLiteral("null");
    }
    // Valid only for pointers made by token(), where a Token really lies behind the T. Any other
    // object would be read as the wrong type.
    template <typename T> static QString describe(const QSharedPointer<T>& p)
    {
        return p ? reinterpret_cast<const Token*>(p.data())->label : QStringLiteral("null");
    }
    static QString describe(const ConfigurationBackupPtr& p)
    {
        return p ? QStringLiteral("backup") : QStringLiteral("null");
    }
    static QString describe(const ParameterList& list)
    {
        QStringList parts;
        for (const HSharedPtr& p : list) {
            bool ok = false;
            QString part = p->getString(QStringLiteral("parameter_name"), ok);
            const QString value = p->getString(QStringLiteral("parameter_value"), ok);
            // The flag is now that of the value, not of the name. A missing and an empty value
            // look the same: MODE with AutoStage gives MODE=AutoStage, while a record without a
            // value gives its name alone.
            if (ok && !value.isEmpty())
                part += QLatin1Char('=') + value;
            parts << part;
        }
        return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
    }

    template <typename... A> QString line(const QString& label, const A&... a)
    {
        // The braces keep the arguments in their order. STAGE1 with true and a null metadata
        // pointer gives STAGE1(t,null), and no arguments at all give SEC1().
        const QStringList parts{describe(a)...};
        return label + QLatin1Char('(') + parts.join(QLatin1Char(',')) + QLatin1Char(')');
    }

    template <typename... A> CommandExecutorPtr exec(const char* kind, const A&... a)
    {
        // Thrown before the label is taken, so a failed make leaves no line and uses up no number.
        if (failingKind == QLatin1String(kind))
            throw std::bad_alloc();
        const QString label = nextLabel(QString::fromLatin1(kind));
        calls << line(label, a...);
        CommandExecutorPtr e(new RecordingExecutor(*this, label));
        executors << e.toWeakRef();
        return e;
    }

    // Makes a Token that passes for a T, so nothing may call a method on the result. Unlike
    // exec(), it does not look at failingKind.
    template <typename T, typename... A> QSharedPointer<T> token(const char* kind, const A&... a)
    {
        const QString label = nextLabel(QString::fromLatin1(kind));
        calls << line(label, a...);
        // The deleter casts back, because the object has to be deleted as the Token it was created
        // as.
        return QSharedPointer<T>(reinterpret_cast<T*>(new Token{label}),
                                 [](T* p) { delete reinterpret_cast<Token*>(p); });
    }

    // The lambdas capture this recorder's address, so it must neither move nor go away while the
    // makers are in use. A test may replace single members of the result.
    CCommandExecutorMakers makers()
    {
        CCommandExecutorMakers m;
        m.serviceManager = [this](auto... a) {
            return token<CWZToolsLinuxServiceManager>("SM", a...);
        };
        m.securityUtility = [this]() { return token<CSecurityUtilityLinux>("SEC"); };
#define ZUVO_RECORD(member, kind) m.member = [this](auto... a) { return exec(kind, a...); }
        ZUVO_RECORD(help, "HELP");
        ZUVO_RECORD(start, "START");
        ZUVO_RECORD(stop, "STOP");
        ZUVO_RECORD(version, "VERSION");
        ZUVO_RECORD(queuedUpdate, "QUEUED");
        ZUVO_RECORD(clearStaging, "CS");
        ZUVO_RECORD(highSecurityOfflineDeploy, "HSOFFLINE");
        ZUVO_RECORD(stage, "STAGE");
        ZUVO_RECORD(reboot, "REBOOT");
        ZUVO_RECORD(installFinish, "FINISH");
        ZUVO_RECORD(verify, "VERIFY");
        ZUVO_RECORD(isSelfUpdate, "ISSELFUPDATE");
        ZUVO_RECORD(recover, "RECOVER");
        ZUVO_RECORD(schedule, "SCHEDULE");
        ZUVO_RECORD(status, "STATUS");
        ZUVO_RECORD(brenmoorStatus, "BSTATUS");
        ZUVO_RECORD(set, "SET");
        ZUVO_RECORD(importConfig, "IMPORT");
        ZUVO_RECORD(importConfigFromTrv, "IMPORTTRV");
        ZUVO_RECORD(exportConfig, "EXPORT");
        ZUVO_RECORD(registerService, "REG");
        ZUVO_RECORD(deregisterService, "DEREG");
        ZUVO_RECORD(registerProvider, "REGPROVIDER");
        ZUVO_RECORD(configure, "CONFIGURE");
        ZUVO_RECORD(importKeys, "IMPORTKEYS");
        ZUVO_RECORD(clearVexaCreds, "CLEARCREDS");
        ZUVO_RECORD(addCertificate, "ADDCERT");
        ZUVO_RECORD(deleteCertificate, "DELCERT");
#undef ZUVO_RECORD
        // Written out because it also keeps the last argument: with five arguments that is index
        // 4. It is stored before exec(), so it is there even when the maker throws.
        m.install = [this](auto... a) {
            backup = std::get<sizeof...(a) - 1>(std::make_tuple(a...));
            return exec("INSTALL", a...);
        };
        return m;
    }
};

inline void RecordingExecutor::setIsRebootAllowedFlag(bool value)
{
    m_recorder.events << label + QStringLiteral(".setIsRebootAllowedFlag(") +
                             Recorder::describe(value) + QLatin1Char(')');
}

inline bool RecordingExecutor::isActivationPending()
{
    // The question is recorded first, so the events show where it came among the other calls.
    m_recorder.events << label + QStringLiteral(".isActivationPending");
    return m_recorder.activationPending;
}

} // namespace factorytest
