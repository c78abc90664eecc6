// Generic XML reading against the number of siblings: a document of n repeated component
// records (as in the update manager's reports) and one of n repeated text elements are read
// with the generic reader for n = 8,000, 16,000, 32,000 and 64,000, in rounds that take the
// sizes in turn; beside each XML read, the same records in the JSON form, read with the JSON
// reader. Goals: reading is linear, the time per sibling of the largest and the smallest n
// within 2x of each other (the per-round figure is the largest time per sibling over the
// smallest), and XML costs at most 2x JSON per record (the per-round figure is XML's time over
// JSON's, all sizes together), each judged at the median of the rounds. Prints min/median/max
// of the time per sibling for each n and of the per-round figures with their verdicts.
//
// Usage: bench_xmlread [ROUNDS]   (default 5)
#include "hintent.h"
#include "spread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

const int kSizes[] = {8000, 16000, 32000, 64000};
constexpr int kSizeCount = int(sizeof(kSizes) / sizeof(kSizes[0]));

struct Shape {
    const char* name;
    const char* member; // the repeated element, read back to check the count
    QString (*sibling)(int i);
    QString (*jsonSibling)(int i);
};

QString component(int i)
{
    return QStringLiteral("<component><filename>cp%1.rpm</filename><name>Component %1</name>"
                          "<version>1.0.%1</version></component>")
        .arg(i);
}

QString jsonComponent(int i)
{
    return QStringLiteral(R"({"filename":"cp%1.rpm","name":"Component %1","version":"1.0.%1"})")
        .arg(i);
}

QString leaf(int i)
{
    return QStringLiteral("<v>text %1</v>").arg(i);
}

QString jsonLeaf(int i)
{
    return QStringLiteral("\"text %1\"").arg(i);
}

const Shape kShapes[] = {{"component records", "component", component, jsonComponent},
                         {"text elements", "v", leaf, jsonLeaf}};

QString document(const Shape& shape, int n)
{
    QString text = QStringLiteral("<report><list>");
    for (int i = 0; i < n; ++i)
        text += shape.sibling(i);
    return text + QStringLiteral("</list></report>");
}

// The same records as the JSON form holds them: the list an object, the siblings one array.
QString jsonDocument(const Shape& shape, int n)
{
    QString text = QStringLiteral("{\"list\":{\"%1\":[").arg(QString::fromLatin1(shape.member));
    for (int i = 0; i < n; ++i) {
        if (i)
            text += QLatin1Char(',');
        text += shape.jsonSibling(i);
    }
    return text + QStringLiteral("]}}");
}

// Seconds for one read; negative when the document did not read back whole.
double readOnce(const Shape& shape, const QString& text, int n, bool json = false)
{
    QElapsedTimer timer;
    timer.start();
    const HSharedPtr report = json ? CHIntent::fromJson(text) : CHIntent::fromGenericXml(text);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    bool ok = false;
    const HSharedPtr list = report ? report->getHIntent(QStringLiteral("list"), ok) : HSharedPtr();
    if (!list || list->getListSize(QString::fromLatin1(shape.member)) != n)
        return -1;
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    bool allMet = true;
    for (const Shape& shape : kShapes) {
        QString texts[kSizeCount];
        QString jsonTexts[kSizeCount];
        for (int s = 0; s < kSizeCount; ++s) {
            texts[s] = document(shape, kSizes[s]);
            jsonTexts[s] = jsonDocument(shape, kSizes[s]);
        }
        std::vector<double> perSibling[kSizeCount];
        std::vector<double> jsonPerSibling[kSizeCount];
        std::vector<double> flatness;
        std::vector<double> overJson;
        for (int r = 0; r < rounds; ++r) {
            double fastest = 0;
            double slowest = 0;
            double xmlSeconds = 0;
            double jsonSeconds = 0;
            // Alternate the order of the sizes, so that a slow moment does not always fall on
            // the same one.
            for (int k = 0; k < kSizeCount; ++k) {
                const int s = r % 2 ? kSizeCount - 1 - k : k;
                // The two forms of one size back to back, their order alternating too.
                const bool jsonFirst = (r / 2) % 2 == 1;
                double seconds = 0;
                double json = 0;
                for (int j = 0; j < 2; ++j) {
                    const bool isJson = (j == 0) == jsonFirst;
                    (isJson ? json : seconds) =
                        readOnce(shape, isJson ? jsonTexts[s] : texts[s], kSizes[s], isJson);
                }
                if (seconds < 0 || json < 0) {
                    std::fprintf(stderr, "%s: %d siblings did not read back (%s)\n", shape.name,
                                 kSizes[s], seconds < 0 ? "XML" : "JSON");
                    return 1;
                }
                const double us = seconds * 1e6 / kSizes[s];
                perSibling[s].push_back(us);
                jsonPerSibling[s].push_back(json * 1e6 / kSizes[s]);
                fastest = fastest == 0 ? us : std::min(fastest, us);
                slowest = std::max(slowest, us);
                xmlSeconds += seconds;
                jsonSeconds += json;
            }
            flatness.push_back(slowest / fastest);
            overJson.push_back(xmlSeconds / jsonSeconds);
        }
        std::printf("%s (%d rounds):\n", shape.name, rounds);
        for (int s = 0; s < kSizeCount; ++s) {
            char label[64];
            std::snprintf(label, sizeof label, "  n = %5d, XML  %5lld KB, us/sibling", kSizes[s],
                          (long long)texts[s].toUtf8().size() / 1024);
            bench::report(label, perSibling[s], "%.2f");
            std::snprintf(label, sizeof label, "  n = %5d, JSON %5lld KB, us/sibling", kSizes[s],
                          (long long)jsonTexts[s].toUtf8().size() / 1024);
            bench::report(label, jsonPerSibling[s], "%.2f");
        }
        allMet = bench::report("  largest / smallest time per sibling", flatness, "%.2f",
                               bench::Goal::AtMost, 2.0) &&
                 allMet;
        allMet = bench::report("  XML / JSON time per record", overJson, "%.2f",
                               bench::Goal::AtMost, 2.0) &&
                 allMet;
    }
    return allMet ? 0 : 2;
}
