// The SMBIOS table from the hypervisor's image file: the entry point skipped, the structure
// walk and its bounds, the accessors, the trusted-module record and the host-interface NIC.
#include "smbios.h"

#include "debuglog.h"
#include "sandboxtest.h"

#include <QDir>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

const QString kImage = "/vmfs/devices/char/mem/smbios";

using Bytes = std::vector<uint8_t>;

// One structure: formatted area (type, length and handle filled in) and its strings.
Bytes structure(uint8_t type, uint16_t handle, Bytes formatted,
                const std::vector<std::string>& strings = {})
{
    // The length byte counts the four header bytes and the formatted area but not the strings, and
    // the handle is stored low byte first: 0x0021 becomes 21 00. The length has to fit one byte,
    // so the formatted area may have at most 251 bytes; the largest one here, from hostInterface,
    // has 113 and gives 117.
    Bytes s{type, uint8_t(4 + formatted.size()), uint8_t(handle), uint8_t(handle >> 8)};
    s.insert(s.end(), formatted.begin(), formatted.end());
    for (const std::string& t : strings) {
        s.insert(s.end(), t.begin(), t.end());
        s.push_back(0);
    }
    // The walk finds the end of a structure by two NULs in a row. With strings, the last string's
    // own NUL is the first of them; without strings, this line supplies it.
    if (strings.empty())
        s.push_back(0);
    s.push_back(0);
    return s;
}

// Writes the structures directly behind the entry point, in the given order. padTo is the size of
// the whole image including the 31 skipped bytes; with 0 the image ends at the last structure's
// final byte, which the test of the unterminated string depends on.
void writeImage(const std::vector<Bytes>& structures, size_t padTo = 0)
{
    QByteArray image(31, '\x5f'); // the entry point, which the reader skips
    for (const Bytes& s : structures)
        image.append(reinterpret_cast<const char*>(s.data()), int(s.size()));
    if (padTo > size_t(image.size()))
        image.append(QByteArray(int(padTo - size_t(image.size())), '\0'));
    QDir().mkpath("/vmfs/devices/char/mem");
    zuvotest::writeFile(kImage, image);
}

// The formatted area starts at offset 4, so the flags land at offset 4 and 0x13 at offset 6.
// GetTrustedModuleByte6 is expected to give 3 for it: the bit worth 0x10 is not part of the
// result.
Bytes tpm(uint8_t flags)
{
    return structure(224, 0x30, {flags, 0, 0x13});
}

TEST(Smbios, TrustedModuleFlagFromType224)
{
    ZUVO_REQUIRE_SANDBOX();
    struct Case {
        const char* name;
        std::vector<Bytes> table;
        bool present;
        bool flags01;
    } cases[] = {
        {"bit 0", {structure(0, 1, {1, 2, 0, 0}, {"Maker", "1.0"}), tpm(1)}, true, true},
        {"bit 1 only", {tpm(2)}, false, true},
        {"no bits", {tpm(0)}, false, false},
        {"no type 224", {structure(1, 1, {1, 2, 3, 4})}, false, false},
    };
    // Presence needs bit 0, while the second query accepts either of the two low bits. Flags of 2
    // tell them apart: not present, but flagged.
    for (const Case& c : cases) {
        writeImage(c.table);
        SmbiosTable t(true);
        EXPECT_EQ(t.IsTrustedModulePresent(), c.present) << c.name;
        EXPECT_EQ(t.HasTrustedModuleFlags01(), c.flags01) << c.name;
    }
    writeImage({tpm(1)});
    EXPECT_TRUE(IsTrustedModulePresent());
    EXPECT_EQ(g_SmbiosTable.GetTrustedModuleByte6(), 3);
    EXPECT_TRUE(g_SmbiosTable.IsTrustedModuleByte6Three());
}

TEST(Smbios, ImagesOfTheWrongSizeGiveAnEmptyTable)
{
    ZUVO_REQUIRE_SANDBOX();
    SmbiosTable none(true);
    EXPECT_FALSE(none.IsTrustedModulePresent()); // no file at all

    QDir().mkpath("/vmfs/devices/char/mem");
    // Exactly the size of the entry point, so there is no room for a structure. Load reports
    // failure and the accessors fall back to an empty string or 0.
    zuvotest::writeFile(kImage, QByteArray(31, '\0'));
    SmbiosTable shortFile(true);
    EXPECT_FALSE(shortFile.Load());
    EXPECT_FALSE(shortFile.IsTrustedModulePresent());
    EXPECT_STREQ(shortFile.GetBiosVendor().c_str(), "");
    EXPECT_EQ(shortFile.GetBiosMajorRelease(), 0);

    // The limit applies to the whole file. The same record stands at the front of both padded
    // images, so only the size decides: 65536 bytes are refused and 65535 are read.
    writeImage({tpm(1)}, 65536);
    SmbiosTable tooLarge(true);
    EXPECT_FALSE(tooLarge.IsTrustedModulePresent());

    writeImage({tpm(1)}, 65535);
    SmbiosTable largest(true);
    EXPECT_TRUE(largest.IsTrustedModulePresent());
}

