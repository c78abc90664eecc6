// Crypto services over the run-time OpenSSL, cross-checked against independent implementations:
// the openssl command-line tool and python3's cryptography package.
#include "debuglog.h"
#include "peervalues.h"
#include "sandboxtest.h"
#include "wzsrvcrypto.h"

#include <QByteArray>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace wzsrv::crypto;
using namespace zuvotest;

namespace
{

// Makes a copy with an explicit length, so that zero bytes count and output buffers can be
// compared with ==.
QByteArray bytes(const void* p, size_t n)
{
    return QByteArray(static_cast<const char*>(p), static_cast<int>(n));
}

// Keys and data travel to the external tools as hex, since a command-line argument cannot contain
// a zero byte.
QString hex(const QByteArray& b)
{
    return QString::fromLatin1(b.toHex());
}

// Runs a python3 snippet with hex arguments; returns its stdout trimmed (hex text).
QByteArray python(const char* script, const QStringList& args)
{
    RunResult r = run("/usr/bin/python3", QStringList{"-c", script} + args);
    // EXPECT does not stop the test. After a failure the caller gets whatever was printed, usually
    // nothing, and its comparison fails too.
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The hex output is decoded here, so callers receive raw bytes.
    return QByteArray::fromHex(r.out.trimmed());
}

// Sends input through standard input and returns the raw output. It is not trimmed, because binary
// output may well end in a byte that looks like white space.
QByteArray openssl(const QStringList& args, const QByteArray& input)
{
    RunResult r = run("openssl", args, std::chrono::milliseconds(30000), input);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return r.out;
}

// The assertion in SetUp keeps a test body from running without a loaded library. The
// CryptoBinding tests do not use this fixture: they call EnsureInitialized themselves or need no
// library.
class Crypto : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(EnsureInitialized(), 0); }
};

} // namespace

TEST(CryptoBinding, InterfaceLevelFollowsTheMajorVersion)
{
    ASSERT_EQ(EnsureInitialized(), 0);

    // Only the number before the first dot counts, so 3.10.0 gives 3. Empty and null texts give 0,
    // which is no valid level.
    struct {
        const char* text;
        int major;
    } cases[] = {
        {"OpenSSL 3.0.22 25 Aug 2026", 3},
        {"OpenSSL 3.1.4 24 Oct 2023", 3},
        {"OpenSSL 3.10.0", 3},
        {"OpenSSL 1.1.1w  11 Sep 2023", 1},
        {"OpenSSL 1.0.2u  20 Dec 2019", 1},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseOpenSslMajorVersion(c.text), c.major) << (c.text ? c.text : "(null)");

    // Skipping returns from the test at this point; the parser checks above have run by then.
    if (!IsOpenSsl3Interface())
        GTEST_SKIP() << "the rest needs an OpenSSL 3 library";
    // The loaded 3.x library lacks the 1.x size functions: tolerated at the 3.x level (also for
    // a 3.1 text, which the old "contains 3.0" rule would have refused), fatal at the 1.x level.
    EXPECT_TRUE(CheckImportTable(3, "OpenSSL 3.1.4 24 Oct 2023"));
    EXPECT_TRUE(CheckImportTable(3, "OpenSSL 3.0.22 25 Aug 2026"));
    EXPECT_FALSE(CheckImportTable(1, "OpenSSL 1.1.1w  11 Sep 2023"));
}

