// The SMBIOS table's walk and its readers: structures, strings, the OEM records and the
// controller's host-interface record (type 42).
#include "libstring.h"
#include "smbios.h"

// The whole input is the table, with no selector byte taken off, so an empty input is loaded and
// read as well. Each reader has to cope with a table that lacks its structure or cuts it short.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // This object is global and outlives the call, so the next input meets it again in the state
    // left here.
    SmbiosTable& t = g_SmbiosTable;
    Vexa::VNIC::Forget();
    t.LoadTable(data, size);
    // The braces evaluate their entries in order, so the host-interface texts are asked for last.
    LibString texts[] = {
        t.GetBiosVendor(),
        t.GetBiosVersion(),
        t.GetBiosReleaseDate(),
        t.GetSystemManufacturer(),
        t.GetSystemProductName(),
        t.GetSystemVersion(),
        t.GetSystemSerialNumber(),
        t.GetSystemSkuNumber(),
        t.GetSystemFamily(),
        t.GetBoardManufacturer(),
        t.GetBoardProduct(),
        t.GetBoardVersion(),
        t.GetBoardSerialNumber(),
        t.GetChassisManufacturer(),
        t.GetChassisSerialNumber(),
        t.GetChassisAssetTag(),
        t.GetOem193Text7(),
        t.GetOem193Text8(),
        t.GetOem195Text(),
        t.GetOem195Tag(),
        t.GetOem216Kind8Text(0),
        t.GetOem216Kind8Text(3),
        t.GetOem216Kind4Text(),
        t.GetOem216Kind3Text(),
        t.GetBiosReleaseText(),
        t.GetOem216Kind9Version(),
        Vexa::VNIC::ServiceAddress(),
        Vexa::VNIC::HostAddress(),
        Vexa::VNIC::ServiceHostName(),
    };
    // Taken by reference, so Release acts on the array's own strings and not on copies.
    for (LibString& s : texts)
        s.Release();
    (void)t.GetBiosMajorRelease();
    (void)t.GetBiosMinorRelease();
    (void)t.GetEcMajorRelease();
    (void)t.GetEcMinorRelease();
    (void)t.GetSystemUuid();
    (void)t.GetOem195Word();
    (void)t.GetOem216Kind8Word(1);
    (void)t.IsTrustedModulePresent();
    (void)t.HasTrustedModuleFlags01();
    (void)t.TrustedModuleFlag1();
    (void)t.TrustedModuleFlag2();
    (void)t.TrustedModuleFlag3();
    (void)t.IsTrustedModuleByte6Three();
    (void)t.CountOem216(8);
    (void)t.ListOem229Entries();
    (void)t.FindOem229Entry(0x11223344);
    (void)t.FindByHandle(2);
    for (const uint8_t* s : t.FindAll(1)) {
        // SMBIOS counts strings from 1, and 0 stands for none.
        LibString text = t.GetString(s, 1);
        text.Release();
    }
    (void)Vexa::VNIC::ServicePort();
    // libFuzzer takes 0 as an input it may keep in its corpus.
    return 0;
}
