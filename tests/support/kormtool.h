// Lays out an update-manager tool directory with the stand-in of sim/korm: the executable of the
// layout in "x64", the other required files, "gatherlogs.sh" and the build marker; and reads
// what the stand-in logged.
#pragma once

#include <QString>
#include <QStringList>

namespace zuvotest
{

class KormTool
{
public:
    // newLayout: "x64/korm_bin_x64" and the marker "korm812_b1.txt"; otherwise
    // "x64/wzkorm_bin_x64" and "korm760_b1.txt". Names in omit are left out. False when a file
    // could not be placed.
    static bool layout(const QString& dir, bool newLayout, const QStringList& omit = QStringList());
    // state/korm/<name> of the stand-in (see sim/korm/korm).
    static void setState(const QString& name, const QByteArray& content);
    static void clearState(const QString& name);
    // Every line the stand-in logged, in order.
    static QStringList log();
    // The values of the log lines "<name>: <value>" (for example "line", "args", "key").
    static QStringList values(const QString& name);
};

} // namespace zuvotest