// Without the unversioned libssl.so the loader cache is searched, highest version first.
// (The stale cache still names libssl.so: it is tried last and refused.)
TEST(CryptoBinding, FindsVersionedLibraryThroughLoaderCache)
{
    ZUVO_REQUIRE_SANDBOX();
    const QString dir = "/usr/lib/x86_64-linux-gnu";
    // The test needs both names: the plain link to hide and the versioned file to find in its
    // place.
    if (!QFileInfo::exists(dir + "/libssl.so") || !QFileInfo::exists(dir + "/libssl.so.3") ||
        !QFileInfo::exists("/sbin/ldconfig"))
        GTEST_SKIP() << "needs libssl.so and libssl.so.3 in " << dir.toStdString()
                     << " and /sbin/ldconfig";
    // Private mount namespace: an overlay whose whiteout hides the link here only.
    ASSERT_EQ(run("mkdir", {"-p", "/tmp/ov/up", "/tmp/ov/work"}).exitCode, 0);
    // A character device with numbers 0/0 is overlayfs's whiteout: it hides the entry of the same
    // name in the lower layer.
    ASSERT_EQ(run("mknod", {"/tmp/ov/up/libssl.so", "c", "0", "0"}).exitCode, 0);
    // The overlay is mounted over the very directory it uses as its lower layer, so every other
    // library stays visible under its usual path.
    ASSERT_EQ(run("/usr/bin/mount",
                  {"-t", "overlay", "overlay", "-o",
                   "lowerdir=" + dir + ",upperdir=/tmp/ov/up,workdir=/tmp/ov/work", dir})
                  .exitCode,
              0);
    // Confirms that the link is hidden before the search starts. Otherwise the library could be
    // found by its plain name and the test would prove nothing.
    ASSERT_FALSE(QFileInfo::exists(dir + "/libssl.so"));
    // The log has to run before EnsureInitialized, because the messages of that search are what
    // the rest of the test examines.
    DebugLogStart(nullptr, "/tmp/crypto.debug.log", nullptr);
    ASSERT_EQ(EnsureInitialized(), 0);
    DebugLogReset();
    const QString log = QString::fromUtf8(readFile("/tmp/crypto.debug.log"));
    EXPECT_TRUE(log.contains("crypto::Initialize: Attempting to locate OpenSSL shared library"));
    // The directory is left open, as the cache may list /lib or /usr/lib. The line feed right
    // after ".3" keeps longer names from matching.
    const int checking = log.indexOf(QRegularExpression("Checking \\S*/libssl\\.so\\.3\n"));
    const int found = log.indexOf("crypto::Initialize: Found OpenSSL shared library");
    EXPECT_GE(checking, 0) << log.toStdString();
    // Compares positions in the log: success must be reported after the versioned file was tried.
    // A missing message gives -1 and fails here as well.
    EXPECT_GT(found, checking);
    EXPECT_TRUE(log.contains("crypto::Initialize: Using OpenSSL 3."));
    EXPECT_TRUE(log.contains("crypto::Initialize: Cryptography module ready"));
    EXPECT_TRUE(
        log.contains("Ignoring import error because EVP_MD_size is deprecated in OpenSSL 3."));
}

// Feeds a fixed loader-cache listing to the parser, so the result does not depend on the libraries
// installed on the machine.
TEST(CryptoBinding, LoaderCacheCandidatesHighestVersionFirst)
{
    // Version 1.1 is listed before version 3 on purpose: the expected order can then come only
    // from comparing versions, not from the order of the lines.
    const std::string listing =
        "1234 libs found in cache `/etc/ld.so.cache'\n"
        "\tlibssl3.so (libc6,x86-64) => /lib/x86_64-linux-gnu/libssl3.so\n"
        "\tlibssl.so.1.1 (libc6,x86-64) => /usr/lib/x86_64-linux-gnu/libssl.so.1.1\n"
        "\tlibssl.so.3 (libc6,x86-64) => /lib/x86_64-linux-gnu/libssl.so.3\n"
        "\tlibssl.so.3 (libc6) => /lib/i386-linux-gnu/libssl.so.3\n"
        "\tlibcrypto.so.3 (libc6,x86-64) => /lib/x86_64-linux-gnu/libcrypto.so.3\n";
    // Three entries drop out: libssl3.so has another base name, the second libssl.so.3 lacks the
    // x86-64 mark, and libcrypto is a different library.
    const std::vector<std::string> expected = {"/lib/x86_64-linux-gnu/libssl.so.3",
                                               "/usr/lib/x86_64-linux-gnu/libssl.so.1.1"};
    EXPECT_EQ(SslLibraryCandidates(listing), expected);
    EXPECT_TRUE(SslLibraryCandidates("").empty());
}

