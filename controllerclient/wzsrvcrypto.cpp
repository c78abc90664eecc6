/*
 * Implements digests and HMACs, AES-256 in CBC and GCM mode, P-384 key agreement, key derivation
 * and random bytes on OpenSSL functions reached through the shared table `ossl`. Each public class
 * builds its Impl object inside its own storage and destroys it by hand. Operations report 0 for
 * success and a negative number for failure. In a key agreement the ECDH secret goes through
 * ApplyKdf into a SymmetricKey, which a SymmetricCipher then reads on each pass. Ready has to
 * succeed before work with the table starts.
 */
#include "wzsrvcrypto.h"

#include "debuglog.h"
#include "peervalues.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <new>

namespace wzsrv
{
namespace crypto
{

namespace
{

// A local static is built on first use, so GetRandomBytes does not depend on the order in which
// static objects are constructed.
std::recursive_mutex& RandomMutex()
{
    static std::recursive_mutex m;
    return m;
}

bool Ready()
{
    return EnsureInitialized() == 0;
}

// ---------------------------------------------------------------------------------------------

class MsgDigestImpl final : public MsgDigest::ImplBase
{
public:
    // Sets up an HMAC when a non-empty key is given and a plain digest otherwise; the algorithm's
    // HMAC bit does not decide this, since DigestForAlgorithm masks it out. A constructor has no
    // result to return, so an early exit leaves m_ok false, and Update and Finish then answer -1.
    MsgDigestImpl(uint32_t algorithm, const void* key, size_t keyLength)
    {
        if (!Ready())
            return;
        const evp_md_st* md = DigestForAlgorithm(algorithm);
        if (md == nullptr) {
            WZE_LOG(2, "crypto::MsgDigestImpl: Invalid algorithm (0x%08X)\n", algorithm);
            return;
        }
        int size = 0;
        // OpenSSL 3 renamed EVP_MD_size to EVP_MD_get_size. If no usable entry is found, size
        // stays 0 and the set-up ends below.
        if (IsOpenSsl3Interface() && ossl.EVP_MD_get_size != nullptr) {
            WZE_LOG(8, "crypto::MsgDigestImpl: Calling EVP_MD_get_size\n");
            size = ossl.EVP_MD_get_size(md);
        } else if (ossl.EVP_MD_size != nullptr) {
            WZE_LOG(8, "crypto::MsgDigestImpl: Calling EVP_MD_size\n");
            size = ossl.EVP_MD_size(md);
        }
        if (size <= 0)
            return;
        m_size = static_cast<size_t>(size);
        if (key != nullptr && keyLength != 0) {
            // HMAC_Init_ex takes the key length as an int.
            if (keyLength > INT_MAX)
                return;
            if (ossl.HMAC_CTX_new != nullptr) {
                m_hmac = ossl.HMAC_CTX_new();
            } else {
                // Libraries before OpenSSL 1.1 have no HMAC_CTX_new and let the caller supply the
                // memory. The flag makes the destructor clean up this block instead of freeing it.
                m_hmac = reinterpret_cast<hmac_ctx_st*>(m_hmacBlock);
                ossl.HMAC_CTX_init(m_hmac);
                m_hmacInBlock = true;
            }
            if (m_hmac == nullptr ||
                ossl.HMAC_Init_ex(m_hmac, key, static_cast<int>(keyLength), md, nullptr) != 1) {
                LogOpenSslErrors("crypto::MsgDigestImpl");
                return;
            }
        } else {
            // EVP_MD_CTX_new and EVP_MD_CTX_free are the OpenSSL 1.1 names of the older create and
            // destroy pair; the destructor makes the matching choice.
            m_md =
                ossl.EVP_MD_CTX_new != nullptr ? ossl.EVP_MD_CTX_new() : ossl.EVP_MD_CTX_create();
            if (m_md == nullptr || ossl.EVP_DigestInit_ex(m_md, md, nullptr) != 1) {
                WZE_LOG(2, "crypto::MsgDigestImpl: EVP_DigestInit_ex failed\n");
                LogOpenSslErrors("crypto::MsgDigestImpl");
                return;
            }
        }
        m_ok = true;
    }

