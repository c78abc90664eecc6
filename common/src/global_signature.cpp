// Signature check of component files: RSA with SHA-512 over the signed tail of the signature
// file followed by the file itself, through the crypto library loaded at run time.
#include "cryptolib.h"
#include "global.h"
#include "logger.h"

#include <QByteArray>

#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace
{

// "RIZEVAV" and a zero byte open the signed tail of a signature file.
const QByteArray kSignatureMarker("RIZEVAV\0", 8);
constexpr size_t kSignatureReadPiece = 1000;
constexpr size_t kFileReadPiece = 16384;
// The signature covers at most this much of the file; a longer file cannot be checked whole.
constexpr long long kSignedFileLimit = 33554432;

struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The library objects of one check, released on every path.
struct VerifyObjects {
    RSA* rsa = nullptr; // owned until assigned to the key object
    EVP_PKEY* pkey = nullptr;
    EVP_MD_CTX* mdctx = nullptr;

    ~VerifyObjects()
    {
        if (mdctx && g_OpenSSL_fptr_EVP_MD_CTX_destroy)
            g_OpenSSL_fptr_EVP_MD_CTX_destroy(mdctx);
        if (pkey && g_OpenSSL_fptr_EVP_PKEY_free)
            g_OpenSSL_fptr_EVP_PKEY_free(pkey);
        if (rsa && g_OpenSSL_fptr_RSA_free)
            g_OpenSSL_fptr_RSA_free(rsa);
    }
};

bool fail(const QString& message)
{
    ZUVO_LOG_ERROR(message);
    return false;
}

// The base64 text between the first "Signature: " and the character before the last
// "Fingerprint Length", decoded; characters outside the alphabet are skipped.
QByteArray signatureFromHeader(const QByteArray& header)
{
    static const QByteArray kSignatureTag("Signature: ");
    static const QByteArray kFingerprintTag("Fingerprint Length");
    const int tag = header.indexOf(kSignatureTag);
    const int fingerprint = header.lastIndexOf(kFingerprintTag);
    if (tag < 0 || fingerprint < 0)
        return QByteArray();
    const int start = tag + kSignatureTag.size();
    const int length = fingerprint - 1 - start;
    if (length <= 0)
        return QByteArray();
    return QByteArray::fromBase64(header.mid(start, length));
}

} // namespace

