/*
 * Defines the process-wide objects that the header declares extern and gives them the values they
 * hold until start-up code assigns others.
 */
#include "globalconstants.h"

QDir g_tempDir{QString()};
QDir g_tempPathDir{QString()};
QDir g_legacyInstallDir{QString()};
QDir g_appDir{QString()};
QString g_logChannel = QStringLiteral("");
QString g_libraryLogFile;
CLogger* g_logger = nullptr;
bool g_isEsxi700 = false;
bool g_acceptVmwZip = true;
CStageClock g_stageClock;
bool g_serviceMode = false;
bool g_gatherLogsAtExit = false;
bool g_supportedPlatform = true;
