// Channel security of the controller: its certificate with a signed ephemeral ECDH key, key
// agreement by RSA key transport or ECDHE, login by user name and password or by client
// certificate, and AES-256-GCM protection of packets in both directions (a packet filter).
//
// Settings (profile or control socket):
//   sec.cert, sec.key      PEM files of the controller's certificate and private key (unset:
//                          the factory certificate of a fresh controller, over the stand-in's
//                          factory key; "none": no channel security, GetCertificate answers
//                          status 1 and plain packets are served at every security state)
//   sec.user, sec.password the one account that logs in (unset: the REST account, rest.user
//                          and rest.password; an empty user: every login fails)
//   sec.privileges         privilege bits of a login (default 0x1FF)
//   sec.sessionid          the session id of every login (32 printable characters; unset:
//                          random), e.g. to match rest.channeltoken
//   sec.clientca           PEM CA file a client certificate must chain to (unset: any)
//   sec.certlen.lie        certificate length reported beyond the bytes sent
//   sec.rawlog on          every raw request in hex to security-raw.log
//   zark.security          the security state (3 Production, 4 High Security, 5 FIPS, 6 CNSA;
//                          below 3 counts as Production)
//   zark.generation        below 5: a controller without channel security (zark.cpp)
// Controls: "sec.badtag N" spoils the tag of the next N protected answers.
// security.log lines: "certificate", "keyagreement method=RSA|ECDHE ok|refused ...",
// "login user=NAME accepted|refused", "certlogin accepted|refused ...", "logout",
// "refused plain cmd=XXXX", "refused protected cmd=XXXX why", "tag mismatch".
#include "bytes.h"
#include "rest.h"
#include "service.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vexad
{
namespace
{

// Inbound and outbound compare command numbers with bit 15 masked off (see isExempt), while the
// login check in inbound compares the full value.
constexpr uint16_t kGetStatus = 0x0002;
constexpr uint16_t kLogin = 0x0078;
constexpr uint16_t kGetCertificate = 0x0140;
constexpr uint16_t kKeyAgreement = 0x0141;
constexpr uint16_t kLoginWithCert = 0x014A;

constexpr size_t kStatus = 8;

// All offsets count from the start of the packet, header included, and the fields abut: 14 + 3072
// = 3086, where the ECDH length sits, 3088 + 256 = 3344 for the signature length, and 3346 + 256 =
// 3602, the whole answer. Changing one room moves everything behind it.
constexpr size_t kGetCertRequestSize = 10;
constexpr size_t kGetCertResponseSize = 3602;
constexpr size_t kCertLength = 12, kCert = 14, kCertRoom = 3072;
constexpr size_t kEcdhLength = 3086, kEcdh = 3088, kEcdhRoom = 256;
constexpr size_t kSigLength = 3344, kSig = 3346, kSigRoom = 256;

// The key field holds the RSA-wrapped transport key or the host's ECDH point, depending on the
// method byte. The wrapped room ends where the nonce starts (286 + 598 = 884), and the method is
// the last byte, at 900, so a request needs at least 901 bytes.
constexpr size_t kKaRequestSize = 901;
constexpr size_t kKaKeyLength = 8, kKaKey = 10, kKaKeyRoom = 256;
constexpr size_t kKaIv = 266, kKaIvSize = 16;
constexpr size_t kKaWrappedLength = 284, kKaWrapped = 286, kKaWrappedRoom = 598;
constexpr size_t kKaNonce = 884, kKaMethod = 900;
constexpr size_t kKaResponseSize = 28, kKaResponseNonce = 12;

// User and password are fixed 128-byte fields: 12 + 128 = 140 and 140 + 128 = 268. The answer ends
// with the session id, 24 + 32 = 56.
constexpr size_t kLoginRequestSize = 268;
constexpr size_t kLoginOp = 8, kLoginUser = 12, kLoginPassword = 140, kLoginTextRoom = 128;
constexpr size_t kLoginResponseSize = 56, kLoginPrivileges = 20, kLoginSessionId = 24;

// The signature comes before the certificate here: 24 + 512 = 536 and 536 + 3064 = 3600. Both
// lengths are 32-bit, unlike the 16-bit lengths in the certificate and key agreement packets.
constexpr size_t kCertLoginRequestSize = 3600;
constexpr size_t kCertLoginCertLength = 16, kCertLoginSigLength = 20, kCertLoginSig = 24,
                 kCertLoginSigRoom = 512, kCertLoginCert = 536, kCertLoginCertRoom = 3064;
constexpr size_t kCertLoginResponseSize = 44, kCertLoginSessionId = 12;

constexpr size_t kSessionIdSize = 32;
// Nonces travel as 16 bytes but GCM uses only the first 12. The counter occupies bytes 8 to 11,
// inside those 12, so each step gives the cipher a different nonce.
constexpr size_t kNonceSize = 16, kGcmNonceSize = 12, kNonceCounter = 8;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kDigestSize = 48;

// States are compared by order, not by equality: anything above kProduction demands protection and
// login, anything from kCnsa up refuses RSA key transport.
constexpr int kProduction = 3;
constexpr int kCnsa = 6;
// The one status the handlers here give for every refusal; the reason goes to security.log only.
constexpr uint32_t kStatusRefused = 1;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// One per open node: what the last key agreement and login left.
struct Session {
    Pkey ecdh; // ephemeral key of the last GetCertificate
    // True only after a successful key agreement. Until then key and both nonces mean nothing, and
    // protected packets are refused.
    bool keyed = false;
    uint8_t key[kKeySize] = {};
    uint8_t recvNonce[kNonceSize] = {}; // the host's send nonce
    uint8_t sendNonce[kNonceSize] = {};
    // All zero while nobody is logged in; inbound then expects a zero trailer instead of an id.
    uint8_t sessionId[kSessionIdSize] = {};
    bool loggedIn = false;
    // SHA-384 over the bodies of the last successful key agreement, request then answer. A
    // certificate login must sign exactly this, which ties the login to this channel.
    uint8_t kaDigest[kDigestSize] = {};

    // Runs when the node closes and its map entry is erased, so the key does not linger in freed
    // memory. Sessions are neither copied nor moved (the unique_ptr and this destructor rule it
    // out), so the map entry is their only home.
    ~Session() { OPENSSL_cleanse(key, sizeof key); }
};

// Guards g_sessions, the sessions in it and g_badTags. It is not recursive: inbound lets go of it
// before a handler runs, and handlers and callbacks take it themselves, so helpers called under
// it, such as protect, must not lock it. The factory lock may be taken while this one is held,
// never the other way round.
std::mutex g_lock;
std::map<int, Session> g_sessions;
long g_badTags = 0;

void secLog(const std::string& line)
{
    serviceLog("security", line);
}

std::string hex4(uint16_t v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04X", unsigned(v));
    return b;
}

// Must be asked before sec.cert is used as a path, as identity does, because "none" is a keyword
// and not a file name.
bool withoutSecurity()
{
    return setting("sec.cert") == "none";
}

int securityState()
{
    // Without channel security the stand-in serves every packet in clear, whatever state its
    // status answer reports.
    if (withoutSecurity())
        return kProduction;
    // Controllers before generation 5 have no channel security.
    long gen = settingInt("zark.generation", 5);
    // Generation 0 is not treated as old and goes on to zark.security. With generation 4 and
    // zark.security 6 the result is still 3, so plain packets are served.
    if (gen != 0 && gen < 5)
        return kProduction;
    long s = settingInt("zark.security", 0);
    return s < kProduction ? kProduction : int(s);
}

// Exempt packets skip decryption on the way in and encryption on the way out. Both filters use
// this one test; if they differed, a request read in clear could get an encrypted answer. Packets
// of other services are exempt too. Reads header bytes, so callers check the size first.
bool isExempt(const uint8_t* p)
{
    if (p[peer::kNexoServiceOffset] != peer::kNexoServiceZark)
        return true;
    // Bit 15 is ignored for the match: 0x8140 counts as 0x0140.
    uint16_t c = getU16le(p, peer::kNexoCommandOffset) & 0x7FFF;
    return c == kGetStatus || c == kGetCertificate || c == kKeyAgreement ||
           c == peer::kNexoPingCommand;
}

// Adds one to the little-endian 32-bit counter in place: bytes FF 00 00 00 become 00 01 00 00. A
// carry out of the top byte is dropped, so bytes 0 to 7 stay as agreed. Both ends must step once
// per packet, or every later tag fails.
void advance(uint8_t* nonce)
{
    putU32le(nonce, kNonceCounter, getU32le(nonce, kNonceCounter) + 1);
}

// AES-256-GCM without additional data; false on any failure (a tag mismatch included).
bool gcm(bool encrypt, const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t n,
         uint8_t* out, uint8_t* tag)
{
    // The IV length has to be set before key and nonce are, hence two init calls: the first picks
    // the cipher, the second loads the key material.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c)
        return false;
    int len = 0;
    bool ok = EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, int(kGcmNonceSize), nullptr) == 1 &&
              EVP_CipherInit_ex(c, nullptr, nullptr, key, nonce, encrypt) == 1 &&
              (n == 0 || EVP_CipherUpdate(c, out, &len, in, int(n)) == 1);
    // For decryption the expected tag must be in place before the final call, which is what
    // compares it. The plaintext is already in out by then, so a caller must discard it when this
    // returns false. For encryption the tag exists only after the final call.
    if (ok && !encrypt)
        ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) == 1;
    int fin = 0;
    ok = ok && EVP_CipherFinal_ex(c, out + len, &fin) == 1;
    if (ok && encrypt)
        ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

// Hashes a followed by b as one message; b may be null when bn is 0. out must have room for the
// full digest of md, 48 bytes for SHA-384 and 64 for SHA-512.
bool digest(const EVP_MD* md, const uint8_t* a, size_t an, const uint8_t* b, size_t bn,
            uint8_t* out)
{
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    unsigned n = 0;
    bool ok = c && EVP_DigestInit_ex(c, md, nullptr) == 1 && EVP_DigestUpdate(c, a, an) == 1 &&
              (bn == 0 || EVP_DigestUpdate(c, b, bn) == 1) && EVP_DigestFinal_ex(c, out, &n) == 1;
    EVP_MD_CTX_free(c);
    return ok;
}

// The session-key derivation both ends apply to the ECDH secret: one counter-mode round of
// HMAC-SHA-512 keyed with SHA-384 of the secret (zero-padded to 64 bytes).
bool counterKdf(const uint8_t* secret, size_t n, uint8_t* key)
{
    // SHA-384 fills the first 48 bytes and the other 16 stay zero. HMAC itself pads short keys
    // with zeros, so the result equals that of the 48-byte key.
    uint8_t k[64] = {};
    if (!digest(EVP_sha384(), secret, n, nullptr, 0, k))
        return false;
    // Layout of the 31 bytes: counter 1 at 0, label from 4, a zero separator at 12, context from
    // 13, and at 27 the output length in bits, 512. Both numbers are little-endian. One
    // HMAC-SHA-512 round gives those 64 bytes, of which the first 32 become the key. Any change
    // here gives a key the host does not share.
    uint8_t block[31] = {};
    putU32le(block, 0, 1);
    std::memcpy(block + 4, peer::kNexoKdfLabel, peer::kNexoKdfLabelSize);
    block[12] = 0;
    std::memcpy(block + 13, peer::kNexoKdfContext, peer::kNexoKdfContextSize);
    putU32le(block, 27, 512);
    uint8_t t[64];
    unsigned tn = 0;
    bool ok = HMAC(EVP_sha512(), k, int(sizeof k), block, sizeof block, t, &tn) != nullptr &&
              tn == sizeof t;
    if (ok)
        std::memcpy(key, t, kKeySize);
    OPENSSL_cleanse(t, sizeof t);
    OPENSSL_cleanse(k, sizeof k);
    return ok;
}

// Null for an empty path, an unreadable file or a file without a PEM certificate; identity turns
// that into "no identity".
Cert loadCert(const std::string& path)
{
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return Cert(x);
}

Pkey loadKey(const std::string& path)
{
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return Pkey(k);
}

bool isRsa(EVP_PKEY* k)
{
    return EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA;
}

// The factory identity of a controller nobody has given a certificate: a certificate issued by
// the maker's default issuer over the factory key. The build makes the key once, so a start
// does not pay for an RSA key generation; without that file one is generated here.
struct Factory {
    // Guards the lazy creation of key and cert, so two nodes asking at once get the same identity.
    std::mutex lock;
    Pkey key;
    Cert cert;
};

Factory& factory()
{
    static Factory f;
    return f;
}

bool addName(X509_NAME* name)
{
    // Forward order, as the host prints it one-line ("CN=..., O=..., ..., C=ZZ").
    std::string text = peer::kFactoryIssuerName;
    // Splits at ", " and appends each part with location -1, which keeps the text's order: "CN=a,
    // O=b" gives CN first, then O. A value therefore cannot itself contain ", ", and a part
    // without "=" fails the whole name.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(", ", at);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(at, end - at);
        size_t eq = part.find('=');
        if (eq == std::string::npos ||
            X509_NAME_add_entry_by_txt(
                name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1, 0) != 1)
            return false;
        at = end + 2;
    }
    return true;
}

