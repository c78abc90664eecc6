// The main job as the run command runs it, inside the sandbox: "zuvo-mainjob [VARIANT]", or one
// run of the agent in its world: "zuvo-mainjob --oneoff [AGENT ARGUMENTS...]".
#include "mainjob.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments().mid(1);
    // The world's lines go to stderr; the console is the agent's.
    if (args.value(0) == QLatin1String("--oneoff")) {
        QTextStream err(stderr);
        return mainjob::oneOff(args.mid(1), err);
    }
    if (args.size() > 1 || args.value(0).startsWith('-')) {
        out << "usage: zuvo-mainjob [VARIANT]\nthe variants:\n" << mainjob::variants();
        return 2;
    }
    return mainjob::run({args.value(0)}, out);
}
