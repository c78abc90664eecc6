/*
 * Turns changes of a virtual media device into files for the host side of the simulation: mount
 * listings, unpacked images and drive entries. A change enters at vmediaChanged, which under one
 * mutex first takes back what the same key showed and then, if an image is set, picks a form from
 * the image's suffix, the device's media types and the current switches. Each insert is recorded
 * by key, so an eject undoes the form that was used even if the switches have changed since. Two
 * control commands, registered during static initialisation, set the switches for later inserts.
 */
#include "vmedia.h"

#include "service.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexad
{

namespace
{

namespace fs = std::filesystem;

constexpr const char* kCdromInfo = "/proc/sys/dev/cdrom/info";
constexpr const char* kSysBlock = "/sys/block";
constexpr const char* kDriveNameLabel = "drive name:";

// An entry is stored only for an insert that was carried out, so hide finds nothing to undo after
// a refused one.
struct Shown {
    std::string mode; // "auto", "device", "usb"
    std::string path; // mount path (auto, usb)
    std::string dev;  // device name srN (auto, device)
};

// The mutex guards all other members. show, hide and freeDevice take the state by reference and
// don't lock, so their caller must hold it.
struct State {
    std::mutex mutex;
    std::string dvdMode = "auto";
    // A path in mode auto, a device name in mode device; empty means a default is worked out at
    // insert time.
    std::string dvdArg;
    std::string usbPath = "/media/usb0";
    std::map<std::string, Shown> shown; // by device resource key
};

// A function static is built on first use, so it doesn't depend on the order in which static
// objects are initialised.
State& state()
{
    static State s;
    return s;
}

std::string simDir()
{
    const char* d = std::getenv("ZUVO_SIM_DIR");
    return d && *d ? d : "/sim";
}

std::string mountState()
{
    return simDir() + "/state/mount";
}

// Leaves *out untouched when the file can't be opened, which lets addListing treat a missing list
// as an empty one.
bool readText(const std::string& path, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// Written beside and renamed, so the mount stand-in never reads half a file.
bool writeText(const std::string& path, const std::string& text)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // The temporary file sits in the target's own folder because rename can't cross file systems.
    const std::string tmp = path + ".vexad";
    {
        // The inner scope closes the stream, and so flushes it, before the rename puts the file in
        // place.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!(out << text))
            return false;
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// A final newline gives no extra empty entry, so callers can rebuild a text by adding one newline
// to each line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Counts from 0 over words split at white space: in "/dev/sr0 /media/x" index 1 is "/media/x". Too
// few words give an empty string.
std::string field(const std::string& line, int index)
{
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= index; ++i)
        if (!(in >> f))
            return std::string();
    return f;
}

void addListing(const std::string& line)
{
    std::string text;
    readText(mountState() + "/mounted", &text);
    // Without this, a last line that lacks its newline would run into the new entry.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    writeText(mountState() + "/mounted", text + line + "\n");
}

// Compares the whole second word, so dropping "/media/a" keeps "/media/ab". Every line with that
// target goes, not just the first.
void dropListing(const std::string& target)
{
    std::string text, kept;
    if (!readText(mountState() + "/mounted", &text))
        return;
    for (const std::string& l : lines(text))
        if (field(l, 1) != target)
            kept += l + "\n";
    writeText(mountState() + "/mounted", kept);
}

// Only the test's own file systems over these paths are written, never the host's.
bool isOverlay(const char* path, long hostMagic)
{
    struct statfs s;
    // A failed statfs counts as no overlay, so nothing is written when the file system can't be
    // determined.
    return ::statfs(path, &s) == 0 && long(s.f_type) != hostMagic;
}

// Also hands back the raw text in *info, which writeDrives needs to keep the other lines. A line
// "drive name:\tsr1\tsr0" gives sr1, then sr0; an unreadable file gives no drives.
std::vector<std::string> cdromDrives(std::string* info)
{
    std::vector<std::string> drives;
    if (!readText(kCdromInfo, info))
        return drives;
    for (const std::string& l : lines(*info)) {
        std::string low;
        for (char ch : l)
            low += char(std::tolower(static_cast<unsigned char>(ch)));
        if (low.compare(0, std::string(kDriveNameLabel).size(), kDriveNameLabel) != 0)
            continue;
        std::istringstream in(l.substr(l.find(':') + 1));
        for (std::string d; in >> d;)
            drives.push_back(d);
    }
    return drives;
}

void writeDrives(const std::string& oldInfo, const std::vector<std::string>& drives)
{
    std::string names;
    for (const std::string& d : drives)
        names += "\t" + d;
    const std::string nameLine = "drive name:\t" + names;
    std::string text;
    bool replaced = false;
    for (const std::string& l : lines(oldInfo)) {
        std::string low;
        for (char ch : l)
            low += char(std::tolower(static_cast<unsigned char>(ch)));
        // Only the first matching line is replaced; the others are copied as they are.
        if (!replaced &&
            low.compare(0, std::string(kDriveNameLabel).size(), kDriveNameLabel) == 0) {
            text += nameLine + "\n";
            replaced = true;
        } else {
            text += l + "\n";
        }
    }
    // With no such line in the old text, for example when the file was missing, a minimal file is
    // written instead.
    if (!replaced)
        text = "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\n" + nameLine + "\n";
    writeText(kCdromInfo, text);
}

// The lowest srN that neither the host lists nor this stand-in shows.
std::string freeDevice(State& s)
{
    std::string info;
    const std::vector<std::string> listed = cdromDrives(&info);
    std::set<std::string> used(listed.begin(), listed.end());
    // An automounted image has its device name only in this record, not in the drive list or under
    // /sys/block, so without this step the name could be given out twice.
    for (const auto& e : s.shown)
        used.insert(e.second.dev);
    // With sr0 listed by the host and sr1 recorded here, the loop passes both and returns sr2,
    // provided /sys/block has no sr2.
    for (int n = 0;; ++n) {
        const std::string name = "sr" + std::to_string(n);
        if (!used.count(name) && !fs::exists(std::string(kSysBlock) + "/" + name))
            return name;
    }
}

// Runs xorriso in a child process and waits for it, so the caller's lock is held for the whole
// extraction. Only a normal exit with code 0 counts as success; a death by signal or the 127 of a
// failed exec is a failure.
bool unpack(const std::string& image, const std::string& target)
{
    std::error_code ec;
    fs::create_directories(target, ec);
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The tool gets /dev/null for its standard streams, so it can't read the daemon's input or
        // mix its messages into the daemon's output.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execlp("xorriso", "xorriso", "-osirrox", "on", "-indev", image.c_str(), "-extract", "/",
                 target.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Removes the contents but keeps the directory itself.
void emptyDirectory(const std::string& dir)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        fs::remove_all(e.path(), ec);
}

bool hasMediaType(const Json::Value& device, const std::set<std::string>& types)
{
    for (const Json::Value& t : device["MediaTypes"])
        if (t.isString() && types.count(t.asString()))
            return true;
    return false;
}

// The file name the URI ends in; empty when it is not a plain name.
std::string imageName(const std::string& uri)
{
    // The query and fragment are cut first because they may contain slashes: ".../a.iso?p=/x" must
    // give "a.iso", not "x".
    std::string path = uri.substr(0, uri.find_first_of("?#"));
    // Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole text is the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
        return std::string();
    return name;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void show(State& s, const std::string& key, const Json::Value& device, const std::string& uri)
{
    const std::string name = imageName(uri);
    // The suffix and the device's media types must agree; an .iso in a floppy device is refused.
    const bool dvd = endsWith(name, ".iso") && hasMediaType(device, {"CD", "DVD"});
    const bool floppy = endsWith(name, ".img") && hasMediaType(device, {"Floppy", "USBStick"});
    if (!dvd && !floppy) {
        serviceLog("vmedia", "not shown " + (name.empty() ? uri : name));
        return;
    }
    const std::string image = simDir() + "/state/vmedia/images/" + name;
    if (!fs::is_regular_file(image)) {
        serviceLog("vmedia", "no image " + name);
        return;
    }
    Shown shown;
    if (floppy) {
        shown.mode = "usb";
        shown.path = s.usbPath;
        std::error_code ec;
        fs::create_directories(shown.path, ec);
        addListing("/dev/sdu1 " + shown.path + " vfat (rw,usb)");
        s.shown[key] = shown;
        serviceLog("vmedia", "shown usb " + shown.path + " " + name);
        return;
    }
    if (s.dvdMode == "none") {
        serviceLog("vmedia", "not shown " + name + " (none)");
        return;
    }
    shown.mode = s.dvdMode;
    // A free name is also picked in mode auto, where it serves only as the source column of the
    // mount listing.
    shown.dev = s.dvdMode == "device" && !s.dvdArg.empty() ? s.dvdArg : freeDevice(s);
    if (s.dvdMode == "auto") {
        // Cutting the four characters of ".iso" turns "disk.iso" into "/run/media/disk".
        shown.path = s.dvdArg.empty() ? "/run/media/" + name.substr(0, name.size() - 4) : s.dvdArg;
        if (!unpack(image, shown.path)) {
            // A failed run may have extracted some files; they must not look like a mounted image.
            emptyDirectory(shown.path);
            serviceLog("vmedia", "not shown " + name + " (xorriso failed)");
            return;
        }
        addListing("/dev/" + shown.dev + " " + shown.path);
        s.shown[key] = shown;
        serviceLog("vmedia", "shown auto " + shown.path + " " + name);
        return;
    }
    // Checked before the first write, so a refusal leaves no half-made device behind.
    if (!isOverlay("/proc/sys/dev", PROC_SUPER_MAGIC) || !isOverlay(kSysBlock, SYSFS_MAGIC)) {
        serviceLog("vmedia", "not shown " + name + " (no overlays of /proc/sys/dev, /sys/block)");
        return;
    }
    std::string info;
    std::vector<std::string> drives = cdromDrives(&info);
    // The new drive goes in front of those already listed, whose order is kept.
    drives.insert(drives.begin(), shown.dev);
    writeDrives(info, drives);
    const std::string sys = std::string(kSysBlock) + "/" + shown.dev + "/device/";
    writeText(sys + "vendor", setting("vmedia.vendor", "WZ") + "\n");
    writeText(sys + "model", "Virtual DVD-ROM\n");
    writeText(mountState() + "/devices/" + shown.dev, image + "\n");
    s.shown[key] = shown;
    serviceLog("vmedia", "shown device " + shown.dev + " " + name);
}

// Does nothing for an unknown key, so vmediaChanged can call it before every insert.
void hide(State& s, const std::string& key)
{
    auto it = s.shown.find(key);
    if (it == s.shown.end())
        return;
    // Copied because erase destroys the map entry that the iterator points to.
    const Shown shown = it->second;
    s.shown.erase(it);
    std::error_code ec;
    if (shown.mode == "usb") {
        // Only the listing goes; the folder and its files stay.
        dropListing(shown.path);
        serviceLog("vmedia", "ejected " + shown.path);
        return;
    }
    if (shown.mode == "auto") {
        dropListing(shown.path);
        // Here the mount path itself is removed with everything unpacked in it.
        fs::remove_all(shown.path, ec);
        serviceLog("vmedia", "ejected " + shown.path);
        return;
    }
    std::string info;
    // The list is read afresh, so drives added since the insert are kept.
    std::vector<std::string> drives = cdromDrives(&info);
    std::vector<std::string> kept;
    for (const std::string& d : drives)
        if (d != shown.dev)
            kept.push_back(d);
    writeDrives(info, kept);
    fs::remove_all(std::string(kSysBlock) + "/" + shown.dev, ec);
    fs::remove(mountState() + "/devices/" + shown.dev, ec);
    serviceLog("vmedia", "ejected " + shown.dev);
}

// The constructor of the static g_install registers both commands. Each checks its arguments
// before locking, so a rejected command changes nothing.
struct Install {
    Install()
    {
        registerControl("vmedia.dvd", [](const std::string& args) {
            std::istringstream in(args);
            std::string mode, arg;
            in >> mode >> arg;
            if (mode != "auto" && mode != "device" && mode != "none")
                return std::string("error: vmedia.dvd auto [PATH] | device [srN] | none");
            // The name becomes a path component under /sys/block, so a slash is refused.
            if (mode == "device" && !arg.empty() &&
                (arg.compare(0, 2, "sr") != 0 || arg.find('/') != std::string::npos))
                return std::string("error: vmedia.dvd device srN");
            if (mode == "auto" && !arg.empty() && arg[0] != '/')
                return std::string("error: vmedia.dvd auto /PATH");
            std::lock_guard<std::mutex> lock(state().mutex);
            state().dvdMode = mode;
            state().dvdArg = arg;
            return std::string("ok");
        });
        registerControl("vmedia.usb", [](const std::string& args) {
            const std::string path = field(args, 0);
            if (path.empty() || path[0] != '/')
                return std::string("error: vmedia.usb /PATH");
            std::lock_guard<std::mutex> lock(state().mutex);
            state().usbPath = path;
            return std::string("ok");
        });
    }
} const g_install;

} // namespace

void vmediaChanged(const std::string& key, const Json::Value& device)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Anything but a non-empty string, such as null or a missing member, counts as an eject.
    const bool inserted = device["Image"].isString() && !device["Image"].asString().empty();
    // A new insert replaces what the device showed before.
    hide(s, key);
    if (inserted)
        show(s, key, device, device["Image"].asString());
}

} // namespace vexad
