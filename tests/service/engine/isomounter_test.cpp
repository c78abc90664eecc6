// The ISO mounter against the controller stand-in and the host stand-ins: what the host shows
// after the insert (an automounted path, a new CD-ROM device) is laid out while the mounter
// waits, through the virtual clock's sleep hook.
#include "isomounter.h"

#include "baselineimage.h"
#include "hosttestsupport.h"
#include "kvrtestsupport.h"
#include "platform/securitytestsupport.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

using namespace kvrtest;
using servicetest::countInLog;
using zuvotest::simCalls;
using zuvotest::simDir;
using zuvotest::writeFile;

namespace
{

// The trailing slash belongs to the match: patchBodies compares this text with the whole second
// word of a logged request.
const QString kDvd = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");
const QString kImage = QStringLiteral("http://depot/baseline.iso");
const QString kFixed = QStringLiteral("/media/wzzuvovmediaiso");

// Takes an index into the request log, read with requestCount() before the step under test, so
// that requests of earlier steps are left out. The bodies keep the order of sending, so an insert
// followed by an eject gives two entries with the eject last.
QStringList patchBodies(int from)
{
    QStringList out;
    const QStringList all = servicetest::restRequests();
    // The index runs over the whole log, not over the matches, because bodyOfRequest() is given
    // the same index.
    for (int i = from; i < all.size(); ++i)
        if (all[i].section(' ', 0, 1) == "PATCH " + kDvd)
            out << QString::fromUtf8(bodyOfRequest(i));
    return out;
}

// Lines "<source> <target>" the mount stand-in lists as mounted.
void setMounted(const QStringList& lines)
{
    // The text stands for the complete mount list, so a caller that wants /boot to stay mounted
    // has to name it again beside the new lines.
    zuvotest::setSimState("mount", "mounted", (lines.join('\n') + '\n').toUtf8());
}

void setCdroms(const QStringList& names)
{
    // Follows the layout of the kernel's cdrom info file, where the drive names stand on one line
    // separated by tabs.
    writeFile("/proc/sys/dev/cdrom/info", "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\n"
                                          "Drive Name:\t\t" +
                                              names.join('\t').toUtf8() + "\n");
}

void setDevice(const QString& name, const QByteArray& vendor, const QByteArray& model)
{
    // Each value ends in a newline, as sysfs attributes do, so the reader has to trim it before
    // comparing.
    writeFile("/sys/block/" + name + "/device/vendor", vendor + "\n");
    writeFile("/sys/block/" + name + "/device/model", model + "\n");
}

// Gives each test a host with one mounted path, /boot, and one real drive, sr0. A test then
// describes what changes after the insert, and the mounter has to tell that apart from this
// starting state.
class IsoMounterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        START_KVR(m_sim);
        // Both directories belong to kernel file systems in which ordinary files cannot be
        // created. A tmpfs over each lets setCdroms() and setDevice() write their fixtures.
        for (const char* dir : {"/proc/sys/dev", "/sys/block"})
            ASSERT_EQ(::mount("zuvo-fixture", dir, "tmpfs", 0, "mode=755"), 0)
                << dir << ": " << std::strerror(errno);
        // These entries exist before any insert, so neither /boot nor sr0 may later be taken for
        // the virtual medium.
        setMounted({"/dev/sda1 /boot"});
        setCdroms({"sr0"});
        setDevice("sr0", "Other", "DVD-RW");
        m_adapter.reset(new CKVRAdapter(QString(), false, true));
    }
    // The clock is reached through a global accessor, and its hook may hold a lambda that captured
    // locals of the finished test by reference. Clearing it keeps a later sleep from running that
    // lambda.
    void TearDown() override { servicetest::virtualClock().onSleep = nullptr; }

    // fn runs once, at the first sleep of the mounter's wait after the insert.
    void onInsert(std::function<void()> fn)
    {
        // The flag is on the heap because the hook is stored as a copyable function whose captures
        // are const; all copies share this one flag.
        auto done = std::make_shared<bool>(false);
        servicetest::virtualClock().onSleep = [fn, done](int) {
            // The flag is set before fn runs, so a sleep inside fn would not start it a second
            // time.
            if (!*done) {
                *done = true;
                fn();
            }
        };
    }

    // An image of the old layout under wz/ on the depot, and a virtual DVD device for it.
    static bool stageOldLayoutImage(VexaSim& sim, const QString& name)
    {
        // With these two settings the packages lie in wz/swpackages instead of packages, which the
        // tests check through the file names at the mount point.
        zuvotest::BaselineTree tree;
        tree.underWz = true;
        tree.newLayout = false;
        return zuvotest::BaselineImage::stage(name, tree) &&
               sim.control("vmedia.dvd device") == "ok";
    }

    static QStringList listedMountPoints(CIsoMounter& mounter)
    {
        // The count is an output listMountPoints() requires; the tests that use this helper
        // compare the paths alone.
        int count = 0;
        QStringList listed;
        mounter.listMountPoints(count, listed);
        return listed;
    }

    VexaSim m_sim;
    std::unique_ptr<CKVRAdapter> m_adapter;
};

} // namespace

