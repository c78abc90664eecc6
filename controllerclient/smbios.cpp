/*
 * Keeps one heap copy of the host's SMBIOS structures and answers queries by walking it. Load
 * fills the copy through ReadTable, LoadTable takes bytes from the caller, and both finish with
 * BuildTypeIndex; lookups go through EnsureLoaded, so the first query triggers the read. Structure
 * pointers handed out point into that copy and last until LoadTable replaces it or the object
 * dies. Getters compare a field's offset with the structure's length byte before reading it. The
 * VNIC functions find the type 42 record in g_SmbiosTable, cache a pointer into it and test a TCP
 * connection to its service address.
 */
#include "smbios.h"

#include "debuglog.h"
#include "libsupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr const char* kSmbiosImage = "/vmfs/devices/char/mem/smbios";
constexpr off_t kEntryPointSize = 31;
// Any accepted image has at least one byte after the entry point: 32 - 31 = 1.
constexpr off_t kImageMin = 32;
constexpr off_t kImageMax = 65535;
constexpr size_t kHeaderSize = 4;

// Legacy entry point in the BIOS area; this platform cannot read physical memory.
constexpr uint64_t kLegacyBase = 0xF0000;
constexpr size_t kLegacySize = 0x10000;

// Reports failure without touching the buffer, so the legacy scan in ReadTable ends with an empty
// table.
bool ReadPhysicalMemory(uint64_t, void*, size_t)
{
    return false;
}

// Assembled from single bytes because table fields may be unaligned: bytes 34 12 give 0x1234.
uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

// Built unloaded, so static initialisation does no file access.
SmbiosTable g_SmbiosTable(false);

SmbiosTable::SmbiosTable(bool load)
{
    if (load)
        Load();
}

SmbiosTable::~SmbiosTable()
{
    FreeIfNotNull(data);
    FreeIfNotNull(index);
}

