// Cryptography over the crypto library loaded at run time: finding and loading it, the AES-CBC
// forms with hexadecimal keys, their text wrappers, the hexadecimal and base64 codecs and the
// in-memory credential scrambler.
#include "cryptolib.h"
#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <random>
#include <sys/random.h>

// Holds the dlopen handle once a library has been accepted, and doubles as the "already loaded"
// flag of loadOpenSslLibrary. No code here closes it after success, because the function pointers
// below point into that library.
void* g_cryptoLibrary = nullptr;

// The pointers are null until resolveFunctionTable fills them. Each declared signature must match
// the library's real function exactly: the address arrives as a plain void* and is cast, so
// neither the compiler nor the loader can notice a mismatch.
int (*g_OpenSSL_fptr_AES_set_decrypt_key)(const unsigned char*, int, AES_KEY*) = nullptr;
int (*g_OpenSSL_fptr_AES_set_encrypt_key)(const unsigned char*, int, AES_KEY*) = nullptr;
void (*g_OpenSSL_fptr_AES_cbc_encrypt)(const unsigned char*, unsigned char*, size_t, const AES_KEY*,
                                       unsigned char*, int) = nullptr;
RSA* (*g_OpenSSL_fptr_RSA_new)() = nullptr;
RSA* (*g_OpenSSL_fptr_PEM_read_RSA_PUBKEY)(FILE*, RSA**, pem_password_cb*, void*) = nullptr;
RSA* (*g_OpenSSL_fptr_PEM_read_RSAPublicKey)(FILE*, RSA**, pem_password_cb*, void*) = nullptr;
EVP_PKEY* (*g_OpenSSL_fptr_EVP_PKEY_new)() = nullptr;
int (*g_OpenSSL_fptr_EVP_PKEY_assign)(EVP_PKEY*, int, void*) = nullptr;
// Holds EVP_MD_CTX_create or, where that name is absent, EVP_MD_CTX_new. Both take no arguments
// and return a new context, so callers need not know which one was found.
EVP_MD_CTX* (*g_OpenSSL_fptr_EVP_MD_CTX_create)() = nullptr;
const EVP_MD* (*g_OpenSSL_fptr_EVP_sha512)() = nullptr;
int (*g_OpenSSL_fptr_EVP_DigestUpdate)(EVP_MD_CTX*, const void*, size_t) = nullptr;
// Signature checking has two routes, and the resolver fills one of them: this pointer with
// EVP_DigestVerifyFinal, or EVP_DigestInit_ex with EVP_VerifyFinal. On a table that started
// cleared, the pointers of the other route stay null, which tells a caller which route to take.
int (*g_OpenSSL_fptr_EVP_DigestVerifyInit)(EVP_MD_CTX*, EVP_PKEY_CTX**, const EVP_MD*, ENGINE*,
                                           EVP_PKEY*) = nullptr;
int (*g_OpenSSL_fptr_EVP_DigestVerifyFinal)(EVP_MD_CTX*, const unsigned char*, size_t) = nullptr;
int (*g_OpenSSL_fptr_EVP_DigestInit_ex)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
int (*g_OpenSSL_fptr_EVP_VerifyFinal)(EVP_MD_CTX*, const unsigned char*, unsigned int,
                                      EVP_PKEY*) = nullptr;
// Holds EVP_CIPHER_CTX_init or EVP_CIPHER_CTX_reset, whichever the library exports. Both bring a
// context to its blank state before a key is set.
int (*g_OpenSSL_fptr_EVP_CIPHER_CTX_init)(EVP_CIPHER_CTX*) = nullptr;
// Looked up only when EVP_CIPHER_CTX_init is absent. CipherContext tests this pointer to choose
// between a library context and its own storage, so filling it in other cases would change how
// contexts are made and released.
EVP_CIPHER_CTX* (*g_OpenSSL_fptr_EVP_CIPHER_CTX_new)() = nullptr;
int (*g_OpenSSL_fptr_EVP_EncryptInit_ex)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*,
                                         const unsigned char*, const unsigned char*) = nullptr;
int (*g_OpenSSL_fptr_EVP_DecryptInit_ex)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*,
                                         const unsigned char*, const unsigned char*) = nullptr;
const EVP_CIPHER* (*g_OpenSSL_fptr_EVP_aes_256_cbc)() = nullptr;
const EVP_CIPHER* (*g_OpenSSL_fptr_EVP_aes_128_cbc)() = nullptr;
int (*g_OpenSSL_fptr_EVP_EncryptUpdate)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*,
                                        int) = nullptr;
int (*g_OpenSSL_fptr_EVP_DecryptUpdate)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*,
                                        int) = nullptr;

// This pointer and the ones after it are optional: loading succeeds even when they are null, so
// each use has to test the pointer first.
int (*g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding)(EVP_CIPHER_CTX*, int) = nullptr;
void (*g_OpenSSL_fptr_EVP_CIPHER_CTX_free)(EVP_CIPHER_CTX*) = nullptr;
int (*g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup)(EVP_CIPHER_CTX*) = nullptr;
void (*g_OpenSSL_fptr_EVP_MD_CTX_destroy)(EVP_MD_CTX*) = nullptr;
void (*g_OpenSSL_fptr_EVP_PKEY_free)(EVP_PKEY*) = nullptr;
void (*g_OpenSSL_fptr_RSA_free)(RSA*) = nullptr;