TEST(Smbios, WalkFindsInstancesStringsAndStopsAtTheEnd)
{
    ZUVO_REQUIRE_SANDBOX();
    // Offsets in the structure are the index here plus 4: the vendor is string 1 (offset 4), the
    // version string 2 (offset 5) and the release date string 3 (offset 8). The last two bytes, at
    // offsets 20 and 21, are the major and minor release, giving "1.23".
    Bytes bios = structure(0, 0x10, {1, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 23},
                           {"Vendor", "V1", "2024-01-02"});
    std::vector<Bytes> table{bios};
    // The three records differ in handle (0x20 to 0x22) and in text, so a lookup that returns the
    // wrong instance is noticed.
    for (int i = 0; i < 3; ++i)
        table.push_back(
            structure(17, uint16_t(0x20 + i), {uint8_t(i), 1}, {"DIMM" + std::to_string(i)}));
    table.push_back(structure(127, 0xFEFF, {}));
    table.push_back(tpm(1)); // after the end-of-table record: still found
    Bytes cut = structure(1, 0x40, {1, 2, 3, 4}, {"no end"});
    cut.pop_back(); // string set without its final NUL
    // The first pop took the NUL that closes the set; this one takes the NUL of the string itself,
    // so its text runs up to the last byte.
    cut.pop_back();
    table.push_back(cut);
    // Written without padding: zero bytes behind the cut structure would terminate its string and
    // the case would be lost.
    writeImage(table);

    SmbiosTable t(true);
    EXPECT_EQ(t.Count(17), 3);
    // Instances count from 0, so with three records index 2 is the last and index 3 gives null.
    EXPECT_EQ(t.Find(17, 3), nullptr);
    const uint8_t* third = t.Find(17, 2);
    ASSERT_NE(third, nullptr);
    EXPECT_STREQ(t.GetString(third, 1).c_str(), "DIMM2");
    // String numbers count from 1. Number 0 stands for no string, and number 2 lies past the
    // single string of this record; both read as empty.
    EXPECT_STREQ(t.GetString(third, 0).c_str(), "");
    EXPECT_STREQ(t.GetString(third, 2).c_str(), "");
    // Handle 0x21 was given to the second record, so both lookups must return the same pointer
    // into the table.
    EXPECT_EQ(t.FindByHandle(0x21), t.Find(17, 1));
    EXPECT_TRUE(t.IsTrustedModulePresent());
    // The last structure's string set runs into the end: the structure is there, its
    // unterminated string is not read.
    ASSERT_NE(t.Find(1, 0), nullptr);
    EXPECT_STREQ(t.GetSystemManufacturer().c_str(), "");
    EXPECT_STREQ(t.GetBiosVendor().c_str(), "Vendor");
    EXPECT_STREQ(t.GetBiosVersion().c_str(), "V1");
    EXPECT_STREQ(t.GetBiosReleaseDate().c_str(), "2024-01-02");
    EXPECT_STREQ(t.GetBiosReleaseText().c_str(), "1.23");
}

TEST(Smbios, BiosReleaseTextPrefersTheOemRecord)
{
    ZUVO_REQUIRE_SANDBOX();
    // The major release sits at offset 20 and the minor, 5, at offset 21. The minor is printed
    // with two digits, so major 2 gives "2.05".
    auto bios = [](uint8_t major) {
        return structure(0, 1, {1, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, major, 5}, {"a"});
    };
    auto kind1 = [](const std::string& text) {
        return structure(216, 2, {1, 0, 0, 1}, {text}); // kind 1, string 1 at offset 7
    };
    struct Case {
        const char* name;
        std::vector<Bytes> table;
        const char* expected;
    } cases[] = {
        {"oem form", {bios(2), kind1("v1.23 (2024)")}, "1.23"},
        {"oem other form", {bios(2), kind1("1.23")}, "2.05"},
        {"major 0", {bios(0)}, ""},
        {"major 255", {bios(255)}, ""},
    };
    // The OEM text wins only in the form "v1.23 (2024)", from which "1.23" is taken. The bare
    // "1.23" is not accepted and the type 0 numbers are used instead. Without an OEM record, a
    // major release of 0 or 255 yields no text.
    for (const Case& c : cases) {
        writeImage(c.table);
        SmbiosTable t(true);
        EXPECT_STREQ(t.GetBiosReleaseText().c_str(), c.expected) << c.name;
    }
}