    ~MsgDigestImpl() override
    {
        if (m_hmac != nullptr) {
            if (m_hmacInBlock)
                ossl.HMAC_CTX_cleanup(m_hmac);
            else
                ossl.HMAC_CTX_free(m_hmac);
        }
        if (m_md != nullptr) {
            if (ossl.EVP_MD_CTX_free != nullptr)
                ossl.EVP_MD_CTX_free(m_md);
            else
                ossl.EVP_MD_CTX_destroy(m_md);
        }
        // Comes after the cleanup above, which still needs the contents of this block to release
        // what the context points to.
        WipeSecret(m_hmacBlock, sizeof m_hmacBlock);
    }

    size_t GetSize() const override { return m_size; }

    int Update(const void* data, size_t length) override
    {
        if (!m_ok)
            return -1;
        // Returning here also means that `data` may be null for an empty piece.
        if (length == 0)
            return 0;
        int rc = m_hmac != nullptr
                     ? ossl.HMAC_Update(m_hmac, static_cast<const unsigned char*>(data), length)
                     : ossl.EVP_DigestUpdate(m_md, data, length);
        return rc == 1 ? 0 : -1;
    }

    int Finish(void* output, size_t capacity) override
    {
        if (!m_ok)
            return -1;
        // OpenSSL is not told how much room there is, so the capacity is tested before it writes.
        // A SHA-384 object needs 48 bytes; with 47 the answer is -18 and nothing is written.
        if (capacity < m_size) {
            WZE_LOG(2, "crypto::MsgDigestImpl::Finish: Buffer is too small (%lu < %lu)\n",
                    static_cast<unsigned long>(capacity), static_cast<unsigned long>(m_size));
            return -18;
        }
        unsigned int written = 0;
        int rc = m_hmac != nullptr
                     ? ossl.HMAC_Final(m_hmac, static_cast<unsigned char*>(output), &written)
                     : ossl.EVP_DigestFinal_ex(m_md, static_cast<unsigned char*>(output), &written);
        return rc == 1 ? 0 : -1;
    }

private:
    evp_md_ctx_st* m_md = nullptr;
    hmac_ctx_st* m_hmac = nullptr;
    size_t m_size = 0;
    // Set as the last step of the constructor, so true means that exactly one of m_md and m_hmac
    // is ready for use.
    bool m_ok = false;
    bool m_hmacInBlock = false;
    // The context an old library without HMAC_CTX_new initialises in place.
    alignas(16) unsigned char m_hmacBlock[384] = {};
};

// ---------------------------------------------------------------------------------------------

class SymmetricKeyImpl final : public SymmetricKey::ImplBase
{
public:
    explicit SymmetricKeyImpl(uint32_t algorithm) { SetAlgorithm(algorithm); }
    ~SymmetricKeyImpl() override { WipeSecret(m_key, sizeof m_key); }