namespace
{

// These directories serve only to collect file names; the path is dropped afterwards. Linux treats
// the doubled slashes as single ones.
const char* const kCryptoLibraryDirs[] = {"//lib64", "//usr//lib64"};
// The AES block size in bytes. It is also the AES-128 key size, which is why aes128Encrypt asks
// for 2 * 16 = 32 hexadecimal digits.
constexpr int kAesBlock = 16;
constexpr unsigned char kZeroIv[kAesBlock] = {};
// Room for the context structure of the libraries whose structure is public (about 170 bytes
// there); those libraries give no way to allocate one.
constexpr size_t kCipherCtxStorage = 512;

// Check word of the credential scrambler.
constexpr uint32_t kScrambleSeed = 5381u;
// Each step computes check * 33 + byte, wrapping modulo 2^32. Text scrambled earlier can be read
// back only while the seed and the multiplier keep their values.
constexpr uint32_t kScrambleMultiplier = 33u;

// Must name every pointer of the table. One left out would survive a rejected library and point
// into code that dlclose may have unmapped, so a new table entry needs a line here too.
void clearCryptoFunctionTableImpl()
{
    g_OpenSSL_fptr_AES_set_decrypt_key = nullptr;
    g_OpenSSL_fptr_AES_set_encrypt_key = nullptr;
    g_OpenSSL_fptr_AES_cbc_encrypt = nullptr;
    g_OpenSSL_fptr_RSA_new = nullptr;
    g_OpenSSL_fptr_PEM_read_RSA_PUBKEY = nullptr;
    g_OpenSSL_fptr_PEM_read_RSAPublicKey = nullptr;
    g_OpenSSL_fptr_EVP_PKEY_new = nullptr;
    g_OpenSSL_fptr_EVP_PKEY_assign = nullptr;
    g_OpenSSL_fptr_EVP_MD_CTX_create = nullptr;
    g_OpenSSL_fptr_EVP_sha512 = nullptr;
    g_OpenSSL_fptr_EVP_DigestUpdate = nullptr;
    g_OpenSSL_fptr_EVP_DigestVerifyInit = nullptr;
    g_OpenSSL_fptr_EVP_DigestVerifyFinal = nullptr;
    g_OpenSSL_fptr_EVP_DigestInit_ex = nullptr;
    g_OpenSSL_fptr_EVP_VerifyFinal = nullptr;
    g_OpenSSL_fptr_EVP_CIPHER_CTX_init = nullptr;
    g_OpenSSL_fptr_EVP_CIPHER_CTX_new = nullptr;
    g_OpenSSL_fptr_EVP_EncryptInit_ex = nullptr;
    g_OpenSSL_fptr_EVP_DecryptInit_ex = nullptr;
    g_OpenSSL_fptr_EVP_aes_256_cbc = nullptr;
    g_OpenSSL_fptr_EVP_aes_128_cbc = nullptr;
    g_OpenSSL_fptr_EVP_EncryptUpdate = nullptr;
    g_OpenSSL_fptr_EVP_DecryptUpdate = nullptr;
    g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding = nullptr;
    g_OpenSSL_fptr_EVP_CIPHER_CTX_free = nullptr;
    g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup = nullptr;
    g_OpenSSL_fptr_EVP_MD_CTX_destroy = nullptr;
    g_OpenSSL_fptr_EVP_PKEY_free = nullptr;
    g_OpenSSL_fptr_RSA_free = nullptr;
}

// One candidate library: looks names up and keeps the error text of the last miss.
class Resolver
{
public:
    // Keeps a reference to the lookup, not a copy, so the lookup must outlive the Resolver.
    // resolveFunctionTable meets this by holding the Resolver as a local variable while its
    // caller's lookup is alive.
    explicit Resolver(const CryptoSymbolLookup& lookup) : m_lookup(lookup) {}

    // Fills one table entry and reports whether the name was found. On a miss the target becomes
    // null rather than keeping an older value, so optional functions can later be tested through
    // their pointer alone.
    template <typename Fn> bool get(Fn& target, const char* name)
    {
        QString err;
        void* p = m_lookup(name, err);
        if (p == nullptr) {
            m_error = err;
            target = nullptr;
            return false;
        }
        target = reinterpret_cast<Fn>(p);
        return true;
    }

    // A later success does not clear this text, so it describes the most recent miss and not
    // necessarily the most recent lookup.
    const QString& error() const { return m_error; }

private:
    const CryptoSymbolLookup& m_lookup;
    QString m_error;
};

// Returns false in every case, so that a caller can log and leave in one return statement. The
// text needs a %1 placeholder for the lookup error.
bool rejectMissing(const QString& text, const Resolver& r)
{
    ZUVO_LOG_ERROR(text.arg(r.error()));
    return false;
}

// Fills the table name by name and stops at the first required name that is missing. Entries set
// before that stay set, so after a false result the caller has to clear the table before trying
// another library or unloading this one.
bool resolveFunctionTable(const CryptoSymbolLookup& lookup)
{
    Resolver r(lookup);
    if (!r.get(g_OpenSSL_fptr_AES_set_decrypt_key, "AES_set_decrypt_key"))
        return rejectMissing(
            QStringLiteral("Unable to find symbol AES_set_decrypt_key, error is : [%1]"), r);
    if (!r.get(g_OpenSSL_fptr_AES_set_encrypt_key, "AES_set_encrypt_key"))
        return rejectMissing(
            QStringLiteral("Unable to find symbol AES_set_encrypt_key, error is [%1]"), r);
    if (!r.get(g_OpenSSL_fptr_AES_cbc_encrypt, "AES_cbc_encrypt"))
        return rejectMissing(QStringLiteral("Unable to find symbol AES_cbc_encrypt, error is [%1]"),
                             r);
    if (!r.get(g_OpenSSL_fptr_RSA_new, "RSA_new"))
        return rejectMissing(QStringLiteral("Unable to find symbol RSA_new, error is [%1]"), r);
    if (!r.get(g_OpenSSL_fptr_PEM_read_RSA_PUBKEY, "PEM_read_RSA_PUBKEY"))
        return rejectMissing(
            QStringLiteral("Unable to find symbol PEM_read_RSA_PUBKEY, error is [%1]"), r);
    if (!r.get(g_OpenSSL_fptr_PEM_read_RSAPublicKey, "PEM_read_RSAPublicKey"))
        return rejectMissing(
            QStringLiteral("Unable to find symbol PEM_read_RSAPublicKey, error is [%1]"), r);
    if (!r.get(g_OpenSSL_fptr_EVP_PKEY_new, "EVP_PKEY_new"))
        return rejectMissing(QStringLiteral("Unable to find symbol EVP_PKEY_new, error is [%1]"),
                             r);
    if (!r.get(g_OpenSSL_fptr_EVP_PKEY_assign, "EVP_PKEY_assign"))
        return rejectMissing(QStringLiteral("Unable to find symbol EVP_PKEY_assign, error is [%1]"),
                             r);

    // The function was renamed in newer OpenSSL, so a miss on the old name is logged as
    // information and the new name is tried. Only a miss on both names rejects the library.
    if (!r.get(g_OpenSSL_fptr_EVP_MD_CTX_create, "EVP_MD_CTX_create")) {
        ZUVO_LOG_INFO(
            QStringLiteral("Unable to find symbol EVP_MD_CTX_create, [%1]").arg(r.error()));
        ZUVO_LOG_INFO(QStringLiteral("Look for EVP_MD_CTX_new"));
        if (!r.get(g_OpenSSL_fptr_EVP_MD_CTX_create, "EVP_MD_CTX_new"))
            return rejectMissing(
                QStringLiteral("Unable to find symbol EVP_MD_CTX_create, error is [%1]"), r);
    }
    if (!r.get(g_OpenSSL_fptr_EVP_sha512, "EVP_sha512"))
        return rejectMissing(QStringLiteral("Unable to find symbol EVP_sha512, error is [%1]"), r);
    if (!r.get(g_OpenSSL_fptr_EVP_DigestUpdate, "EVP_DigestUpdate"))
        return rejectMissing(
            QStringLiteral("Unable to find symbol EVP_DigestUpdate, error is [%1]"), r);

    // Remembers which final function belongs to the chosen route, so that one shared check below
    // can name it in the error message.
    QString finalName;
    if (r.get(g_OpenSSL_fptr_EVP_DigestVerifyInit, "EVP_DigestVerifyInit")) {
        finalName = QStringLiteral("EVP_DigestVerifyFinal");
        // The result is not tested here. A miss leaves the pointer null, and the check after both
        // branches catches it.
        r.get(g_OpenSSL_fptr_EVP_DigestVerifyFinal, "EVP_DigestVerifyFinal");
    } else {
        ZUVO_LOG_INFO(
            QStringLiteral("Unable to find symbol EVP_DigestVerifyInit, [%1]").arg(r.error()));
        ZUVO_LOG_INFO(QStringLiteral("Look for EVP_DigestInit_ex"));
        if (!r.get(g_OpenSSL_fptr_EVP_DigestInit_ex, "EVP_DigestInit_ex"))
            return rejectMissing(
                QStringLiteral("Unable to find symbol EVP_DigestInit_ex, error is [%1]"), r);
        finalName = QStringLiteral("EVP_VerifyFinal");
        r.get(g_OpenSSL_fptr_EVP_VerifyFinal, "EVP_VerifyFinal");
    }
    // One of the two final functions is enough. This relies on the table having been cleared
    // first: a pointer left from another library in the branch not taken would satisfy the test
    // wrongly. When it fails, the last lookup was the missing final function, so r.error() belongs
    // to finalName.
    if (g_OpenSSL_fptr_EVP_DigestVerifyFinal == nullptr &&
        g_OpenSSL_fptr_EVP_VerifyFinal == nullptr) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Unable to find symbol %1, error is [%2]").arg(finalName, r.error()));
        return false;
    }

