/*
 * Gathers sign-on data from command-line switches, a small text file or the caller into a
 * Credentials record, then converts that record for use. ParseCredentials fills it through
 * ApplySwitch, which passes a credential file on to LoadCredentialsFromFile; ProcessCredentials
 * builds a second record with an encoded name and password, a public key object or a token.
 * CredentialType tells which members count and what ClearCredentials wipes and frees, so the two
 * must agree. ParseCredentials and ProcessCredentials zero their target without freeing it, so a
 * used record goes through ClearCredentials first.
 */
#include "credentials.h"

#include "base64.h"
#include "certificates.h"
#include "debuglog.h"
#include "fileutil.h"
#include "libstring.h"
#include "libsupport.h"
#include "peervalues.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using wzsrv::crypto::PublicKeyContext;

// Overwrites a text of ours with 0xFF and frees it.
void WipeOwned(const char* text)
{
    // The record fields are pointers to const, but the texts passed here are the record's own heap
    // copies, so the cast is allowed. Null is accepted, which lets callers replace a field that
    // was never set.
    WipeCredentialString(const_cast<char*>(text));
}

// Frees nothing: owned texts and keys must be released beforehand, as ClearCredentials does. The
// writes go through a volatile pointer so that the compiler can't drop them when the record isn't
// read again.
void ZeroRecord(Credentials* record)
{
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(record);
    for (size_t i = 0; i < sizeof(Credentials); ++i)
        p[i] = 0;
}

// Polynomial hash modulo 2^32: for the bytes a, b and multiplier M it gives (seed * M + a) * M +
// b, with unsigned wrap-around intended. No bytes give the seed itself. Changing either constant
// makes every text encoded earlier fail in DecodeCredentialString.
uint32_t CheckValue(const uint8_t* text, size_t n)
{
    uint32_t v = peer::kCredentialCheckSeed;
    for (size_t i = 0; i < n; ++i)
        v = v * peer::kCredentialCheckMultiplier + text[i];
    return v;
}

// XOR with the 4 mask bytes, walking backwards from the byte before the mask.
void ApplyMask(uint8_t* block, size_t maskOffset)
{
    // XOR undoes itself, so the same call masks and unmasks. With maskOffset 7 (a 3-byte text and
    // its 4 check bytes), block[6] takes mask[0], block[5] mask[1], block[4] mask[2], block[3]
    // mask[3], and block[2] starts again at mask[0]. The mask itself is left as it is.
    const uint8_t* mask = block + maskOffset;
    size_t k = 0;
    for (size_t i = maskOffset; i-- > 0;) {
        block[i] ^= mask[k];
        k = (k + 1) & 3;
    }
}

// Whole file into memory (at most 64 MiB); the buffer is wiped by the caller's WipeFile.
bool ReadWholeFile(const char* path, FileBuffer& file)
{
    file.mode = "rb";
    return path != nullptr && file.Load(path);
}

// Wipes the whole capacity rather than only the loaded length, and does so before Release, while
// the buffer is still ours. A buffer that never got any memory is skipped.
void WipeFile(FileBuffer& file)
{
    if (file.bytes.data != nullptr)
        WipeMemory(file.bytes.data, file.bytes.capacity);
    file.bytes.Release();
}

// Uses the first complete source in this order: named certificate, PFX file, PFX data, certificate
// and key files, certificate and key data. Later sources are ignored even when the chosen one
// fails. A half-filled pair, such as a key file without a certificate file, counts as absent; if
// nothing is complete the result is -2. An unreadable file gives -13.
int ImportCertificateSources(const Credentials& in, PublicKeyContext& ctx)
{
    const auto& c = in.cert;
    if (c.pszNamedCertificate != nullptr)
        return ctx.ImportNamedCertificate(c.pszNamedCertificate);
    if (c.pszPfxFile != nullptr) {
        FileBuffer pfx;
        if (!ReadWholeFile(c.pszPfxFile, pfx))
            return -13;
        const int rc = ctx.ImportPFX(pfx.bytes.data, pfx.bytes.length, c.pszKeyPassword,
                                     wzsrv::crypto::kFormatDer);
        // The file image can contain a private key, so it is wiped whether or not the import
        // succeeded.
        WipeFile(pfx);
        return rc;
    }
    if (c.pPfxData != nullptr && c.cbPfxData != 0)
        return ctx.ImportPFX(c.pPfxData, c.cbPfxData, c.pszKeyPassword, wzsrv::crypto::kFormatDer);
    if (c.pszCertificateFile != nullptr && c.pszPrivateKeyFile != nullptr) {
        FileBuffer cert;
        if (!ReadWholeFile(c.pszCertificateFile, cert))
            return -13;
        int rc =
            ctx.ImportCertificate(cert.bytes.data, cert.bytes.length, wzsrv::crypto::kFormatDetect);
        WipeFile(cert);
        // A rejected certificate ends the import here, before the private key is read into memory
        // at all.
        if (rc != 0)
            return rc;
        FileBuffer key;
        if (!ReadWholeFile(c.pszPrivateKeyFile, key))
            return -13;
        rc = ctx.ImportPrivateKey(key.bytes.data, key.bytes.length, c.pszKeyPassword,
                                  wzsrv::crypto::kFormatDetect);
        WipeFile(key);
        return rc;
    }
    if (c.pCertificateData != nullptr && c.cbCertificateData != 0 && c.pPrivateKeyData != nullptr &&
        c.cbPrivateKeyData != 0) {
        const int rc = ctx.ImportCertificate(c.pCertificateData, c.cbCertificateData,
                                             wzsrv::crypto::kFormatDetect);
        if (rc != 0)
            return rc;
        return ctx.ImportPrivateKey(c.pPrivateKeyData, c.cbPrivateKeyData, c.pszKeyPassword,
                                    wzsrv::crypto::kFormatDetect);
    }
    return -2;
}