// Runs each hash as a plain digest and as an HMAC and compares both with the openssl tool, then
// checks the refusals for a short buffer and for identifiers that are no supported digest.
TEST_F(Crypto, DigestsAndHmacMatchOpenSslTool)
{
    ZUVO_REQUIRE_SANDBOX();
    // 43 characters repeated 7 times make 301 bytes, more than two blocks even for SHA-512 with
    // its 128-byte blocks.
    const QByteArray data = QByteArray("The quick brown fox jumps over the lazy dog").repeated(7);
    // 21 bytes that begin with a zero byte, so a key handled as a C string would come out empty
    // and give a different MAC.
    const QByteArray key = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f1011121314");
    struct {
        uint32_t id;
        const char* name;
        size_t size;
    } cases[] = {
        {kAlgSha1, "-sha1", 20},
        {kAlgSha256, "-sha256", 32},
        {kAlgSha384, "-sha384", 48},
        {kAlgSha512, "-sha512", 64},
    };
    for (const auto& c : cases) {
        uint8_t out[64];
        ASSERT_EQ(ComputeDigest(c.id, data.constData(), data.size(), out, sizeof out), 0) << c.name;
        QByteArray tool = openssl({"dgst", c.name, "-binary"}, data);
        // Only the first c.size bytes belong to the digest; out is sized for the longest one,
        // SHA-512.
        EXPECT_EQ(bytes(out, c.size), tool) << c.name;

        // HMAC: the key decides, whatever the variant byte says.
        for (uint32_t id : {c.id, c.id | kAlgHmacBit}) {
            ASSERT_EQ(ComputeDigest(id, data.constData(), data.size(), out, sizeof out,
                                    key.constData(), key.size()),
                      0);
            QByteArray mac = openssl(
                {"dgst", c.name, "-binary", "-mac", "HMAC", "-macopt", "hexkey:" + hex(key)}, data);
            EXPECT_EQ(bytes(out, c.size), mac) << c.name << " HMAC";
        }
        MsgDigest d(c.id);
        EXPECT_EQ(d.GetSize(), c.size);
        // One byte too little room gives -18, the same result the ciphers and GetPublicKey return
        // for a short buffer.
        EXPECT_EQ(d.Finish(out, c.size - 1), -18);
    }

    uint8_t out[64];
    // MD5 is a digest but not accepted here, and AES is no digest at all; both end in -1.
    EXPECT_EQ(ComputeDigest(kAlgMd5, data.constData(), data.size(), out, sizeof out), -1);
    EXPECT_EQ(ComputeDigest(kAlgAes256Gcm, data.constData(), data.size(), out, sizeof out), -1);
}

// Encrypts under a random key and IV, lets the openssl tool do the same with both passed as hex,
// and compares the bytes. Decryption is checked by going back to the plaintext.
TEST_F(Crypto, Aes256CbcMatchesOpenSslTool)
{
    ZUVO_REQUIRE_SANDBOX();
    SymmetricKey key(kAlgAes256Cbc);
    ASSERT_EQ(key.GetKeySize(), 32u);
    ASSERT_EQ(key.Generate(), 0);
    const QByteArray k = bytes(key.GetKeyData(), 32);
    uint8_t iv[16];
    ASSERT_EQ(GetRandomBytes(iv, sizeof iv), 0);
    SymmetricCipher cipher(&key);

    // The lengths sit around the 16-byte block: 15 needs a single padding byte, while 0, 16 and 32
    // each get a whole extra block.
    for (int n : {0, 1, 15, 16, 32, 100}) {
        QByteArray plain(n, '\0');
        for (int i = 0; i < n; ++i)
            plain[i] = static_cast<char>(i * 7 + 3);
        // Padding adds between 1 and 16 bytes, so n + 16 is enough for every length.
        std::vector<uint8_t> out(n + 16);
        // The length goes in as the room available and comes back as the number of bytes written.
        size_t outLen = out.size();
        ASSERT_EQ(cipher.Encrypt(plain.constData(), n, out.data(), &outLen, iv, 16), 0);
        // For n = 15 this is (0 + 1) * 16 = 16, for n = 16 it is 32, and for n = 100 it is 112.
        EXPECT_EQ(outLen, static_cast<size_t>((n / 16 + 1) * 16)) << "PKCS #7 padding";
        QByteArray tool =
            openssl({"enc", "-aes-256-cbc", "-K", hex(k), "-iv", hex(bytes(iv, 16))}, plain);
        EXPECT_EQ(bytes(out.data(), outLen), tool) << n;

        // Decrypt in place.
        size_t plainLen = outLen;
        ASSERT_EQ(cipher.Decrypt(out.data(), outLen, out.data(), &plainLen, iv, 16), 0);
        EXPECT_EQ(bytes(out.data(), plainLen), plain);
    }

    // The room is tested before anything is written.
    uint8_t small[16];
    // 16 bytes of text grow to 32 with padding, so a buffer of 16 is refused although the text
    // alone would fit.
    size_t smallLen = sizeof small;
    EXPECT_EQ(cipher.Encrypt("0123456789abcdef", 16, small, &smallLen, iv, 16), -18);
}