    // The presence of the old name also decides how contexts are made. If it is found,
    // EVP_CIPHER_CTX_new is not looked up and CipherContext uses its own storage; if only
    // EVP_CIPHER_CTX_reset exists, the library's allocator is looked up as well.
    if (!r.get(g_OpenSSL_fptr_EVP_CIPHER_CTX_init, "EVP_CIPHER_CTX_init")) {
        ZUVO_LOG_INFO(
            QStringLiteral("Unable to find symbol EVP_CIPHER_CTX_init, [%1]").arg(r.error()));
        ZUVO_LOG_INFO(QStringLiteral("Look for EVP_CIPHER_CTX_reset"));
        if (!r.get(g_OpenSSL_fptr_EVP_CIPHER_CTX_init, "EVP_CIPHER_CTX_reset"))
            return rejectMissing(
                QStringLiteral("Unable to find symbol EVP_CIPHER_CTX_init, error is [%1]"), r);
        // A miss is only logged and does not reject the library, unlike the other required names
        // around it.
        if (!r.get(g_OpenSSL_fptr_EVP_CIPHER_CTX_new, "EVP_CIPHER_CTX_new"))
            ZUVO_LOG_INFO(QStringLiteral("Unable to find g_OpenSSL_fptr_EVP_CIPHER_CTX_new"));
    }
    if (!r.get(g_OpenSSL_fptr_EVP_EncryptInit_ex, "EVP_EncryptInit_ex"))
        return rejectMissing(
            QStringLiteral("Unable to find symbol EVP_EncryptInit_ex, error is [%1]"), r);
    if (!r.get(g_OpenSSL_fptr_EVP_DecryptInit_ex, "EVP_DecryptInit_ex"))
        return rejectMissing(
            QStringLiteral("Unable to find symbol EVP_DecryptInit_ex, error is [%1]"), r);
    if (!r.get(g_OpenSSL_fptr_EVP_aes_256_cbc, "EVP_aes_256_cbc"))
        return rejectMissing(QStringLiteral("Unable to find symbol EVP_aes_256_cbc, error is [%1]"),
                             r);
    if (!r.get(g_OpenSSL_fptr_EVP_aes_128_cbc, "EVP_aes_128_cbc"))
        return rejectMissing(QStringLiteral("Unable to find symbol EVP_aes_128_cbc, error is [%1]"),
                             r);
    if (!r.get(g_OpenSSL_fptr_EVP_EncryptUpdate, "EVP_EncryptUpdate"))
        return rejectMissing(
            QStringLiteral("Unable to find symbol EVP_EncryptUpdate, error is [%1]"), r);
    if (!r.get(g_OpenSSL_fptr_EVP_DecryptUpdate, "EVP_DecryptUpdate"))
        return rejectMissing(
            QStringLiteral("Unable to find symbol EVP_DecryptUpdate, error is [%1]"), r);

    // Optional: padding switch and release functions, each with its older name where renamed.
    r.get(g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding, "EVP_CIPHER_CTX_set_padding");
    // The results of these lookups are ignored on purpose: a missing release function leaves its
    // pointer null and the library is still accepted.
    r.get(g_OpenSSL_fptr_EVP_CIPHER_CTX_free, "EVP_CIPHER_CTX_free");
    r.get(g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup, "EVP_CIPHER_CTX_cleanup");
    if (!r.get(g_OpenSSL_fptr_EVP_MD_CTX_destroy, "EVP_MD_CTX_destroy"))
        r.get(g_OpenSSL_fptr_EVP_MD_CTX_destroy, "EVP_MD_CTX_free");
    r.get(g_OpenSSL_fptr_EVP_PKEY_free, "EVP_PKEY_free");
    r.get(g_OpenSSL_fptr_RSA_free, "RSA_free");
    return true;
}

// A cipher context for one AES form: from EVP_CIPHER_CTX_new where the library has it,
// otherwise storage of our own for the library's public structure. Released on every path.
class CipherContext
{
public:
    CipherContext()
    {
        // A null result from the library is kept as it is, so code that creates a CipherContext
        // must test get() before using it. The branch with own storage cannot give null.
        if (g_OpenSSL_fptr_EVP_CIPHER_CTX_new) {
            m_ctx = g_OpenSSL_fptr_EVP_CIPHER_CTX_new();
            m_fromLibrary = true;
        } else {
            // Nothing in this branch has set up the structure yet, so it starts as zeros instead
            // of stack garbage. cipherInit then runs the library's own initialiser on it.
            std::memset(m_storage, 0, sizeof m_storage);
            m_ctx = reinterpret_cast<EVP_CIPHER_CTX*>(m_storage);
        }
    }
    ~CipherContext()
    {
        if (m_ctx == nullptr)
            return;
        // The way of release must match the way of creation. A library context is freed whole,
        // while own storage only has its contents cleaned up, because its memory belongs to this
        // object and must not reach the library's free function.
        if (m_fromLibrary) {
            if (g_OpenSSL_fptr_EVP_CIPHER_CTX_free)
                g_OpenSSL_fptr_EVP_CIPHER_CTX_free(m_ctx);
        } else if (g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup) {
            g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup(m_ctx);
        }
    }
    // A copy would hold a pointer to the same library context, or into the other object's storage,
    // and both destructors would then release it.
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    EVP_CIPHER_CTX* get() const { return m_ctx; }

private:
    EVP_CIPHER_CTX* m_ctx = nullptr;
    bool m_fromLibrary = false;
    // The strictest standard alignment lets the bytes be used as a library structure holding
    // pointers and integers. The array is left unset when the library supplies the context.
    alignas(std::max_align_t) unsigned char m_storage[kCipherCtxStorage];
};

enum class Direction { Encrypt, Decrypt };

