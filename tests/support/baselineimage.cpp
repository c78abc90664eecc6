#include "baselineimage.h"

#include "kormtool.h"
#include "sandboxtest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace zuvotest
{

QString BaselineImage::packageDir(const BaselineTree& tree)
{
    return tree.underWz ? QStringLiteral("wz/swpackages") : QStringLiteral("packages");
}

QString BaselineImage::kormVersion(const BaselineTree& tree)
{
    if (!tree.kormVersion.isEmpty())
        return tree.kormVersion;
    return tree.newLayout ? QStringLiteral("800") : QStringLiteral("760");
}

QString BaselineImage::buildTree(const QString& dir, const BaselineTree& tree)
{
    const QString pkg = QDir(dir).absoluteFilePath(packageDir(tree));
    if (!QDir().mkpath(pkg))
        return QString();
    bool ok = true;
    if (tree.withKorm) {
        // The stand-in's own markers give way to the one asked for.
        ok = KormTool::layout(pkg, tree.newLayout, {"korm812_b1.txt", "korm760_b1.txt"});
        const QString marker = pkg + "/korm" + kormVersion(tree) + "_b1.txt";
        writeFile(marker, "build 1\n");
        // The result of a write is judged by whether the file exists afterwards; "ok &&" carries
        // an earlier failure through to the return.
        ok = ok && QFileInfo::exists(marker);
    }
    const QString catalogue = pkg + "/bp1.xml";
    writeFile(catalogue, "<bundle><version value=\"" + tree.version.toUtf8() + "\"/></bundle>\n");
    ok = ok && QFileInfo::exists(catalogue);
    for (auto it = tree.files.begin(); it != tree.files.end(); ++it) {
        const QString path = pkg + "/" + it.key();
        writeFile(path, it.value());
        ok = ok && QFileInfo::exists(path);
    }
    return ok ? pkg : QString();
}

bool BaselineImage::makeIso(const QString& dir, const QString& isoPath)
{
    QDir().mkpath(QFileInfo(isoPath).absolutePath());
    // An image left from an earlier run would otherwise satisfy the isFile check below.
    QFile::remove(isoPath);
    const RunResult r = run(QStringLiteral("xorriso"),
                            {"-as", "mkisofs", "-R", "-V", "BASELINE", "-o", isoPath, dir});
    if (r.exitCode != 0 || !QFileInfo(isoPath).isFile()) {
        std::fprintf(stderr, "xorriso: %s\n", r.err.constData());
        return false;
    }
    return true;
}

QString BaselineImage::insertedImagePath(const QString& name)
{
    return simDir() + QStringLiteral("/state/vmedia/images/") + name;
}

bool BaselineImage::stage(const QString& name, const BaselineTree& tree)
{
    const QString dir = QStringLiteral("/var/tmp/baseline-") + name;
    // Files of an earlier tree with this name would otherwise be packed into the new image.
    QDir(dir).removeRecursively();
    return !buildTree(dir, tree).isEmpty() && makeIso(dir, insertedImagePath(name));
}

} // namespace zuvotest