    int SetAlgorithm(uint32_t algorithm) override
    {
        m_algorithm = algorithm;
        // The shift drops the 16 bits below the key size in bits and divides by 8 as well:
        // 0x01000000 gives 256 bits, so 32 bytes. A size over the maximum becomes 0, and SetKey
        // and GetKey then copy nothing.
        const uint32_t bytes = algorithm >> 19;
        // The key array holds 32 bytes; a larger size would overrun it.
        m_length = static_cast<uint8_t>(bytes <= kMaxSymmetricKeySize ? bytes : 0);
        return 0;
    }
    uint32_t GetAlgorithm() const override { return m_algorithm; }
    size_t GetKeySize() const override { return m_length; }
    int Generate() override { return GetRandomBytes(m_key, m_length); }
    int SetKey(const void* bytes) override
    {
        if (bytes == nullptr)
            return -2;
        // The caller passes no length: GetKeySize() bytes are read, so the algorithm has to be set
        // before the key.
        memcpy(m_key, bytes, m_length);
        return 0;
    }
    int GetKey(void* buffer) const override
    {
        if (buffer == nullptr)
            return -2;
        // The buffer must have room for GetKeySize() bytes.
        memcpy(buffer, m_key, m_length);
        return 0;
    }
    // Points into this object, so it is valid only while the key lives and shows later changes
    // made by SetKey or Generate.
    const uint8_t* GetKeyData() const override { return m_key; }
    int Unsupported() override { return -4; }

private:
    uint32_t m_algorithm = 0;
    uint8_t m_key[kMaxSymmetricKeySize] = {};
    uint8_t m_length = 0;
};

// ---------------------------------------------------------------------------------------------

class SymmetricCipherImpl final : public SymmetricCipher::ImplBase
{
public:
    explicit SymmetricCipherImpl(const SymmetricKey* key)
    {
        if (key != nullptr)
            SetKey(key);
    }
    ~SymmetricCipherImpl() override { FreeContext(); }

    // Keeps the pointer and copies nothing, so the key must outlive its use here. Run fetches the
    // key bytes afresh each time, but the mode is read only in this method: after a change of the
    // key's algorithm, SetKey has to be called again.
    int SetKey(const SymmetricKey* key) override
    {
        // The old context is released before m_ctx is overwritten, or it would leak.
        FreeContext();
        m_key = key;
        // Bits 8 to 15 of the algorithm select the mode: 0x01000200 gives 2, which is GCM here.
        // Any other value takes the CBC path.
        m_gcm = key != nullptr && ((key->GetAlgorithm() >> 8) & 0xFF) == 2;
        if (key == nullptr || !Ready())
            return key == nullptr ? -2 : -1;
        if (ossl.EVP_CIPHER_CTX_new != nullptr) {
            m_ctx = ossl.EVP_CIPHER_CTX_new();
        } else {
            m_ctx = reinterpret_cast<evp_cipher_ctx_st*>(m_ctxBlock);
            ossl.EVP_CIPHER_CTX_init(m_ctx);
            m_ctxInBlock = true;
        }
        return m_ctx != nullptr ? 0 : -1;
    }

    int Encrypt(const void* in, size_t length, void* out, size_t* outLength, const void* iv,
                size_t ivLength) override
    {
        // The plain calls refuse a GCM key with -4, and the AEAD calls refuse the other keys.
        // Without a key this test is passed over, so that Run can report -20.
        if (m_key != nullptr && m_gcm)
            return -4;
        return Run(true, in, length, out, outLength, iv, ivLength, nullptr, 0);
    }
    int EncryptAead(const void* in, size_t length, void* out, size_t* outLength, const void* iv,
                    size_t ivLength, void* tag, size_t tagLength) override
    {
        if (m_key != nullptr && !m_gcm)
            return -4;
        return Run(true, in, length, out, outLength, iv, ivLength, tag, tagLength);
    }
    int Decrypt(const void* in, size_t length, void* out, size_t* outLength, const void* iv,
                size_t ivLength) override
    {
        if (m_key != nullptr && m_gcm)
            return -4;
        return Run(false, in, length, out, outLength, iv, ivLength, nullptr, 0);
    }
    int DecryptAead(const void* in, size_t length, void* out, size_t* outLength, const void* iv,
                    size_t ivLength, const void* tag, size_t tagLength) override
    {
        if (m_key != nullptr && !m_gcm)
            return -4;
        // The cast only fits the signature Run shares between both directions; on decryption the
        // tag is read and not written.
        return Run(false, in, length, out, outLength, iv, ivLength, const_cast<void*>(tag),
                   tagLength);
    }

private:
    static constexpr size_t kBlock = 16;