// Binds cipher, key and the fixed IV to a context, and must run before cipherUpdate. It reads 32
// key bytes for AES-256 and 16 otherwise, and cannot check that the caller supplied that many. The
// pointer tests make a call before loading fail with a log entry instead of jumping to null.
bool cipherInit(const unsigned char* key, EVP_CIPHER_CTX* ctx, Direction dir, bool aes256)
{
    if (g_OpenSSL_fptr_EVP_CIPHER_CTX_init == nullptr) {
        ZUVO_LOG_ERROR(QStringLiteral("OpenSSL EVP_CIPHER_CTX_init call failed"));
        return false;
    }
    // Blanks the context before the key goes in, since doing it afterwards would discard the key.
    // The result is not read: of the two functions this pointer can hold, the older returns
    // nothing.
    g_OpenSSL_fptr_EVP_CIPHER_CTX_init(ctx);
    auto init = dir == Direction::Encrypt ? g_OpenSSL_fptr_EVP_EncryptInit_ex
                                          : g_OpenSSL_fptr_EVP_DecryptInit_ex;
    if (init == nullptr) {
        ZUVO_LOG_ERROR(dir == Direction::Encrypt
                           ? QStringLiteral("OpenSSL EVP_EncryptInit_ex call failed")
                           : QStringLiteral("OpenSSL EVP_DecryptInit_ex call failed"));
        return false;
    }
    auto cipher = aes256 ? g_OpenSSL_fptr_EVP_aes_256_cbc : g_OpenSSL_fptr_EVP_aes_128_cbc;
    if (cipher == nullptr) {
        ZUVO_LOG_ERROR(aes256 ? QStringLiteral("OpenSSL EVP_aes_256_cbc call failed")
                              : QStringLiteral("OpenSSL EVP_aes_128_cbc call failed"));
        return false;
    }
    // Success in OpenSSL is exactly 1, so any other value counts as failure. The null third
    // argument selects no engine.
    return init(ctx, cipher(), nullptr, key, kZeroIv) == 1;
}

// Runs one update over the whole input and returns a new array that the caller releases with
// delete[]. On entry length is the input size, on success the number of bytes the library wrote;
// on failure it is unchanged and the result is null. The input should be whole 16-byte blocks,
// because a partial block would stay inside the context with no final step to fetch it.
unsigned char* cipherUpdate(EVP_CIPHER_CTX* ctx, const unsigned char* input, int& length,
                            Direction dir)
{
    if (length < 0 || (input == nullptr && length > 0))
        return nullptr;
    // Zero-filled, so that no byte of the result is ever uninitialised memory.
    unsigned char* out = new (std::nothrow) unsigned char[length > 0 ? length : 1]();
    if (out == nullptr)
        return nullptr;
    const bool enc = dir == Direction::Encrypt;
    auto init = enc ? g_OpenSSL_fptr_EVP_EncryptInit_ex : g_OpenSSL_fptr_EVP_DecryptInit_ex;
    if (init == nullptr) {
        ZUVO_LOG_ERROR(enc ? QStringLiteral("OpenSSL EVP_EncryptInit_ex call failed")
                           : QStringLiteral("OpenSSL EVP_DecryptInit_ex call failed"));
        delete[] out;
        return nullptr;
    }
    // Null cipher, key and IV mean "keep what is set", so this call depends on cipherInit having
    // run on the same context, and in the same direction.
    if (init(ctx, nullptr, nullptr, nullptr, nullptr) != 1) {
        delete[] out;
        return nullptr;
    }
    // The forms pad the data themselves and run no final step: the library's padding stays
    // off, or it would hold the last block back.
    if (g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding)
        g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding(ctx, 0);
    auto update = enc ? g_OpenSSL_fptr_EVP_EncryptUpdate : g_OpenSSL_fptr_EVP_DecryptUpdate;
    if (update == nullptr) {
        ZUVO_LOG_ERROR(enc ? QStringLiteral("OpenSSL EVP_EncryptUpdate call failed")
                           : QStringLiteral("OpenSSL EVP_DecryptUpdate call failed"));
        delete[] out;
        return nullptr;
    }
    int written = 0;
    // An output array as long as the input is enough because the forms pass whole blocks to a
    // fresh context. With a partial block already buffered, the library could write more than it
    // was given.
    if (update(ctx, out, &written, input, length) != 1) {
        delete[] out;
        return nullptr;
    }
    length = written;
    return out;
}

// Raw key bytes from the leading digits of a hexadecimal key text; empty when it is too short.
QByteArray keyBytes(const char* hexKey, int digits)
{
    // The length test comes first so that hexDecode never reads past the end of the text. Digits
    // beyond the requested count are ignored: with digits = 64, a text of 70 characters gives the
    // same 32 bytes as its first 64.
    if (hexKey == nullptr || std::strlen(hexKey) < static_cast<size_t>(digits))
        return QByteArray();
    qint64 len = digits;
    unsigned char* raw = CGlobal::hexDecode(hexKey, len);
    if (raw == nullptr)
        return QByteArray();
    QByteArray key(reinterpret_cast<const char*>(raw), static_cast<int>(len));
    delete[] raw;
    return key;
}

// Encrypts a padded plaintext with a fresh context; the ciphertext as a new array.
bool encryptPadded(const QByteArray& key, const QByteArray& plain, bool aes256,
                   unsigned char*& output, qint64& length)
{
    // The context lives for this one call, so no chaining state passes from one message to the
    // next, and its destructor releases it on each early return.
    CipherContext ctx;
    if (ctx.get() == nullptr)
        return false;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    if (!(aes256 ? CGlobal::aes256EncryptInit(k, ctx.get())
                 : CGlobal::aes128EncryptInit(k, ctx.get())))
        return false;
    int len = plain.size();
    unsigned char* out = CGlobal::aesEncryptUpdate(
        ctx.get(), reinterpret_cast<const unsigned char*>(plain.constData()), len);
    if (out == nullptr)
        return false;
    // The outputs are set only after everything has succeeded. The array now belongs to the
    // caller, who releases it with delete[].
    output = out;
    length = len;
    return true;
}

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character: 0-63, 64 for "=", -1 outside the alphabet.
int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return 64;
    return -1;
}

// A multiply-and-add checksum in which the order of bytes matters. For the single byte 65 it gives
// 5381 * 33 + 65 = 177638; for no bytes it gives the seed 5381.
uint32_t scrambleCheckWord(const unsigned char* bytes, size_t n)
{
    uint32_t check = kScrambleSeed;
    for (size_t i = 0; i < n; ++i)
        check = check * kScrambleMultiplier + bytes[i];
    return check;
}

// XORs offsets from..0 with r[0], r[1], r[2], r[3], r[0], ... in turn.
void chainBackwards(unsigned char* block, size_t from, const unsigned char* r)
{
    size_t k = 0;
    // The test i-- > 0 lets the unsigned index reach offset 0 and stop without wrapping. With from
    // = 8, offset 8 takes r[0], 7 takes r[1], 5 takes r[3] and 4 takes r[0] again. XOR undoes
    // itself, so a second call with the same arguments restores the block.
    for (size_t i = from + 1; i-- > 0; ++k)
        block[i] ^= r[k % 4];
}

} // namespace