// Covers both directory names that mark a baseline. The new path alone must settle the search,
// since sr9 never appears in the CD-ROM list.
TEST_F(IsoMounterTest, AutomountedPathWithABaselineIsTaken)
{
    const QStringList markers = {"packages", "wz/swpackages"};
    for (const QString& marker : markers) {
        setMounted({"/dev/sda1 /boot"});
        // replace() changes the string it is called on, hence the copy of the marker. The second
        // round gives /run/media/BASE_wz_swpackages.
        const QString path = "/run/media/BASE_" + QString(marker).replace('/', '_');
        // Capturing by reference is fine here because the hook fires inside mount(), while path
        // and marker are still alive.
        onInsert([&] {
            setMounted({"/dev/sda1 /boot", "/dev/sr9 " + path});
            QDir().mkpath(path + "/" + marker);
        });
        CIsoMounter mounter(m_adapter.get());
        const int from = requestCount();
        const qint64 slept = servicetest::virtualClock().sleptMs();
        // The old entry shows that mount() empties the list before filling it; otherwise the
        // comparison below would see two paths.
        QStringList paths = {"stale"};
        EXPECT_EQ(mounter.mount(kImage, paths, "DVD"), 0) << marker;
        EXPECT_EQ(paths, QStringList({path})) << marker;
        // The wait for the host is measured on the virtual clock, so at least 15 seconds pass for
        // the mounter without the test taking that long.
        EXPECT_GE(servicetest::virtualClock().sleptMs() - slept, 15000);
        // One insert, no eject.
        const QStringList bodies = patchBodies(from);
        ASSERT_EQ(bodies.size(), 1) << marker;
        EXPECT_TRUE(bodies[0].contains("\"Image\":\"" + kImage + "\"")) << bodies[0];
        EXPECT_TRUE(bodies[0].contains("\"Oem\"")) << bodies[0];
        EXPECT_FALSE(mounter.mountedAtFixedPoint());
    }
    // Two rounds, each listing the mount points before and after the insert, give 2 x 2 = 4
    // entries for /boot. Only the listing after the insert finds it already known, which gives 2
    // for the next message.
    EXPECT_EQ(countInLog("Inserting mountPath=/boot"), 4);
    EXPECT_EQ(countInLog("It was present before mount"), 2);
}

