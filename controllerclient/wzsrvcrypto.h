// Crypto services over the run-time OpenSSL: digests and HMAC, symmetric keys, AES-256 in CBC
// or GCM mode, ECDH on P-384, random bytes and the key derivation of the channel session key.
// Every operation answers the library's error codes (0 success, negative failure).
#pragma once

#include "opensslloader.h"

#include <cstddef>
#include <cstdint>

namespace wzsrv
{
namespace crypto
{

// Algorithm identifiers: bits 16-31 a size in bits, 8-15 a variant, 0-7 a family.
constexpr uint32_t kAlgMd5 = 0x00800001;
constexpr uint32_t kAlgSha1 = 0x00A00002;
constexpr uint32_t kAlgSha256 = 0x01000002;
constexpr uint32_t kAlgSha384 = 0x01800002;
constexpr uint32_t kAlgSha512 = 0x02000002;
constexpr uint32_t kAlgHmacBit = 0x100;
constexpr uint32_t kAlgHmacSha384 = kAlgSha384 | kAlgHmacBit;
constexpr uint32_t kAlgHmacSha512 = kAlgSha512 | kAlgHmacBit;
constexpr uint32_t kAlgAes256Cbc = 0x01000103;
constexpr uint32_t kAlgAes256Gcm = 0x01000203;
constexpr uint32_t kAlgRsa1024 = 0x04000004;
constexpr uint32_t kAlgRsa2048 = 0x08000004;
constexpr uint32_t kAlgRsa4096 = 0x10000004;
constexpr uint32_t kAlgEcP384 = 0x01808005;
constexpr uint32_t kAlgEcdhP384 = 0x01808006;
constexpr uint32_t kKdfCopy = 0x00000108;
constexpr uint32_t kKdfCounter = 0x00000208;

constexpr uint32_t AlgorithmFamily(uint32_t id)
{
    return id & 0xFF;
}
constexpr uint32_t kFamilyRsa = 4;
constexpr uint32_t kFamilyEcdsa = 7;

constexpr size_t kMaxSymmetricKeySize = 32;
constexpr size_t kMaxSharedSecretSize = 128;
constexpr size_t kEcdhMaxPublicKeySize = 129;

// Room inside each handle for its implementation object (checked at compile time).
constexpr size_t kMsgDigestImplRoom = 448;
constexpr size_t kSymmetricKeyImplRoom = 64;
constexpr size_t kSymmetricCipherImplRoom = 320;
constexpr size_t kEcdhImplRoom = 192;

class SymmetricKey;

// Message digest, or HMAC when a key is given.
class MsgDigest
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual size_t GetSize() const = 0;
        virtual int Update(const void* data, size_t length) = 0;
        virtual int Finish(void* output, size_t capacity) = 0;
    };

    explicit MsgDigest(uint32_t algorithm, const void* key = nullptr, size_t keyLength = 0);
    ~MsgDigest();
    MsgDigest(const MsgDigest&) = delete;
    MsgDigest& operator=(const MsgDigest&) = delete;

    size_t GetSize() const { return m_impl->GetSize(); }
    int Update(const void* data, size_t length) { return m_impl->Update(data, length); }
    int Finish(void* output, size_t capacity) { return m_impl->Finish(output, capacity); }

private:
    ImplBase* m_impl;
    alignas(16) unsigned char m_storage[kMsgDigestImplRoom];
};

// A symmetric key of up to 32 bytes; its length follows from the algorithm identifier.
class SymmetricKey
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int SetAlgorithm(uint32_t algorithm) = 0;
        virtual uint32_t GetAlgorithm() const = 0;
        virtual size_t GetKeySize() const = 0;
        virtual int Generate() = 0;
        virtual int SetKey(const void* bytes) = 0;
        virtual int GetKey(void* buffer) const = 0;
        virtual const uint8_t* GetKeyData() const = 0;
        virtual int Unsupported() = 0;
    };

    explicit SymmetricKey(uint32_t algorithm = 0);
    ~SymmetricKey();
    SymmetricKey(const SymmetricKey&) = delete;
    SymmetricKey& operator=(const SymmetricKey&) = delete;

    int SetAlgorithm(uint32_t algorithm) { return m_impl->SetAlgorithm(algorithm); }
    uint32_t GetAlgorithm() const { return m_impl->GetAlgorithm(); }
    size_t GetKeySize() const { return m_impl->GetKeySize(); }
    int Generate() { return m_impl->Generate(); }
    // Copies GetKeySize() bytes in / out.
    int SetKey(const void* bytes) { return m_impl->SetKey(bytes); }
    int GetKey(void* buffer) const { return m_impl->GetKey(buffer); }
    const uint8_t* GetKeyData() const { return m_impl->GetKeyData(); }

private:
    ImplBase* m_impl;
    alignas(16) unsigned char m_storage[kSymmetricKeyImplRoom];
};

