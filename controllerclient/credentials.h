// Credentials of every login to the controller: the 128-byte credential record, its processing
// into the form the login code uses (user names and passwords only in the library's reversible
// encoding, certificates loaded), the credentials file, a command-line switch parser, and the
// mapping of library codes to channel status numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wzsrv
{
namespace crypto
{
class PublicKeyContext;
}
} // namespace wzsrv

enum CredentialTypeValue : uint32_t {
    CREDTYPE_DEFAULT = 0,
    CREDTYPE_NONE = 1,
    CREDTYPE_SYSTEM_SERVICE = 2,
    CREDTYPE_STORED = 3,
    CREDTYPE_USER_PASSWORD = 4,         // plain texts, supplied by the caller
    CREDTYPE_USER_PASSWORD_ENCODED = 5, // texts in the library's encoding
    CREDTYPE_CERTIFICATE = 6,           // certificate sources (input only)
    CREDTYPE_SMART_CARD = 7,
    CREDTYPE_PUBLIC_KEY = 8, // a loaded PublicKeyContext
    CREDTYPE_SESSION_TOKEN = 9,
};

constexpr size_t kCredentialsSize = 128;
constexpr size_t kMaxSessionTokenLength = 96;

// Zero-filled, copied and cleared as a whole. The block after the type depends on the type.
struct Credentials {
    uint32_t CredentialType;
    uint32_t cbToken; // type 9: the token length
    union {
        // types 4 and 5; in a processed record both are owned copies in the encoding
        struct {
            const char* pszUserName;
            const char* pszPassword;
        } user;
        // type 6: sources of a client certificate; texts and data belong to whoever filled them
        struct {
            const char* pszNamedCertificate;
            const char* pszPfxFile;
            const char* pszCertificateFile;
            const char* pszPrivateKeyFile;
            const char* pszKeyPassword;
            uint32_t bKeyPasswordEncoded;
            const void* pPfxData;
            uint64_t cbPfxData;
            const void* pCertificateData;
            uint64_t cbCertificateData;
            const void* pPrivateKeyData;
            uint64_t cbPrivateKeyData;
            // Set by ParseCredentials, whose key password is a copy of its own: clearing the
            // record then wipes and frees it.
            uint32_t bOwnsKeyPassword;
        } cert;
        // type 8
        struct {
            wzsrv::crypto::PublicKeyContext* pPublicKey;
            uint32_t bBorrowed; // 1 when the record does not own the object
        } key;
        // type 9: the token text with its terminating zero
        char szToken[kCredentialsSize - 8];
    };
};
static_assert(sizeof(Credentials) == kCredentialsSize, "the credential record is 128 bytes");

// Flags of ParseCredentials: each disables the short switch names noted.
enum ParseCredentialsFlags : uint32_t {
    PARSECRED_NO_SINGLE_HYPHEN = 0x1,
    PARSECRED_NO_U_P = 0x2,
    PARSECRED_NO_USER = 0x4,
    PARSECRED_NO_PW = 0x8,
    PARSECRED_NO_CERT = 0x10,
    PARSECRED_NO_KEY = 0x20,
    PARSECRED_NO_PFX = 0x40,
    PARSECRED_NO_NC = 0x80,
    PARSECRED_NO_KP = 0x100,
    PARSECRED_NO_CAC = 0x200,
    PARSECRED_NO_ST = 0x400,
    PARSECRED_NO_C = 0x800,
    PARSECRED_NO_ENC = 0x1000,
    PARSECRED_NO_NOSEC = 0x2000,
};

// Turns a caller's record into the processed form. The output is zero-filled first and, on
// failure, left zero-filled (types 2 and 3 keep their type).
int ProcessCredentials(const Credentials* input, Credentials* output);
// Frees (after wiping) what a processed record owns, then zero-fills all 128 bytes.
void ClearCredentials(Credentials* record);

// The credentials text file: credfmt, user and password lines.
int LoadCredentialsFromFile(Credentials* record, const char* path);
// Writes the four lines (mode 0600); the record must be of type 4 or 5.
int SaveCredentialsToFile(const Credentials* record, const char* path);

// Fills the record from credential switches; the other arguments move to a new vector (owned
// by the caller, freed with FreeIfNotNull; its entries point at the caller's texts) that
// replaces argc/argv on success. Secret values in the caller's vector are overwritten with X.
int ParseCredentials(Credentials* record, int* argc, char*** argv, uint32_t flags);

// The reversible encoding of user names and passwords (texts owned by the caller).
char* EncodeCredentialString(const char* text);
char* DecodeCredentialString(const char* encoded);
// Overwrites every character with 0xFF, then frees the text.
void WipeCredentialString(char* text);

// Library error code → channel status number.
int NexoSec_MapError(int code);
int NexoLoadCredentials(Credentials* record, const char* path);
int NexoSaveCredentials(const Credentials* record, const char* path);
void NexoFreeCredentials(Credentials* record);