TEST_F(IsoMounterTest, VirtualDvdIsMountedAtTheFixedPointAndDismounted)
{
    // A new path without a baseline, and two new devices of which the second is the controller's.
    onInsert([] {
        setMounted({"/dev/sda1 /boot", "/dev/sdc1 /run/media/OTHER"});
        // The known sr0 is listed last, so a new drive has to be found by comparing names, not by
        // its position or by the number of drives.
        setCdroms({"sr1", "sr2", "sr0"});
        // sr1 has the right model but a foreign vendor, so the model alone must not be enough. sr2
        // differs from it in the vendor only.
        setDevice("sr1", "Other", "Virtual DVD-ROM");
        setDevice("sr2", "WZ", "Virtual DVD-ROM");
    });
    CIsoMounter mounter(m_adapter.get());
    QStringList paths;
    ASSERT_EQ(mounter.mount(kImage, paths, "DVD"), 0);
    // The new path without a baseline stays in the result, ahead of the fixed point, so a caller
    // cannot assume that the first path holds the packages.
    EXPECT_EQ(paths, QStringList({"/run/media/OTHER", kFixed}));
    EXPECT_TRUE(simCalls("mount").contains("-o ro,nosuid,nodev /dev/sr2 " + kFixed))
        << simCalls("mount").join('|');
    EXPECT_EQ(countInLog("Device sr1 is not an Vexa virtual device"), 1);
    EXPECT_EQ(countInLog("Mounted /dev/sr2 at " + kFixed + " successfully"), 1);
    EXPECT_TRUE(mounter.mountedAtFixedPoint());

    const int from = requestCount();
    // Dismounting takes three steps here: umount of the fixed point, an insert request with a null
    // image as the eject, and removal of the mount directory.
    EXPECT_EQ(mounter.dismount("DVD"), 0);
    EXPECT_EQ(simCalls("umount"), QStringList({kFixed}));
    EXPECT_EQ(patchBodies(from), QStringList({"{\"Image\":null}"}));
    EXPECT_FALSE(QFileInfo::exists(kFixed));

    // A retry on the same object starts with fresh lists; the flag stays set, so the dismount
    // still tries the fixed point (its failure is not looked at).
    onInsert([] {
        setMounted({"/dev/sda1 /boot", "/dev/sr9 /run/media/BASE"});
        QDir().mkpath("/run/media/BASE/packages");
    });
    // onInsert() above has only stored the hook, so this still sets the state before the insert.
    // /run/media/OTHER must be gone from it, and /run/media/BASE appears during the wait.
    setMounted({"/dev/sda1 /boot"});
    paths = QStringList({"stale"});
    ASSERT_EQ(mounter.mount(kImage, paths, "DVD"), 0);
    EXPECT_EQ(paths, QStringList({"/run/media/BASE"}));
    EXPECT_TRUE(mounter.mountedAtFixedPoint());
    EXPECT_EQ(mounter.dismount("DVD"), 0);
    EXPECT_EQ(simCalls("umount"), QStringList({kFixed, kFixed}));
}

// Once the insert was accepted, every failure in this table must return 1 and send a second
// request that ejects the medium, so that no image is left attached.
TEST_F(IsoMounterTest, FailuresAfterTheInsertEjectTheMedium)
{
    struct Case {
        const char* name;
        std::function<void()> host; // what the host shows after the insert
        const char* logged;
    } cases[] = {
        // Same count, one path replaced by another with a baseline: the device search decides.
        {"replaced path",
         [] {
             // One path before and one after: the count stays 1, so the new path is not looked at
             // even though it holds packages.
             setMounted({"/dev/sr9 /run/media/NEW"});
             QDir().mkpath("/run/media/NEW/packages");
         },
         "No new Virtual DVD-ROM devices are created"},
        // More lines, but only paths seen before.
        {"old paths only",
         [] {
             // The count rises from 1 to 2, but /boot is the path on both lines, so there is no
             // new one to take.
             setMounted({"/dev/sda1 /boot", "/dev/sda1 /boot"});
         },
         "Error in getting drive letter"},
        {"no virtual dvd",
         [] {
             setCdroms({"sr0", "sr1"});
             setDevice("sr1", "Other", "Virtual DVD-ROM");
         },
         "Device sr1 is not an Vexa virtual device"},
        {"own mount fails",
         [] {
             setCdroms({"sr0", "sr3"});
             // This vendor and model are accepted, so the mounter gets as far as its own mount
             // command, which then fails with status 32.
             setDevice("sr3", "Vexa", "Virtual DVD-ROM");
             zuvotest::setSimState("mount", "rc", "32");
         },
         "Mounting virtual media using command"},
    };
    for (const Case& c : cases) {
        // Mount list, drive list and mount status are put back for each case, since the cases
        // share one host and the hook of the previous one has changed them.
        setMounted({"/dev/sda1 /boot"});
        setCdroms({"sr0"});
        zuvotest::setSimState("mount", "rc", "0");
        onInsert(c.host);
        CIsoMounter mounter(m_adapter.get());
        const int from = requestCount();
        QStringList paths;
        EXPECT_EQ(mounter.mount(kImage, paths, "DVD"), 1) << c.name;
        EXPECT_GE(countInLog(c.logged), 1) << c.name;
        const QStringList bodies = patchBodies(from);
        // The first body is the insert, the second the eject. ASSERT, because the next line reads
        // index 1.
        ASSERT_EQ(bodies.size(), 2) << c.name;
        EXPECT_EQ(bodies[1], "{\"Image\":null}") << c.name;
        EXPECT_FALSE(mounter.mountedAtFixedPoint()) << c.name;
    }
    // One device search for each of the four cases, including the one where the longer mount list
    // held no new path.
    EXPECT_EQ(countInLog("No new mount points found, checking whether any new Virtual DVD-ROM "
                         "device is created"),
              4);
}