int ProcessCertificate(const Credentials& in, Credentials* out)
{
    WZE_LOG(10, "ProcessCredentials: CredentialType = Certificate\n");
    // The type and the ownership flag are set before the import because the failure path relies on
    // them: ClearCredentials deletes the key object only for CREDTYPE_PUBLIC_KEY with bBorrowed 0.
    out->CredentialType = CREDTYPE_PUBLIC_KEY;
    out->key.pPublicKey = new PublicKeyContext();
    out->key.bBorrowed = 0;
    const int rc = ImportCertificateSources(in, *out->key.pPublicKey);
    if (rc == 0)
        return 0;
    if (rc == -2) {
        WZE_LOG(2, "ProcessCredentials: Invalid certificate parameters\n");
    } else if (rc == -4) {
        WZE_LOG(2, "ProcessCredentials: Unsupported certificate options\n");
    } else {
        WZE_LOG(2, "ProcessCredentials: Failed to use certificate\n");
    }
    ClearCredentials(out);
    // Only -2 and -4 reach the caller unchanged. Other failures, such as -13 for an unreadable
    // file, are reported as -8.
    return (rc == -2 || rc == -4) ? rc : -8;
}

// --- ParseCredentials ------------------------------------------------------------------------

enum class Switch {
    User,
    Password,
    CertFile,
    KeyFile,
    PfxFile,
    NamedCert,
    KeyPassword,
    SmartCard,
    Token,
    CredFile,
    CredFormat,
    Encoded,
    NoSecurity,
};

// One spelling of a switch, without its hyphens. The spelling is ignored when the caller's flags
// contain a bit of disabledBy.
struct SwitchName {
    const char* name;
    Switch sw;
    uint32_t disabledBy; // 0: never disabled
};

const SwitchName kSwitches[] = {
    {"U", Switch::User, PARSECRED_NO_U_P},
    {"USER", Switch::User, PARSECRED_NO_USER},
    {"VEXAUSER", Switch::User, 0},
    {"BMCUSER", Switch::User, 0},
    {"P", Switch::Password, PARSECRED_NO_U_P},
    {"PW", Switch::Password, PARSECRED_NO_PW},
    {"VEXAPW", Switch::Password, 0},
    {"BMCPW", Switch::Password, 0},
    {"CERT", Switch::CertFile, PARSECRED_NO_CERT},
    {"CERTFILE", Switch::CertFile, PARSECRED_NO_CERT},
    {"VEXACERT", Switch::CertFile, 0},
    {"BMCCERT", Switch::CertFile, 0},
    {"KEY", Switch::KeyFile, PARSECRED_NO_KEY},
    {"VEXAKEY", Switch::KeyFile, 0},
    {"BMCKEY", Switch::KeyFile, 0},
    {"PFX", Switch::PfxFile, PARSECRED_NO_PFX},
    {"VEXAPFX", Switch::PfxFile, 0},
    {"BMCPFX", Switch::PfxFile, 0},
    {"NC", Switch::NamedCert, PARSECRED_NO_NC},
    {"NAMEDCERT", Switch::NamedCert, 0},
    {"KP", Switch::KeyPassword, PARSECRED_NO_KP},
    {"VEXAKP", Switch::KeyPassword, 0},
    {"BMCKP", Switch::KeyPassword, 0},
    {"CAC", Switch::SmartCard, PARSECRED_NO_CAC},
    {"SMARTCARD", Switch::SmartCard, 0},
    {"ST", Switch::Token, PARSECRED_NO_ST},
    {"AUTHTOKEN", Switch::Token, 0},
    {"SESSIONTOKEN", Switch::Token, 0},
    {"C", Switch::CredFile, PARSECRED_NO_C},
    {"CREDFILE", Switch::CredFile, 0},
    {"VEXACRED", Switch::CredFile, 0},
    {"BMCCRED", Switch::CredFile, 0},
    {"CREDFMT", Switch::CredFormat, 0},
    {"VEXACREDFMT", Switch::CredFormat, 0},
    {"BMCCREDFMT", Switch::CredFormat, 0},
    {"ENC", Switch::Encoded, PARSECRED_NO_ENC},
    {"NOSEC", Switch::NoSecurity, PARSECRED_NO_NOSEC},
};