Cert makeFactoryCert(EVP_PKEY* key)
{
    Cert x(X509_new());
    X509_NAME* name = X509_NAME_new();
    uint8_t serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial below 2^63, so its DER form needs at most eight bytes.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // Version value 2 means X.509 v3. Validity runs from one day ago, which tolerates a host clock
    // slightly behind, to 30 days ahead. Subject and issuer are the same name and the key signs
    // itself. Signing comes last because the signature covers all the fields set before it.
    bool ok = x && name && bn && X509_set_version(x.get(), 2) == 1 &&
              BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 86400) != nullptr &&
              addName(name) && X509_set_subject_name(x.get(), name) == 1 &&
              X509_set_issuer_name(x.get(), name) == 1 && X509_set_pubkey(x.get(), key) == 1 &&
              X509_sign(x.get(), key, EVP_sha256()) > 0;
    BN_free(bn);
    X509_NAME_free(name);
    return ok ? std::move(x) : nullptr;
}

Pkey factoryKey()
{
    Pkey k = loadKey(VEXAD_FACTORY_KEY);
    // With 2048 bits, a signature and an RSA-wrapped key are each 256 bytes, exactly the room both
    // packets have for them.
    if (!k)
        k.reset(EVP_RSA_gen(2048));
    return k;
}