bool CGlobal::verifyHasSignature(const QString& fileToVerify, const QString& signatureFile,
                                 const QString& publicKeyFile, bool spkiKey)
{
    ZUVO_LOG_INFO(
        QStringLiteral("Inside verifyHasSignature: filetobeverified=[%1], compSigpath=[%2]")
            .arg(fileToVerify, signatureFile));
    VerifyObjects o;

    if (g_OpenSSL_fptr_RSA_new == nullptr)
        return fail(QStringLiteral("OpenSSL RSA_new function pointer is  NULL"));
    o.rsa = g_OpenSSL_fptr_RSA_new();
    if (o.rsa == nullptr)
        return fail(QStringLiteral("Unable to initialize RSA structure"));

    {
        FilePtr keyFile(std::fopen(publicKeyFile.toLatin1().constData(), "rb"));
        if (!keyFile)
            return fail(QStringLiteral("Unable to find VEXA.rsa public key file"));
        auto read =
            spkiKey ? g_OpenSSL_fptr_PEM_read_RSA_PUBKEY : g_OpenSSL_fptr_PEM_read_RSAPublicKey;
        if (read == nullptr)
            return fail(
                spkiKey
                    ? QStringLiteral("OpenSSL PEM_read_RSA_PUBKEY function pointer is  NULL")
                    : QStringLiteral("OpenSSL PEM_read_RSAPublicKey function pointer is  NULL"));
        // A key that cannot be read leaves the empty RSA object; the verification then fails.
        RSA* key = read(keyFile.get(), nullptr, nullptr, nullptr);
        if (key != nullptr) {
            if (g_OpenSSL_fptr_RSA_free)
                g_OpenSSL_fptr_RSA_free(o.rsa);
            o.rsa = key;
        }
    }

    if (g_OpenSSL_fptr_EVP_PKEY_new == nullptr)
        return fail(QStringLiteral("OpenSSL EVP_PKEY_new function pointer is NULL"));
    o.pkey = g_OpenSSL_fptr_EVP_PKEY_new();
    if (o.pkey == nullptr)
        return fail(QStringLiteral("Unable to initialize EVP_PKEY structure"));
    if (g_OpenSSL_fptr_EVP_PKEY_assign == nullptr)
        return fail(QStringLiteral("OpenSSL EVP_PKEY_assign function pointer is NULL"));
    if (g_OpenSSL_fptr_EVP_PKEY_assign(o.pkey, kEvpPkeyRsa, o.rsa) == 1)
        o.rsa = nullptr; // the key object owns it now

    if (g_OpenSSL_fptr_EVP_MD_CTX_create == nullptr)
        return fail(QStringLiteral("OpenSSL EVP_MD_CTX_create function pointer is NULL"));
    o.mdctx = g_OpenSSL_fptr_EVP_MD_CTX_create();
    if (o.mdctx == nullptr)
        return fail(QStringLiteral("Unable to initialize EVP context"));

    if (g_OpenSSL_fptr_EVP_DigestVerifyInit == nullptr &&
        g_OpenSSL_fptr_EVP_DigestInit_ex == nullptr)
        return fail(QStringLiteral("OpenSSL EVP_DigestVerifyInit function pointer is NULL"));
    if (g_OpenSSL_fptr_EVP_sha512 == nullptr)
        return fail(QStringLiteral("OpenSSL EVP_sha512 function pointer is NULL"));
    const int initOk =
        g_OpenSSL_fptr_EVP_DigestVerifyInit
            ? g_OpenSSL_fptr_EVP_DigestVerifyInit(o.mdctx, nullptr, g_OpenSSL_fptr_EVP_sha512(),
                                                  nullptr, o.pkey)
            : g_OpenSSL_fptr_EVP_DigestInit_ex(o.mdctx, g_OpenSSL_fptr_EVP_sha512(), nullptr);
    if (initOk != 1)
        return fail(QStringLiteral("Verify init mdctx failed"));

    // Header and signed tail of the signature file. The marker is looked for across the
    // boundaries of the reads too: the last bytes of the header are searched again with the
    // next piece.
    QByteArray header;
    QByteArray tail;
    {
        FilePtr sig(std::fopen(signatureFile.toLocal8Bit().constData(), "rb"));
        if (!sig)
            return fail(
                QStringLiteral("Error opening the hash signature file at %1").arg(signatureFile));
        char piece[kSignatureReadPiece];
        bool inTail = false;
        for (;;) {
            const size_t got = std::fread(piece, 1, sizeof piece, sig.get());
            if (got == 0)
                break;
            if (inTail) {
                tail.append(piece, static_cast<int>(got));
                continue;
            }
            const int from = qMax(0, header.size() - (kSignatureMarker.size() - 1));
            header.append(piece, static_cast<int>(got));
            const int at = header.indexOf(kSignatureMarker, from);
            if (at >= 0) {
                tail = header.mid(at);
                header.truncate(at);
                inTail = true;
            }
        }
    }

    if (g_OpenSSL_fptr_EVP_DigestUpdate == nullptr)
        return fail(QStringLiteral("OpenSSL EVP_DigestUpdate function pointer is NULL"));
    if (!tail.isEmpty() && g_OpenSSL_fptr_EVP_DigestUpdate(o.mdctx, tail.constData(),
                                                           static_cast<size_t>(tail.size())) != 1)
        return fail(QStringLiteral("Failed to hash the data"));

    {
        FilePtr file(std::fopen(fileToVerify.toLocal8Bit().constData(), "rb"));
        if (!file)
            return fail(QStringLiteral("Error in opening %1").arg(fileToVerify));
        // Bytes past what the signature covers would be trusted unchecked: refuse such a file.
        struct stat st {
        };
        if (fstat(fileno(file.get()), &st) == 0 && st.st_size > kSignedFileLimit)
            return fail(QStringLiteral("Signature covers only the first %1 bytes, refusing the "
                                       "longer file %2 (%3 bytes)")
                            .arg(kSignedFileLimit)
                            .arg(fileToVerify)
                            .arg(static_cast<qint64>(st.st_size)));
        char buf[kFileReadPiece];
        long long total = 0;
        while (total < kSignedFileLimit) {
            const size_t want =
                static_cast<size_t>(qMin<long long>(kFileReadPiece, kSignedFileLimit - total));
            const size_t got = std::fread(buf, 1, want, file.get());
            if (got == 0)
                break;
            if (g_OpenSSL_fptr_EVP_DigestUpdate(o.mdctx, buf, got) != 1)
                return fail(QStringLiteral("Failed to hash the data"));
            total += static_cast<long long>(got);
        }
        // The file grew past the limit while it was read.
        if (total >= kSignedFileLimit && std::fgetc(file.get()) != EOF)
            return fail(QStringLiteral(
                            "Signature covers only the first %1 bytes, refusing the longer file %2")
                            .arg(kSignedFileLimit)
                            .arg(fileToVerify));
    }

    const QByteArray signature = signatureFromHeader(header);
    const auto* sigBytes = reinterpret_cast<const unsigned char*>(signature.constData());
    if (g_OpenSSL_fptr_EVP_DigestVerifyFinal) {
        if (g_OpenSSL_fptr_EVP_DigestVerifyFinal(o.mdctx, sigBytes,
                                                 static_cast<size_t>(signature.size())) != 1)
            return fail(QStringLiteral("EVP_DigestVerifyFinal failure"));
        return true;
    }
    if (g_OpenSSL_fptr_EVP_VerifyFinal) {
        if (g_OpenSSL_fptr_EVP_VerifyFinal(
                o.mdctx, sigBytes, static_cast<unsigned int>(signature.size()), o.pkey) != 1)
            return fail(QStringLiteral("EVP_VerifyFinal failure"));
        return true;
    }
    return fail(QStringLiteral("OpenSSL EVP_DigestVerifyFinal function pointer is NULL"));
}
