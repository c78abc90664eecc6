#include "configurationbackup.h"

#include "globalconstants.h"

#include <QDir>

QString CConfigurationBackup::filePath(const QString& fileName)
{
    if (fileName == QLatin1String("backup_cfg.dat"))
        return QStringLiteral("/opt/zuvo/vital/backup_cfg.dat");
    if (QDir::isAbsolutePath(fileName))
        return fileName;
    // Appended as given: "../config/..." names stay as their readers spell them.
    return ZUVO_TEMP_DIR + QLatin1Char('/') + fileName;
}