// The certificate and key the controller presents and unwraps with; false when it has none.
bool identity(Cert* cert, Pkey* key)
{
    if (withoutSecurity())
        return false;
    // A configured certificate is read from its files on each call, with no fallback to the
    // factory identity when either file fails to load.
    if (!setting("sec.cert").empty()) {
        *cert = loadCert(setting("sec.cert"));
        *key = loadKey(setting("sec.key"));
        return *cert && *key;
    }
    Factory& f = factory();
    std::lock_guard<std::mutex> g(f.lock);
    if (!f.key)
        f.key = factoryKey();
    if (f.key && !f.cert)
        f.cert = makeFactoryCert(f.key.get());
    if (!f.key || !f.cert)
        return false;
    // The factory keeps its own reference and the caller's unique_ptr gets another. Without the
    // extra counts, the caller's release would free objects the factory still holds.
    X509_up_ref(f.cert.get());
    EVP_PKEY_up_ref(f.key.get());
    cert->reset(f.cert.get());
    key->reset(f.key.get());
    return true;
}

// Signature over a precomputed digest: PKCS #1 v1.5 for RSA, ECDSA for EC keys.
bool signDigest(EVP_PKEY* key, const EVP_MD* md, const uint8_t* d, size_t dn, uint8_t* sig,
                size_t* sigLen)
{
    // sigLen goes in as the room at sig and comes out as the length written; a signature that does
    // not fit makes the call fail. The padding call is for RSA only, as EC keys reject it. dn must
    // be the digest size of md.
    PkeyCtx c(EVP_PKEY_CTX_new(key, nullptr));
    return c && EVP_PKEY_sign_init(c.get()) == 1 &&
           (!isRsa(key) || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) == 1) &&
           EVP_PKEY_CTX_set_signature_md(c.get(), md) == 1 &&
           EVP_PKEY_sign(c.get(), sig, sigLen, d, dn) == 1;
}