    // Releases the context the way SetKey obtained it, then clears pointer and flag so that
    // another call finds nothing to do. The block is wiped last because the cleanup still needs
    // its contents.
    void FreeContext()
    {
        if (m_ctx == nullptr)
            return;
        if (m_ctxInBlock)
            ossl.EVP_CIPHER_CTX_cleanup(m_ctx);
        else
            ossl.EVP_CIPHER_CTX_free(m_ctx);
        m_ctx = nullptr;
        m_ctxInBlock = false;
        WipeSecret(m_ctxBlock, sizeof m_ctxBlock);
    }

    int Fail(const char* message, int code = -1)
    {
        WZE_LOG(2, "crypto::SymmetricCipherImpl: %s failed\n", message);
        LogOpenSslErrors("crypto::SymmetricCipherImpl");
        return code;
    }

    // Does one complete pass for the four public calls. *outLength carries the room in `out` on
    // entry and the number of bytes written on success. The context is set up anew each time, so
    // one cipher can serve many messages. The result is -20 without a key or context, -2 for a bad
    // argument, -18 for too little room and -21 for a failed GCM tag.
    int Run(bool encrypt, const void* in, size_t length, void* out, size_t* outLength,
            const void* iv, size_t ivLength, void* tag, size_t tagLength)
    {
        if (m_key == nullptr || m_ctx == nullptr)
            return -20;
        // OpenSSL takes and returns lengths as int; the limit leaves one block below INT_MAX, so
        // the padded size still fits.
        if ((in == nullptr && length != 0) || out == nullptr || outLength == nullptr ||
            iv == nullptr || length > INT_MAX - kBlock)
            return -2;
        // OpenSSL writes without knowing the room: test it first. CBC encryption adds up to
        // one block of padding; the other passes write at most the input length.
        const size_t needed = (encrypt && !m_gcm) ? length + kBlock : length;
        // For 20 bytes of CBC plaintext the test asks for 20 + 16 = 36 bytes, although the padded
        // result has only 32.
        if (*outLength < needed)
            return -18;
        if (m_gcm) {
            if (tag == nullptr || tagLength == 0 || tagLength > kBlock || ivLength == 0 ||
                ivLength > INT_MAX)
                return -2;
        } else if (ivLength < kBlock) {
            // CBC uses one block of IV; bytes after the first 16 are ignored.
            return -2;
        }
        const int enc = encrypt ? 1 : 0;
        const evp_cipher_st* cipher = m_gcm ? ossl.EVP_aes_256_gcm() : ossl.EVP_aes_256_cbc();
        // The cipher goes in alone first: a GCM IV length can be set only once the cipher is
        // known, and must be set before the IV itself arrives.
        if (ossl.EVP_CipherInit_ex(m_ctx, cipher, nullptr, nullptr, nullptr, enc) != 1)
            return Fail("EVP_CipherInit_ex[1]");
        if (m_gcm && ossl.EVP_CIPHER_CTX_ctrl(m_ctx, osslconst::kEvpCtrlAeadSetIvLen,
                                              static_cast<int>(ivLength), nullptr) != 1)
            return Fail("EVP_CTRL_GCM_SET_IVLEN");
        // Adds key and IV to the chosen cipher; -1 leaves the direction as the first call set it.
        if (ossl.EVP_CipherInit_ex(m_ctx, nullptr, nullptr, m_key->GetKeyData(),
                                   static_cast<const unsigned char*>(iv), -1) != 1)
            return Fail("EVP_CipherInit_ex[2]");
        int written = 0;
        // Empty input skips the update, yet CBC encryption still yields one 16-byte block of
        // padding from the final call.
        if (length != 0 && ossl.EVP_CipherUpdate(m_ctx, static_cast<unsigned char*>(out), &written,
                                                 static_cast<const unsigned char*>(in),
                                                 static_cast<int>(length)) != 1)
            return Fail("EVP_CipherUpdate");
        // The expected tag must be in place before EVP_CipherFinal_ex, which does the comparison.
        if (m_gcm && !encrypt &&
            ossl.EVP_CIPHER_CTX_ctrl(m_ctx, osslconst::kEvpCtrlAeadSetTag,
                                     static_cast<int>(tagLength), tag) != 1)
            return Fail("EVP_CTRL_GCM_SET_TAG");
        int more = 0;
        if (ossl.EVP_CipherFinal_ex(m_ctx, static_cast<unsigned char*>(out) + written, &more) !=
            1) {
            // Plaintext that failed its check is not handed out.
            if (!encrypt)
                memset(out, 0, static_cast<size_t>(written));
            // For GCM decryption the final step is the tag comparison, so its failure has a code
            // of its own.
            return Fail("EVP_CipherFinal_ex", (m_gcm && !encrypt) ? -21 : -1);
        }
        *outLength = static_cast<size_t>(written) + static_cast<size_t>(more);
        // When encrypting, the tag exists only after the final call. The caller chooses its
        // length, from 1 to 16 bytes.
        if (m_gcm && encrypt &&
            ossl.EVP_CIPHER_CTX_ctrl(m_ctx, osslconst::kEvpCtrlAeadGetTag,
                                     static_cast<int>(tagLength), tag) != 1)
            return Fail("EVP_CTRL_GCM_GET_TAG");
        return 0;
    }

