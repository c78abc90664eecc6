/*
 * Holds one X.509 certificate with its public key and an optional private key, and uses them
 * through OpenSSL functions reached by the ossl table. ImportCertificate or ImportPFX stores the
 * certificate and hands over to ProcessCertificate, which derives the public key, the algorithm
 * and the name flags that the other methods test. ImportPrivateKey works only after that step has
 * produced a public key. Encryption and verification use the public key, decryption and signing
 * the private one. The int-returning operations give 0 on success and a negative code on failure.
 */
#include "certificates.h"

#include "debuglog.h"
#include "peervalues.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

namespace wzsrv
{
namespace crypto
{

namespace
{

// An explicit format wins over the content; otherwise the first ten bytes decide. Text or white
// space ahead of the dashes therefore makes the data count as binary. The length test keeps memcmp
// inside the data.
bool IsPem(const void* data, size_t length, int format)
{
    if (format == kFormatPem)
        return true;
    if (format == kFormatDer)
        return false;
    return length >= 10 && memcmp(data, "-----BEGIN", 10) == 0;
}

// Pass phrase for encrypted keys: the caller's password, or none. Without a callback OpenSSL
// would ask on the terminal, which a service must never do.
int PassphraseCallback(char* buf, int size, int /*rwflag*/, void* u)
{
    const char* password = static_cast<const char*>(u);
    if (password == nullptr || size <= 0)
        return 0;
    const size_t n = strlen(password);
    // A password that does not fit is refused, since a truncated one would only fail later as a
    // wrong password. The copy carries no terminator; OpenSSL uses the returned length.
    if (n > static_cast<size_t>(size))
        return 0;
    memcpy(buf, password, n);
    return static_cast<int>(n);
}

// Empties OpenSSL's error queue without logging (probes that are expected to fail).
void DiscardOpenSslErrors()
{
    if (ossl.ERR_get_error == nullptr)
        return;
    // ERR_get_error removes one entry per call and returns 0 once the queue is empty. The guard
    // bounds the loop should that 0 never come.
    for (int guard = 0; guard < 1024 && ossl.ERR_get_error() != 0; ++guard) {
    }
}

// Owns the OpenSSL handles it stores. The handle getters take no extra reference, so a caller must
// not free the result or use it after this object is gone.
class PublicKeyImpl final : public PublicKeyContext::ImplBase
{
public:
    ~PublicKeyImpl() override
    {
        // The RSA and EC handles come from "get1" calls, which add a reference of their own, so
        // they are freed in addition to the EVP key they were taken from.
        if (m_rsa != nullptr)
            ossl.RSA_free(m_rsa);
        if (m_ec != nullptr)
            ossl.EC_KEY_free(m_ec);
        if (m_publicKey != nullptr)
            ossl.EVP_PKEY_free(m_publicKey);
        if (m_privateKey != nullptr)
            ossl.EVP_PKEY_free(m_privateKey);
        if (m_certificate != nullptr)
            ossl.X509_free(m_certificate);
    }

    int ImportCertificate(const void* data, size_t length, int format) override
    {
        if (m_certificate != nullptr)
            return -20;
        // OpenSSL's memory BIO takes an int length, so anything above INT_MAX is refused before
        // the cast below could change it.
        if (data == nullptr || length == 0 || length > INT_MAX || format < 0 || format > 2)
            return -2;
        if (EnsureInitialized() != 0)
            return -1;
        x509_st* cert = nullptr;
        if (IsPem(data, length, format)) {
            bio_st* bio = ossl.BIO_new_mem_buf(data, static_cast<int>(length));
            if (bio != nullptr) {
                cert = ossl.PEM_read_bio_X509(bio, nullptr, PassphraseCallback, nullptr);
                ossl.BIO_free(bio);
            }
        } else {
            // d2i_X509 advances the pointer it is given past the parsed bytes, so it gets a local
            // copy.
            const unsigned char* p = static_cast<const unsigned char*>(data);
            cert = ossl.d2i_X509(nullptr, &p, static_cast<long>(length));
        }
        if (cert == nullptr) {
            WZE_LOG(2, "crypto::ImportCertificate: X509 parse failed\n");
            LogOpenSslErrors("crypto::ImportCertificate");
            return -3;
        }
        // From here the destructor frees the certificate, even if ProcessCertificate fails. It
        // also stays stored in that case, so a further import into this object returns -20.
        m_certificate = cert;
        return ProcessCertificate();
    }