// Fills the table from any lookup, without opening a library or setting g_cryptoLibrary. Nothing
// is cleared before or after, so a caller that switches lookups should call
// clearCryptoFunctionTable in between.
bool resolveCryptoFunctionTable(const CryptoSymbolLookup& lookup)
{
    return resolveFunctionTable(lookup);
}

// Resets the pointers only. The library handle is untouched, so if one was loaded,
// loadOpenSslLibrary still returns 0 at once and does not refill the table.
void clearCryptoFunctionTable()
{
    clearCryptoFunctionTableImpl();
}

// --- loading ---

int CGlobal::findCryptoLibraries(QStringList& names)
{
    const QStringList filters = {QStringLiteral("libcrypto.so.*"), QStringLiteral("libcrypto.so")};
    QStringList found;
    for (const char* d : kCryptoLibraryDirs) {
        QDir dir(QString::fromLatin1(d));
        if (!dir.exists())
            continue;
        // QDir::Files follows symbolic links: a link to a file counts, a dangling one does not.
        for (const QFileInfo& fi : dir.entryInfoList(filters, QDir::Files))
            found << fi.fileName();
    }
    // Here 1 means nothing was found, and names keeps its earlier content in that case.
    if (found.isEmpty())
        return 1;
    // The same file name can turn up in both directories, above all where one is a link to the
    // other. Trying it twice would only repeat the same failure.
    found.removeDuplicates();
    // This is text order, not numeric order: "libcrypto.so" comes first, and "libcrypto.so.10"
    // comes before "libcrypto.so.3". The loader walks the list from its end, so it would try the
    // name ending in 3 before the one ending in 10.
    found.sort(Qt::CaseSensitive);
    names = found;
    return 0;
}

int CGlobal::loadOpenSslLibrary()
{
    if (g_cryptoLibrary != nullptr)
        return 0; // the table is filled once and never changed afterwards
    QStringList candidates;
    if (findCryptoLibraries(candidates) != 0) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Failed to locate libcrypto.so or libcrypto.so.* files on the system"));
        return 1;
    }
    // Newest first: the highest name in text order.
    for (int i = candidates.size() - 1; i >= 0; --i) {
        const QString& name = candidates.at(i);
        const QByteArray file = name.toLocal8Bit();
        // Only the bare file name is passed, so the dynamic loader applies its own search rules
        // and may open a file from a directory other than the one where the name was seen.
        void* lib = dlopen(file.constData(), RTLD_LAZY);
        if (lib == nullptr) {
            const char* err = dlerror();
            ZUVO_LOG_ERROR(QStringLiteral("Failed opening library %1, error is [%2]")
                               .arg(name, QString::fromLocal8Bit(err ? err : "")));
            continue;
        }
        // The lookup captures the handle by value and is used only within this loop pass, so it
        // cannot outlive the library it searches.
        const CryptoSymbolLookup lookup = [lib](const char* symbol, QString& error) -> void* {
            // Reading dlerror discards any older message, so the one read after a failed dlsym
            // belongs to this symbol.
            dlerror();
            void* p = dlsym(lib, symbol);
            if (p == nullptr) {
                const char* err = dlerror();
                error = QString::fromLocal8Bit(err ? err : "symbol is null");
            }
            return p;
        };
        // Opening a library is not enough: one that lacks a required name is dropped and the next
        // candidate is tried. The handle is stored only after the full table has resolved, so a
        // non-null g_cryptoLibrary implies a usable table.
        if (resolveFunctionTable(lookup)) {
            g_cryptoLibrary = lib;
            ZUVO_LOG_INFO(
                QStringLiteral("OpenSSL library %1 on the system is going to be used").arg(name));
            return 0;
        }
        // Clearing comes before dlclose so that no pointer refers to an unloaded library. It also
        // removes entries that the next candidate's lookups might skip, such as the pointers of
        // the other signature route.
        clearCryptoFunctionTableImpl();
        if (dlclose(lib) != 0) {
            const char* err = dlerror();
            ZUVO_LOG_ERROR(QStringLiteral("dlclose call failed for library %1, error is : [%2]")
                               .arg(name, QString::fromLocal8Bit(err ? err : "")));
        }
    }
    return 1;
}

// --- cipher steps ---

bool CGlobal::aes128EncryptInit(const unsigned char* key, EVP_CIPHER_CTX* ctx)
{
    // The key must point to 16 raw bytes, already decoded from hexadecimal. The AES-256 variants
    // below read 32.
    return cipherInit(key, ctx, Direction::Encrypt, false);
}

bool CGlobal::aes128DecryptInit(const unsigned char* key, EVP_CIPHER_CTX* ctx)
{
    return cipherInit(key, ctx, Direction::Decrypt, false);
}

bool CGlobal::aes256EncryptInit(const unsigned char* key, EVP_CIPHER_CTX* ctx)
{
    return cipherInit(key, ctx, Direction::Encrypt, true);
}

bool CGlobal::aes256DecryptInit(const unsigned char* key, EVP_CIPHER_CTX* ctx)
{
    return cipherInit(key, ctx, Direction::Decrypt, true);
}

// Expects a context prepared by one of the EncryptInit methods. The caller owns the returned array
// and releases it with delete[]; length changes from input size to output size.
unsigned char* CGlobal::aesEncryptUpdate(EVP_CIPHER_CTX* ctx, const unsigned char* input,
                                         int& length)
{
    return cipherUpdate(ctx, input, length, Direction::Encrypt);
}

unsigned char* CGlobal::aesDecryptUpdate(EVP_CIPHER_CTX* ctx, const unsigned char* input,
                                         int& length)
{
    return cipherUpdate(ctx, input, length, Direction::Decrypt);
}

// --- AES forms ---

bool CGlobal::aes128Encrypt(const unsigned char* input, const char* hexKey, unsigned char*& output,
                            qint64& length)
{
    output = nullptr;
    // The input size is saved before length is zeroed, so every failing return leaves a null
    // output with length 0. The other two AES forms start the same way.
    const qint64 n = length;
    length = 0;
    // The plaintext can grow by 16 leading bytes and up to 15 tail bytes, and the bound of 32
    // keeps that sum within int. A null input is accepted when the size is 0.
    if (n < 0 || (input == nullptr && n > 0) || n > INT32_MAX - 2 * kAesBlock)
        return false;
    const QByteArray key = keyBytes(hexKey, 2 * kAesBlock);
    if (key.isEmpty())
        return false;
    // A leading block and the tail both hold the pad count v; whole blocks need no tail.
    const int r = static_cast<int>(n % kAesBlock);
    // For 20 bytes, r = 4 and v = 12, so the plaintext is 16 + 20 + 12 = 48 bytes. For 32 bytes v
    // = 0: the leading block holds zeros and the total is again 48. Empty input still yields one
    // block of 16.
    const int v = r != 0 ? kAesBlock - r : 0;
    QByteArray plain(kAesBlock, static_cast<char>(v));
    plain.append(reinterpret_cast<const char*>(input), static_cast<int>(n));
    plain.append(QByteArray(v, static_cast<char>(v)));
    return encryptPadded(key, plain, false, output, length);
}