// Replaces data and length but not index, which still points into the freed copy, so
// BuildTypeIndex has to follow at once, as in Load. True means that bytes were read, not that they
// hold a usable structure.
bool SmbiosTable::ReadTable()
{
    FreeIfNotNull(data);
    data = nullptr;
    length = 0;
    int fd = ::open(kSmbiosImage, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_size >= kImageMin && st.st_size <= kImageMax) {
            // Only the structures are kept: an image of 1031 bytes gives 1000, read from file
            // offset 31.
            size_t want = size_t(st.st_size - kEntryPointSize);
            uint8_t* buf = static_cast<uint8_t*>(MallocOrThrow(want));
            size_t got = 0;
            // pread may return less than asked, so the loop goes on from got. End of file or an
            // error keeps what has arrived; EINTR repeats the read.
            while (got < want) {
                ssize_t n = ::pread(fd, buf + got, want - got, off_t(kEntryPointSize + got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += size_t(n);
            }
            if (got > 0) {
                data = buf;
                length = int32_t(got);
            } else {
                FreeIfNotNull(buf);
            }
        }
        ::close(fd);
        // An image that opens settles the result, usable or not; the legacy area is tried only
        // when open fails.
        return length > 0;
    }
    uint8_t* area = static_cast<uint8_t*>(MallocOrThrow(kLegacySize));
    if (ReadPhysicalMemory(kLegacyBase, area, kLegacySize)) {
        // The last i is 65505, so the furthest byte used, i + 27, stays inside the area.
        for (size_t i = 0; i + 30 < kLegacySize && i <= 65531; ++i) {
            if (std::memcmp(area + i, "_SM_", 4) != 0 ||
                std::memcmp(area + i + 16, "_DMI_", 5) != 0)
                continue;
            uint16_t n = le16(area + i + 22);
            uint32_t at = le32(area + i + 24);
            uint8_t* buf = static_cast<uint8_t*>(MallocOrThrow(n ? n : 1));
            if (n && ReadPhysicalMemory(at, buf, n)) {
                data = buf;
                length = n;
            } else {
                FreeIfNotNull(buf);
            }
            break;
        }
    }
    FreeIfNotNull(area);
    return length > 0;
}

// A structure is usable when its header and formatted area lie inside the table.
bool SmbiosTable::Fits(const uint8_t* s) const
{
    if (!s || !data || s < data)
        return false;
    size_t at = size_t(s - data);
    size_t end = size_t(length);
    // The header must lie inside the table before s[1] may be read, so the order of the tests
    // matters. With length 100, a structure at 90 fits when s[1] is 10 and fails when it is 11.
    return at + kHeaderSize <= end && s[1] >= kHeaderSize && at + s[1] <= end;
}

const uint8_t* SmbiosTable::First() const
{
    return Fits(data) ? data : nullptr;
}

// Skips the formatted area, then looks for the two NUL bytes that close the string set. A missing
// terminator or a cut-off successor ends the walk with null.
const uint8_t* SmbiosTable::Next(const uint8_t* s) const
{
    if (!Fits(s))
        return nullptr;
    const uint8_t* end = data + length;
    const uint8_t* p = s + s[1];
    while (p + 1 < end) {
        if (p[0] == 0 && p[1] == 0) {
            // For a 4 byte structure at 0 followed by 'A', 0, 0, p stops at 5 and the next
            // structure starts at 7.
            const uint8_t* next = p + 2;
            return Fits(next) ? next : nullptr;
        }
        ++p;
    }
    return nullptr;
}

// Has to run after each change of data, because the entries point into it. count covers structures
// of all types, and a count of zero is what makes Load read again.
void SmbiosTable::BuildTypeIndex()
{
    FreeIfNotNull(index);
    index = nullptr;
    count = 0;
    if (!data || length <= 0)
        return;
    index = static_cast<const uint8_t**>(CallocOrThrow(256, sizeof(const uint8_t*)));
    for (const uint8_t* s = First(); s; s = Next(s)) {
        // Keeps the first structure of a type, so a search can start there and still meet the
        // later ones.
        if (!index[s[0]])
            index[s[0]] = s;
        ++count;
    }
}

// Does nothing once a structure has been found. A failed attempt is not remembered, so the next
// lookup tries again.
bool SmbiosTable::Load()
{
    if (count == 0) {
        ReadTable();
        BuildTypeIndex();
    }
    return count > 0;
}

// The old copy is freed before the new one is made, so table must not point into it. Null, empty
// or oversized input leaves the table empty, and the next lookup then calls Load.
bool SmbiosTable::LoadTable(const uint8_t* table, size_t size)
{
    FreeIfNotNull(data);
    data = nullptr;
    length = 0;
    if (table && size > 0 && size <= size_t(kImageMax)) {
        data = static_cast<uint8_t*>(MallocOrThrow(size));
        std::memcpy(data, table, size);
        length = int32_t(size);
    }
    BuildTypeIndex();
    return count > 0;
}

bool SmbiosTable::EnsureLoaded()
{
    return count > 0 || Load();
}

const uint8_t* SmbiosTable::Find(int type, int instance)
{
    if (type < 0 || type > 255 || instance < 0 || !EnsureLoaded())
        return nullptr;
    // Other types may lie between the matches and are passed over. seen advances only on a type
    // match, so instance 0 is the first match and instance 1 the second.
    const uint8_t* s = index ? index[type] : First();
    int seen = 0;
    for (; s; s = Next(s))
        if (s[0] == type && seen++ == instance)
            return s;
    return nullptr;
}

// Handles are not indexed, so this walks the table from the start; the first match wins if a
// handle occurs twice.
const uint8_t* SmbiosTable::FindByHandle(uint16_t handle)
{
    if (!EnsureLoaded())
        return nullptr;
    for (const uint8_t* s = First(); s; s = Next(s))
        if (le16(s + 2) == handle)
            return s;
    return nullptr;
}

std::vector<const uint8_t*> SmbiosTable::FindAll(int type)
{
    std::vector<const uint8_t*> out;
    if (type < 0 || type > 255 || !EnsureLoaded())
        return out;
    for (const uint8_t* s = index ? index[type] : First(); s; s = Next(s))
        if (s[0] == type)
            out.push_back(s);
    return out;
}

int SmbiosTable::Count(int type)
{
    return int(FindAll(type).size());
}

// The word at offset 4 tells the kinds apart and ends at byte 5, hence the length of at least 6.
std::vector<const uint8_t*> SmbiosTable::FindAllOem216(uint16_t kind)
{
    std::vector<const uint8_t*> out;
    for (const uint8_t* s : FindAll(216))
        if (s[1] >= 6 && le16(s + 4) == kind)
            out.push_back(s);
    return out;
}

// instance counts only structures of this kind, not all of type 216.
const uint8_t* SmbiosTable::FindOem216(uint16_t kind, int instance)
{
    std::vector<const uint8_t*> all = FindAllOem216(kind);
    return instance >= 0 && size_t(instance) < all.size() ? all[size_t(instance)] : nullptr;
}

int SmbiosTable::CountOem216(uint16_t kind)
{
    return int(FindAllOem216(kind).size());
}

// The pointers lead to 16 byte entries inside the structures, not to structures, so they must not
// be passed to GetString or Next.
std::vector<const uint8_t*> SmbiosTable::ListOem229Entries()
{
    std::vector<const uint8_t*> out;
    for (const uint8_t* s : FindAll(229)) {
        if (s[1] < 20)
            continue;
        // Whole entries only: a length of 40 gives (40 - 4) / 16 = 2 and leaves the last 4 bytes
        // out.
        size_t n = (size_t(s[1]) - 4) / 16;
        for (size_t i = 0; i < n; ++i)
            out.push_back(s + 4 + 16 * i);
    }
    return out;
}

const uint8_t* SmbiosTable::FindOem229Entry(uint32_t tag)
{
    // The tag matches in either byte order, so callers need not know which one the table uses.
    uint32_t swapped = __builtin_bswap32(tag);
    for (const uint8_t* e : ListOem229Entries()) {
        uint32_t v = le32(e);
        if (v == tag || v == swapped)
            return e;
    }
    return nullptr;
}

// Strings follow the formatted area and count from 1; number 0 means no string. With "AB", 0,
// "CD", 0, 0 after the area, 2 gives "CD" and 3 gives an empty result.
LibString SmbiosTable::GetString(const uint8_t* s, int number) const
{
    LibString out;
    if (!Fits(s) || number <= 0)
        return out;
    const uint8_t* end = data + length;
    const uint8_t* p = s + s[1];
    // An empty string closes the set, so the loop stops there instead of running into the next
    // structure.
    for (int i = 1; p < end && *p; ++i) {
        const uint8_t* q = p;
        while (q < end && *q)
            ++q;
        if (q >= end)
            return out; // a string set without its final NUL
        if (i == number) {
            out.AssignBytes(p, uint32_t(q - p));
            return out;
        }
        p = q + 1;
    }
    return out;
}

// A string field is read only when it lies inside the formatted area.
LibString SmbiosTable::StringAt(int type, size_t offset, size_t minLength)
{
    const uint8_t* s = Find(type, 0);
    if (!s || s[1] <= offset || s[1] <= minLength)
        return LibString();
    return GetString(s, s[offset]);
}

namespace
{
// Zero also stands for a missing structure or a field beyond its length, so callers cannot tell
// these from a stored zero.
int byteAt(const uint8_t* s, size_t off)
{
    return s && s[1] > off ? s[off] : 0;
}
} // namespace

LibString SmbiosTable::GetBiosVendor()
{
    return StringAt(0, 4);
}
LibString SmbiosTable::GetBiosVersion()
{
    return StringAt(0, 5);
}
LibString SmbiosTable::GetBiosReleaseDate()
{
    return StringAt(0, 8);
}
int SmbiosTable::GetBiosMajorRelease()
{
    return byteAt(Find(0, 0), 20);
}
int SmbiosTable::GetBiosMinorRelease()
{
    return byteAt(Find(0, 0), 21);
}
int SmbiosTable::GetEcMajorRelease()
{
    return byteAt(Find(0, 0), 22);
}
int SmbiosTable::GetEcMinorRelease()
{
    return byteAt(Find(0, 0), 23);
}
LibString SmbiosTable::GetSystemManufacturer()
{
    return StringAt(1, 4);
}
LibString SmbiosTable::GetSystemProductName()
{
    return StringAt(1, 5);
}
LibString SmbiosTable::GetSystemVersion()
{
    return StringAt(1, 6);
}
LibString SmbiosTable::GetSystemSerialNumber()
{
    return StringAt(1, 7);
}

// Never returns null: a structure too short for offsets 8 to 23 gives the static zero block. The
// caller owns neither result.
const uint8_t* SmbiosTable::GetSystemUuid()
{
    static const uint8_t kNone[16] = {};
    const uint8_t* s = Find(1, 0);
    return s && s[1] >= 24 ? s + 8 : kNone;
}

LibString SmbiosTable::GetSystemSkuNumber()
{
    return StringAt(1, 25);
}
LibString SmbiosTable::GetSystemFamily()
{
    return StringAt(1, 26);
}
LibString SmbiosTable::GetBoardManufacturer()
{
    return StringAt(2, 4);
}
LibString SmbiosTable::GetBoardProduct()
{
    return StringAt(2, 5);
}
LibString SmbiosTable::GetBoardVersion()
{
    return StringAt(2, 6);
}
LibString SmbiosTable::GetBoardSerialNumber()
{
    return StringAt(2, 7);
}
LibString SmbiosTable::GetChassisManufacturer()
{
    return StringAt(3, 4);
}
LibString SmbiosTable::GetChassisSerialNumber()
{
    return StringAt(3, 7);
}
LibString SmbiosTable::GetChassisAssetTag()
{
    return StringAt(3, 8);
}
const uint8_t* SmbiosTable::FindOem193()
{
    return Find(193, 0);
}
LibString SmbiosTable::GetOem193Text7()
{
    return StringAt(193, 7, 7);
}
LibString SmbiosTable::GetOem193Text8()
{
    return StringAt(193, 8, 8);
}
LibString SmbiosTable::GetOem195Text()
{
    return StringAt(195, 4);
}

uint16_t SmbiosTable::GetOem195Word()
{
    const uint8_t* s = Find(195, 0);
    return s && s[1] > 6 ? le16(s + 5) : 0;
}

// A word of 0x1234 becomes "!1234"; zero, which also means that the field is absent, gives an
// empty string.
LibString SmbiosTable::GetOem195Tag()
{
    uint16_t w = GetOem195Word();
    return w ? LibString::Formatted("!%04X", w) : LibString();
}

// A kind 8 structure decides the answer once found, even when it is too short for the field. Only
// without one does type 193 serve, for index 0 to 5.
LibString SmbiosTable::GetOem216Kind8Text(int index)
{
    if (index < 0)
        return LibString();
    if (const uint8_t* s = FindOem216(8, index))
        return s[1] > 6 ? GetString(s, s[6]) : LibString();
    if (index <= 5) {
        const uint8_t* s = Find(193, 0);
        // One test covers the largest index: 22 + 5 = 27.
        if (s && s[1] > 27)
            return GetString(s, s[22 + index]);
    }
    return LibString();
}

// Chooses its source like GetOem216Kind8Text, but the byte orders differ: high byte first in the
// kind 8 structure, low byte first in type 193, where index 5 reads bytes 20 and 21.
uint16_t SmbiosTable::GetOem216Kind8Word(int index)
{
    if (index < 0)
        return 0;
    if (const uint8_t* s = FindOem216(8, index))
        return s[1] > 11 ? uint16_t(s[10] * 256 + s[11]) : 0;
    if (index <= 5) {
        const uint8_t* s = Find(193, 0);
        if (s && s[1] > 27)
            return le16(s + 10 + 2 * index);
    }
    return 0;
}

// Type 193 is asked only when no kind 4 structure exists, not when the one found is too short.
LibString SmbiosTable::GetOem216Kind4Text()
{
    if (const uint8_t* s = FindOem216(4, 0))
        return s[1] > 7 ? GetString(s, s[7]) : LibString();
    return StringAt(193, 9, 9);
}

LibString SmbiosTable::GetOem216Kind3Text()
{
    if (const uint8_t* s = FindOem216(3, 0))
        return s[1] > 7 ? GetString(s, s[7]) : LibString();
    return StringAt(193, 6);
}

LibString SmbiosTable::GetBiosReleaseText()
{
    if (const uint8_t* s = FindOem216(1, 0)) {
        LibString t = s[1] > 7 ? GetString(s, s[7]) : LibString();
        // A text such as "v2.10 " passes, with v at 0, the dot at 2 and the space at 5; the
        // version is the four characters between.
        if (t.length >= 6 && t.data[0] == 'v' && t.data[2] == '.' && t.data[5] == ' ')
            return LibString::Substring(t, 1, 4);
    }
    const uint8_t* s = Find(0, 0);
    // Numbers 2 and 5 print as 2.05. SMBIOS uses 255 for a release number that is not supported,
    // so it is left out along with 0.
    if (s && s[1] > 21 && s[20] >= 1 && s[20] <= 254)
        return LibString::Formatted("%d.%02d", s[20], s[21]);
    return LibString();
}

LibString SmbiosTable::GetOem216Kind9Version()
{
    const uint8_t* s = FindOem216(9, 0);
    if (!s || s[1] < 17)
        return LibString();
    // High byte first: bytes 01 02 print as 0102. The last word ends at offset 16, hence the
    // length of 17.
    auto be = [s](size_t off) { return unsigned(s[off] << 8 | s[off + 1]); };
    return LibString::Formatted("%04x.%04x.%04x.%04x", be(9), be(11), be(13), be(15));
}

uint8_t SmbiosTable::GetTrustedModuleFlags()
{
    return uint8_t(byteAt(Find(224, 0), 4));
}

bool SmbiosTable::IsTrustedModulePresent()
{
    const uint8_t* s = Find(224, 0);
    return s && (byteAt(s, 4) & 1);
}

// Mask 3 accepts bit 0 or bit 1, so flags of 2 give true here while IsTrustedModulePresent gives
// false.
bool SmbiosTable::HasTrustedModuleFlags01()
{
    return (GetTrustedModuleFlags() & 3) != 0;
}
bool SmbiosTable::TrustedModuleFlag1()
{
    return (GetTrustedModuleFlags() & 2) != 0;
}
bool SmbiosTable::TrustedModuleFlag2()
{
    return (GetTrustedModuleFlags() & 4) != 0;
}
bool SmbiosTable::TrustedModuleFlag3()
{
    return (GetTrustedModuleFlags() & 8) != 0;
}

// Only the low four bits count: 0x23 gives 3.
uint8_t SmbiosTable::GetTrustedModuleByte6()
{
    const uint8_t* s = Find(224, 0);
    return s && s[1] > 6 ? uint8_t(s[6] & 0x0F) : 0;
}

bool SmbiosTable::IsTrustedModuleByte6Three()
{
    return GetTrustedModuleByte6() == 3;
}

bool IsTrustedModulePresent()
{
    return g_SmbiosTable.IsTrustedModulePresent();
}

bool HasTrustedModuleFlags01()
{
    return g_SmbiosTable.HasTrustedModuleFlags01();
}

namespace Vexa
{
namespace VNIC
{

namespace
{

// Offsets in the Redfish-over-IP protocol data.
constexpr size_t kHostAddressFormat = 17, kHostAddress = 18, kServiceAddressFormat = 51,
                 kServiceAddress = 52, kServicePort = 84, kHostNameLength = 90, kHostName = 91;
// Reaches the first host name byte at offset 91, so every fixed offset above can be read once a
// record has passed this size.
constexpr size_t kProtocolMinData = 92;
constexpr uint8_t kNetworkHostInterface = 0x40;
constexpr uint8_t kRedfishOverIp = 4;
constexpr int kConnectWaitSeconds = 10;

const uint8_t* g_record = nullptr;
// Points into g_SmbiosTable's copy. Non-null means that Exists has checked the record and
// g_protocolLength is at least 92.
const uint8_t* g_protocol = nullptr;
uint8_t g_protocolLength = 0;
bool g_tested = false;
bool g_ready = false;

LibString addressText(uint8_t format, const uint8_t* a)
{
    if (format == 1)
        return LibString::Formatted("%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    if (format == 2) {
        char buf[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, a, buf, sizeof buf))
            return LibString("[0::0]");
        return LibString(buf);
    }
    return LibString();
}

// Needs g_protocol, so ReadyToUse calls Exists first. Only the TCP connection is tried; nothing is
// sent.
bool TestConnect()
{
    const uint8_t* d = g_protocol;
    uint16_t port = le16(d + kServicePort);
    if (port == 0)
        port = 443;
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t len = 0;
    int family = 0;
    if (d[kServiceAddressFormat] == 1) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        std::memcpy(&in->sin_addr, d + kServiceAddress, 4);
        len = sizeof *in;
        family = AF_INET;
    } else if (d[kServiceAddressFormat] == 2) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        std::memcpy(&in6->sin6_addr, d + kServiceAddress, 16);
        len = sizeof *in6;
        family = AF_INET6;
    } else {
        return false;
    }
    // Non-blocking, so that select can limit the wait to kConnectWaitSeconds.
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ready = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        ready = true;
    } else if (errno == EINPROGRESS) {
        fd_set w, x;
        FD_ZERO(&w);
        FD_ZERO(&x);
        FD_SET(fd, &w);
        FD_SET(fd, &x);
        timeval tv{kConnectWaitSeconds, 0};
        int n = ::select(fd + 1, nullptr, &w, &x, &tv);
        // select counts each set, so a socket that is both writable and in the exception set gives
        // 2 and is not ready; 0 is the time-out.
        ready = n == 1 && FD_ISSET(fd, &w);
        // A refused connection also reports writable; its pending error tells them apart.
        if (ready) {
            int err = 0;
            socklen_t el = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0)
                ready = false;
        }
    }
    ::close(fd);
    return ready;
}

} // namespace