    int Reserved3() override { return 0; }
    int ImportNamedCertificate(const char* /*name*/) override { return -4; }
    int Reserved5() override { return 0; }
    int UseChipCard() override { return -4; }

    int ImportPFX(const void* data, size_t length, const char* password, int format) override
    {
        // The container may supply both a certificate and a key, so the object has to be empty;
        // otherwise handles already held would be overwritten and lost.
        if (m_certificate != nullptr || m_publicKey != nullptr || m_privateKey != nullptr)
            return -20;
        if (data == nullptr || length == 0 || length > INT_MAX || format < 0 || format > 2)
            return -2;
        // PKCS #12 is a binary container, so PEM input is turned away before OpenSSL is asked to
        // parse it.
        if (IsPem(data, length, format))
            return -3;
        if (EnsureInitialized() != 0)
            return -1;
        bio_st* bio = ossl.BIO_new_mem_buf(data, static_cast<int>(length));
        PKCS12_st* p12 = bio != nullptr ? ossl.d2i_PKCS12_bio(bio, nullptr) : nullptr;
        if (bio != nullptr)
            ossl.BIO_free(bio);
        if (p12 == nullptr) {
            WZE_LOG(2, "crypto::ImportPFX: d2i_PKCS12_bio failed\n");
            LogOpenSslErrors("crypto::ImportPFX");
            return -3;
        }
        evp_pkey_st* key = nullptr;
        x509_st* cert = nullptr;
        // On success the key and certificate belong to the caller and outlive the container, which
        // is why p12 can be freed at once. The last argument is null, so additional certificates
        // in the container are not collected.
        const int parsed = ossl.PKCS12_parse(p12, password, &key, &cert, nullptr);
        ossl.PKCS12_free(p12);
        if (parsed != 1) {
            WZE_LOG(2, "crypto::ImportPFX: PKCS12_parse failed\n");
            LogOpenSslErrors("crypto::ImportPFX");
            if (key != nullptr)
                ossl.EVP_PKEY_free(key);
            if (cert != nullptr)
                ossl.X509_free(cert);
            return -3;
        }
        // A successful parse may still yield no certificate. The key has no owner yet at this
        // point and must be freed here.
        if (cert == nullptr) {
            WZE_LOG(2, "crypto::ImportPFX: No certificate found\n");
            if (key != nullptr)
                ossl.EVP_PKEY_free(key);
            return -3;
        }
        m_certificate = cert;
        m_privateKey = key;
        return ProcessCertificate();
    }

    int ImportPrivateKey(const void* data, size_t length, const char* password, int format) override
    {
        // A public key exists only after an import has passed EnsureInitialized, so this test also
        // guarantees that the ossl functions are ready and that there is a certificate to compare
        // with. A key already present is not replaced.
        if (m_publicKey == nullptr || m_privateKey != nullptr)
            return -20;
        if (data == nullptr || length == 0 || length > INT_MAX || format < 0 || format > 2)
            return -2;
        bio_st* bio = ossl.BIO_new_mem_buf(data, static_cast<int>(length));
        evp_pkey_st* key = nullptr;
        if (bio != nullptr) {
            void* u = const_cast<char*>(password);
            // The password travels as the callback's user pointer. The PEM reader accepts the
            // private key types it knows, while the binary branch expects an encrypted PKCS #8
            // structure.
            key = IsPem(data, length, format)
                      ? ossl.PEM_read_bio_PrivateKey(bio, nullptr, PassphraseCallback, u)
                      : ossl.d2i_PKCS8PrivateKey_bio(bio, nullptr, PassphraseCallback, u);
            ossl.BIO_free(bio);
        }
        if (key == nullptr) {
            WZE_LOG(2, "crypto::ImportPrivateKey: PKCS #8 import failed\n");
            LogOpenSslErrors("crypto::ImportPrivateKey");
            return -3;
        }
        m_privateKey = key;
        if (ossl.X509_check_private_key != nullptr &&
            ossl.X509_check_private_key(m_certificate, m_privateKey) != 1) {
            WZE_LOG(2, "crypto::ImportPrivateKey: Private key doesn't match certificate\n");
            LogOpenSslErrors("crypto::ImportPrivateKey");
            return -3;
        }
        return 0;
    }

