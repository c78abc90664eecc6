// Helpers of the crypto and signature tests: the host's crypto library made visible where the
// agent looks for it (the sandbox's fresh /usr/lib64), the log of the run, and the openssl tool
// as the independent implementation the results are checked against.
#pragma once

#include "global.h"
#include "logger.h"
#include "sandboxtest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

namespace cryptotest
{

// Absolute path of a system library file (for example "libcrypto.so.3"); empty when absent.
inline QString systemLibrary(const QString& name)
{
    for (const char* d :
         {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/lib"}) {
        const QString p = QDir(QString::fromLatin1(d)).filePath(name);
        if (QFileInfo(p).isFile())
            return QFileInfo(p).canonicalFilePath();
    }
    return QString();
}

// Makes /usr/lib64/<entry> a link to the system library file; false when it cannot.
inline bool linkLibrary(const QString& entry, const QString& systemName)
{
    const QString target = systemLibrary(systemName);
    if (target.isEmpty())
        return false;
    QDir().mkpath(QStringLiteral("/usr/lib64"));
    return QFile::link(target, QStringLiteral("/usr/lib64/") + entry);
}

// Where the current test's part of the log file begins: the tests of one program that run in
// one process within a second share a log file, and each reads only the lines it produced.
inline QString g_logStartFile;
inline qint64 g_logStart = 0;

// The global logger on a fresh log file in the log directory.
inline void startLogging()
{
    QDir().mkpath(QStringLiteral("/opt/zuvo/tmp"));
    CGlobal::initLogging(QStringLiteral("zuvo"));
    g_logStartFile = g_logChannel;
    g_logStart = QFileInfo(g_logChannel).size();
}

inline QString logText()
{
    const qint64 from = g_logChannel == g_logStartFile ? g_logStart : 0;
    return QString::fromUtf8(zuvotest::readFile(g_logChannel).mid(int(from)));
}

// White space removed: the logger cuts messages into trimmed slices of 100 characters.
inline QString squeezed(const QString& text)
{
    QString out;
    for (QChar c : text)
        if (!c.isSpace())
            out += c;
    return out;
}

// Position of a message in the log (compared without white space), -1 when it is not there.
inline int logPos(const QString& text)
{
    return squeezed(logText()).indexOf(squeezed(text));
}

inline zuvotest::RunResult openssl(const QStringList& args, const QByteArray& input = QByteArray())
{
    return zuvotest::run(QStringLiteral("openssl"), args, std::chrono::milliseconds(60000), input);
}

inline QByteArray bytesOf(const unsigned char* p, qint64 n)
{
    return QByteArray(reinterpret_cast<const char*>(p), static_cast<int>(n));
}

} // namespace cryptotest

// The host's crypto library under the name the agent searches, and the table loaded from it.
#define REQUIRE_CRYPTO_LOADED()                                                                    \
    do {                                                                                           \
        ZUVO_REQUIRE_SANDBOX();                                                                    \
        cryptotest::startLogging();                                                                \
        if (!cryptotest::linkLibrary(QStringLiteral("libcrypto.so.3"),                             \
                                     QStringLiteral("libcrypto.so.3")))                            \
            GTEST_SKIP() << "no libcrypto.so.3 on this host";                                      \
        ASSERT_EQ(CGlobal::loadOpenSslLibrary(), 0) << cryptotest::logText().toStdString();        \
    } while (0)
