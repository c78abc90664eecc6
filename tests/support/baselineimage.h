// Baseline images for the tests: a baseline tree laid out in a folder and packed into an ISO
// with xorriso, and the place the controller stand-in takes an inserted image from.
//
//   zuvotest::BaselineTree tree;                    // new layout under "packages"
//   tree.files["a.scexe"] = "firmware";
//   const QString pkg = zuvotest::BaselineImage::buildTree("/var/tmp/base", tree);
//   zuvotest::BaselineImage::makeIso("/var/tmp/base",
//                                    zuvotest::BaselineImage::insertedImagePath("sp.iso"));
//   // an insert of "http://depot/sp.iso" now shows this image (sim/vexad/vmedia.h)
//
// The package directory ("packages", or "wz/swpackages" with underWz) holds the catalogue
// "bp1.xml", the update manager of the layout (the stand-in of sim/korm through KormTool, its
// build marker replaced by the one below) and the given files. The signing fixtures (a trust
// bundle of the test's own, gpg-signed, unsigned and untrusted-signed RPMs, RSA-signed hash
// files) are in service/platform/securitytestsupport.h.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace zuvotest
{

struct BaselineTree {
    // New layout: "x64/korm_bin_x64" and the REST tool files, marker "korm800_b1.txt". Old
    // layout: "x64/wzkorm_bin_x64", marker "korm760_b1.txt".
    bool newLayout = true;
    // The package directory is "wz/swpackages" instead of "packages".
    bool underWz = false;
    // Three digits of the build marker "korm<version>_b1.txt"; empty: the layout's.
    QString kormVersion;
    // Without the update manager (no "x64", no marker).
    bool withKorm = true;
    // The catalogue's version attribute.
    QString version = QStringLiteral("2026.12.0");
    // Further files, by path relative to the package directory ("db/BaselineDB.pdb", ...).
    QMap<QString, QByteArray> files;
};

class BaselineImage
{
public:
    // "packages" or "wz/swpackages".
    static QString packageDir(const BaselineTree& tree);
    // The marker version the tree gets ("800", "760" or kormVersion).
    static QString kormVersion(const BaselineTree& tree);
    // Lays out the tree in dir (created when missing); the package directory's absolute path,
    // empty when a file could not be placed.
    static QString buildTree(const QString& dir, const BaselineTree& tree);
    // Packs the folder into an ISO 9660 image with Rock Ridge (modes kept) at isoPath (folders
    // created, an existing file replaced). False with xorriso's complaint on stderr on failure.
    static bool makeIso(const QString& dir, const QString& isoPath);
    // $ZUVO_SIM_DIR/state/vmedia/images/<name>: an insert of ".../<name>" takes it.
    static QString insertedImagePath(const QString& name);
    // buildTree in a folder of its own below /var/tmp, then makeIso at insertedImagePath(name).
    static bool stage(const QString& name, const BaselineTree& tree);
};

} // namespace zuvotest