bool verifyDigest(EVP_PKEY* key, const EVP_MD* md, const uint8_t* d, size_t dn, const uint8_t* sig,
                  size_t sigLen)
{
    PkeyCtx c(EVP_PKEY_CTX_new(key, nullptr));
    return c && EVP_PKEY_verify_init(c.get()) == 1 &&
           (!isRsa(key) || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) == 1) &&
           EVP_PKEY_CTX_set_signature_md(c.get(), md) == 1 &&
           EVP_PKEY_verify(c.get(), sig, sigLen, d, dn) == 1;
}

// total counts the header, while reply() is given the size without it, so total must be at least
// the header size.
Reply withStatus(const Request& rq, size_t total, uint32_t status)
{
    Reply r = rq.reply(total - peer::kNexoHeaderSize);
    putU32le(r.bytes.data(), kStatus, status);
    return r;
}

void randomSessionId(uint8_t* id)
{
    // A fixed id of any length other than 32 is ignored and a random one is made, since the packet
    // field and the trailer compare are exactly 32 bytes.
    std::string fixed = setting("sec.sessionid");
    if (fixed.size() == kSessionIdSize) {
        std::memcpy(id, fixed.data(), kSessionIdSize);
        return;
    }
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t r[kSessionIdSize];
    RAND_bytes(r, sizeof r);
    // sizeof counts the terminating NUL, so one is subtracted to keep it out of the id: 62
    // characters, index 0 to 61.
    for (size_t i = 0; i < kSessionIdSize; ++i)
        id[i] = uint8_t(kChars[r[i] % (sizeof kChars - 1)]);
}

Reply handleGetCertificate(const Request& rq)
{
    if (rq.size < kGetCertRequestSize)
        return withStatus(rq, kGetCertResponseSize, kStatusRefused);
    Cert cert;
    Pkey key;
    if (!identity(&cert, &key)) {
        secLog("certificate missing");
        return withStatus(rq, kGetCertResponseSize, kStatusRefused);
    }
    Reply r = withStatus(rq, kGetCertResponseSize, 0);
    uint8_t* p = r.bytes.data();
    // The first call only measures the DER form, so an oversized certificate is refused before
    // anything is written. The second call writes it and moves the pointer it is given, which is
    // why w is a copy.
    int der = i2d_X509(cert.get(), nullptr);
    if (der <= 0 || size_t(der) > kCertRoom) {
        secLog("certificate too large");
        return withStatus(rq, kGetCertResponseSize, kStatusRefused);
    }
    uint8_t* w = p + kCert;
    i2d_X509(cert.get(), &w);
    putU16le(p, kCertLength, uint16_t(der + settingInt("sec.certlen.lie", 0)));

    // A fresh ephemeral key, signed with the certificate's key.
    Pkey ecdh(EVP_EC_gen("P-384"));
    unsigned char* pub = nullptr;
    size_t pubLen = ecdh ? EVP_PKEY_get1_encoded_public_key(ecdh.get(), &pub) : 0;
    uint8_t d[64];
    size_t sigLen = kSigRoom;
    // The point is hashed and signed exactly as it is sent. An uncompressed P-384 point is 97
    // bytes (1 + 2 * 48). sigLen starts as the room, so a certificate key whose signature exceeds
    // 256 bytes ends in a refusal.
    bool ok = pubLen > 0 && pubLen <= kEcdhRoom &&
              digest(EVP_sha512(), pub, pubLen, nullptr, 0, d) &&
              signDigest(key.get(), EVP_sha512(), d, sizeof d, p + kSig, &sigLen);
    if (ok) {
        std::memcpy(p + kEcdh, pub, pubLen);
        putU16le(p, kEcdhLength, uint16_t(pubLen));
        putU16le(p, kSigLength, uint16_t(sigLen));
    }
    OPENSSL_free(pub);
    // Each refusal builds a new answer rather than reusing r, so the certificate already copied
    // into r does not go out with a failure status.
    if (!ok) {
        secLog("certificate ecdh key failed");
        return withStatus(rq, kGetCertResponseSize, kStatusRefused);
    }
    // The lock is taken only now, after the file reads and key generation, so other nodes are not
    // held up by them. The new private key replaces one from an earlier request; on failure that
    // earlier one stays usable.
    std::lock_guard<std::mutex> g(g_lock);
    Session& s = g_sessions[rq.node];
    s.ecdh = std::move(ecdh);
    secLog("certificate");
    return r;
}

