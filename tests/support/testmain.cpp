// Test programs get a Qt application object (the agent's code asks it for the program
// directory and pumps its event queue while waiting).
#include <QCoreApplication>
#include <gmock/gmock.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
