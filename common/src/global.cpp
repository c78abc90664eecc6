#include "global.h"

#include "logger.h"

#include <QTextCodec>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>

CGlobal::CGlobal() = default;

int CGlobal::initDirectories()
{
    g_tempDir.setPath(ZUVO_TEMP_DIR);
    return setTempDir(QString());
}

int CGlobal::setTempDir(const QString& path)
{
    Q_UNUSED(path);
    g_tempPathDir.setPath(ZUVO_TEMP_DIR);
    return 1;
}

int CGlobal::getTempPath(QString& path)
{
    path = QStringLiteral("/tmp");
    return 1;
}

int CGlobal::getSystemTempPath(QString& path)
{
    path = QStringLiteral("/tmp");
    return 1;
}

int CGlobal::initLegacyInstallDir()
{
    g_legacyInstallDir.setPath(ZUVO_LEGACY_INSTALL_PARENT);
    g_legacyInstallDir.setPath(g_legacyInstallDir.absoluteFilePath(ZUVO_LEGACY_INSTALL_ENTRY));
    return 1;
}

int CGlobal::prepareAppDirectory()
{
    return 1;
}

bool CGlobal::isServiceMode()
{
    return g_serviceMode;
}

void CGlobal::printToConsole(const QString& text, bool newline)
{
    // The console gets the masking of the log: a registered secret shows on neither.
    const QByteArray utf8 = CLogger::maskSecrets(text).toUtf8();
    if (newline)
        std::printf("%s\n", utf8.constData());
    else
        std::printf("%s", utf8.constData());
    // Console lines and the output of child programs reach a pipe in the order they happen.
    // A console whose reader is gone (SIGPIPE ignored while a run records its stop) fails the
    // write: said in the log, the run goes on.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        // What could not be written is dropped, not written again before the next line.
        __fpurge(stdout);
        std::clearerr(stdout);
        ZUVO_LOG_WARN(QStringLiteral("A console line could not be written: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}