// A switch missing from this list consumes the argument after it. A new switch without a value has
// to be added here, or ParseCredentials would swallow an unrelated argument.
bool TakesValue(Switch sw)
{
    return sw != Switch::SmartCard && sw != Switch::Encoded && sw != Switch::NoSecurity;
}

// Accepts "--user" always and "-user" unless PARSECRED_NO_SINGLE_HYPHEN is set; "-" and "--" alone
// are not switches. Null means the argument isn't ours, and ParseCredentials then leaves it for
// the program.
const SwitchName* FindSwitch(const char* arg, uint32_t flags)
{
    const char* name = nullptr;
    if (arg[0] == '-' && arg[1] == '-' && arg[2] != '\0')
        name = arg + 2;
    else if (arg[0] == '-' && arg[1] != '\0' && arg[1] != '-' &&
             (flags & PARSECRED_NO_SINGLE_HYPHEN) == 0)
        name = arg + 1;
    if (name == nullptr)
        return nullptr;
    for (const SwitchName& s : kSwitches) {
        // A disabled spelling is treated like an unknown one, not as an error. With
        // PARSECRED_NO_U_P, "-U bob" therefore stays in the argument list as two ordinary
        // arguments.
        if (strcasecmp(name, s.name) == 0)
            return (s.disabledBy & flags) != 0 ? nullptr : &s;
    }
    return nullptr;
}

// Copies a secret value and overwrites the caller's text with X.
char* TakeSecret(char* value)
{
    // The copy has to be made first, since the loop destroys the original. The argument strings of
    // a running process can be seen in process listings, which is why they are overwritten in
    // place; the length stays the same.
    char* copy = DuplicateText(value);
    for (char* p = value; *p != '\0'; ++p)
        *p = 'X';
    return copy;
}

// Lets a record take a type only if it has none yet or already has the same one; the plain and
// encoded password types may replace each other. On false the record is unchanged. A freshly
// zeroed record is expected to read as CREDTYPE_DEFAULT.
bool SetsType(Credentials* r, uint32_t type)
{
    const uint32_t t = r->CredentialType;
    if (type == CREDTYPE_USER_PASSWORD || type == CREDTYPE_USER_PASSWORD_ENCODED) {
        if (t != CREDTYPE_DEFAULT && t != CREDTYPE_USER_PASSWORD &&
            t != CREDTYPE_USER_PASSWORD_ENCODED)
            return false;
    } else if (t != CREDTYPE_DEFAULT && t != type) {
        return false;
    }
    r->CredentialType = type;
    return true;
}

