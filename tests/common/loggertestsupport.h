// Shared set-up of the logger tests: the log directory, the syslog connection the entry point
// would open, an English locale, and reading back what the syslog stand-in received.
#pragma once

#include "global.h"
#include "logger.h"
#include "sandboxtest.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <syslog.h>

namespace loggertest
{

// Facility of the entry point's connection: daemon.
constexpr int kFacility = LOG_DAEMON;

struct SyslogMessage {
    int priority = -1; // without the facility
    QString text;      // message part, line feeds as real characters
};

// What the stand-in recorded, parsed: "<pri>time zuvo[pid]: text".
inline QList<SyslogMessage> syslogMessages()
{
    static const QRegularExpression re(QStringLiteral("^<(\\d+)>.*? zuvo\\[\\d+\\]: (.*)$"));
    QList<SyslogMessage> out;
    for (const QString& record : zuvotest::syslogRecords()) {
        const QRegularExpressionMatch m = re.match(record);
        if (!m.hasMatch())
            continue;
        SyslogMessage msg;
        msg.priority = m.captured(1).toInt() & 7;
        msg.text = m.captured(2).replace(QStringLiteral("\\n"), QStringLiteral("\n"));
        out.append(msg);
    }
    return out;
}

// Waits until the stand-in holds at least n messages; returns them.
inline QList<SyslogMessage> waitSyslog(int n)
{
    zuvotest::waitFor([n] { return syslogMessages().size() >= n; });
    return syslogMessages();
}

inline QString syslogTexts(const QList<SyslogMessage>& messages, int from = 0)
{
    QString all;
    for (int i = from; i < messages.size(); ++i)
        all += messages[i].text;
    return all;
}

class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_SANDBOX();
        ASSERT_TRUE(QDir().mkpath(ZUVO_TEMP_DIR));
        ASSERT_TRUE(zuvotest::waitFor([] { return QFileInfo::exists("/dev/log"); }));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        openlog("zuvo", LOG_PID, kFacility);
    }
    void TearDown() override
    {
        CGlobal::deleteGlobalLogger();
        CLogger::setAuditWriterFactory(nullptr);
        closelog();
    }
};

// Matches the local time text of an entry or the banner.
inline QString timePattern()
{
    return QStringLiteral("[A-Z][a-z]{2}-\\d{2}-\\d{4} \\d{2}:\\d{2}:\\d{2}:\\d{3} [ap]m");
}

} // namespace loggertest