// Checks both directions against python: its encryption must give our bytes, and each side must
// open what the other produced. A damaged tag follows as the failure case.
TEST_F(Crypto, Aes256GcmMatchesPythonCryptography)
{
    ZUVO_REQUIRE_SANDBOX();
    const QByteArray k =
        QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray iv = QByteArray::fromHex("cafebabefacedbaddecaf888");
    // 62 bytes, three full blocks and 14 more, so the last block is a partial one.
    QByteArray plain("protected packet payload followed by a 32-byte session id ....");
    SymmetricKey key(kAlgAes256Gcm);
    ASSERT_EQ(key.SetKey(k.constData()), 0);
    SymmetricCipher cipher(&key);

    // GCM does not pad: the output is exactly as long as the input, and the tag goes to its own
    // buffer.
    std::vector<uint8_t> out(plain.size());
    size_t outLen = out.size();
    uint8_t tag[16];
    ASSERT_EQ(cipher.EncryptAead(plain.constData(), plain.size(), out.data(), &outLen,
                                 iv.constData(), iv.size(), tag, sizeof tag),
              0);
    ASSERT_EQ(outLen, static_cast<size_t>(plain.size()));

    const char* encrypt = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
k, iv, p = (bytes.fromhex(a) for a in sys.argv[1:4])
print(AESGCM(k).encrypt(iv, p, None).hex())
)";
    QByteArray ref = python(encrypt, {hex(k), hex(iv), hex(plain)});
    // AESGCM returns the ciphertext with the 16-byte tag appended, so our two outputs are joined
    // before the comparison.
    EXPECT_EQ(bytes(out.data(), outLen) + bytes(tag, 16), ref);

    // Decrypt python's ciphertext (in place) with its tag.
    QByteArray ct = ref.left(plain.size());
    // ref has 62 + 16 = 78 bytes; everything after the ciphertext is the tag.
    QByteArray refTag = ref.mid(plain.size());
    size_t plainLen = ct.size();
    ASSERT_EQ(cipher.DecryptAead(ct.data(), ct.size(), ct.data(), &plainLen, iv.constData(),
                                 iv.size(), refTag.constData(), 16),
              0);
    EXPECT_EQ(ct.left(static_cast<int>(plainLen)), plain);

    // One flipped bit in the tag: -21.
    QByteArray badTag = refTag;
    badTag[5] = static_cast<char>(badTag[5] ^ 0x10);
    QByteArray ct2 = ref.left(plain.size());
    plainLen = ct2.size();
    EXPECT_EQ(cipher.DecryptAead(ct2.data(), ct2.size(), ct2.data(), &plainLen, iv.constData(),
                                 iv.size(), badTag.constData(), 16),
              -21);
    // Input and output are the same buffer here, so the ciphertext is gone after the failure too.
    // A caller who wants to try again needs its own copy.
    EXPECT_EQ(ct2, QByteArray(ct2.size(), '\0')) << "unauthenticated plaintext is not handed out";

    const char* decrypt = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
k, iv, c = (bytes.fromhex(a) for a in sys.argv[1:4])
print(AESGCM(k).decrypt(iv, c, None).hex())
)";
    // The python side raises an exception when the tag does not fit, which python() would report
    // as a non-zero exit code.
    EXPECT_EQ(python(decrypt, {hex(k), hex(iv), hex(bytes(out.data(), outLen) + bytes(tag, 16))}),
              plain);
}