bool rsaUnwrap(const Request& rq, uint8_t* sessionKey)
{
    Cert cert;
    Pkey key;
    if (!identity(&cert, &key) || !isRsa(key.get()))
        return false;
    // The lengths come from the host, so both are checked against their fields before any read.
    // The path has two steps: RSA yields a 32-byte transport key, and AES-256-CBC with that key
    // and the packet's IV yields the session key.
    size_t keyLen = getU16le(rq.data, kKaKeyLength);
    size_t wrappedLen = getU16le(rq.data, kKaWrappedLength);
    if (keyLen == 0 || keyLen > kKaKeyRoom || wrappedLen == 0 || wrappedLen > kKaWrappedRoom)
        return false;
    uint8_t transport[512];
    size_t tn = sizeof transport;
    PkeyCtx c(EVP_PKEY_CTX_new(key.get(), nullptr));
    bool ok = c && EVP_PKEY_decrypt_init(c.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(c.get(), transport, &tn, rq.data + kKaKey, keyLen) == 1 &&
              tn == kKeySize;
    // CBC decryption may write up to one block more than its input, hence the extra 32 bytes. A
    // 32-byte session key with PKCS padding arrives as 48 wrapped bytes; any other plaintext
    // length is refused.
    uint8_t plain[kKaWrappedRoom + 32];
    int n1 = 0, n2 = 0;
    if (ok) {
        EVP_CIPHER_CTX* cc = EVP_CIPHER_CTX_new();
        ok = cc &&
             EVP_DecryptInit_ex(cc, EVP_aes_256_cbc(), nullptr, transport, rq.data + kKaIv) == 1 &&
             EVP_DecryptUpdate(cc, plain, &n1, rq.data + kKaWrapped, int(wrappedLen)) == 1 &&
             EVP_DecryptFinal_ex(cc, plain + n1, &n2) == 1 && size_t(n1 + n2) == kKeySize;
        EVP_CIPHER_CTX_free(cc);
    }
    if (ok)
        std::memcpy(sessionKey, plain, kKeySize);
    OPENSSL_cleanse(transport, sizeof transport);
    OPENSSL_cleanse(plain, sizeof plain);
    return ok;
}

bool ecdheAgree(EVP_PKEY* own, const Request& rq, uint8_t* sessionKey)
{
    size_t n = getU16le(rq.data, kKaKeyLength);
    // own is null when no GetCertificate came first or its key was already used, so the agreement
    // is refused.
    if (!own || n == 0 || n > kKaKeyRoom)
        return false;
    Pkey peerKey(EVP_PKEY_new());
    // The host sends only the encoded point. The curve is copied from our own key, and a point
    // that does not decode on that curve is refused here.
    if (!peerKey || EVP_PKEY_copy_parameters(peerKey.get(), own) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peerKey.get(), rq.data + kKaKey, n) != 1)
        return false;
    PkeyCtx c(EVP_PKEY_CTX_new(own, nullptr));
    uint8_t secret[128];
    size_t sn = sizeof secret;
    bool ok = c && EVP_PKEY_derive_init(c.get()) == 1 &&
              EVP_PKEY_derive_set_peer(c.get(), peerKey.get()) == 1 &&
              EVP_PKEY_derive(c.get(), secret, &sn) == 1 && counterKdf(secret, sn, sessionKey);
    OPENSSL_cleanse(secret, sizeof secret);
    return ok;
}