// The counterpart of the failures after an insert: if the controller refuses the medium, nothing
// of ours is attached, and an eject request must not be sent.
TEST_F(IsoMounterTest, RefusedInsertIsNotEjected)
{
    ASSERT_EQ(m_sim.control("kvr.vmbusy 3"), "ok");
    CIsoMounter mounter(m_adapter.get());
    QStringList paths = {"stale"};
    int from = requestCount();
    // A busy medium has its own result, 29, while the refusal with status 400 below gives the
    // general 1. The list is emptied in the busy case too.
    EXPECT_EQ(mounter.mount(kImage, paths, "DVD"), 29);
    EXPECT_TRUE(paths.isEmpty());
    EXPECT_FALSE(patchBodies(from).contains("{\"Image\":null}"));
    EXPECT_TRUE(hosttest::logged("[ERROR]", "Vexa Virtual Media is busy"));

    ASSERT_EQ(m_sim.control("rest.fault PATCH " + kDvd + " 400 3"), "ok");
    // Read again so that the check covers the requests of this second attempt alone.
    from = requestCount();
    EXPECT_EQ(mounter.mount(kImage, paths, "DVD"), 1);
    EXPECT_FALSE(patchBodies(from).contains("{\"Image\":null}"));
    // Counted over both attempts, so just one of the two refusals logs this text.
    EXPECT_EQ(countInLog("Failed to mount iso"), 1);

    // Never mounted at the fixed point: the dismount only ejects.
    from = requestCount();
    EXPECT_EQ(mounter.dismount("DVD"), 0);
    EXPECT_TRUE(simCalls("umount").isEmpty());
    EXPECT_EQ(patchBodies(from), QStringList({"{\"Image\":null}"}));
}

// The return value and the path answer different questions: false means there is no USB mount
// point at all, while true with an empty path means there are some but none holds the file.
TEST_F(IsoMounterTest, UsbMountDirectoryHoldingTheFile)
{
    QString path = "unchanged";
    EXPECT_FALSE(CIsoMounter::listUsbMountPoints(path, {"installset.json"}));
    EXPECT_TRUE(path.isEmpty());
    EXPECT_EQ(countInLog("No mount points available for usb"), 1);

    setMounted({"/dev/sda1 /boot", "/dev/sdb /media/usb1", "/dev/sdc /media/usb2"});
    // An entry whose name merely begins with the wanted one, placed in the directory that is
    // listed first.
    QDir().mkpath("/media/usb1/installset.json.d");
    QDir().mkpath("/media/usb2");
    EXPECT_EQ(CIsoMounter::findFloppyDevicePath(), "/media/usb1 /media/usb2");
    EXPECT_TRUE(CIsoMounter::listUsbMountPoints(path, {"installset.json"}));
    EXPECT_TRUE(path.isEmpty()); // a directory of that name does not count
    EXPECT_EQ(countInLog("Available mount points for usb are /media/usb1 /media/usb2"), 1);

    // The file is in the second directory, so the search has to go on after /media/usb1 yields
    // nothing.
    writeFile("/media/usb2/installset.json", "{}");
    EXPECT_TRUE(CIsoMounter::listUsbMountPoints(path, {"installset.json"}));
    EXPECT_EQ(path, "/media/usb2");
    EXPECT_FALSE(QFileInfo::exists("output.txt"));
}