// A type-42 network host interface with one Redfish-over-IP protocol record.
Bytes hostInterface(uint8_t deviceType, uint8_t serviceFormat, const Bytes& serviceAddress,
                    uint16_t port)
{
    // The host name starts at offset 91 and "bmc.local" has nine characters, so it fills the
    // record exactly to its end. A longer name needs a larger record, or the copy below would run
    // past the vector.
    Bytes data(100, 0);
    data[17] = 1;
    data[18] = 169, data[19] = 254, data[20] = 0, data[21] = 2;
    data[51] = serviceFormat;
    // The address field has 16 bytes. An IPv4 address uses the first four and leaves the rest
    // zero; longer input is cut off so it cannot reach the fields behind.
    for (size_t i = 0; i < serviceAddress.size() && i < 16; ++i)
        data[52 + i] = serviceAddress[i];
    // Low byte first: port 443 is 0x01BB and is stored as BB 01.
    data[84] = uint8_t(port);
    data[85] = uint8_t(port >> 8);
    const std::string name = "bmc.local";
    data[90] = uint8_t(name.size());
    std::copy(name.begin(), name.end(), data.begin() + 91);
    Bytes f{0x40, 8, deviceType, 0, 0, 0, 0, 0, 0, 0}; // type, data length, device data
    f.push_back(1);                                    // one protocol record
    f.push_back(4);
    // The record's length is a single byte, so the record cannot grow beyond 255 bytes.
    f.push_back(uint8_t(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return structure(42, 0x50, f);
}

TEST(Smbios, VnicWithoutTypeFortyTwo)
{
    ZUVO_REQUIRE_SANDBOX();
    // The table is readable but has no type 42 record, so the getters give their defaults: an
    // empty address, port 443 and status -33.
    writeImage({tpm(1)});
    EXPECT_FALSE(Vexa::VNIC::Exists());
    EXPECT_STREQ(Vexa::VNIC::ServiceAddress().c_str(), "");
    EXPECT_EQ(Vexa::VNIC::ServicePort(), 443);
    EXPECT_EQ(Vexa::VNIC::GetStatus(), -33);
}

TEST(Smbios, VnicIpv6OnlyOrWrongDeviceIsNotUsed)
{
    ZUVO_REQUIRE_SANDBOX();
    DebugLogStart(nullptr, "/tmp/vnic.log", nullptr);
    // The protocol record is a good IPv4 one; only the device type differs from the 2 used in the
    // working case. The missing log message shows that the search ended at the device type, before
    // the protocol was judged.
    writeImage({hostInterface(3, 1, {127, 0, 0, 1}, 443)});
    EXPECT_FALSE(Vexa::VNIC::Exists());
    QByteArray log = zuvotest::readFile("/tmp/vnic.log");
    EXPECT_FALSE(log.contains("No IPv4 protocol"));
}

TEST(Smbios, VnicIpv6ProtocolLogsNoIpv4)
{
    ZUVO_REQUIRE_SANDBOX();
    DebugLogStart(nullptr, "/tmp/vnic.log", nullptr);
    // The address ::1 in full length, used with service format 2. The device type is the accepted
    // one this time, so the protocol record is examined and the message is logged.
    Bytes v6(16, 0);
    v6[15] = 1;
    writeImage({hostInterface(2, 2, v6, 443)});
    EXPECT_FALSE(Vexa::VNIC::Exists());
    EXPECT_TRUE(
        zuvotest::readFile("/tmp/vnic.log").contains("Vexa::VNIC::Exists: No IPv4 protocol"));
}

TEST(Smbios, VnicAddressPortAndReadiness)
{
    ZUVO_REQUIRE_SANDBOX();
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 at this point, so the kernel picks a free one. getsockname then reads it
    // back, which has to happen before the image that carries it is written.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening is enough: the kernel completes connections into the backlog, so the readiness
    // test succeeds without an accept.
    ASSERT_EQ(::listen(server, 4), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
    uint16_t port = ntohs(a.sin_port);
    writeImage({hostInterface(2, 1, {127, 0, 0, 1}, port)});
    ASSERT_TRUE(Vexa::VNIC::Exists());
    EXPECT_STREQ(Vexa::VNIC::ServiceAddress().c_str(), "127.0.0.1");
    EXPECT_STREQ(Vexa::VNIC::HostAddress().c_str(), "169.254.0.2");
    EXPECT_STREQ(Vexa::VNIC::ServiceHostName().c_str(), "bmc.local");
    EXPECT_EQ(Vexa::VNIC::ServicePort(), port);
    EXPECT_TRUE(Vexa::VNIC::ReadyToUse(false));
    EXPECT_EQ(Vexa::VNIC::GetStatus(), 0);
    ::close(server);
    // The server is gone now, yet the answer stays true because false as the argument accepts the
    // earlier result. Only true makes a new connection attempt, and that also replaces the stored
    // status 0 with -4.
    EXPECT_TRUE(Vexa::VNIC::ReadyToUse(false)); // the stored answer
    EXPECT_FALSE(Vexa::VNIC::ReadyToUse(true)); // tested again: refused
    EXPECT_EQ(Vexa::VNIC::GetStatus(), -4);
}

TEST(Smbios, VnicPortZeroIsReportedAsZero)
{
    ZUVO_REQUIRE_SANDBOX();
    // A port of 0 in the record is passed on as it is; the default of 443 is only for a table
    // without the record.
    writeImage({hostInterface(2, 1, {127, 0, 0, 1}, 0)});
    ASSERT_TRUE(Vexa::VNIC::Exists());
    EXPECT_EQ(Vexa::VNIC::ServicePort(), 0);
}

} // namespace