bool CGlobal::aes256Encrypt(const unsigned char* input, const char* hexKey, unsigned char*& output,
                            qint64& length)
{
    output = nullptr;
    const qint64 n = length;
    length = 0;
    // Unlike aes128Encrypt, this refuses a null input even when the size is 0. An empty text
    // therefore needs a non-null pointer.
    if (input == nullptr || n < 0 || n > INT32_MAX - 64)
        return false;
    const QByteArray key = keyBytes(hexKey, 64);
    if (key.isEmpty())
        return false;
    // Always at least one zero byte: the decrypted text ends at the first zero.
    const int r = static_cast<int>(n % 32);
    QByteArray plain(reinterpret_cast<const char*>(input), static_cast<int>(n));
    plain.append(QByteArray(32 - r, '\0'));
    return encryptPadded(key, plain, true, output, length);
}

bool CGlobal::aes256Decrypt(const unsigned char* input, const char* hexKey, unsigned char*& output,
                            qint64& length)
{
    output = nullptr;
    const qint64 total = length;
    length = 0;
    // An empty ciphertext has no last byte to read a pad count from.
    if (input == nullptr || total <= 0 || total % 32 != 0 || total > INT32_MAX)
        return false;
    const QByteArray key = keyBytes(hexKey, 64);
    if (key.isEmpty())
        return false;
    CipherContext ctx;
    if (ctx.get() == nullptr)
        return false;
    if (!aes256DecryptInit(reinterpret_cast<const unsigned char*>(key.constData()), ctx.get()))
        return false;
    int len = static_cast<int>(total);
    unsigned char* plain = aesDecryptUpdate(ctx.get(), input, len);
    if (plain == nullptr)
        return false;
    // All L bytes count, whatever the library reported; a last byte of 1..31 is a pad count.
    const signed char c = static_cast<signed char>(plain[total - 1]);
    const qint64 keep = (c >= 1 && c <= 31) ? total - c : total;
    // The result is copied into an array of its own size. As total is at least 32 and the cut at
    // most 31, at least one byte remains.
    unsigned char* result = new (std::nothrow) unsigned char[keep > 0 ? keep : 1];
    if (result == nullptr) {
        delete[] plain;
        return false;
    }
    std::memcpy(result, plain, static_cast<size_t>(keep));
    delete[] plain;
    output = result;
    length = keep;
    return true;
}

// --- text wrappers ---

bool CGlobal::encryptToHex(const QString& plain, const QString& hexKey, QString& cipherHex,
                           bool plainIsHex)
{
    QByteArray data;
    if (plainIsHex) {
        // In this mode the text is read as hexadecimal digits and the bytes they stand for are
        // encrypted; otherwise the UTF-8 form of the text is encrypted.
        const QByteArray digits = plain.toLatin1();
        qint64 len = digits.size();
        unsigned char* raw = hexDecode(digits.constData(), len);
        if (raw == nullptr) {
            ZUVO_LOG_ERROR(QStringLiteral("Failure while hex decoding the data"));
            return false;
        }
        data = QByteArray(reinterpret_cast<const char*>(raw), static_cast<int>(len));
        delete[] raw;
    } else {
        data = plain.toUtf8();
    }
    const QByteArray key = hexKey.toUtf8();
    unsigned char* cipher = nullptr;
    qint64 len = data.size();
    // The data pointer is non-null even for an empty QByteArray, so an empty text passes the null
    // test of aes256Encrypt and gives 32 cipher bytes, which become 64 digits.
    if (!aes256Encrypt(reinterpret_cast<const unsigned char*>(data.constData()), key.constData(),
                       cipher, len)) {
        ZUVO_LOG_INFO(QStringLiteral("Encryption failed"));
        return false;
    }
    // len changes meaning along the way: plaintext bytes, then cipher bytes, then hexadecimal
    // characters. hexEncode writes no terminator, so the conversion below must use this count.
    char* hex = hexEncode(cipher, len);
    delete[] cipher;
    if (hex == nullptr) {
        ZUVO_LOG_ERROR(QStringLiteral("Failure while hex encoding the data"));
        return false;
    }
    cipherHex = QString::fromLatin1(hex, static_cast<int>(len));
    delete[] hex;
    return true;
}

bool CGlobal::decryptFromHex(const QString& cipherHex, const QString& hexKey, QString& plain,
                             bool wantHex)
{
    const QByteArray digits = cipherHex.toLatin1();
    qint64 len = digits.size();
    unsigned char* cipher = hexDecode(digits.constData(), len);
    if (cipher == nullptr) {
        ZUVO_LOG_ERROR(QStringLiteral("Failure while hex decoding the data"));
        return false;
    }
    const QByteArray key = hexKey.toUtf8();
    unsigned char* bytes = nullptr;
    // The decoded ciphertext is released right after this call, before the result is tested, so
    // that both outcomes free it once.
    const bool ok = aes256Decrypt(cipher, key.constData(), bytes, len);
    delete[] cipher;
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Decryption failed."));
        return false;
    }
    // The hexadecimal form keeps the zero padding that the text form drops. A five-byte text
    // encrypted by encryptToHex comes back here as 64 digits, the last 54 of them zeros.
    if (wantHex) {
        char* hex = hexEncode(bytes, len);
        delete[] bytes;
        if (hex == nullptr) {
            ZUVO_LOG_INFO(QStringLiteral("Encoding data failed"));
            return false;
        }
        plain = QString::fromLatin1(hex, static_cast<int>(len));
        delete[] hex;
        return true;
    }
    // The text ends at the first zero byte, which drops the zero padding of the encryption.
    const auto* end =
        static_cast<const unsigned char*>(std::memchr(bytes, 0, static_cast<size_t>(len)));
    const int textLen = static_cast<int>(end ? end - bytes : len);
    plain = QString::fromUtf8(reinterpret_cast<const char*>(bytes), textLen);
    delete[] bytes;
    return true;
}

