// The bare side of bench_versionstartup: a Qt program that starts its application and ends,
// linked with Qt Core alone.
#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return 0;
}