// Separates two kinds of misuse: -20 when the cipher has no key, -4 when the key's algorithm does
// not fit the kind of call.
TEST_F(Crypto, CipherModeAndStateErrors)
{
    SymmetricKey cbc(kAlgAes256Cbc);
    SymmetricKey gcm(kAlgAes256Gcm);
    ASSERT_EQ(cbc.Generate(), 0);
    ASSERT_EQ(gcm.Generate(), 0);
    uint8_t buf[64] = {};
    uint8_t iv[16] = {};
    uint8_t tag[16] = {};
    size_t n = sizeof buf;

    SymmetricCipher none;
    EXPECT_EQ(none.Encrypt(buf, 16, buf, &n, iv, 16), -20);
    EXPECT_EQ(none.EncryptAead(buf, 16, buf, &n, iv, 12, tag, 16), -20);

    SymmetricCipher c(&cbc);
    EXPECT_EQ(c.EncryptAead(buf, 16, buf, &n, iv, 12, tag, 16), -4);
    EXPECT_EQ(c.DecryptAead(buf, 16, buf, &n, iv, 12, tag, 16), -4);
    SymmetricCipher g(&gcm);
    EXPECT_EQ(g.Encrypt(buf, 16, buf, &n, iv, 16), -4);
    EXPECT_EQ(g.Decrypt(buf, 16, buf, &n, iv, 16), -4);
}

// Walks through the key agreement in its required order: curve, own key, peer key, shared secret,
// derived key. On the way it tries steps too early or twice, which must give -20 and leave the
// object usable for the next proper step.
TEST_F(Crypto, EcdhP384AndCounterKdfMatchPythonCryptography)
{
    ZUVO_REQUIRE_SANDBOX();
    ECDH ecdh;
    EXPECT_EQ(ecdh.GenerateKey(), -20) << "no curve yet";
    // The identifier the certificate test reads from a loaded P-384 key is not the one for key
    // agreement; ECDH accepts kAlgEcdhP384.
    EXPECT_EQ(ecdh.SetAlgorithm(kAlgEcP384), -1);
    ASSERT_EQ(ecdh.SetAlgorithm(kAlgEcdhP384), 0);
    ASSERT_EQ(ecdh.GenerateKey(), 0);
    EXPECT_EQ(ecdh.GenerateKey(), -20) << "key already made";
    // This is an upper bound for sizing a buffer, not the length of this key; the P-384 point
    // below fills only 97 bytes.
    EXPECT_EQ(ecdh.GetMaxPublicKeySize(), 129u);

    uint8_t pub[129];
    // An uncompressed point is one format byte and two coordinates of 48 bytes, 97 in all, so 96
    // is short by one.
    size_t pubLen = 96;
    EXPECT_EQ(ecdh.GetPublicKey(pub, &pubLen), -18) << "the encoding takes 97 bytes";
    // pubLen is input and output at once, so the room has to be set again after the refused call.
    pubLen = sizeof pub;
    ASSERT_EQ(ecdh.GetPublicKey(pub, &pubLen), 0);
    ASSERT_EQ(pubLen, 97u);
    EXPECT_EQ(pub[0], 0x04) << "uncompressed point";
    EXPECT_EQ(ecdh.ComputeSharedSecret(), -20) << "no peer key yet";
    SymmetricKey early(kAlgAes256Gcm);
    EXPECT_EQ(ecdh.DeriveKey(kKdfCopy, &early), -20) << "no secret yet";

    // The peer side in python: its own key pair, the shared secret and the session-key KDF
    // written from the recipe (SHA-384 of the secret as a 64-byte HMAC-SHA-512 key over the
    // counter, label, zero byte, context and the length 512 in bits).
    const char* peerSide = R"(
import sys, hashlib, hmac, struct
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization
host = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP384R1(), bytes.fromhex(sys.argv[1]))
label, context = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
priv = ec.generate_private_key(ec.SECP384R1())
secret = priv.exchange(ec.ECDH(), host)
k = hashlib.sha384(secret).digest() + bytes(16)
block = struct.pack('<I', 1) + label + b'\0' + context + struct.pack('<I', 512)
assert len(block) == 31
t = hmac.new(k, block, hashlib.sha512).digest()
pub = priv.public_key().public_bytes(serialization.Encoding.X962,
                                     serialization.PublicFormat.UncompressedPoint)
