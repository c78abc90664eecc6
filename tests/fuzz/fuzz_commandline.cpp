// The on-demand command line: the command word and each command's check of its parameters.
// The input is the argument list, arguments separated by NUL bytes.
#include "commandlineparser.h"

#include <QStringList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QStringList arguments;
    const char* p = reinterpret_cast<const char*>(data);
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || p[i] == '\0') {
            arguments << QString::fromUtf8(p + start, int(i - start));
            start = i + 1;
        }
    }
    CCommandLineParser parser(nullptr);
    if (parser.parse(arguments))
        (void)parser.getCommand();
    CCommandLineParser joined(nullptr);
    joined.parse(arguments.join(QLatin1Char(' ')));
    return 0;
}