    bool HasCertificate() const override { return m_certificate != nullptr; }
    bool HasPublicKey() const override { return m_publicKey != nullptr; }
    bool HasPrivateKey() const override { return m_privateKey != nullptr; }
    uint32_t GetAlgorithm() const override { return m_algorithm; }

    // Reports how the issuer signed the certificate, which may differ from the certificate's own
    // key type: an EC key can be certified with an RSA signature. Either output may be null. An
    // unrecognised algorithm gives 0 for both values and still returns 0.
    int GetSignatureAlgorithm(uint32_t* keyType, uint32_t* digest) const override
    {
        uint32_t k = 0;
        uint32_t d = 0;
        int rc = 0;
        if (m_certificate == nullptr) {
            rc = -1;
        } else if (ossl.X509_get_signature_nid != nullptr) {
            switch (ossl.X509_get_signature_nid(m_certificate)) {
            case osslconst::kNidMd5WithRsa:
                k = kSignatureKeyRsa;
                d = kAlgMd5;
                break;
            case osslconst::kNidSha1WithRsa:
                k = kSignatureKeyRsa;
                d = kAlgSha1;
                break;
            case osslconst::kNidSha256WithRsa:
                k = kSignatureKeyRsa;
                d = kAlgSha256;
                break;
            case osslconst::kNidSha384WithRsa:
                k = kSignatureKeyRsa;
                d = kAlgSha384;
                break;
            case osslconst::kNidSha512WithRsa:
                k = kSignatureKeyRsa;
                d = kAlgSha512;
                break;
            case osslconst::kNidEcdsaWithSha1:
                k = kSignatureKeyEcdsa;
                d = kAlgSha1;
                break;
            case osslconst::kNidEcdsaWithSha256:
                k = kSignatureKeyEcdsa;
                d = kAlgSha256;
                break;
            case osslconst::kNidEcdsaWithSha384:
                k = kSignatureKeyEcdsa;
                d = kAlgSha384;
                break;
            case osslconst::kNidEcdsaWithSha512:
                k = kSignatureKeyEcdsa;
                d = kAlgSha512;
                break;
            // With PSS the digest is held in the algorithm's parameters and not in its identifier,
            // so digest stays 0 here.
            case osslconst::kNidRsassaPss:
                k = kSignatureKeyRsaPss;
                break;
            default:
                break;
            }
        }
        if (keyType != nullptr)
            *keyType = k;
        if (digest != nullptr)
            *digest = d;
        return rc;
    }

    // On entry *length is the room in output, on success the DER size written. A buffer that is
    // null or too small gives -17 and leaves *length unchanged.
    int ExportCertificate(void* output, size_t* length, int format) const override
    {
        if (format != kFormatDer)
            return -3;
        if (m_certificate == nullptr)
            return -1;
        if (length == nullptr)
            return -2;
        // Called with a null output, i2d_X509 only measures. The second call writes and advances
        // its pointer, hence the local p.
        const int size = ossl.i2d_X509(m_certificate, nullptr);
        if (size <= 0)
            return -1;
        if (*length < static_cast<size_t>(size) || output == nullptr)
            return -17;
        unsigned char* p = static_cast<unsigned char*>(output);
        if (ossl.i2d_X509(m_certificate, &p) != size)
            return -1;
        *length = static_cast<size_t>(size);
        return 0;
    }

    x509_st* GetCertificateHandle() const override { return m_certificate; }
    evp_pkey_st* GetPrivateKeyHandle() const override { return m_privateKey; }
    bool IsSelfSigned() const override { return m_selfSigned; }
    bool IsDefaultCertificate() const override { return m_defaultCertificate; }