Reply handleKeyAgreement(const Request& rq)
{
    if (rq.size < kKaRequestSize)
        return withStatus(rq, kKaResponseSize, kStatusRefused);
    // Any method byte other than 1 is taken as RSA key transport.
    bool ecdhe = rq.data[kKaMethod] == 1;
    const char* method = ecdhe ? "ECDHE" : "RSA";
    if (!ecdhe && securityState() >= kCnsa) {
        secLog(std::string("keyagreement method=") + method + " refused cnsa");
        return withStatus(rq, kKaResponseSize, kStatusRefused);
    }
    std::lock_guard<std::mutex> g(g_lock);
    Session& s = g_sessions[rq.node];
    uint8_t key[kKeySize];
    bool ok = ecdhe ? ecdheAgree(s.ecdh.get(), rq, key) : rsaUnwrap(rq, key);
    // The ephemeral key is spent whether or not the agreement worked, so a second ECDHE try needs
    // a new GetCertificate.
    s.ecdh.reset();
    if (!ok) {
        OPENSSL_cleanse(key, sizeof key);
        // A failed attempt also ends a channel agreed earlier: its protected packets are refused
        // until a new agreement succeeds. The CNSA refusal above returns before touching the
        // session.
        s.keyed = false;
        secLog(std::string("keyagreement method=") + method + " refused");
        return withStatus(rq, kKaResponseSize, kStatusRefused);
    }
    Reply r = withStatus(rq, kKaResponseSize, 0);
    uint8_t* p = r.bytes.data();
    // Bytes 0 to 11 are random and the last four stay zero, as the cipher does not use them. The
    // host must start from the same value, so the nonce is sent before it is ever advanced.
    std::memset(s.sendNonce, 0, kNonceSize);
    RAND_bytes(s.sendNonce, int(kGcmNonceSize));
    std::memcpy(p + kKaResponseNonce, s.sendNonce, kNonceSize);
    std::memcpy(s.recvNonce, rq.data + kKaNonce, kNonceSize);
    std::memcpy(s.key, key, kKeySize);
    OPENSSL_cleanse(key, sizeof key);
    s.keyed = true;
    // A new key means a new channel, so an earlier login does not carry over and the host has to
    // log in again with the zero trailer.
    s.loggedIn = false;
    std::memset(s.sessionId, 0, kSessionIdSize);
    // Must run after status and nonce are in the answer, since the host hashes what it receives.
    // The request part is cut at 901 bytes, so anything a longer packet carries behind that is
    // left out.
    digest(EVP_sha384(), rq.data + peer::kNexoHeaderSize, kKaRequestSize - peer::kNexoHeaderSize,
           p + peer::kNexoHeaderSize, kKaResponseSize - peer::kNexoHeaderSize, s.kaDigest);
    secLog(std::string("keyagreement method=") + method + " ok");
    return r;
}

std::string text(const uint8_t* p, size_t room)
{
    // The field may be full with no NUL, in which case all room bytes are the text. The search
    // stops at room, so it does not run into the next field.
    const void* nul = std::memchr(p, 0, room);
    size_t n = nul ? size_t(static_cast<const uint8_t*>(nul) - p) : room;
    return std::string(reinterpret_cast<const char*>(p), n);
}

Reply handleLogin(const Request& rq)
{
    if (rq.size < kLoginRequestSize)
        return withStatus(rq, kLoginResponseSize, kStatusRefused);
    uint32_t op = getU32le(rq.data, kLoginOp);
    std::lock_guard<std::mutex> g(g_lock);
    Session& s = g_sessions[rq.node];
    // Operation 1 is logout and every other value is a login attempt. Logout clears the id, so the
    // next protected packet must carry the zero trailer, but it keeps the key, and the host can
    // log in again on the same channel.
    if (op == 1) {
        s.loggedIn = false;
        std::memset(s.sessionId, 0, kSessionIdSize);
        secLog("logout");
        return withStatus(rq, kLoginResponseSize, 0);
    }
    std::string user = text(rq.data + kLoginUser, kLoginTextRoom);
    std::string password = text(rq.data + kLoginPassword, kLoginTextRoom);
    // One account serves the channel login and the REST sessions, as on a controller.
    std::string wantUser = setting("sec.user", setting("rest.user", "zuvo"));
    std::string wantPassword = setting("sec.password", setting("rest.password", "zuvo-pass"));
    // A password travels only inside a protected packet.
    bool ok = (rq.flags & peer::kNexoFlagProtected) && !wantUser.empty() && user == wantUser &&
              password == wantPassword;
    OPENSSL_cleanse(&password[0], password.size());
    if (!ok) {
        secLog("login user=" + user + " refused");
        return withStatus(rq, kLoginResponseSize, kStatusRefused);
    }
    Reply r = withStatus(rq, kLoginResponseSize, 0);
    // From the next protected packet on, inbound expects this id as the trailer. A refused login
    // does not get here and leaves an existing login as it was.
    randomSessionId(s.sessionId);
    s.loggedIn = true;
    putU32le(r.bytes.data(), kLoginPrivileges, uint32_t(settingInt("sec.privileges", 0x1FF)));
    std::memcpy(r.bytes.data() + kLoginSessionId, s.sessionId, kSessionIdSize);
    secLog("login user=" + user + " accepted");
    return r;
}

