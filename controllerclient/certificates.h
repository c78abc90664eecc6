// One X.509 certificate with its public key and, optionally, the matching private key: the
// controller's certificate of a channel negotiation, or a client certificate given as
// credentials. Runs over the run-time OpenSSL table; answers the library's error codes.
#pragma once

#include "wzsrvcrypto.h"

#include <cstddef>
#include <cstdint>

namespace wzsrv
{
namespace crypto
{

// Data formats of the import and export operations.
constexpr int kFormatDetect = 0;
constexpr int kFormatDer = 1;
constexpr int kFormatPem = 2;

// Key types GetSignatureAlgorithm reports beside the digest.
constexpr uint32_t kSignatureKeyRsa = 4;
constexpr uint32_t kSignatureKeyEcdsa = 7;
constexpr uint32_t kSignatureKeyRsaPss = 0x104;

// Room inside the handle for its implementation object (checked at compile time).
constexpr size_t kPublicKeyImplRoom = 96;

// CA files consulted by ValidateCertificate (each only when it exists), before OpenSSL's
// default locations.
constexpr const char* kVexaCaFile = "/etc/vexa-ca.pem";
constexpr const char* kBmcCaFile = "/etc/bmc-ca.pem";

class PublicKeyContext
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int ImportCertificate(const void* data, size_t length, int format) = 0;
        virtual int Reserved3() = 0;
        virtual int ImportNamedCertificate(const char* name) = 0;
        virtual int Reserved5() = 0;
        virtual int UseChipCard() = 0;
        virtual int ImportPFX(const void* data, size_t length, const char* password,
                              int format) = 0;
        virtual int ImportPrivateKey(const void* data, size_t length, const char* password,
                                     int format) = 0;
        virtual bool HasCertificate() const = 0;
        virtual bool HasPublicKey() const = 0;
        virtual bool HasPrivateKey() const = 0;
        virtual uint32_t GetAlgorithm() const = 0;
        virtual int GetSignatureAlgorithm(uint32_t* keyType, uint32_t* digest) const = 0;
        virtual int ExportCertificate(void* output, size_t* length, int format) const = 0;
        virtual x509_st* GetCertificateHandle() const = 0;
        virtual evp_pkey_st* GetPrivateKeyHandle() const = 0;
        virtual bool IsSelfSigned() const = 0;
        virtual bool IsDefaultCertificate() const = 0;
        virtual int ValidateCertificate() const = 0;
        virtual int Encrypt(const void* in, size_t length, void* out, size_t* outLength) const = 0;
        virtual int Decrypt(const void* in, size_t length, void* out, size_t* outLength) const = 0;
        virtual size_t GetSignatureSize() const = 0;
        virtual int SignMsgDigest(uint32_t digestAlgorithm, const void* digest, size_t digestLength,
                                  void* signature, size_t* signatureLength) const = 0;
        virtual int VerifyMsgDigest(uint32_t digestAlgorithm, const void* digest,
                                    size_t digestLength, const void* signature,
                                    size_t signatureLength) const = 0;
    };

    PublicKeyContext();
    ~PublicKeyContext();
    PublicKeyContext(const PublicKeyContext&) = delete;
    PublicKeyContext& operator=(const PublicKeyContext&) = delete;

    int ImportCertificate(const void* data, size_t length, int format)
    {
        return m_impl->ImportCertificate(data, length, format);
    }
    // No certificate store on this platform: -4.
    int ImportNamedCertificate(const char* name) { return m_impl->ImportNamedCertificate(name); }
    // Chip-card certificates are not supported: -4.
    int UseChipCard() { return m_impl->UseChipCard(); }
    int ImportPFX(const void* data, size_t length, const char* password, int format)
    {
        return m_impl->ImportPFX(data, length, password, format);
    }
    int ImportPrivateKey(const void* data, size_t length, const char* password, int format)
    {
        return m_impl->ImportPrivateKey(data, length, password, format);
    }
    bool HasCertificate() const { return m_impl->HasCertificate(); }
    bool HasPublicKey() const { return m_impl->HasPublicKey(); }
    bool HasPrivateKey() const { return m_impl->HasPrivateKey(); }
    uint32_t GetAlgorithm() const { return m_impl->GetAlgorithm(); }
    int GetSignatureAlgorithm(uint32_t* keyType, uint32_t* digest) const
    {
        return m_impl->GetSignatureAlgorithm(keyType, digest);
    }
    // *length: capacity in, bytes written out. DER only.
    int ExportCertificate(void* output, size_t* length, int format) const
    {
        return m_impl->ExportCertificate(output, length, format);
    }
    x509_st* GetCertificateHandle() const { return m_impl->GetCertificateHandle(); }
    evp_pkey_st* GetPrivateKeyHandle() const { return m_impl->GetPrivateKeyHandle(); }
    bool IsSelfSigned() const { return m_impl->IsSelfSigned(); }
    bool IsDefaultCertificate() const { return m_impl->IsDefaultCertificate(); }
    // 0 valid; -26 factory (default-issuer) certificate; -25 self-signed; -27 the chain does
    // not verify; -4 the library cannot verify.
    int ValidateCertificate() const { return m_impl->ValidateCertificate(); }
    // RSA with PKCS #1 v1.5 padding; *outLength: capacity in, bytes written out.
    int Encrypt(const void* in, size_t length, void* out, size_t* outLength) const
    {
        return m_impl->Encrypt(in, length, out, outLength);
    }
    int Decrypt(const void* in, size_t length, void* out, size_t* outLength) const
    {
        return m_impl->Decrypt(in, length, out, outLength);
    }
    size_t GetSignatureSize() const { return m_impl->GetSignatureSize(); }
    int SignMsgDigest(uint32_t digestAlgorithm, const void* digest, size_t digestLength,
                      void* signature, size_t* signatureLength) const
    {
        return m_impl->SignMsgDigest(digestAlgorithm, digest, digestLength, signature,
                                     signatureLength);
    }
    // 0 when the signature is good, -22 otherwise.
    int VerifyMsgDigest(uint32_t digestAlgorithm, const void* digest, size_t digestLength,
                        const void* signature, size_t signatureLength) const
    {
        return m_impl->VerifyMsgDigest(digestAlgorithm, digest, digestLength, signature,
                                       signatureLength);
    }

private:
    ImplBase* m_impl;
    alignas(16) unsigned char m_storage[kPublicKeyImplRoom];
};

} // namespace crypto
} // namespace wzsrv