bool CGlobal::encryptDataToHex(const QString& plain, QString& cipherHex, const QString& hexKey)
{
    // The result is reversed compared with encryptToHex: true means that cipherHex was not
    // written, false means success. An empty key counts among the true cases and is not logged.
    if (hexKey.isEmpty())
        return true;
    const QByteArray data = plain.toLatin1();
    const QByteArray key = hexKey.toLatin1();
    unsigned char* cipher = nullptr;
    qint64 len = data.size();
    if (!aes128Encrypt(reinterpret_cast<const unsigned char*>(data.constData()), key.constData(),
                       cipher, len)) {
        ZUVO_LOG_INFO(QStringLiteral("Data encryption failed"));
        return true;
    }
    // aes128Encrypt pads to whole blocks and always adds a leading one, so a successful result
    // should be at least 16 bytes. Anything else is turned away before it is encoded.
    if (len <= 0 || len % kAesBlock != 0) {
        delete[] cipher;
        ZUVO_LOG_INFO(QStringLiteral("Encrypted data size %1").arg(len));
        ZUVO_LOG_ERROR(QStringLiteral("Data encryption success but either empty string is returned "
                                      "or return string size is not multiple of 16"));
        return true;
    }
    ZUVO_LOG_INFO(QStringLiteral("Data encryption success return buffer size is %1").arg(len));
    char* hex = hexEncode(cipher, len);
    delete[] cipher;
    if (hex == nullptr) {
        ZUVO_LOG_INFO(QStringLiteral("Memory allocation failed"));
        return true;
    }
    cipherHex = QString::fromLatin1(hex, static_cast<int>(len));
    delete[] hex;
    return false;
}

// --- hexadecimal codec ---

char* CGlobal::hexEncode(const unsigned char* bytes, qint64& length)
{
    // The upper bound keeps 2 * length within the 64-bit range. A null pointer is accepted only
    // with length 0, which gives a valid array and leaves the length at 0.
    if (length < 0 || (bytes == nullptr && length > 0) || length > INT64_MAX / 2)
        return nullptr;
    char* out = new (std::nothrow) char[length > 0 ? 2 * length : 1];
    if (out == nullptr)
        return nullptr;
    for (qint64 i = 0; i < length; ++i) {
        // The high half of the byte goes first, so 0xAF becomes "a" then "f", in lower case. The
        // array has no terminating zero; the caller uses the updated length and releases it with
        // delete[].
        out[2 * i] = hexDigitChar(bytes[i] >> 4);
        out[2 * i + 1] = hexDigitChar(bytes[i] & 0x0f);
    }
    length *= 2;
    return out;
}

unsigned char* CGlobal::hexDecode(const char* text, qint64& length)
{
    if (length < 0 || (text == nullptr && length > 0))
        return nullptr;
    // Two characters make one byte, and an odd last character is dropped: five characters give two
    // bytes. On success length becomes the byte count; on failure it is unchanged.
    const qint64 n = length / 2;
    unsigned char* out = new (std::nothrow) unsigned char[n > 0 ? n : 1];
    if (out == nullptr)
        return nullptr;
    // Digits may be in either case, so "aF" gives 10 * 16 + 15 = 175. Characters are not validated
    // here, as hexDigitValue returns a value for any character.
    for (qint64 i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(hexDigitValue(text[2 * i]) << 4 |
                                            hexDigitValue(text[2 * i + 1]));
    length = n;
    return out;
}

int CGlobal::hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Any other character counts as 0, so a null result from hexDecode signals bad arguments or
    // lack of memory, not a bad digit.
    return 0;
}

char CGlobal::hexDigitChar(int value)
{
    // Only the low four bits are used, which keeps the index within the sixteen digits for any
    // argument.
    return "0123456789abcdef"[value & 0x0f];
}

// --- base64 ---

int CGlobal::base64Encode(char* dst, size_t dstSize, size_t* written, const unsigned char* src,
                          size_t srcLength)
{
    if (written == nullptr)
        return -1;
    // Empty input succeeds without touching dst, so not even a terminating zero is written. A
    // caller that needs a string must provide for this itself.
    if (srcLength == 0) {
        *written = 0;
        return 0;
    }
    const size_t groups = srcLength / 3 + (srcLength % 3 != 0);
    // Checked by division so that 4 * groups + 1 cannot wrap. SIZE_MAX in written tells the caller
    // that no buffer would be large enough.
    if (groups > (SIZE_MAX - 1) / 4) {
        *written = SIZE_MAX;
        return -1;
    }
    const size_t needed = 4 * groups + 1;
    // On this failure written is the buffer size required, terminator included; on success it is
    // the character count without it. Five source bytes are two groups, so 9 is reported as needed
    // and 8 as written.
    if (dst == nullptr || dstSize < needed || src == nullptr) {
        *written = needed;
        return -1;
    }
    char* p = dst;
    size_t i = 0;
    for (; i + 3 <= srcLength; i += 3) {
        // Three bytes form one 24-bit number, which is then read as four 6-bit indexes from the
        // top down.
        const uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
        *p++ = kBase64Alphabet[(v >> 18) & 63];
        *p++ = kBase64Alphabet[(v >> 12) & 63];
        *p++ = kBase64Alphabet[(v >> 6) & 63];
        *p++ = kBase64Alphabet[v & 63];
    }
    if (i < srcLength) {
        // One or two bytes remain, and the missing ones count as zero bits. The bytes of "Ma" give
        // the indexes 19, 22 and 4 and one pad, "TWE="; "M" alone gives 19 and 16 and two pads,
        // "TQ==".
        const bool two = i + 1 < srcLength;
        const uint32_t v = uint32_t(src[i]) << 16 | (two ? uint32_t(src[i + 1]) << 8 : 0);
        *p++ = kBase64Alphabet[(v >> 18) & 63];
        *p++ = kBase64Alphabet[(v >> 12) & 63];
        *p++ = two ? kBase64Alphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p = '\0';
    *written = static_cast<size_t>(p - dst);
    return 0;
}

int CGlobal::base64Decode(unsigned char* dst, size_t dstSize, size_t* written, const char* src,
                          size_t srcLength)
{
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    if (written == nullptr || (s == nullptr && srcLength > 0))
        return -1;
    // First pass: validate and count the characters that carry data ("=" included).
    size_t n = 0;
    size_t pads = 0;
    for (size_t i = 0; i < srcLength; ++i) {
        size_t blanks = 0;
        // Spaces are allowed only before a line end or at the end of the input. They are counted
        // first and judged once the next character is known.
        while (i < srcLength && s[i] == ' ') {
            ++i;
            ++blanks;
        }
        if (i == srcLength)
            break;
        // Only the carriage return is skipped here; the line feed after it is handled by the next
        // pass. A carriage return without a line feed falls through and is rejected as outside the
        // alphabet.
        if (s[i] == '\r' && i + 1 < srcLength && s[i + 1] == '\n')
            continue;
        if (s[i] == '\n')
            continue;
        if (blanks != 0)
            return -1;
        const int v = base64Value(s[i]);
        if (v < 0)
            return -1;
        // At most two "=" may occur, and the next test refuses any data character after the first
        // of them. Line ends may still follow the padding.
        if (v == 64 && ++pads > 2)
            return -1;
        if (v < 64 && pads != 0)
            return -1;
        ++n;
    }
    if (n == 0) {
        *written = 0;
        return 0;
    }
    // Rounds n * 6 / 8 up and subtracts the pads, taking groups of eight characters first so that
    // n * 6 cannot overflow. For "TWE=" n = 4 and pads = 1: (24 + 7) / 8 - 1 = 2. For input
    // without full padding this can exceed the bytes written: "TQ" asks for 2 and yields 1.
    const size_t needed = 6 * (n / 8) + ((n % 8) * 6 + 7) / 8 - pads;
    // A null dst is the way to ask for the size. Invalid text also returns -1 but leaves written
    // untouched, so a caller that sets it to 0 beforehand can tell the two apart.
    if (dst == nullptr || dstSize < needed) {
        *written = needed;
        return -1;
    }
    uint32_t bits = 0;
    int nbits = 0;
    size_t out = 0;
    for (size_t i = 0; i < srcLength; ++i) {
        const int v = base64Value(s[i]);
        if (v < 0 || v == 64)
            continue; // line ends, blanks and padding carry no data
        // Bits gather at the low end and a byte leaves from the top as soon as eight are present.
        // After two characters there are 12 bits: one byte goes out and 4 remain. The mask removes
        // the emitted bits, and bits left over at the end are dropped.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            dst[out++] = static_cast<unsigned char>(bits >> nbits);
            bits &= (1u << nbits) - 1;
        }
    }
    *written = out;
    return 0;
}