// Through the stand-ins: the controller stand-in shows a staged image as the host would see it
// and the mount stand-in unpacks it.
TEST_F(IsoMounterTest, StagedImageAutomountedByTheHost)
{
    zuvotest::BaselineTree tree;
    tree.files["a.scexe"] = "fw";
    ASSERT_TRUE(zuvotest::BaselineImage::stage("sp.iso", tree));
    CIsoMounter mounter(m_adapter.get());
    const int from = requestCount();
    QStringList paths;
    ASSERT_EQ(mounter.mount("http://depot/dir/sp.iso", paths, "DVD"), 0);
    // The mount point is named after the image file without its extension; the dir/ part of the
    // address plays no role.
    ASSERT_EQ(paths, QStringList({"/run/media/sp"}));
    EXPECT_EQ(zuvotest::readFile("/run/media/sp/packages/a.scexe"), "fw");
    EXPECT_TRUE(QFileInfo("/run/media/sp/packages/x64/korm_bin_x64").isExecutable());
    EXPECT_TRUE(QFileInfo::exists("/run/media/sp/packages/korm800_b1.txt"));
    const QStringList bodies = patchBodies(from);
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_TRUE(bodies[0].contains("\"Image\":\"http://depot/dir/sp.iso\"")) << bodies[0];
    EXPECT_TRUE(bodies[0].contains("\"Oem\"")) << bodies[0];
    EXPECT_TRUE(simCalls("mount").filter("/run/media").isEmpty()); // the host's own mount

    EXPECT_EQ(mounter.dismount("DVD"), 0);
    // mid(1) drops the insert, which is also counted because from was read before the mount.
    EXPECT_EQ(patchBodies(from).mid(1), QStringList({"{\"Image\":null}"}));
    EXPECT_TRUE(simCalls("umount").isEmpty());
    // The path was mounted by the host, so the mounter runs no umount; the eject alone makes it
    // disappear.
    EXPECT_FALSE(QFileInfo::exists("/run/media/sp"));
    EXPECT_EQ(listedMountPoints(mounter), QStringList({"/boot"}));
}

// mount() blocks this thread while the tool hangs, so a second thread has to move the virtual
// clock past the limit.
TEST_F(IsoMounterTest, AHungMountEndsAtItsLimitWithNothingMountedAndTheMediumEjected)
{
    ASSERT_TRUE(stageOldLayoutImage(m_sim, "sp.iso"));
    zuvotest::setSimState("mount", "hang", "1");
    const QString hanging = simDir() + "/state/mount/hanging";
    // Once the mount hangs, the clock seam passes its limit.
    std::thread limit([&] {
        if (zuvotest::waitFor([&] { return QFileInfo::exists(hanging); },
                              std::chrono::milliseconds(60000)))
            servicetest::virtualClock().advance(300001);
    });
    CIsoMounter mounter(m_adapter.get());
    QStringList paths;
    const int from = requestCount();
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which terminates the whole process.
    EXPECT_EQ(mounter.mount("http://depot/sp.iso", paths, "DVD"), 1);
    limit.join();
    QFile::remove(simDir() + "/state/mount/hang");
    EXPECT_EQ(countInLog("Timeout occurred = 300000"), 1);
    EXPECT_EQ(countInLog("Mount command failed with status"), 1);
    EXPECT_EQ(patchBodies(from).mid(1), QStringList({"{\"Image\":null}"}));
    EXPECT_FALSE(mounter.mountedAtFixedPoint());
    EXPECT_FALSE(QFileInfo::exists(kFixed));
    EXPECT_EQ(listedMountPoints(mounter), QStringList({"/boot"}));
    // What the hung tool started went with it.
    const QByteArray child = zuvotest::readFile(hanging).trimmed();
    // The file holds a process id. An empty text would convert to 0, and the wait below would then
    // not be about the child at all.
    ASSERT_FALSE(child.isEmpty());
    EXPECT_TRUE(zuvotest::waitForProcessEnd(child.toLongLong()));
}

TEST_F(IsoMounterTest, StagedImageOnANewVirtualDvdIsMountedAtTheFixedPoint)
{
    ASSERT_TRUE(stageOldLayoutImage(m_sim, "sp.iso"));
    CIsoMounter mounter(m_adapter.get());
    QStringList paths;
    ASSERT_EQ(mounter.mount("http://depot/sp.iso", paths, "DVD"), 0);
    EXPECT_EQ(paths, QStringList({kFixed}));
    // Filtered by the mount point so that other uses of the mount command do not disturb the
    // comparison.
    EXPECT_EQ(simCalls("mount").filter(kFixed),
              QStringList({"-o ro,nosuid,nodev /dev/sr1 " + kFixed}));
    EXPECT_EQ(countInLog("Mounted /dev/sr1 at " + kFixed + " successfully"), 1);
    EXPECT_TRUE(QFileInfo::exists(kFixed + "/wz/swpackages/x64/wzkorm_bin_x64"));
    EXPECT_TRUE(QFileInfo::exists(kFixed + "/wz/swpackages/korm760_b1.txt"));

    const int from = requestCount();
    EXPECT_EQ(mounter.dismount("DVD"), 0);
    EXPECT_EQ(simCalls("umount"), QStringList({kFixed}));
    EXPECT_EQ(patchBodies(from), QStringList({"{\"Image\":null}"}));
    QStringList drives;
    CGlobal::listCdromDrives(drives);
    // The eject also takes the device away again, both from the drive list and from /sys/block,
    // leaving the starting state.
    EXPECT_EQ(drives, QStringList({"sr0"}));
    EXPECT_FALSE(QFileInfo::exists("/sys/block/sr1"));
}