    const SymmetricKey* m_key = nullptr;
    bool m_gcm = false;
    bool m_ctxInBlock = false;
    evp_cipher_ctx_st* m_ctx = nullptr;
    // The context an old library without EVP_CIPHER_CTX_new initialises in place.
    alignas(16) unsigned char m_ctxBlock[256] = {};
};

// ---------------------------------------------------------------------------------------------

class ECDHImpl final : public ECDH::ImplBase
{
public:
    ~ECDHImpl() override
    {
        if (m_peerPoint != nullptr)
            ossl.EC_POINT_free(m_peerPoint);
        if (m_peer != nullptr)
            ossl.EC_KEY_free(m_peer);
        if (m_own != nullptr)
            ossl.EC_KEY_free(m_own);
        WipeSecret(m_secret, sizeof m_secret);
    }

    // First step of the exchange: GenerateKey and SetPeerPublicKey answer -20 until a curve is
    // set. ComputeSharedSecret needs both of them done, and DeriveKey needs the computed secret.
    int SetAlgorithm(uint32_t algorithm) override
    {
        if (algorithm != kAlgEcdhP384)
            return -1;
        m_curve = osslconst::kNidSecp384r1;
        return 0;
    }

    int GenerateKey() override
    {
        // A second call is refused, so a public key already handed out keeps matching the private
        // key held here.
        if (m_curve == 0 || m_own != nullptr)
            return -20;
        if (!Ready())
            return -1;
        m_own = ossl.EC_KEY_new_by_curve_name(static_cast<int>(m_curve));
        if (m_own == nullptr || ossl.EC_KEY_generate_key(m_own) != 1) {
            LogOpenSslErrors("crypto::ECDHImpl");
            if (m_own != nullptr)
                ossl.EC_KEY_free(m_own);
            // Back to null, so that the call can be repeated and the destructor does not free the
            // key again.
            m_own = nullptr;
            return -1;
        }
        return 0;
    }

    int Unsupported4() override { return -4; }
    size_t GetMaxPublicKeySize() const override { return kEcdhMaxPublicKeySize; }

    int GetPublicKey(void* output, size_t* length) const override
    {
        if (m_own == nullptr)
            return -20;
        if (length == nullptr)
            return -2;
        const ec_group_st* group = ossl.EC_KEY_get0_group(m_own);
        const ec_point_st* point = ossl.EC_KEY_get0_public_key(m_own);
        // Without a buffer the call only returns the size needed: 1 + 2 * 48 = 97 bytes for an
        // uncompressed P-384 point.
        const size_t size = ossl.EC_POINT_point2oct(
            group, point, osslconst::kPointConversionUncompressed, nullptr, 0, nullptr);
        if (size == 0)
            return -1;
        // *length is left as it was on this path; it is written only on success.
        if (*length < size || output == nullptr)
            return -18;
        if (ossl.EC_POINT_point2oct(group, point, osslconst::kPointConversionUncompressed,
                                    static_cast<unsigned char*>(output), size, nullptr) != size)
            return -1;
        *length = size;
        return 0;
    }

