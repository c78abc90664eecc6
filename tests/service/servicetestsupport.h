// Helpers of the REST-access tests: the controller stand-in with a profile, its request log,
// the request texts it received, and the agent's log.
#pragma once

#include "clock.h"
#include "cryptotestsupport.h"
#include "vexasim.h"

#include <QDir>
#include <QStringList>
#include <gtest/gtest.h>

#include <memory>

namespace servicetest
{

using zuvotest::VexaSim;

// The agent's waits (REST retries, the controller clock's retries) run on virtual time in
// every test of this kind: a test of three 2 s retries takes no real time and no test
// depends on how fast the machine is.
class VirtualTime : public ::testing::Environment
{
public:
    void SetUp() override { m_clock.reset(new CVirtualClock(QDateTime::currentDateTimeUtc())); }
    void TearDown() override { m_clock.reset(); }
    CVirtualClock& clock() { return *m_clock; }

private:
    std::unique_ptr<CVirtualClock> m_clock;
};

inline VirtualTime* const g_virtualTime =
    static_cast<VirtualTime*>(::testing::AddGlobalTestEnvironment(new VirtualTime));

inline CVirtualClock& virtualClock()
{
    return g_virtualTime->clock();
}

inline QStringList restLog()
{
    return QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/rest.log"))
        .split('\n', Qt::SkipEmptyParts);
}

// "METHOD PATH STATUS" of each request, in order.
inline QStringList restRequests()
{
    QStringList out;
    for (const QString& line : restLog())
        out << line.section(' ', 0, 2);
    return out;
}

inline QByteArray received(int n)
{
    return zuvotest::readFile(VexaSim::stateDir() +
                              QString("/rest/%1.http").arg(n, 4, 10, QChar('0')));
}

inline int receivedCount()
{
    return int(QDir(VexaSim::stateDir() + "/rest").entryList(QDir::Files).size());
}

inline QByteArray bodyOf(const QByteArray& request)
{
    return request.mid(request.indexOf("\r\n\r\n") + 4);
}

// Header names of a rest.log line.
inline QStringList headerNames(const QString& line)
{
    const int at = line.indexOf("headers=");
    return line.mid(at + 8, line.indexOf(' ', at) - at - 8).split(',', Qt::SkipEmptyParts);
}

// The agent's log, white space removed (the logger slices long lines).
inline QString agentLog()
{
    return cryptotest::squeezed(cryptotest::logText());
}

inline int countInLog(const QString& text)
{
    return agentLog().count(cryptotest::squeezed(text));
}

} // namespace servicetest

// The stand-in started with the profile lines; the logger on a fresh file.
#define START_CONTROLLER(sim, ...)                                                                 \
    do {                                                                                           \
        ZUVO_REQUIRE_VEXASIM();                                                                    \
        cryptotest::startLogging();                                                                \
        ASSERT_TRUE((sim).start(QStringList{__VA_ARGS__})) << (sim).error().toStdString();         \
    } while (0)