// Three ways in which an accepted insert shows nothing on the host, and one refused insert. The
// first three must eject and return 1; the busy one returns 29 without an eject.
TEST_F(IsoMounterTest, NothingShownOrBusyThroughTheStandIn)
{
    ASSERT_TRUE(zuvotest::BaselineImage::stage("sp.iso", zuvotest::BaselineTree()));
    zuvotest::writeFile(zuvotest::BaselineImage::insertedImagePath("junk.iso"), "no volume");
    struct Case {
        const char* name;
        const char* control;
        const char* uri;
        int result;
        bool ejected;
    } cases[] = {
        {"no image", "vmedia.dvd auto", "http://depot/other.iso", 1, true},
        {"not an image", "vmedia.dvd auto", "http://depot/junk.iso", 1, true},
        {"host notices nothing", "vmedia.dvd none", "http://depot/sp.iso", 1, true},
        {"busy", "kvr.vmbusy on", "http://depot/sp.iso", 29, false},
    };
    // The busy case has to stay last, because nothing inside the loop switches that state off
    // again.
    for (const Case& c : cases) {
        ASSERT_EQ(m_sim.control(c.control), "ok") << c.name;
        // The log grows over all cases, so each one is judged by the difference. An accepted
        // insert leads to one fruitless device search, a refused one to none.
        const int before = countInLog("No new Virtual DVD-ROM devices are created");
        CIsoMounter mounter(m_adapter.get());
        const int from = requestCount();
        QStringList paths;
        EXPECT_EQ(mounter.mount(c.uri, paths, "DVD"), c.result) << c.name;
        EXPECT_EQ(patchBodies(from).contains("{\"Image\":null}"), c.ejected) << c.name;
        EXPECT_EQ(countInLog("No new Virtual DVD-ROM devices are created") - before,
                  c.ejected ? 1 : 0)
            << c.name;
        EXPECT_FALSE(QFileInfo::exists("/run/media/sp")) << c.name;
        EXPECT_FALSE(QFileInfo::exists("/run/media/junk")) << c.name;
    }
    ASSERT_EQ(m_sim.control("kvr.vmbusy off"), "ok");
}

// The floppy is inserted through the adapter, not the mounter; the mounter's static functions then
// have to find it beside an ordinary USB stick.
TEST_F(IsoMounterTest, InsertedFloppyIsListedAsUsbUntilEjected)
{
    setMounted({"/dev/sda1 /boot", "/dev/sdb1 /media/usb1 vfat (rw,usb)"});
    // This stick stays empty, so although it is listed first the search must pass on to the
    // floppy's folder.
    QDir().mkpath("/media/usb1");
    writeFile("/var/tmp/floppy/installset.json", "{}");
    zuvotest::writeFile(zuvotest::BaselineImage::insertedImagePath("cfg.img"), "floppy");
    ASSERT_EQ(m_sim.control("vmedia.usb /var/tmp/floppy"), "ok");
    QString etag;
    ASSERT_EQ(m_adapter->mountVirtualMedia("http://depot/cfg.img", "Floppy", etag), 0);
    QString path;
    EXPECT_TRUE(CIsoMounter::listUsbMountPoints(path, {"installset.json"}));
    EXPECT_EQ(path, "/var/tmp/floppy");
    EXPECT_EQ(countInLog("Available mount points for usb are /media/usb1 /var/tmp/floppy"), 1);

    ASSERT_EQ(m_adapter->unmountVirtualMedia("Floppy"), 0);
    // After the eject only the stick is left in the list, while the folder that played the floppy
    // keeps its content.
    EXPECT_EQ(CIsoMounter::findFloppyDevicePath(), "/media/usb1");
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/floppy/installset.json")); // the test's folder
}

