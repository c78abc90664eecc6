// The shared component log: firmware packages append their own lines to it, the installer marks
// the start of each installation with a header and reads back the last section.
#include "install.h"

#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

int CInstall::createComponentLog(const QString& component)
{
    Q_UNUSED(component);
    int result = 0;
    if (!QFileInfo(DLV_DIR).isDir() && !CGlobal::makePath(QDir::root(), DLV_DIR)) {
        ZUVO_LOG_ERROR(QString("Unable to create directory path %1.").arg(DLV_DIR));
        result = 1;
    }
    QFile file(COMPONENT_LOG_FILE);
    if (!file.open(QIODevice::Append | QIODevice::Text)) {
        ZUVO_LOG_ERROR(QString("Unable to open/create file %1.").arg(COMPONENT_LOG_FILE));
        return 1;
    }
    file.write(INSTALL_LOG_HEADER.toUtf8());
    file.flush();
    file.close();
    return result;
}

QString CInstall::readComponentLog()
{
    QString text = INSTALL_LOG_MISSING_TEXT;
    QFile file(COMPONENT_LOG_FILE);
    // Read as bytes: carriage returns of the packages stay.
    if (file.open(QIODevice::ReadOnly)) {
        const QString content = QString::fromUtf8(file.readAll());
        const int at = content.lastIndexOf(INSTALL_LOG_HEADER);
        text =
            INSTALL_LOG_HEADER + (at < 0 ? content : content.mid(at + INSTALL_LOG_HEADER.size()));
        file.close();
    }
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        const bool control = u <= 7 || u == 12 || (u >= 14 && u <= 31) || u == 127;
        if (!control)
            kept += c;
    }
    return kept;
}

int CInstall::writeComponentLog(const QString& component, const QString& text)
{
    const int cut = component.indexOf(QLatin1String(".zip"));
    const QString name = (cut < 0 ? component : component.left(cut)) + QStringLiteral(".log");
    const QString dir = ZUVO_TEMP_DIR + QStringLiteral("/localhost");
    const QString path = dir + QLatin1Char('/') + name;
    // The name comes with the queue item: it must stay a file of the directory.
    const bool plain = isPlainComponentName(name) && name != QLatin1String(".log");
    QDir().mkpath(dir);
    QFile file(path);
    if (!plain || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ZUVO_LOG_WARN(
            QString("Not able to open component log file [%1] to write the log").arg(path));
        return 1;
    }
    file.write(text.toUtf8());
    file.close();
    return 0;
}