// Applies one recognised switch to the record and returns 0 or an error code that ends parsing.
// The value is null for switches that take none. The encoded flag belongs to ParseCredentials and
// lasts through all its calls, so a format given early also applies to later texts.
int ApplySwitch(Credentials* r, Switch sw, char* value, bool& encoded)
{
    switch (sw) {
    case Switch::User:
    case Switch::Password: {
        if (!SetsType(r, encoded ? CREDTYPE_USER_PASSWORD_ENCODED : CREDTYPE_USER_PASSWORD))
            return -15;
        const char*& field = sw == Switch::User ? r->user.pszUserName : r->user.pszPassword;
        // The name is logged before TakeSecret, which would leave only X characters to print.
        if (sw == Switch::User)
            WZE_LOG(8, "ParseCredentials: User name = %s\n", value);
        else
            WZE_LOG(8, "ParseCredentials: User password = (hidden)\n");
        // A repeated switch replaces the earlier value, so the old copy is wiped and freed first.
        WipeOwned(field);
        field = TakeSecret(value);
        return 0;
    }
    case Switch::CertFile:
    case Switch::KeyFile:
    case Switch::PfxFile:
    case Switch::NamedCert:
        // These four values are stored as pointers into the argument strings, not copied. The
        // strings must stay alive as long as the record is used, and ClearCredentials must not
        // free them.
        if (!SetsType(r, CREDTYPE_CERTIFICATE))
            return -15;
        if (sw == Switch::CertFile) {
            WZE_LOG(8, "ParseCredentials: Certificate file = %s\n", value);
            r->cert.pszCertificateFile = value;
        } else if (sw == Switch::KeyFile) {
            WZE_LOG(8, "ParseCredentials: Private Key file = %s\n", value);
            r->cert.pszPrivateKeyFile = value;
        } else if (sw == Switch::PfxFile) {
            WZE_LOG(8, "ParseCredentials: PFX file = %s\n", value);
            r->cert.pszPfxFile = value;
        } else {
            WZE_LOG(8, "ParseCredentials: Named certificate = %s\n", value);
            r->cert.pszNamedCertificate = value;
        }
        return 0;
    case Switch::KeyPassword:
        if (!SetsType(r, CREDTYPE_CERTIFICATE))
            return -15;
        WZE_LOG(8, "ParseCredentials: Key password = (hidden)\n");
        // The key password can be a text of the caller or a copy made here; only a copy may be
        // wiped and freed. Setting bOwnsKeyPassword below hands the new copy to ClearCredentials.
        if (r->cert.bOwnsKeyPassword != 0)
            WipeOwned(r->cert.pszKeyPassword);
        r->cert.pszKeyPassword = TakeSecret(value);
        r->cert.bOwnsKeyPassword = 1;
        r->cert.bKeyPasswordEncoded = encoded ? 1 : 0;
        return 0;
    case Switch::SmartCard:
        if (!SetsType(r, CREDTYPE_SMART_CARD))
            return -15;
        WZE_LOG(8, "ParseCredentials: Use Smart Card\n");
        return 0;
    case Switch::Token: {
        const size_t n = strlen(value);
        // The length is checked before anything is copied because the token goes into an array
        // inside the record, together with its terminating NUL.
        if (n > kMaxSessionTokenLength) {
            WZE_LOG(2, "ParseCredentials: Token is too large\n");
            return -2;
        }
        if (!SetsType(r, CREDTYPE_SESSION_TOKEN))
            return -15;
        memcpy(r->szToken, value, n + 1);
        r->cbToken = static_cast<uint32_t>(n);
        for (char* p = value; *p != '\0'; ++p)
            *p = 'X';
        WZE_LOG(8, "ParseCredentials: Token = (hidden)\n");
        return 0;
    }
    case Switch::CredFile: {
        WZE_LOG(8, "ParseCredentials: Credential file = %s\n", value);
        // A credential file replaces what earlier switches set, including a certificate or token,
        // instead of raising a type conflict. Switches after it are applied on top of the loaded
        // record.
        ClearCredentials(r);
        const int rc = LoadCredentialsFromFile(r, value);
        if (rc != 0)
            WZE_LOG(2, "ParseCredentials: Failed to load credentials\n");
        return rc;
    }
    case Switch::CredFormat:
        if (strcasecmp(value, "encoded") != 0 && strcasecmp(value, "plain") != 0) {
            WZE_LOG(2, "ParseCredentials: Invalid credential format: %s\n", value);
            return -2;
        }
        // Plain is the starting state, so it changes nothing; it is only refused when an earlier
        // switch already asked for encoded. The value "encoded" continues into the Encoded case.
        if (strcasecmp(value, "plain") == 0) {
            if (encoded)
                return -15;
            WZE_LOG(8, "ParseCredentials: Credential format = %s\n", value);
            return 0;
        }
        WZE_LOG(8, "ParseCredentials: Credential format = %s\n", value);
        [[fallthrough]];
    case Switch::Encoded:
        if (sw == Switch::Encoded)
            WZE_LOG(8, "ParseCredentials: Credential format = encoded\n");
        encoded = true;
        // Switches can come in any order, so values taken before this one are marked too. In "-U a
        // -P b -ENC" both texts were stored as plain and the record is now retagged as encoded;
        // the texts themselves are not converted.
        if (r->CredentialType == CREDTYPE_USER_PASSWORD)
            r->CredentialType = CREDTYPE_USER_PASSWORD_ENCODED;
        else if (r->CredentialType == CREDTYPE_CERTIFICATE)
            r->cert.bKeyPasswordEncoded = 1;
        return 0;
    case Switch::NoSecurity:
        // Must be the only credential switch: after "-U bob" it fails here, and a "-U bob" after
        // it fails in SetsType.
        if (r->CredentialType != CREDTYPE_DEFAULT) {
            WZE_LOG(2, "ParseCredentials: Conflicting credential types\n");
            return -15;
        }
        r->CredentialType = CREDTYPE_NONE;
        WZE_LOG(8, "ParseCredentials: Credentials disabled\n");
        return 0;
    }
    return -2;
}