// Success is cached through g_protocol; a failure is not, so the next call searches again.
bool Exists()
{
    if (g_protocol)
        return true;
    const uint8_t* s = g_SmbiosTable.Find(42, 0);
    g_record = s;
    if (!s)
        return false;
    size_t formatted = s[1];
    // s[5] is the length of the interface data starting at offset 6. The protocol count follows
    // it, then the records: n = 9 puts them at 15 and 16.
    size_t n = formatted > 5 ? s[5] : 0;
    if (formatted <= 6 || s[4] != kNetworkHostInterface || n <= 7 || s[6] != 2 ||
        6 + n >= formatted) {
        g_record = nullptr;
        return false;
    }
    size_t records = s[6 + n];
    size_t at = 7 + n;
    for (size_t i = 0; i < records && at + 2 <= formatted; ++i) {
        uint8_t type = s[at];
        uint8_t dlen = s[at + 1];
        if (at + 2 + dlen > formatted)
            break;
        const uint8_t* d = s + at + 2;
        // The length test comes first, so that offset 51 is known to exist. Records with another
        // address format are passed over.
        if (type == kRedfishOverIp && dlen >= kProtocolMinData && d[kServiceAddressFormat] == 1) {
            g_protocol = d;
            g_protocolLength = dlen;
            return true;
        }
        at += 2 + size_t(dlen);
    }
    WZE_LOG(DBG_ERROR, "Vexa::VNIC::Exists: No IPv4 protocol\n");
    g_record = nullptr;
    return false;
}