    int Unsupported7() override { return -4; }

    int SetPeerPublicKey(const void* data, size_t length) override
    {
        if (m_curve == 0 || m_peer != nullptr)
            return -20;
        if (data == nullptr || length == 0)
            return -2;
        if (!Ready())
            return -1;
        // This key object gets no key material; it supplies the curve's group, against which the
        // peer's bytes are decoded into m_peerPoint.
        m_peer = ossl.EC_KEY_new_by_curve_name(static_cast<int>(m_curve));
        if (m_peer == nullptr)
            return -1;
        const ec_group_st* group = ossl.EC_KEY_get0_group(m_peer);
        m_peerPoint = ossl.EC_POINT_new(group);
        if (m_peerPoint == nullptr ||
            ossl.EC_POINT_oct2point(group, m_peerPoint, static_cast<const unsigned char*>(data),
                                    length, nullptr) != 1) {
            LogOpenSslErrors("crypto::ECDHImpl");
            if (m_peerPoint != nullptr)
                ossl.EC_POINT_free(m_peerPoint);
            m_peerPoint = nullptr;
            // Both objects are released and cleared, because an m_peer left set would make a new
            // attempt fail with -20.
            ossl.EC_KEY_free(m_peer);
            m_peer = nullptr;
            return -1;
        }
        return 0;
    }

    int ComputeSharedSecret() override
    {
        if (m_own == nullptr || m_peerPoint == nullptr)
            return -20;
        const int degree = ossl.EC_GROUP_get_degree(ossl.EC_KEY_get0_group(m_own));
        // Rounds the bits of the field up to whole bytes: (384 + 7) / 8 = 48.
        const size_t size = static_cast<size_t>((degree + 7) / 8);
        if (degree <= 0 || size > sizeof m_secret)
            return -1;
        // With no derivation function passed, OpenSSL stores the raw shared value, the x
        // coordinate of the common point. Turning it into a key is left to DeriveKey.
        const int n = ossl.ECDH_compute_key(m_secret, size, m_peerPoint, m_own, nullptr);
        if (n <= 0) {
            LogOpenSslErrors("crypto::ECDHImpl");
            return -1;
        }
        // A length other than 0 is what tells DeriveKey that a secret exists.
        m_secretLength = static_cast<size_t>(n);
        return 0;
    }