print((pub + secret + t[:32]).hex())
)";
    // The sizes are passed explicitly. The script asserts a block of 31 bytes, of which counter,
    // zero byte and length take 4 + 1 + 4, so label and context must have 22 bytes together.
    const QByteArray label(peer::kNexoKdfLabel, peer::kNexoKdfLabelSize);
    const QByteArray context(peer::kNexoKdfContext, peer::kNexoKdfContextSize);
    QByteArray ref = python(peerSide, {hex(bytes(pub, pubLen)), hex(label), hex(context)});
    // Public point, shared secret and session key in a row. The assertion stops the test before
    // the slices below if the script printed nothing.
    ASSERT_EQ(ref.size(), 97 + 48 + 32);
    const QByteArray peerPub = ref.left(97);
    const QByteArray secret = ref.mid(97, 48);
    const QByteArray sessionKey = ref.mid(97 + 48);

    ASSERT_EQ(ecdh.SetPeerPublicKey(peerPub.constData(), peerPub.size()), 0);
    // The peer key can be set only once; even the same key again is refused.
    EXPECT_EQ(ecdh.SetPeerPublicKey(peerPub.constData(), peerPub.size()), -20);
    ASSERT_EQ(ecdh.ComputeSharedSecret(), 0);

    SymmetricKey copied(kAlgAes256Gcm);
    ASSERT_EQ(ecdh.DeriveKey(kKdfCopy, &copied), 0);
    // The copy KDF passes on the first 32 of the 48 secret bytes, which makes the otherwise
    // internal secret visible for comparison.
    EXPECT_EQ(bytes(copied.GetKeyData(), 32), secret.left(32)) << "shared secret";

    SymmetricKey derived(kAlgAes256Gcm);
    ASSERT_EQ(ecdh.DeriveKey(kKdfCounter, &derived), 0);
    EXPECT_EQ(bytes(derived.GetKeyData(), 32), sessionKey) << "counter KDF";

    uint8_t direct[32];
    // Starts from python's secret and not from the ECDH object, so that a failure can be placed
    // either in the key agreement or in the KDF.
    ASSERT_EQ(CounterKdf(secret.constData(), secret.size(), direct, sizeof direct), 0);
    EXPECT_EQ(bytes(direct, 32), sessionKey);

    // A peer point that is not on the curve is refused.
    ECDH other;
    ASSERT_EQ(other.SetAlgorithm(kAlgEcdhP384), 0);
    QByteArray bad = peerPub;
    // Byte 0 is the format, 1 to 48 the X and 49 to 96 the Y coordinate. Changing byte 50 alters Y
    // alone, which no longer fits its X.
    bad[50] = static_cast<char>(bad[50] ^ 1);
    EXPECT_EQ(other.SetPeerPublicKey(bad.constData(), bad.size()), -1);
}

// Covers the edges of the KDF functions: a secret shorter than the output, an unknown identifier
// and an output length that is refused.
TEST_F(Crypto, KdfIdentifiersAndSizes)
{
    // 20 bytes against an output of 32: the copy has to fill the remaining 12 with zeros instead
    // of reading past the secret.
    uint8_t secret[20];
    for (int i = 0; i < 20; ++i)
        secret[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t out[48];
    // The pattern makes writes visible: any byte past the requested 32 that is no longer 0x55 was
    // touched.
    memset(out, 0x55, sizeof out);
    ASSERT_EQ(ApplyKdf(kKdfCopy, secret, 20, out, 32), 0);
    EXPECT_EQ(bytes(out, 32), bytes(secret, 20) + QByteArray(12, '\0'));
    EXPECT_EQ(out[32], 0x55) << "nothing beyond the output length";

    EXPECT_EQ(ApplyKdf(0x308, secret, 20, out, 32), -19);

    memset(out, 0x55, sizeof out);
    // 48 bytes are refused with -17, whereas the key agreement test gets its 32 bytes from the
    // same function.
    EXPECT_EQ(CounterKdf(secret, 20, out, 48), -17);
    EXPECT_EQ(bytes(out, 48), QByteArray(48, 0x55)) << "writes nothing";

    SymmetricKey k(kAlgAes256Gcm);
    EXPECT_EQ(k.GetKeySize(), 32u);
    EXPECT_EQ(k.GetAlgorithm(), kAlgAes256Gcm);
    uint8_t a[32];
    uint8_t b[32];
    ASSERT_EQ(GetRandomBytes(a, sizeof a), 0);
    ASSERT_EQ(GetRandomBytes(b, sizeof b), 0);
    // Two 32-byte draws agree by chance once in 2^256 tries, so equality would mean that the
    // generator repeats itself.
    EXPECT_NE(bytes(a, 32), bytes(b, 32));
    EXPECT_STREQ(GetProviderName(), "openssl");
}