// Either outcome is kept, a missing adapter included, until recheck or Forget clears g_tested.
bool ReadyToUse(bool recheck)
{
    if (recheck)
        g_tested = false;
    if (g_tested)
        return g_ready;
    g_tested = true;
    g_ready = false;
    if (!Exists())
        return false;
    WZE_LOG(DBG_DETAIL, "Vexa::VNIC::ReadyToUse: Checking VNIC\n");
    if (TestConnect()) {
        WZE_LOG(DBG_DETAIL, "Vexa::VNIC::ReadyToUse: VNIC is ready\n");
        g_ready = true;
    } else {
        WZE_LOG(DBG_ERROR, "Vexa::VNIC::ReadyToUse: Can't connect using VNIC!\n");
    }
    return g_ready;
}

LibString ServiceAddress()
{
    if (!Exists())
        return LibString();
    return addressText(g_protocol[kServiceAddressFormat], g_protocol + kServiceAddress);
}

LibString HostAddress()
{
    if (!Exists())
        return LibString();
    return addressText(g_protocol[kHostAddressFormat], g_protocol + kHostAddress);
}

LibString ServiceHostName()
{
    LibString out;
    if (!Exists())
        return out;
    // The length byte may claim more than the record holds: with 100 bytes and n = 20, 91 + 20 is
    // too much and n becomes 9. The subtraction cannot wrap, since Exists takes no record under 92
    // bytes.
    size_t n = g_protocol[kHostNameLength];
    // The name must lie inside the protocol record.
    if (kHostName + n > g_protocolLength)
        n = g_protocolLength - kHostName;
    out.AssignBytes(g_protocol + kHostName, uint32_t(n));
    return out;
}

uint16_t ServicePort()
{
    if (!Exists())
        return 443;
    return le16(g_protocol + kServicePort);
}

// -33 means no usable record, -4 a record whose address took no connection. The first call may
// wait for the connection test.
int GetStatus()
{
    if (!Exists())
        return -33;
    return ReadyToUse(false) ? 0 : -4;
}

// The connection result goes too, so the next ReadyToUse connects again.
void Forget()
{
    g_record = nullptr;
    g_protocol = nullptr;
    g_protocolLength = 0;
    g_tested = false;
    g_ready = false;
}

} // namespace VNIC
} // namespace Vexa