bool chainsTo(X509* cert, const std::string& caFile)
{
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // Only the CA file's certificates serve as issuers: no intermediates are passed (the null
    // argument), so the file must hold any that the chain needs. An unreadable file counts as not
    // chaining.
    bool ok = store && ctx && X509_STORE_load_file(store, caFile.c_str()) == 1 &&
              X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

Reply handleLoginWithCert(const Request& rq)
{
    if (rq.size < kCertLoginRequestSize)
        return withStatus(rq, kCertLoginResponseSize, kStatusRefused);
    uint32_t certLen = getU32le(rq.data, kCertLoginCertLength);
    uint32_t sigLen = getU32le(rq.data, kCertLoginSigLength);
    if (certLen == 0 || certLen > kCertLoginCertRoom || sigLen == 0 || sigLen > kCertLoginSigRoom) {
        secLog("certlogin refused lengths");
        return withStatus(rq, kCertLoginResponseSize, kStatusRefused);
    }
    // d2i_X509 moves the pointer it is given, so der is a separate variable. pub is borrowed from
    // cert and must not be freed or outlive it.
    const uint8_t* der = rq.data + kCertLoginCert;
    Cert cert(d2i_X509(nullptr, &der, long(certLen)));
    EVP_PKEY* pub = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    Session& s = g_sessions[rq.node];
    std::string ca = setting("sec.clientca");
    // The signature over kaDigest shows that the host holds the certificate's private key and took
    // part in this key agreement; one made for an earlier agreement does not verify. s.keyed is
    // tested first because without an agreement there is no digest to sign.
    bool ok =
        pub && (rq.flags & peer::kNexoFlagProtected) && s.keyed &&
        verifyDigest(pub, EVP_sha384(), s.kaDigest, kDigestSize, rq.data + kCertLoginSig, sigLen) &&
        (ca.empty() || chainsTo(cert.get(), ca));
    if (!ok) {
        secLog("certlogin refused");
        return withStatus(rq, kCertLoginResponseSize, kStatusRefused);
    }
    Reply r = withStatus(rq, kCertLoginResponseSize, 0);
    randomSessionId(s.sessionId);
    s.loggedIn = true;
    std::memcpy(r.bytes.data() + kCertLoginSessionId, s.sessionId, kSessionIdSize);
    secLog("certlogin accepted");
    return r;
}

std::string hexOf(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// An answer protected with the node's key when the request came protected. Caller holds the lock.
Reply protectedError(const Request& rq, Session& s, uint32_t code);

// Replaces the answer by header, ciphertext and tag, so it grows by 16 bytes: a 56-byte login
// answer leaves as 72, and the length field is rewritten to match. The caller holds the lock and
// has checked that the session is keyed.
void protect(Session& s, Reply& reply)
{
    Bytes& b = reply.bytes;
    size_t plain = b.size();
    Bytes out(plain + kTagSize);
    std::memcpy(out.data(), b.data(), peer::kNexoHeaderSize);
    putU16le(out.data(), peer::kNexoLengthOffset, uint16_t(out.size()));
    out[peer::kNexoFlagsOffset] |= peer::kNexoFlagProtected;
    uint8_t* tag = out.data() + plain;
    if (!gcm(true, s.key, s.sendNonce, b.data() + peer::kNexoHeaderSize,
             plain - peer::kNexoHeaderSize, out.data() + peer::kNexoHeaderSize, tag)) {
        secLog("STAND-IN FAULT encryption failed");
        return;
    }
    // Advances before the tag is spoiled, so with sec.badtag only that answer fails and the host
    // can still decrypt the next ones.
    advance(s.sendNonce);
    if (g_badTags > 0) {
        --g_badTags;
        tag[0] ^= 0x01;
        secLog("bad tag sent");
    }
    b = std::move(out);
}

Reply protectedError(const Request& rq, Session& s, uint32_t code)
{
    Reply e = rq.error(code);
    e.bytes[peer::kNexoFlagsOffset] |= peer::kNexoFlagProtected;
    protect(s, e);
    return e;
}

// Inbound: exempt packets pass in clear; a protected packet is decrypted and its session-id
// trailer checked and stripped; a plain one is refused above the Production state.
bool inbound(int node, Bytes& packet, Reply& early)
{
    // Logged before any check or decryption, so short and exempt packets appear too, and protected
    // ones appear as ciphertext.
    if (setting("sec.rawlog") == "on")
        serviceLog("security-raw",
                   "node=" + std::to_string(node) + " " + hexOf(packet.data(), packet.size()));
    // A packet shorter than a header is passed on untouched, because its fields cannot be read.
    if (packet.size() < peer::kNexoHeaderSize || isExempt(packet.data()))
        return true;
    Request rq;
    rq.node = node;
    rq.data = packet.data();
    rq.size = packet.size();
    rq.sequence = getU16le(rq.data, peer::kNexoSequenceOffset);
    rq.command = getU16le(rq.data, peer::kNexoCommandOffset);
    rq.service = rq.data[peer::kNexoServiceOffset];
    rq.flags = rq.data[peer::kNexoFlagsOffset];
    if (!(rq.flags & peer::kNexoFlagProtected)) {
        if (securityState() <= kProduction)
            return true;
        secLog("refused plain cmd=" + hex4(rq.command));
        early = rq.error(peer::kNexoErrorAccessDenied);
        return false;
    }
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_sessions.find(node);
    if (it == g_sessions.end() || !it->second.keyed) {
        secLog("refused protected cmd=" + hex4(rq.command) + " no key");
        // There is no key to encrypt an answer with, so the flag is dropped and the error is built
        // for a plain packet.
        rq.flags &= uint8_t(~peer::kNexoFlagProtected);
        early = rq.error(peer::kNexoErrorAccessDenied);
        return false;
    }
    Session& s = it->second;
    // The smallest protected packet is header, 32-byte session id and 16-byte tag. This check
    // keeps the subtractions below from wrapping and guarantees that the trailer lies inside the
    // plaintext.
    if (packet.size() < peer::kNexoHeaderSize + kSessionIdSize + kTagSize) {
        secLog("refused protected cmd=" + hex4(rq.command) + " short");
        early = protectedError(rq, s, peer::kNexoErrorCommandFailed);
        return false;
    }
    size_t cipherLen = packet.size() - peer::kNexoHeaderSize - kTagSize;
    Bytes plain(cipherLen);
    bool ok = gcm(false, s.key, s.recvNonce, packet.data() + peer::kNexoHeaderSize, cipherLen,
                  plain.data(), packet.data() + packet.size() - kTagSize);
    // Steps even when the tag was wrong, because the host has moved on after sending; otherwise
    // one damaged packet would make all later ones fail.
    advance(s.recvNonce);
    if (!ok) {
        secLog("tag mismatch cmd=" + hex4(rq.command));
        early = protectedError(rq, s, peer::kNexoErrorAccessDenied);
        return false;
    }
    const uint8_t* trailer = plain.data() + cipherLen - kSessionIdSize;
    uint8_t none[kSessionIdSize] = {};
    // After login, every protected packet has to name the session, a repeated login included.
    // Before login the trailer must be zeros, so a host still using an id from before a new key
    // agreement is refused.
    bool named = std::memcmp(trailer, s.loggedIn ? s.sessionId : none, kSessionIdSize) == 0;
    bool loginCommand = rq.command == kLogin || rq.command == kLoginWithCert;
    std::string why;
    if (!named)
        why = "session";
    else if (!s.loggedIn && !loginCommand && securityState() > kProduction)
        why = "login required";
    if (!why.empty()) {
        secLog("refused protected cmd=" + hex4(rq.command) + " " + why);
        early = protectedError(rq, s, peer::kNexoErrorAccessDenied);
        return false;
    }
    // The plain packet keeps its flags bit: the answer is protected on the way out.
    Bytes out(peer::kNexoHeaderSize + cipherLen - kSessionIdSize);
    std::memcpy(out.data(), packet.data(), peer::kNexoHeaderSize);
    std::memcpy(out.data() + peer::kNexoHeaderSize, plain.data(), cipherLen - kSessionIdSize);
    // The length is set back to the plain size, so handlers see a packet as if it had come in
    // clear: with 12 bytes of body the cipher part was 44, and 32 are cut off.
    putU16le(out.data(), peer::kNexoLengthOffset, uint16_t(out.size()));
    OPENSSL_cleanse(plain.data(), plain.size());
    // Done last, because rq.data points into the old packet buffer.
    packet = std::move(out);
    return true;
}

void outbound(int node, const Request& rq, Reply& reply)
{
    // The size is tested before isExempt reads the header. The request's flag decides, so plain
    // requests get plain answers even on a node that has a key.
    if (!(rq.flags & peer::kNexoFlagProtected) || rq.size < peer::kNexoHeaderSize ||
        isExempt(rq.data))
        return;
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_sessions.find(node);
    // The session is looked up again, since the handler ran without the lock and the node may have
    // been closed meanwhile.
    if (it == g_sessions.end() || !it->second.keyed)
        return;
    reply.bytes[peer::kNexoFlagsOffset] |= peer::kNexoFlagProtected;
    protect(it->second, reply);
}

struct Setup {
    Setup()
    {
        registerPacketFilter({&inbound, &outbound});
        onNodeClosed([](int node) {
            // Forgets key, login and ephemeral key together, so a node number used again starts
            // without a channel.
            std::lock_guard<std::mutex> g(g_lock);
            g_sessions.erase(node);
        });
        // A logged-in channel's session id is a token the REST engine takes on that node.
        setChannelTokenSource([](int node) {
            std::lock_guard<std::mutex> g(g_lock);
            auto it = g_sessions.find(node);
            // An empty string stands for "no token". The callback takes the lock, so it must not
            // be reached from code here that already holds it.
            if (it == g_sessions.end() || !it->second.loggedIn)
                return std::string();
            return std::string(reinterpret_cast<const char*>(it->second.sessionId), kSessionIdSize);
        });
        registerControl("sec.badtag", [](const std::string& args) {
            // Base 0 also takes hex, so "0x10" means 16. The new count replaces what is left of an
            // earlier one, and text that is not a number parses as 0 and is refused.
            long n = std::strtol(args.c_str(), nullptr, 0);
            if (n <= 0)
                return std::string("error: sec.badtag N");
            std::lock_guard<std::mutex> g(g_lock);
            g_badTags = n;
            return std::string("ok");
        });
    }
};

// Defined after g_lock and g_sessions, so within this file those are constructed before the
// callbacks that use them are registered.
const Setup g_setup;

const ServiceRegistrar reg({
    {peer::kNexoServiceZark, kGetCertificate, kGetCertResponseSize, "getcertificate",
     &handleGetCertificate},
    {peer::kNexoServiceZark, kKeyAgreement, kKaResponseSize, "keyagreement", &handleKeyAgreement},
    {peer::kNexoServiceZark, kLogin, kLoginResponseSize, "login", &handleLogin},
    {peer::kNexoServiceZark, kLoginWithCert, kCertLoginResponseSize, "loginwithcert",
     &handleLoginWithCert},
});

} // namespace
} // namespace vexad