    int ValidateCertificate() const override
    {
        // The name flags answer before any OpenSSL work. The factory test comes first, so a
        // certificate that is both factory-issued and self-signed reports -26, not -25. Both flags
        // are false before an import, which then reaches the -1 below.
        if (m_defaultCertificate)
            return -26;
        if (m_selfSigned)
            return -25;
        if (m_certificate == nullptr)
            return -1;
        if (ossl.X509_STORE_new == nullptr || ossl.X509_STORE_load_locations == nullptr ||
            ossl.X509_STORE_set_default_paths == nullptr || ossl.X509_STORE_free == nullptr ||
            ossl.X509_STORE_CTX_new == nullptr || ossl.X509_STORE_CTX_init == nullptr ||
            ossl.X509_STORE_CTX_free == nullptr || ossl.X509_verify_cert == nullptr)
            return -4;
        x509_store_st* store = ossl.X509_STORE_new();
        if (store == nullptr)
            return -27;
        // Each CA file is optional. One that exists but cannot be loaded is only logged, and
        // verification goes on with the CAs that remain.
        for (const char* file : {kVexaCaFile, kBmcCaFile}) {
            if (access(file, F_OK) == 0 &&
                ossl.X509_STORE_load_locations(store, file, nullptr) != 1)
                LogOpenSslErrors("crypto::ValidateCertificate");
        }
        ossl.X509_STORE_set_default_paths(store);
        // Missing default locations are not an error.
        DiscardOpenSslErrors();
        // Starting from failure means that a missing context, a failed setup and a rejected chain
        // all end as -27; only a completed verification sets 0.
        int rc = -27;
        x509_store_ctx_st* ctx = ossl.X509_STORE_CTX_new();
        if (ctx != nullptr) {
            // No untrusted chain is passed, so an intermediate CA has to be in the store itself
            // for the chain to be built.
            if (ossl.X509_STORE_CTX_init(ctx, store, m_certificate, nullptr) == 1 &&
                ossl.X509_verify_cert(ctx) == 1) {
                rc = 0;
            } else if (ossl.X509_verify_cert_error_string != nullptr &&
                       ossl.X509_STORE_CTX_get_error != nullptr &&
                       ossl.X509_STORE_CTX_get_error_depth != nullptr) {
                WZE_LOG(2, "%s: %s (depth %d)\n", "crypto::ValidateCertificate",
                        ossl.X509_verify_cert_error_string(ossl.X509_STORE_CTX_get_error(ctx)),
                        ossl.X509_STORE_CTX_get_error_depth(ctx));
            } else {
                WZE_LOG(2, "%s: X509_verify_cert failed\n", "crypto::ValidateCertificate");
            }
            ossl.X509_STORE_CTX_free(ctx);
        }
        // A failed verification can leave entries in the error queue, and a later LogOpenSslErrors
        // call would blame them on another operation.
        DiscardOpenSslErrors();
        ossl.X509_STORE_free(store);
        return rc;
    }

    int Encrypt(const void* in, size_t length, void* out, size_t* outLength) const override
    {
        if (m_publicKey == nullptr)
            return -20;
        if (m_rsa == nullptr)
            return -4;
        return RunRsa(m_publicKey, true, in, length, out, outLength);
    }

    // The RSA test looks at the certificate's public key, as no separate RSA handle is kept for
    // the private key; the two are expected to form a pair.
    int Decrypt(const void* in, size_t length, void* out, size_t* outLength) const override
    {
        if (m_privateKey == nullptr)
            return -20;
        if (m_rsa == nullptr)
            return -4;
        return RunRsa(m_privateKey, false, in, length, out, outLength);
    }

    // This is the largest size a signature can take. RSA signatures fill it, but DER-encoded ECDSA
    // signatures vary and may be shorter, so use the length that SignMsgDigest returns.
    size_t GetSignatureSize() const override
    {
        if (m_publicKey == nullptr)
            return 0;
        return static_cast<size_t>(KeySize(m_publicKey, true));
    }