// Packages taken from a mounted image are judged by the bundle's anchors, never by the image's
// own hash list: a tampered scexe and an RPM of an unknown signer fail, the others pass.
TEST_F(IsoMounterTest, PackagesFromTheMountedImageAreVerifiedByTheBundle)
{
    using namespace securitytest;
    REQUIRE_CRYPTO_LOADED();
    if (!QFileInfo("/usr/bin/rpmbuild").isExecutable())
        GTEST_SKIP() << "needs Debian's rpm (scripts/setup.sh)";
    QList<GpgKey> keys;
    QByteArray index;
    for (const char* name : {"known1", "known2", "known3", "known4"}) {
        keys << makeGpgKey(name);
        // One line for each key, its id and version separated by a space; this becomes the
        // bundle's trust.index.
        index += keys.last().id.toUtf8() + " " + keys.last().version.toUtf8() + "\n";
    }
    // Taken after the loop, since appending to the list could move its elements and leave the
    // reference dangling. Using the second of the four keys shows that a signer other than the
    // first is accepted.
    const GpgKey& known = keys[1];
    const GpgKey stranger = makeGpgKey("stranger");
    const QString rpms = kWork + "/rpms";
    QDir().mkpath(rpms);
    zuvotest::BaselineTree tree;
    tree.files["a.scexe"] = "a";
    tree.files["b.scexe"] = "b, tampered";
    tree.files["good.rpm"] = zuvotest::readFile(makeRpm(rpms, "good", &known));
    tree.files["other.rpm"] = zuvotest::readFile(makeRpm(rpms, "other", &stranger));
    // The image vouches for everything it carries.
    QByteArray own;
    for (auto it = tree.files.begin(); it != tree.files.end(); ++it)
        own += sha512Hex(it.value()) + "  " + it.key().toUtf8() + "\n";
    // Added after the loop, so the list has no line for itself. It contains the hash of the
    // tampered b.scexe, so a verifier that trusted it would pass that file.
    tree.files["trvUnsignedComponents.sha512"] = own;
    ASSERT_TRUE(zuvotest::BaselineImage::stage("sp.iso", tree));
    // The bundle lists the hash of "b" for b.scexe, while the image carries "b, tampered"; a.scexe
    // has the same content in both.
    QMap<QString, QByteArray> anchors{
        {"trust.index", index},
        {"trvUnsignedComponents.sha512",
         sha512Hex("a") + "  a.scexe\n" + sha512Hex("b") + "  b.scexe\n"}};
    for (const GpgKey& k : keys)
        anchors.insert(k.id.toUpper() + ".pub", k.publicKey);
    ASSERT_TRUE(makeBundle(kWork + "/bundle", anchors));
    ASSERT_TRUE(CSecurityUtilityLinux::registerTrustAnchors(kWork + "/bundle"));
    // Starts with an empty record of imported keys, so importKnownKeys() below does not build on
    // an earlier import.
    writeFile(CSecurityUtilityLinux::importedKeysFile(), "");

    CIsoMounter mounter(m_adapter.get());
    QStringList paths;
    ASSERT_EQ(mounter.mount("http://depot/sp.iso", paths, "DVD"), 0);
    const QString staging = "/opt/zuvo/tmp/stagingdirectory";
    QDir().mkpath(staging);
    // Copied before the dismount, which takes the mounted files away. All plain files of the
    // directory are taken, so the image's own hash list lands in staging too and must still have
    // no say.
    for (const QString& name : QDir(paths[0] + "/packages").entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(paths[0] + "/packages/" + name, staging + "/" + name)) << name;
    EXPECT_EQ(mounter.dismount("DVD"), 0);

    CSecurityUtilityLinux verifier;
    EXPECT_EQ(verifier.verifyStagedComponents(staging), 1);
    // Only b.scexe is named, so a.scexe passed by the bundle's hash.
    EXPECT_GE(
        cryptotest::logPos("The verification failed. The components not verified are=[b.scexe]."),
        0);
    EXPECT_EQ(verifier.verifyByChecksum({"a.scexe"}), 0);
    // The scexe failure stops the check before the keys: imported here for the RPMs.
    EXPECT_EQ(verifier.importKnownKeys(), 0);
    EXPECT_EQ(verifier.rpmChecksig(staging + "/good.rpm"), 0);
    // Correctly built but signed with a key that is not among the anchors, so importing the known
    // keys does not help it.
    EXPECT_EQ(verifier.rpmChecksig(staging + "/other.rpm"), 1);
    // The registration is static and not tied to the verifier object, so it is withdrawn
    // explicitly.
    CSecurityUtilityLinux::unregisterTrustAnchors();
}
