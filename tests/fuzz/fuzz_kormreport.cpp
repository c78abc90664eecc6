// The update manager's combined report as a stage or verify run reads it from the tool's
// directory, with the component inventory built from what it lists; or a bundle's description
// (bp*.xml) as the baseline version is read from it.
#include "scratchdir.h"
#include "wzkormadapter.h"

#include <QFile>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const QString dir = QString::fromStdString(fuzzscratch::directory());
    const bool bundle = data[0] & 4;
    const bool newLayout = data[0] & 1;
    const QString path = dir + (bundle      ? "/bp001.xml"
                                : newLayout ? "/KORM_Combined_Report_1.xml"
                                            : "/WZKORM_Combined_Report_1.xml");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    }
    CWZKORMAdapter adapter(dir, dir, nullptr, false, newLayout);
    if (bundle) {
        QString version;
        adapter.readBaselineVersion(version);
        QFile::remove(path);
        return 0;
    }
    HIntentList components;
    bool own = false;
    QString ownFile;
    bool needsInstallEmpty = false;
    if (adapter.parseCombinedReport(components, own, ownFile, needsInstallEmpty, data[0] & 2) ==
        0) {
        HIntentList inventory;
        int software = 0;
        int firmware = 0;
        bool reboot = false;
        adapter.buildComponentInventory(components, inventory, software, firmware, reboot);
    }
    QFile::remove(path);
    return 0;
}