// AES-256 in the mode of its key: CBC (PKCS #7 padding) or GCM (no additional data). The key is
// not owned and must outlive the cipher. Output may be the input buffer.
class SymmetricCipher
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int SetKey(const SymmetricKey* key) = 0;
        virtual int Encrypt(const void* in, size_t length, void* out, size_t* outLength,
                            const void* iv, size_t ivLength) = 0;
        virtual int EncryptAead(const void* in, size_t length, void* out, size_t* outLength,
                                const void* iv, size_t ivLength, void* tag, size_t tagLength) = 0;
        virtual int Decrypt(const void* in, size_t length, void* out, size_t* outLength,
                            const void* iv, size_t ivLength) = 0;
        virtual int DecryptAead(const void* in, size_t length, void* out, size_t* outLength,
                                const void* iv, size_t ivLength, const void* tag,
                                size_t tagLength) = 0;
    };

    explicit SymmetricCipher(const SymmetricKey* key = nullptr);
    ~SymmetricCipher();
    SymmetricCipher(const SymmetricCipher&) = delete;
    SymmetricCipher& operator=(const SymmetricCipher&) = delete;

    int SetKey(const SymmetricKey* key) { return m_impl->SetKey(key); }
    // *outLength: the output's capacity in, the bytes written out.
    int Encrypt(const void* in, size_t length, void* out, size_t* outLength, const void* iv,
                size_t ivLength)
    {
        return m_impl->Encrypt(in, length, out, outLength, iv, ivLength);
    }
    int EncryptAead(const void* in, size_t length, void* out, size_t* outLength, const void* iv,
                    size_t ivLength, void* tag, size_t tagLength)
    {
        return m_impl->EncryptAead(in, length, out, outLength, iv, ivLength, tag, tagLength);
    }
    int Decrypt(const void* in, size_t length, void* out, size_t* outLength, const void* iv,
                size_t ivLength)
    {
        return m_impl->Decrypt(in, length, out, outLength, iv, ivLength);
    }
    int DecryptAead(const void* in, size_t length, void* out, size_t* outLength, const void* iv,
                    size_t ivLength, const void* tag, size_t tagLength)
    {
        return m_impl->DecryptAead(in, length, out, outLength, iv, ivLength, tag, tagLength);
    }

private:
    ImplBase* m_impl;
    alignas(16) unsigned char m_storage[kSymmetricCipherImplRoom];
};

// Elliptic-curve Diffie-Hellman on P-384.
class ECDH
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int SetAlgorithm(uint32_t algorithm) = 0;
        virtual int GenerateKey() = 0;
        virtual int Unsupported4() = 0;
        virtual size_t GetMaxPublicKeySize() const = 0;
        virtual int GetPublicKey(void* output, size_t* length) const = 0;
        virtual int Unsupported7() = 0;
        virtual int SetPeerPublicKey(const void* data, size_t length) = 0;
        virtual int ComputeSharedSecret() = 0;
        virtual int DeriveKey(uint32_t kdf, SymmetricKey* key) = 0;
    };

    ECDH();
    ~ECDH();
    ECDH(const ECDH&) = delete;
    ECDH& operator=(const ECDH&) = delete;

    int SetAlgorithm(uint32_t algorithm) { return m_impl->SetAlgorithm(algorithm); }
    int GenerateKey() { return m_impl->GenerateKey(); }
    size_t GetMaxPublicKeySize() const { return m_impl->GetMaxPublicKeySize(); }
    // Uncompressed point; *length: capacity in, bytes written out.
    int GetPublicKey(void* output, size_t* length) const
    {
        return m_impl->GetPublicKey(output, length);
    }
    int SetPeerPublicKey(const void* data, size_t length)
    {
        return m_impl->SetPeerPublicKey(data, length);
    }
    int ComputeSharedSecret() { return m_impl->ComputeSharedSecret(); }
    // Fills the key (GetKeySize() bytes) from the shared secret through the KDF.
    int DeriveKey(uint32_t kdf, SymmetricKey* key) { return m_impl->DeriveKey(kdf, key); }

private:
    ImplBase* m_impl;
    alignas(16) unsigned char m_storage[kEcdhImplRoom];
};

int GetRandomBytes(void* buffer, size_t count);
// Digest (HMAC when a key is given) of the data into output; the result of MsgDigest::Finish.
int ComputeDigest(uint32_t algorithm, const void* data, size_t length, void* output,
                  size_t capacity, const void* key = nullptr, size_t keyLength = 0);
int ApplyKdf(uint32_t kdf, const void* secret, size_t secretLength, void* output,
             size_t outputLength);
// One iteration of a counter-mode KDF with HMAC-SHA-512; the output must be 32 bytes.
int CounterKdf(const void* secret, size_t secretLength, void* output, size_t outputLength);
// The OpenSSL digest of a digest or HMAC algorithm; null for any other. Use only after
// EnsureInitialized() == 0.
const evp_md_st* DigestForAlgorithm(uint32_t algorithm);
// Empties OpenSSL's error queue into the debug log, one line per error.
void LogOpenSslErrors(const char* context);
const char* GetProviderName();

// Overwrites a buffer with 0xFF in a way the compiler keeps (secrets about to be released).
void WipeSecret(void* buffer, size_t length);

} // namespace crypto
} // namespace wzsrv