    // Takes a finished digest, not the message. *signatureLength holds the room on entry and the
    // bytes written on success.
    int SignMsgDigest(uint32_t digestAlgorithm, const void* digest, size_t digestLength,
                      void* signature, size_t* signatureLength) const override
    {
        if (m_privateKey == nullptr)
            return -20;
        if (digest == nullptr || signature == nullptr || signatureLength == nullptr)
            return -2;
        int rc = -1;
        evp_pkey_ctx_st* ctx = ossl.EVP_PKEY_CTX_new(m_privateKey, nullptr);
        // The operation has to be initialised before the padding is set, because OpenSSL ties
        // those settings to the current operation. The chain stops at the first step that fails.
        if (ctx != nullptr && ossl.EVP_PKEY_sign_init(ctx) == 1 &&
            SetSignaturePadding(ctx, digestAlgorithm) &&
            ossl.EVP_PKEY_sign(ctx, static_cast<unsigned char*>(signature), signatureLength,
                               static_cast<const unsigned char*>(digest), digestLength) == 1)
            rc = 0;
        if (rc != 0)
            LogOpenSslErrors("crypto::SignMsgDigest");
        if (ctx != nullptr)
            ossl.EVP_PKEY_CTX_free(ctx);
        return rc;
    }

    int VerifyMsgDigest(uint32_t digestAlgorithm, const void* digest, size_t digestLength,
                        const void* signature, size_t signatureLength) const override
    {
        if (m_publicKey == nullptr)
            return -20;
        if (digest == nullptr || signature == nullptr)
            return -22;
        // EVP_PKEY_verify returns 1 for a match, 0 for a mismatch and a negative value for an
        // error. Comparing with 1 keeps errors from passing as matches, and each failure past the
        // key check returns -22.
        int rc = -22;
        evp_pkey_ctx_st* ctx = ossl.EVP_PKEY_CTX_new(m_publicKey, nullptr);
        if (ctx != nullptr && ossl.EVP_PKEY_verify_init(ctx) == 1 &&
            SetSignaturePadding(ctx, digestAlgorithm) &&
            ossl.EVP_PKEY_verify(ctx, static_cast<const unsigned char*>(signature), signatureLength,
                                 static_cast<const unsigned char*>(digest), digestLength) == 1)
            rc = 0;
        if (rc != 0)
            LogOpenSslErrors("crypto::VerifyMsgDigest");
        if (ctx != nullptr)
            ossl.EVP_PKEY_CTX_free(ctx);
        return rc;
    }

private:
    // OpenSSL 3 renamed EVP_PKEY_size to EVP_PKEY_get_size, so the newer name is tried first. The
    // result is in bytes: 256 for a 2048-bit RSA key, or 0 if neither function is available.
    static int KeySize(const evp_pkey_st* key, bool log = false)
    {
        if (IsOpenSsl3Interface() && ossl.EVP_PKEY_get_size != nullptr) {
            if (log)
                WZE_LOG(8, "PublicKeyImpl::GetSignatureSize: Calling EVP_PKEY_get_size\n");
            return ossl.EVP_PKEY_get_size(key);
        }
        if (ossl.EVP_PKEY_size != nullptr) {
            if (log)
                WZE_LOG(8, "PublicKeyImpl::GetSignatureSize: Calling EVP_PKEY_size\n");
            return ossl.EVP_PKEY_size(key);
        }
        return 0;
    }

    // RSA keys sign the digest bytes with PKCS #1 v1.5 and the named digest; EC keys sign
    // them unchanged (ECDSA).
    bool SetSignaturePadding(evp_pkey_ctx_st* ctx, uint32_t digestAlgorithm) const
    {
        // EC keys return before the digest lookup, so digestAlgorithm has no effect on them. For
        // RSA an unknown digest fails the operation.
        if (m_rsa == nullptr)
            return true;
        const evp_md_st* md = DigestForAlgorithm(digestAlgorithm);
        if (md == nullptr)
            return false;
        // EVP_PKEY_CTX_ctrl reports failure as 0 or a negative number, hence the comparison with
        // 0. Once the digest is set, OpenSSL also checks the digest's length, so SHA-256 needs
        // exactly 32 bytes.
        return ossl.EVP_PKEY_CTX_ctrl(ctx, osslconst::kEvpPkeyRsa, -1,
                                      osslconst::kEvpPkeyCtrlRsaPadding,
                                      osslconst::kRsaPkcs1Padding, nullptr) > 0 &&
               ossl.EVP_PKEY_CTX_ctrl(ctx, -1, -1, osslconst::kEvpPkeyCtrlMd, 0,
                                      const_cast<evp_md_st*>(md)) > 0;
    }