// Runs after the last switch, because the options can be given in any order and a certificate may
// precede its key. A PFX file excludes the other three sources, and a named certificate excludes
// certificate and key files. A key file on its own passes here and is rejected with -2 by
// ImportCertificateSources.
int CheckCertificateOptions(const Credentials* r)
{
    if (r->CredentialType != CREDTYPE_CERTIFICATE)
        return 0;
    const auto& c = r->cert;
    if ((c.pszPfxFile != nullptr &&
         (c.pszCertificateFile != nullptr || c.pszPrivateKeyFile != nullptr ||
          c.pszNamedCertificate != nullptr)) ||
        (c.pszCertificateFile != nullptr && c.pszNamedCertificate != nullptr) ||
        (c.pszNamedCertificate != nullptr && c.pszPrivateKeyFile != nullptr)) {
        WZE_LOG(2, "ParseCredentials: Conflicting certificate options\n");
        return -15;
    }
    if (c.pszCertificateFile != nullptr && c.pszPrivateKeyFile == nullptr) {
        WZE_LOG(2, "ParseCredentials: Private key is required for certificate\n");
        return -15;
    }
    return 0;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Handles one line of a credential file. Blank lines, comments and lines that don't split at '='
// are skipped silently; an unknown name or format is only logged, so it doesn't fail the load.
void ApplyFileLine(Credentials* record, char* line)
{
    while (IsBlank(*line))
        ++line;
    if (*line == '\0' || *line == '#' || *line == ';')
        return;
    char* name = nullptr;
    char* value = nullptr;
    if (!SplitKeyValue(line, '=', &name, &value))
        return;
    // Sets only the type and leaves the texts as they are, so credfmt may stand before or after
    // the user and password lines.
    if (strcasecmp(name, "credfmt") == 0) {
        if (strcasecmp(value, "plain") == 0)
            record->CredentialType = CREDTYPE_USER_PASSWORD;
        else if (strcasecmp(value, "encoded") == 0)
            record->CredentialType = CREDTYPE_USER_PASSWORD_ENCODED;
        else
            WZE_LOG(2, "LoadCredentialsFromFile: Invalid credential format\n");
    } else if (strcasecmp(name, "user") == 0) {
        // When a name occurs twice the later line wins, and the earlier copy is wiped.
        WipeOwned(record->user.pszUserName);
        record->user.pszUserName = DuplicateText(value);
    } else if (strcasecmp(name, "password") == 0) {
        WipeOwned(record->user.pszPassword);
        record->user.pszPassword = DuplicateText(value);
    } else {
        WZE_LOG(2, "LoadCredentialsFromFile: Invalid directive\n");
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

char* EncodeCredentialString(const char* text)
{
    // An empty text gives null just like a missing one, so the result can't tell the two apart.
    if (text == nullptr || text[0] == '\0')
        return nullptr;
    const size_t n = strlen(text);
    // Block layout: n text bytes, 4 check bytes with the lowest first, 4 mask bytes. A check value
    // of 0x11223344 is stored as 44 33 22 11. A 3-byte text makes an 11-byte block.
    uint8_t* block = static_cast<uint8_t*>(MallocOrThrow(n + 8));
    memcpy(block, text, n);
    const uint32_t check = CheckValue(block, n);
    for (int i = 0; i < 4; ++i)
        block[n + i] = static_cast<uint8_t>(check >> (8 * i));
    for (int i = 0; i < 4; ++i)
        block[n + 4 + i] = static_cast<uint8_t>(RandNonZeroByte() & 0xFF);
    // Covers the text and the check value but not the mask, which the decoder has to read from the
    // end of the block.
    ApplyMask(block, n + 4);
    char* encoded = Base64Encode(block, n + 8, nullptr);
    // The block can be unmasked by itself, so it is wiped before it is freed.
    WipeMemory(block, n + 8);
    FreeIfNotNull(block);
    return encoded;
}

char* DecodeCredentialString(const char* encoded)
{
    if (encoded == nullptr)
        return nullptr;
    size_t count = 0;
    uint8_t* block = static_cast<uint8_t*>(Base64Decode(encoded, strlen(encoded), &count));
    if (block == nullptr)
        return nullptr;
    // Check value and mask alone take 8 bytes; anything shorter would make the offsets below wrap
    // around.
    if (count < 8) {
        WipeMemory(block, count);
        FreeIfNotNull(block);
        return nullptr;
    }
    const size_t maskOffset = count - 4;
    ApplyMask(block, maskOffset);
    const size_t n = count - 8;
    // The check value has to be read out before the memset below, which clears it along with the
    // mask.
    const uint32_t stored =
        static_cast<uint32_t>(block[n]) | (static_cast<uint32_t>(block[n + 1]) << 8) |
        (static_cast<uint32_t>(block[n + 2]) << 16) | (static_cast<uint32_t>(block[n + 3]) << 24);
    memset(block + n, 0, 8); // terminates the text
    // A mismatch means a damaged or foreign string; the text is wiped and null returned. On
    // success the decoded text stays in this heap block, and the caller disposes of it with
    // WipeCredentialString.
    if (CheckValue(block, n) != stored) {
        WipeMemory(block, count);
        FreeIfNotNull(block);
        return nullptr;
    }
    return reinterpret_cast<char*>(block);
}

void WipeCredentialString(char* text)
{
    if (text == nullptr)
        return;
    // Volatile keeps the compiler from dropping writes to memory that is about to be freed. The
    // loop tests each byte before overwriting it, so the text must end in NUL.
    volatile char* p = text;
    for (; *p != '\0'; ++p)
        *p = static_cast<char>(0xFF);
    FreeIfNotNull(text);
}

int ProcessCredentials(const Credentials* input, Credentials* output)
{
    if (output == nullptr)
        return -2;
    // Zeroed before the input is looked at, so input and output must be different records. On an
    // early error the output is then still safe to pass to ClearCredentials.
    ZeroRecord(output);
    if (input == nullptr)
        return -2;
    const uint32_t type = input->CredentialType;
    switch (type) {
    case CREDTYPE_DEFAULT:
    case CREDTYPE_NONE:
        WZE_LOG(10, type == CREDTYPE_DEFAULT ? "ProcessCredentials: CredentialType = Default\n"
                                             : "ProcessCredentials: CredentialType = None\n");
        // Default and None both end as None, so later code has one case fewer to handle.
        output->CredentialType = CREDTYPE_NONE;
        return 0;
    case CREDTYPE_SYSTEM_SERVICE:
        WZE_LOG(2, "ProcessCredentials: System Service credentials aren't supported\n");
        output->CredentialType = CREDTYPE_SYSTEM_SERVICE;
        return -4;
    case CREDTYPE_STORED:
        WZE_LOG(2, "ProcessCredentials: Stored credentials aren't supported\n");
        output->CredentialType = CREDTYPE_STORED;
        return -4;
    case CREDTYPE_USER_PASSWORD:
    case CREDTYPE_USER_PASSWORD_ENCODED:
        if (input->user.pszUserName == nullptr) {
            WZE_LOG(2, "ProcessCredentials: Invalid parameter: pszUserName == NULL\n");
            return -2;
        }
        if (input->user.pszPassword == nullptr) {
            WZE_LOG(2, "ProcessCredentials: Invalid parameter: pszPassword == NULL\n");
            return -2;
        }
        WZE_LOG(10, "ProcessCredentials: CredentialType = User name and password\n");
        // The output is encoded whichever form came in. Plain texts are encoded here, already
        // encoded ones are duplicated without being checked. The output owns both copies, and an
        // empty plain text becomes null.
        output->CredentialType = CREDTYPE_USER_PASSWORD_ENCODED;
        if (type == CREDTYPE_USER_PASSWORD) {
            output->user.pszUserName = EncodeCredentialString(input->user.pszUserName);
            output->user.pszPassword = EncodeCredentialString(input->user.pszPassword);
        } else {
            output->user.pszUserName = DuplicateText(input->user.pszUserName);
            output->user.pszPassword = DuplicateText(input->user.pszPassword);
        }
        return 0;
    case CREDTYPE_CERTIFICATE:
        return ProcessCertificate(*input, output);
    case CREDTYPE_SMART_CARD: {
        WZE_LOG(10, "ProcessCredentials: CredentialType = Smart Card\n");
        // Same order as in ProcessCertificate: type and key object first, so that ClearCredentials
        // can delete the object on failure.
        output->CredentialType = CREDTYPE_PUBLIC_KEY;
        output->key.pPublicKey = new PublicKeyContext();
        const int rc = output->key.pPublicKey->UseChipCard();
        if (rc == 0)
            return 0;
        if (rc == -4)
            WZE_LOG(2, "ProcessCredentials: Smart Card credentials aren't supported\n");
        else if (rc == -31)
            WZE_LOG(2, "ProcessCredentials: User cancel\n");
        else
            WZE_LOG(2, "ProcessCredentials: Failed to use Smart Card credentials\n");
        ClearCredentials(output);
        return (rc == -4 || rc == -31) ? rc : -8;
    }
    case CREDTYPE_PUBLIC_KEY:
        WZE_LOG(10, "ProcessCredentials: CredentialType = Public Key\n");
        if (input->key.pPublicKey == nullptr)
            return -2;
        output->CredentialType = CREDTYPE_PUBLIC_KEY;
        output->key.pPublicKey = input->key.pPublicKey;
        // The key object stays with the caller and is shared, not copied. It must outlive the
        // output record, and the flag stops ClearCredentials from deleting it.
        output->key.bBorrowed = 1;
        return 0;
    case CREDTYPE_SESSION_TOKEN:
        WZE_LOG(10, "ProcessCredentials: CredentialType = Session Token\n");
        // A plain byte copy is enough, since the token text lies inside the record and no pointer
        // needs duplicating.
        memcpy(output, input, sizeof(Credentials));
        return 0;
    default:
        WZE_LOG(2, "ProcessCredentials: Invalid credential type (%d)\n", static_cast<int>(type));
        return -2;
    }
}

// Releases what the record owns for its current type, then zeroes it. Certificate paths and data
// are left alone because the record only points to them. The record must be initialised, as its
// pointers are freed; calling this twice is harmless, because the second call finds only null
// pointers.
void ClearCredentials(Credentials* record)
{
    if (record == nullptr)
        return;
    switch (record->CredentialType) {
    case CREDTYPE_USER_PASSWORD:
    case CREDTYPE_USER_PASSWORD_ENCODED:
        WipeOwned(record->user.pszUserName);
        WipeOwned(record->user.pszPassword);
        break;
    case CREDTYPE_CERTIFICATE:
        if (record->cert.bOwnsKeyPassword != 0)
            WipeOwned(record->cert.pszKeyPassword);
        break;
    case CREDTYPE_PUBLIC_KEY:
        if (record->key.bBorrowed == 0)
            delete record->key.pPublicKey;
        break;
    default:
        break;
    }
    ZeroRecord(record);
}

// Reads name and password from a text file into the record. If the file can't be read the result
// is -1 and the record keeps its old content; after that point the old content is released, so the
// record must be initialised beforehand.
int LoadCredentialsFromFile(Credentials* record, const char* path)
{
    if (record == nullptr)
        return -2;
    TextFile file;
    if (path == nullptr || !file.ReadAll(path)) {
        WZE_LOG(2, "LoadCredentialsFromFile: Can't open %s\n", path != nullptr ? path : "");
        return -1;
    }
    ClearCredentials(record);
    // Plain is assumed until a credfmt line says otherwise. The type is set before any text is
    // stored, so ClearCredentials can release a half-filled record.
    record->CredentialType = CREDTYPE_USER_PASSWORD;
    // NextLine cuts at LF and blanks out every CR before it: the pieces between those NULs are
    // the lines of a CR-only file.
    for (char* chunk = file.NextLine(); chunk != nullptr; chunk = file.NextLine()) {
        for (char* line = chunk; line < file.cursor; line += strlen(line) + 1)
            ApplyFileLine(record, line);
    }
    // The file holds a password: wipe our copy of it.
    if (file.data != nullptr)
        WipeMemory(file.data, static_cast<size_t>(file.end - file.data));
    file.Release();
    // Both entries are required. With only one of them the record is cleared and -16 returned, so
    // no partial result reaches the caller.
    if (record->user.pszUserName == nullptr || record->user.pszPassword == nullptr) {
        ClearCredentials(record);
        return -16;
    }
    return 0;
}

int SaveCredentialsToFile(const Credentials* record, const char* path)
{
    if (record == nullptr || path == nullptr)
        return -2;
    const uint32_t type = record->CredentialType;
    if (type != CREDTYPE_USER_PASSWORD && type != CREDTYPE_USER_PASSWORD_ENCODED) {
        WZE_LOG(2, "SaveCredentialsToFile: Unsupported credential type\n");
        return -16;
    }
    char* user = nullptr;
    char* password = nullptr;
    const char* userText = record->user.pszUserName;
    const char* passwordText = record->user.pszPassword;
    // The file always holds encoded texts. Plain ones are encoded into temporary copies, wiped
    // further down; encoded ones are written as they are.
    if (type == CREDTYPE_USER_PASSWORD) {
        user = EncodeCredentialString(userText);
        password = EncodeCredentialString(passwordText);
        userText = user;
        passwordText = password;
    }
    const char* header = "# Management processor credentials\ncredfmt=encoded\nuser=";
    // 10 is the length of "\npassword=" and the last 1 is the closing line feed. The header has 56
    // characters, so two 16-character texts give 56 + 16 + 10 + 16 + 1 = 99. Any change to the
    // appended pieces must be repeated here, or the buffer may have to grow.
    const size_t total = strlen(header) + (userText ? strlen(userText) : 0) + 10 +
                         (passwordText ? strlen(passwordText) : 0) + 1;
    // Reserved once, so no copy of the texts is left behind in a released block.
    LibString text(static_cast<uint32_t>(total), true);
    text.Append(header);
    text.Append(userText);
    text.Append("\npassword=");
    text.Append(passwordText);
    text.Append("\n");
    WipeCredentialString(user);
    WipeCredentialString(password);

    // A private temporary file beside the target, renamed over it once complete: a reader never
    // sees a half-written file, and the file is 0600 from its creation.
    std::string tmp = std::string(path) + ".XXXXXX";
    int rc = 0;
    // mkostemp replaces the six X characters in place, so tmp holds the real name afterwards.
    // O_CLOEXEC keeps the descriptor from passing to a program started meanwhile.
    const int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        WZE_LOG(2, "SaveCredentialsToFile: Can't create %s\n", path);
        rc = -1;
    } else {
        fchmod(fd, S_IRUSR | S_IWUSR);
        const ssize_t written = write(fd, text.data, text.length);
        // A short write counts as a failure. fsync comes before the rename so that the target name
        // never points to data that hasn't been flushed yet.
        const bool ok = written == static_cast<ssize_t>(text.length) && fsync(fd) == 0;
        close(fd);
        if (!ok || rename(tmp.c_str(), path) != 0) {
            WZE_LOG(2, "SaveCredentialsToFile: Can't write %s\n", path);
            // Only the temporary file is removed; an existing target keeps its old content.
            unlink(tmp.c_str());
            rc = -1;
        } else {
            WZE_LOG(8, "SaveCredentialsToFile: Saved to %s\n", path);
        }
    }
    if (text.capacity != 0)
        WipeMemory(text.data, text.capacity);
    return rc;
}

// Moves the credential switches out of the argument list. With no flags set, {"tool", "-U", "bob",
// "status"} becomes {"tool", "status"} with *argc 2, and the record holds the name. A missing
// password isn't noticed here; ProcessCredentials answers it with -2.
int ParseCredentials(Credentials* record, int* argc, char*** argv, uint32_t flags)
{
    if (record == nullptr || argc == nullptr || argv == nullptr || *argv == nullptr || *argc < 1)
        return -2;
    ZeroRecord(record);
    const int count = *argc;
    char** in = *argv;
    // At most count arguments are kept, plus one slot for the closing null pointer.
    char** out = static_cast<char**>(CallocOrThrow(static_cast<size_t>(count) + 1, sizeof(char*)));
    int n = 0;
    out[n++] = in[0];
    bool encoded = false;
    int rc = 0;
    for (int i = 1; i < count && rc == 0; ++i) {
        char* arg = in[i];
        const SwitchName* s = arg != nullptr ? FindSwitch(arg, flags) : nullptr;
        if (s == nullptr) {
            out[n++] = arg;
            continue;
        }
        char* value = nullptr;
        if (TakesValue(s->sw)) {
            if (i + 1 >= count || in[i + 1] == nullptr) {
                WZE_LOG(2, "ParseCredentials: Missing parameter after %s switch\n", arg);
                rc = -14;
                break;
            }
            // The next argument is taken whatever it looks like, so a password may begin with a
            // hyphen.
            value = in[++i];
        }
        rc = ApplySwitch(record, s->sw, value, encoded);
    }
    if (rc == 0)
        rc = CheckCertificateOptions(record);
    if (rc != 0) {
        // Frees only the pointer array; the strings belong to the caller. *argc and *argv still
        // describe the original list, although secrets already taken remain overwritten with X.
        FreeIfNotNull(out);
        ClearCredentials(record);
        return rc;
    }
    // On success the caller gets a newly allocated array holding the original string pointers,
    // null-terminated like argv.
    out[n] = nullptr;
    *argc = n;
    *argv = out;
    return 0;
}

// Translates the library's negative codes into the positive ones of the Nexo functions. Codes not
// listed become 5: a credential file that can't be opened gives -1 and so 5, while one without a
// password gives -16 and so 71.
int NexoSec_MapError(int code)
{
    switch (code) {
    case 0:
        return 0;
    case -2:
    case -14:
        return 22;
    case -15:
    case -16:
        return 71;
    case -4:
        return 95;
    case -8:
        return 13;
    case -31:
        return 84;
    default:
        return 5;
    }
}

int NexoLoadCredentials(Credentials* record, const char* path)
{
    return NexoSec_MapError(LoadCredentialsFromFile(record, path));
}

int NexoSaveCredentials(const Credentials* record, const char* path)
{
    return NexoSec_MapError(SaveCredentialsToFile(record, path));
}

// Releases the content only; the record structure itself remains the caller's and can be filled
// again.
void NexoFreeCredentials(Credentials* record)
{
    ClearCredentials(record);
}
