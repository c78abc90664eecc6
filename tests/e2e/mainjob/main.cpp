// The main job as the run command runs it, inside the sandbox: "zuvo-mainjob [VARIANT]".
#include "mainjob.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments().mid(1);
    if (args.size() > 1 || args.value(0).startsWith('-')) {
        out << "usage: zuvo-mainjob [VARIANT]\nthe variants:\n" << mainjob::variants();
        return 2;
    }
    return mainjob::run({args.value(0)}, out);
}