    // Sets no padding, so OpenSSL's RSA default, PKCS #1 v1.5, applies. It takes 11 bytes, so a
    // 2048-bit key encrypts at most 256 - 11 = 245 bytes per call.
    int RunRsa(evp_pkey_st* key, bool encrypt, const void* in, size_t length, void* out,
               size_t* outLength) const
    {
        const char* context = encrypt ? "crypto::Encrypt" : "crypto::Decrypt";
        if (in == nullptr || out == nullptr || outLength == nullptr)
            return -2;
        // OpenSSL checks the room too, but only once it is asked to write.
        const int size = KeySize(key);
        // Room for a full key size is required even when the decrypted text is shorter: 256 bytes
        // for a 2048-bit key. On success *outLength drops to the bytes actually written.
        if (size <= 0 || *outLength < static_cast<size_t>(size))
            return -18;
        int rc = -1;
        evp_pkey_ctx_st* ctx = ossl.EVP_PKEY_CTX_new(key, nullptr);
        if (ctx != nullptr) {
            const int init =
                encrypt ? ossl.EVP_PKEY_encrypt_init(ctx) : ossl.EVP_PKEY_decrypt_init(ctx);
            if (init == 1) {
                const int done =
                    encrypt
                        ? ossl.EVP_PKEY_encrypt(ctx, static_cast<unsigned char*>(out), outLength,
                                                static_cast<const unsigned char*>(in), length)
                        : ossl.EVP_PKEY_decrypt(ctx, static_cast<unsigned char*>(out), outLength,
                                                static_cast<const unsigned char*>(in), length);
                if (done == 1)
                    rc = 0;
            }
            ossl.EVP_PKEY_CTX_free(ctx);
        }
        if (rc != 0)
            LogOpenSslErrors(context);
        return rc;
    }

    // Shared last step of both certificate imports; m_certificate must already be set. A key type
    // outside the supported set fails the import with -19.
    int ProcessCertificate()
    {
        m_publicKey = ossl.X509_get_pubkey(m_certificate);
        if (m_publicKey == nullptr) {
            LogOpenSslErrors("crypto::ProcessCertificate");
            return -3;
        }
        m_rsa = ossl.EVP_PKEY_get1_RSA(m_publicKey);
        if (m_rsa != nullptr) {
            // RSA_size gives the modulus in bytes, so 256 * 8 selects the 2048 case. A 3072-bit
            // key matches no case, leaves the algorithm at 0 and is refused below.
            switch (ossl.RSA_size(m_rsa) * 8) {
            case 1024:
                m_algorithm = kAlgRsa1024;
                break;
            case 2048:
                m_algorithm = kAlgRsa2048;
                break;
            case 4096:
                m_algorithm = kAlgRsa4096;
                break;
            default:
                break;
            }
        } else {
            m_ec = ossl.EVP_PKEY_get1_EC_KEY(m_publicKey);
            // P-384 is the only curve accepted. A key on another curve keeps its handle in m_ec
            // but leaves the algorithm at 0.
            if (m_ec != nullptr && ossl.EC_GROUP_get_curve_name(ossl.EC_KEY_get0_group(m_ec)) ==
                                       osslconst::kNidSecp384r1)
                m_algorithm = kAlgEcP384;
        }
        // The type probes leave errors behind for the type that does not apply.
        DiscardOpenSslErrors();
        if (m_algorithm == 0) {
            WZE_LOG(2, "crypto::ProcessCertificate: Unknown public key type\n");
            return -19;
        }
        // Names that cannot be read do not fail the import; both name flags then stay false.
        ReadNames();
        return 0;
    }

