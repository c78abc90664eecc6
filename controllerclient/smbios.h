// The server's SMBIOS structure table, read from the hypervisor's image of it, and the
// controller's host-interface network adapter that its type-42 record describes.
#pragma once

#include "libstring.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class SmbiosTable
{
public:
    explicit SmbiosTable(bool load = false);
    ~SmbiosTable();
    SmbiosTable(const SmbiosTable&) = delete;
    SmbiosTable& operator=(const SmbiosTable&) = delete;

    bool Load();
    // The table from bytes already read (the structures after the entry point), as Load
    // would hold it; the old table is dropped.
    bool LoadTable(const uint8_t* table, size_t size);
    bool EnsureLoaded();

    const uint8_t* Find(int type, int instance);
    const uint8_t* FindByHandle(uint16_t handle);
    int Count(int type);
    std::vector<const uint8_t*> FindAll(int type);
    const uint8_t* FindOem216(uint16_t kind, int instance);
    int CountOem216(uint16_t kind);
    std::vector<const uint8_t*> FindAllOem216(uint16_t kind);
    const uint8_t* FindOem229Entry(uint32_t tag);
    std::vector<const uint8_t*> ListOem229Entries();
    LibString GetString(const uint8_t* structure, int number) const;

    LibString GetBiosVendor();
    LibString GetBiosVersion();
    LibString GetBiosReleaseDate();
    int GetBiosMajorRelease();
    int GetBiosMinorRelease();
    int GetEcMajorRelease();
    int GetEcMinorRelease();
    LibString GetSystemManufacturer();
    LibString GetSystemProductName();
    LibString GetSystemVersion();
    LibString GetSystemSerialNumber();
    const uint8_t* GetSystemUuid();
    LibString GetSystemSkuNumber();
    LibString GetSystemFamily();
    LibString GetBoardManufacturer();
    LibString GetBoardProduct();
    LibString GetBoardVersion();
    LibString GetBoardSerialNumber();
    LibString GetChassisManufacturer();
    LibString GetChassisSerialNumber();
    LibString GetChassisAssetTag();
    const uint8_t* FindOem193();
    LibString GetOem193Text7();
    LibString GetOem193Text8();
    LibString GetOem195Text();
    uint16_t GetOem195Word();
    LibString GetOem195Tag();
    LibString GetOem216Kind8Text(int index);
    uint16_t GetOem216Kind8Word(int index);
    LibString GetOem216Kind4Text();
    LibString GetOem216Kind3Text();
    LibString GetBiosReleaseText();
    LibString GetOem216Kind9Version();
    uint8_t GetTrustedModuleFlags();
    bool IsTrustedModulePresent();
    bool HasTrustedModuleFlags01();
    bool TrustedModuleFlag1();
    bool TrustedModuleFlag2();
    bool TrustedModuleFlag3();
    uint8_t GetTrustedModuleByte6();
    bool IsTrustedModuleByte6Three();

    // Formatted length of a structure, and whether it reaches offset `off`.
    static uint8_t Length(const uint8_t* s) { return s ? s[1] : 0; }

private:
    bool ReadTable();
    void BuildTypeIndex();
    const uint8_t* First() const;
    const uint8_t* Next(const uint8_t* s) const;
    bool Fits(const uint8_t* s) const;
    LibString StringAt(int type, size_t offset, size_t minLength = 0);

    uint8_t* data = nullptr;
    int32_t length = 0;
    int32_t count = 0;
    const uint8_t** index = nullptr;
};

extern SmbiosTable g_SmbiosTable;

bool IsTrustedModulePresent();
bool HasTrustedModuleFlags01();

namespace Vexa
{
namespace VNIC
{

bool Exists();
bool ReadyToUse(bool recheck);
LibString ServiceAddress();
LibString HostAddress();
LibString ServiceHostName();
uint16_t ServicePort();
int GetStatus();
// Forgets the adapter's record, which points into the table: for a table loaded anew.
void Forget();

} // namespace VNIC
} // namespace Vexa