    int DeriveKey(uint32_t kdf, SymmetricKey* key) override
    {
        if (m_secretLength == 0)
            return -20;
        if (key == nullptr)
            return -2;
        // Derived bytes pass through this buffer, which has room for the largest key, and are
        // wiped on failure too. The key's own size decides how many are derived, so its algorithm
        // has to be set beforehand.
        uint8_t work[kMaxSymmetricKeySize] = {};
        int rc = ApplyKdf(kdf, m_secret, m_secretLength, work, key->GetKeySize());
        if (rc == 0)
            rc = key->SetKey(work);
        WipeSecret(work, sizeof work);
        return rc;
    }

private:
    ec_key_st* m_own = nullptr;
    ec_key_st* m_peer = nullptr;
    ec_point_st* m_peerPoint = nullptr;
    uint32_t m_curve = 0;
    uint8_t m_secret[kMaxSharedSecretSize] = {};
    size_t m_secretLength = 0;
};

// The Impl objects are built inside the storage of the public classes. One that outgrows its room
// has to stop the build, or it would overwrite whatever follows the storage.
static_assert(sizeof(MsgDigestImpl) <= kMsgDigestImplRoom, "room for MsgDigestImpl");
static_assert(sizeof(SymmetricKeyImpl) <= kSymmetricKeyImplRoom, "room for SymmetricKeyImpl");
static_assert(sizeof(SymmetricCipherImpl) <= kSymmetricCipherImplRoom,
              "room for SymmetricCipherImpl");
static_assert(sizeof(ECDHImpl) <= kEcdhImplRoom, "room for ECDHImpl");

} // namespace

// ---------------------------------------------------------------------------------------------

MsgDigest::MsgDigest(uint32_t algorithm, const void* key, size_t keyLength)
    : m_impl(new (m_storage) MsgDigestImpl(algorithm, key, keyLength))
{
}
MsgDigest::~MsgDigest()
{
    // Placement new took no heap memory, so the destructor is called directly and nothing is
    // deleted. The call is virtual and reaches MsgDigestImpl, which frees the OpenSSL context.
    m_impl->~ImplBase();
}

SymmetricKey::SymmetricKey(uint32_t algorithm) : m_impl(new (m_storage) SymmetricKeyImpl(algorithm))
{
}
SymmetricKey::~SymmetricKey()
{
    m_impl->~ImplBase();
}

SymmetricCipher::SymmetricCipher(const SymmetricKey* key)
    : m_impl(new (m_storage) SymmetricCipherImpl(key))
{
}
SymmetricCipher::~SymmetricCipher()
{
    m_impl->~ImplBase();
}

ECDH::ECDH() : m_impl(new (m_storage) ECDHImpl()) {}
ECDH::~ECDH()
{
    m_impl->~ImplBase();
}

// ---------------------------------------------------------------------------------------------

void WipeSecret(void* buffer, size_t length)
{
    if (buffer == nullptr)
        return;
    // Writing through volatile keeps the compiler from dropping stores to memory that is not read
    // again. The fill is 0xFF, so a wiped buffer does not read as zeros.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(buffer);
    for (size_t i = 0; i < length; ++i)
        p[i] = 0xFF;
}

int GetRandomBytes(void* buffer, size_t count)
{
    if (!Ready())
        return -1;
    // Held across all chunks, so one request is finished before another thread's begins.
    std::lock_guard<std::recursive_mutex> lock(RandomMutex());
    unsigned char* p = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        // RAND_bytes takes an int, so 3,000,000,000 bytes are drawn as 2,147,483,647 and then
        // 852,516,353. If a later chunk fails, the result is -1 and the buffer stays partly
        // filled.
        const int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        if (ossl.RAND_bytes(p, chunk) != 1)
            return -1;
        p += chunk;
        count -= static_cast<size_t>(chunk);
    }
    return 0;
}

int ComputeDigest(uint32_t algorithm, const void* data, size_t length, void* output,
                  size_t capacity, const void* key, size_t keyLength)
{
    if (!Ready())
        return -1;
    MsgDigest digest(algorithm, key, keyLength);
    // A failed set-up shows up here as -1, even for empty data, because Update tests m_ok before
    // the length.
    const int rc = digest.Update(data, length);
    return rc != 0 ? rc : digest.Finish(output, capacity);
}

int ApplyKdf(uint32_t kdf, const void* secret, size_t secretLength, void* output,
             size_t outputLength)
{
    if (output == nullptr || (secret == nullptr && secretLength != 0))
        return -2;
    // Cleared first, so that a secret shorter than the output is followed by zeros and an unknown
    // kdf leaves no old bytes behind.
    memset(output, 0, outputLength);
    switch (kdf) {
    case kKdfCopy:
        // A 48-byte P-384 secret copied for a 32-byte key gives its first 32 bytes.
        memcpy(output, secret, secretLength < outputLength ? secretLength : outputLength);
        return 0;
    case kKdfCounter:
        return CounterKdf(secret, secretLength, output, outputLength);
    default:
        return -19;
    }
}

// Derives 32 bytes in a single round: the SHA-384 digest of the secret keys an HMAC-SHA512 over a
// fixed 31-byte block, and the first half of the 64-byte result is the output. One round covers
// the whole output, so the counter stays at 1.
int CounterKdf(const void* secret, size_t secretLength, void* output, size_t outputLength)
{
    constexpr size_t kOutputBytes = 32;
    constexpr size_t kLabelOffset = 4;
    constexpr size_t kSeparatorOffset = kLabelOffset + peer::kNexoKdfLabelSize;  // 12
    constexpr size_t kContextOffset = kSeparatorOffset + 1;                      // 13
    constexpr size_t kLengthOffset = kContextOffset + peer::kNexoKdfContextSize; // 27
    constexpr size_t kBlockSize = kLengthOffset + 4;                             // 31
    // States the full HMAC size in bits, although only 256 bits are handed out. The value is
    // hashed as part of the block, so a different one would give a different key.
    constexpr uint32_t kOutputBits = 512;
    static_assert(kBlockSize == 31, "counter KDF input block");

    if (outputLength != kOutputBytes)
        return -17;
    uint8_t k[64];
    uint8_t block[kBlockSize];
    uint8_t t[64];
    memset(k, 0, sizeof k);
    memset(block, 0, sizeof block);
    memset(t, 0, sizeof t);

    // The digest fills 48 of the 64 bytes; the 16 zeros after it are passed along as part of the
    // HMAC key.
    int rc = ComputeDigest(kAlgSha384, secret, secretLength, k, sizeof k);
    if (rc == 0) {
        block[0] = 1; // counter, little-endian u32
        memcpy(block + kLabelOffset, peer::kNexoKdfLabel, peer::kNexoKdfLabelSize);
        block[kSeparatorOffset] = 0;
        memcpy(block + kContextOffset, peer::kNexoKdfContext, peer::kNexoKdfContextSize);
        // Little-endian again: 512 is 0x0200, so the field reads 00 02 00 00, its last two bytes
        // being zeros left by the memset.
        block[kLengthOffset + 0] = static_cast<uint8_t>(kOutputBits & 0xFF);
        block[kLengthOffset + 1] = static_cast<uint8_t>((kOutputBits >> 8) & 0xFF);
        rc = ComputeDigest(kAlgHmacSha512, block, sizeof block, t, sizeof t, k, sizeof k);
    }
    if (rc == 0)
        memcpy(output, t, kOutputBytes);
    // Reached on failure as well, because errors are carried in rc instead of returning early.
    WipeSecret(t, sizeof t);
    WipeSecret(block, sizeof block);
    WipeSecret(k, sizeof k);
    return rc;
}

const evp_md_st* DigestForAlgorithm(uint32_t algorithm)
{
    // Dropping the HMAC bit lets an HMAC algorithm select the digest it is built on. An unknown
    // value gives null, which MsgDigestImpl logs and refuses.
    switch (algorithm & ~kAlgHmacBit) {
    case kAlgSha1:
        return ossl.EVP_sha1();
    case kAlgSha256:
        return ossl.EVP_sha256();
    case kAlgSha384:
        return ossl.EVP_sha384();
    case kAlgSha512:
        return ossl.EVP_sha512();
    default:
        return nullptr;
    }
}

void LogOpenSslErrors(const char* context)
{
    if (ossl.ERR_get_error == nullptr || ossl.ERR_error_string_n == nullptr)
        return;
    char text[512];
    // ERR_get_error removes the error it returns, so the loop empties the thread's queue and old
    // errors do not turn up under a later failure. The bound ends the loop after 1024 entries in
    // any case.
    for (int guard = 0; guard < 1024; ++guard) {
        const unsigned long e = ossl.ERR_get_error();
        if (e == 0)
            break;
        ossl.ERR_error_string_n(e, text, sizeof text);
        WZE_LOG(2, "%s: %s\n", context, text);
    }
}

const char* GetProviderName()
{
    return "openssl";
}

} // namespace crypto
} // namespace wzsrv
