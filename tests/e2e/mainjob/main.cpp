// The main job as the run command runs it, inside the sandbox: "zuvo-mainjob [VARIANT]", or one
// run of the agent in its world: "zuvo-mainjob --oneoff [AGENT ARGUMENTS...]".
#include "mainjob.h"

#include <QCoreApplication>
#include <QStringList>

namespace
{

// The agent's arguments as the run command hands them over: ZUVO_ONEOFF_ARGC and
// ZUVO_ONEOFF_ARG_1.., taken out of the environment, so that no process of the world inherits
// them; none without ZUVO_ONEOFF_ARGC. (A password on this program's command line would be
// readable by every local user for the whole run.)
QStringList handedOverArguments()
{
    QStringList args;
    if (!qEnvironmentVariableIsSet("ZUVO_ONEOFF_ARGC"))
        return args;
    const int count = qEnvironmentVariableIntValue("ZUVO_ONEOFF_ARGC");
    for (int i = 1; i <= count; ++i) {
        const QByteArray name = "ZUVO_ONEOFF_ARG_" + QByteArray::number(i);
        args << QString::fromLocal8Bit(qgetenv(name.constData()));
        qunsetenv(name.constData());
    }
    qunsetenv("ZUVO_ONEOFF_ARGC");
    return args;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments().mid(1);
    // The world's lines go to stderr; the console is the agent's.
    if (args.value(0) == QLatin1String("--oneoff")) {
        QTextStream err(stderr);
        return mainjob::oneOff(handedOverArguments() + args.mid(1), err);
    }
    if (args.size() > 1 || args.value(0).startsWith('-')) {
        out << "usage: zuvo-mainjob [VARIANT]\nthe variants:\n" << mainjob::variants();
        return 2;
    }
    return mainjob::run({args.value(0)}, out);
}