    static bool PrintName(const X509_name_st* name, std::string& text)
    {
        if (name == nullptr)
            return false;
        bio_st* bio = ossl.BIO_new(ossl.BIO_s_mem());
        if (bio == nullptr)
            return false;
        bool ok = false;
        if (ossl.X509_NAME_print_ex(bio, name, 0, osslconst::kNameFlagsOneLine) >= 0) {
            char* data = nullptr;
            // This returns a pointer into the BIO's own memory, which has no terminator. The text
            // is therefore copied by length, and before the BIO is freed.
            const long n = ossl.BIO_ctrl(bio, osslconst::kBioCtrlInfo, 0, &data);
            if (n >= 0 && (data != nullptr || n == 0)) {
                text.assign(data != nullptr ? data : "", static_cast<size_t>(n));
                ok = true;
            }
        }
        ossl.BIO_free(bio);
        return ok;
    }

    void ReadNames()
    {
        if (ossl.X509_get_subject_name == nullptr || ossl.X509_get_issuer_name == nullptr ||
            ossl.X509_NAME_print_ex == nullptr)
            return;
        std::string subject;
        std::string issuer;
        const bool haveSubject = PrintName(ossl.X509_get_subject_name(m_certificate), subject);
        if (haveSubject)
            WZE_LOG(10, "crypto::PublicKeyImpl: Subject: %.*s\n", static_cast<int>(subject.size()),
                    subject.data());
        else
            WZE_LOG(2, "crypto::PublicKeyImpl: Can't get certificate Subject\n");
        const bool haveIssuer = PrintName(ossl.X509_get_issuer_name(m_certificate), issuer);
        if (haveIssuer)
            WZE_LOG(10, "crypto::PublicKeyImpl: Issuer:  %.*s\n", static_cast<int>(issuer.size()),
                    issuer.data());
        else
            WZE_LOG(2, "crypto::PublicKeyImpl: Can't get certificate Issuer\n");
        // Both names are needed: two failed reads would leave two empty strings, which would
        // compare equal and look self-signed.
        if (!haveSubject || !haveIssuer)
            return;
        // Self-signed here means that the printed subject and issuer are identical; the signature
        // itself is not examined.
        m_selfSigned = subject == issuer;
        if (m_selfSigned)
            WZE_LOG(8, "crypto::PublicKeyImpl: Self-signed certificate\n");
        // The sizes are compared first, which keeps memcmp within both texts and stops a longer
        // issuer that merely begins with the factory name from matching.
        m_defaultCertificate =
            issuer.size() == peer::kFactoryIssuerNameSize &&
            memcmp(issuer.data(), peer::kFactoryIssuerName, peer::kFactoryIssuerNameSize) == 0;
        if (m_defaultCertificate)
            WZE_LOG(8, "crypto::PublicKeyImpl: Default Vexa certificate\n");
    }

    x509_st* m_certificate = nullptr;
    bool m_selfSigned = false;
    bool m_defaultCertificate = false;
    // Stays 0 until ProcessCertificate recognises the key, and remains 0 for a key it refuses.
    uint32_t m_algorithm = 0;
    evp_pkey_st* m_publicKey = nullptr;
    // Set only for an RSA certificate. Besides holding the key it acts as the type switch: Encrypt
    // and Decrypt require it, and SetSignaturePadding applies padding only when it is present.
    rsa_st* m_rsa = nullptr;
    ec_key_st* m_ec = nullptr;
    evp_pkey_st* m_privateKey = nullptr;
};

// The object is built inside a fixed-size member of PublicKeyContext, so added fields that outgrow
// that room must stop the build instead of overrunning it.
static_assert(sizeof(PublicKeyImpl) <= kPublicKeyImplRoom, "room for PublicKeyImpl");

} // namespace

PublicKeyContext::PublicKeyContext() : m_impl(new (m_storage) PublicKeyImpl()) {}
PublicKeyContext::~PublicKeyContext()
{
    // Placement new allocated nothing, so the destructor is called directly and delete must not be
    // used. It is virtual, so the call reaches PublicKeyImpl and frees the OpenSSL handles.
    m_impl->~ImplBase();
}

} // namespace crypto
} // namespace wzsrv