char* CGlobal::base64EncodeAlloc(const unsigned char* src, size_t length, const char* prefix)
{
    if (src == nullptr || length == 0)
        return nullptr;
    size_t needed = 0;
    // A sizing call: with no buffer it fails by design, and only needed is of interest, so the
    // return value is not used.
    base64Encode(nullptr, 0, &needed, src, length);
    const size_t prefixLen = prefix ? std::strlen(prefix) : 0;
    if (needed == SIZE_MAX || needed > SIZE_MAX - prefixLen)
        return nullptr;
    // The prefix is copied in front as plain text and not encoded. needed already counts the
    // terminator, so the result is a proper C string. It comes from malloc and must be released
    // with free, unlike the arrays of the hexadecimal and AES methods.
    char* block = static_cast<char*>(std::malloc(prefixLen + needed));
    if (block == nullptr)
        return nullptr;
    if (prefixLen)
        std::memcpy(block, prefix, prefixLen);
    size_t written = 0;
    if (base64Encode(block + prefixLen, needed, &written, src, length) != 0) {
        std::free(block);
        return nullptr;
    }
    return block;
}

unsigned char* CGlobal::base64DecodeAlloc(const char* src, size_t length, size_t* count)
{
    size_t ignored = 0;
    if (count == nullptr)
        count = &ignored;
    *count = 0;
    size_t needed = 0;
    const int probe = base64Decode(nullptr, 0, &needed, src, length);
    // needed started at 0 and invalid text leaves it there, so a failing probe with 0 means
    // rejection. A failing probe with a size is the normal answer to a null buffer.
    if (probe != 0 && needed == 0)
        return nullptr; // not valid base64
    // Text that holds no data, such as an empty string, succeeds with a one-byte block and a count
    // of 0. Null therefore means failure and not emptiness. The block is released with free.
    auto* block = static_cast<unsigned char*>(std::malloc(needed > 0 ? needed : 1));
    if (block == nullptr)
        return nullptr;
    size_t written = 0;
    if (needed > 0 && base64Decode(block, needed, &written, src, length) != 0) {
        std::free(block);
        return nullptr;
    }
    *count = written;
    return block;
}

// --- scrambler ---

int CGlobal::randomNonZeroByte()
{
    for (;;) {
        uint32_t v = 0;
        const ssize_t got = getrandom(&v, sizeof v, 0);
        if (got != static_cast<ssize_t>(sizeof v)) {
            // A call interrupted by a signal is repeated; any other shortfall goes to the fallback
            // below.
            if (got < 0 && errno == EINTR)
                continue;
            // No getrandom (old kernel): the library's device source.
            std::random_device rd;
            v = rd();
        }
        // Clearing the top bit keeps the value from turning negative as an int. The method returns
        // all 31 bits, of which only the low byte is guaranteed to be non-zero, so the caller has
        // to mask it.
        v &= 0x7fffffffu;
        if ((v & 0xffu) != 0)
            return static_cast<int>(v);
    }
}

char* CGlobal::scrambleText(const char* text)
{
    if (text == nullptr)
        return nullptr;
    const size_t n = std::strlen(text);
    if (n == 0 || n > SIZE_MAX - 8)
        return nullptr;
    // The block holds n text bytes, 4 check bytes and 4 random bytes, in that order. For five
    // characters that is 13 bytes: the check word at offsets 5 to 8 and the random bytes at 9 to
    // 12.
    auto* block = static_cast<unsigned char*>(std::malloc(n + 8));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, text, n);
    // Computed over the plain text, before any XOR, because unscrambleText compares it after
    // undoing the XOR.
    const uint32_t check = scrambleCheckWord(block, n);
    // Stored lowest byte first by shifting, so the layout does not depend on the machine's byte
    // order. 177638 is stored as E6 B5 02 00.
    for (int i = 0; i < 4; ++i)
        block[n + i] = static_cast<unsigned char>(check >> (8 * i));
    for (int i = 0; i < 4; ++i)
        block[n + 4 + i] = static_cast<unsigned char>(randomNonZeroByte() & 0xff);
    // Covers the text and the check word but not the random bytes, which must stay readable to
    // reverse the step. None of them is zero, so each covered byte changes. They also make the
    // same text come out differently from one call to the next.
    chainBackwards(block, n + 3, block + n + 4);
    char* result = base64EncodeAlloc(block, n + 8, nullptr);
    std::memset(block, 0, n + 8);
    std::free(block);
    return result;
}

char* CGlobal::unscrambleText(const char* scrambled)
{
    if (scrambled == nullptr)
        return nullptr;
    size_t count = 0;
    unsigned char* block = base64DecodeAlloc(scrambled, std::strlen(scrambled), &count);
    if (block == nullptr)
        return nullptr;
    // Anything shorter cannot hold the check word and the random bytes, and the offsets below
    // would wrap. Exactly 8 bytes stand for an empty text, which scrambleText itself never
    // produces.
    if (count < 8) {
        std::free(block);
        return nullptr;
    }
    // Repeats the XOR of scrambleText with offsets counted from the end: count is n + 8, so count
    // - 5 is its n + 3. For 13 bytes it runs from offset 8 down to 0 with the random bytes at
    // offset 9.
    chainBackwards(block, count - 5, block + count - 4);
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= uint32_t(block[count - 8 + i]) << (8 * i);
    // The check word has to be read before this line, which erases it together with the random
    // bytes. The zeros left behind also end the text, so the block can be returned as a C string
    // without another copy.
    std::memset(block + count - 8, 0, 8);
    // A mismatch means that the text was altered or did not come from scrambleText, and the caller
    // gets null. On success the caller owns the block and releases it with free.
    if (scrambleCheckWord(block, count - 8) != stored) {
        std::memset(block, 0, count);
        std::free(block);
        return nullptr;
    }
    return reinterpret_cast<char*>(block);
}

QString CGlobal::getAuditGuid()
{
    // A fixed value, the same on every call and on every machine.
    return QStringLiteral("2d1b86eb-8ac0-67b8-461a-8423f8bee946");
}
