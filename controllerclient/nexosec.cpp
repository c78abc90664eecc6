// Channel security: key agreement (RSA key transport or ECDHE on P-384, anchored in the
// controller's certificate), login, and AES-256-GCM protection of every packet that is not
// exempt. Results are NEXO status numbers (errno values).
#include "nexosec.h"

#include "certificates.h"
#include "credentials.h"
#include "debuglog.h"
#include "lebytes.h"
#include "libsupport.h"
#include "peervalues.h"
#include "wzsrvcrypto.h"
#include "zarkcommands.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

using namespace wzsrv::crypto;
using lebytes::getU16le;
using lebytes::getU32le;
using lebytes::putU16le;
using lebytes::putU32le;

namespace
{

// --- command layouts ---

constexpr uint16_t kCmdGetStatus = 0x0002;
constexpr uint16_t kCmdLogin = 0x0078;
constexpr uint16_t kCmdGetPellocInfo = 0x0124;
constexpr uint16_t kCmdGetCertificate = 0x0140;
constexpr uint16_t kCmdKeyAgreement = 0x0141;
constexpr uint16_t kCmdLoginWithCert = 0x014A;
// These commands travel unencrypted in both directions. The first three have to, because status,
// certificate and key agreement are exchanged before a session key exists. Both login commands are
// absent from the list, so they count as protected and need a finished key agreement first.
constexpr uint16_t kExemptCommands[] = {kCmdGetStatus, kCmdGetCertificate, kCmdKeyAgreement,
                                        peer::kNexoPingCommand};

constexpr uint16_t kSeqGetStatus = 0xFF01;
constexpr uint16_t kSeqPelloc = 0xFF02;
constexpr uint16_t kSeqGetCertificate = 0xFF03;
constexpr uint16_t kSeqKeyAgreement = 0xFF04;
constexpr uint16_t kSeqLogin = 0xFF05;
constexpr uint16_t kSeqLogout = 0xFF06;
constexpr uint16_t kSeqLoginWithCert = 0xFF07;

// A response to GetStatus, GetCertificate, KeyAgreement or either login can arrive intact and
// still carry a nonzero status here. Their handlers therefore check the exchange result first and
// this field second, and turn a nonzero value into ENOEXEC.
constexpr size_t kStatusField = 8; // u32 status of every response

constexpr size_t kStatusRequestSize = 8;
constexpr size_t kStatusResponseSize = 100;
constexpr int kStatusTimeoutMs = 30000;

// Login and logout share this layout and the command kCmdLogin; only the op word tells them apart.
// The two text fields fill it to the end: 12 + 128 = 140 for the password, 140 + 128 = 268 for the
// whole request.
constexpr size_t kLoginRequestSize = 268;
constexpr size_t kLoginOp = 8;
constexpr size_t kLoginUser = 12;
constexpr size_t kLoginPassword = 140;
constexpr size_t kLoginTextRoom = 128;
constexpr uint32_t kLoginOpLogin = 0;
constexpr uint32_t kLoginOpLogout = 1;
constexpr size_t kLoginResponseSize = 56;
constexpr size_t kLoginPrivileges = 20;
constexpr size_t kLoginSessionId = 24;

// The offsets follow from the rooms: the signature at 24 plus 512 gives the certificate at 536,
// and 536 + 3064 gives the size 3600. Changing one room moves everything behind it.
constexpr size_t kCertLoginRequestSize = 3600;
constexpr size_t kCertLoginCertLength = 16;
constexpr size_t kCertLoginSigLength = 20;
constexpr size_t kCertLoginSig = 24;
constexpr size_t kCertLoginSigRoom = 512;
constexpr size_t kCertLoginCert = 536;
constexpr size_t kCertLoginCertRoom = 3064;
constexpr size_t kCertLoginResponseSize = 44;
constexpr size_t kCertLoginSessionId = 12;
constexpr uint32_t kCertLoginPrivileges = 0x7FFFFFFF;

// Certificate, ECDH key and signature each have a 16-bit length followed by a field of fixed room,
// so their offsets do not depend on the actual lengths: 14 + 3072 = 3086, 3088 + 256 = 3344, 3346
// + 256 = 3602.
constexpr size_t kGetCertRequestSize = 10;
constexpr size_t kGetCertSelector = 8;
constexpr size_t kGetCertResponseSize = 3602;
constexpr size_t kGetCertCertLength = 12;
constexpr size_t kGetCertCert = 14;
constexpr size_t kGetCertCertRoom = 3072;
constexpr size_t kGetCertEcdhLength = 3086;
constexpr size_t kGetCertEcdh = 3088;
constexpr size_t kGetCertEcdhRoom = 256;
constexpr size_t kGetCertSigLength = 3344;
constexpr size_t kGetCertSig = 3346;
constexpr size_t kGetCertSigRoom = 256;

// Both key agreement methods use this one layout. With RSA the key field holds the encrypted
// transport key, and the IV and wrapped fields carry the session key. With ECDHE the key field
// holds our public key, and the IV and wrapped fields stay zero.
constexpr size_t kKaRequestSize = 901;
constexpr size_t kKaKeyLength = 8;
constexpr size_t kKaKey = 10;
constexpr size_t kKaKeyRoom = 256;
constexpr size_t kKaIv = 266;
constexpr size_t kKaIvSize = 16;
constexpr size_t kKaWrappedLength = 284;
constexpr size_t kKaWrapped = 286;
constexpr size_t kKaWrappedRoom = 598;
constexpr size_t kKaNonce = 884;
constexpr size_t kKaMethod = 900;
constexpr uint8_t kKaMethodRsa = 0;
constexpr uint8_t kKaMethodEcdhe = 1;
constexpr size_t kKaResponseSize = 28;
constexpr size_t kKaResponseNonce = 12;

constexpr size_t kPellocResponseSize = 24;

// --- protection ---

constexpr size_t kSessionIdSize = 32;
// Nonces are exchanged as 16-byte blocks, but GCM gets only the first 12 bytes. The counter is the
// little-endian word at offset 8, so it is the last part of what GCM sees.
constexpr size_t kNonceBlockSize = 16;
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kNonceCounter = 8;
constexpr size_t kTagSize = 16;
constexpr size_t kDigestSize = 48;
constexpr size_t kSha512Size = 64;
constexpr size_t kSessionKeySize = 32;
constexpr uint32_t kStateMarker = 0x5365634E; // "NceS"

constexpr int kSecurityProduction = 3;
constexpr int kSecurityCnsa = 6;
// Compared with Module::firmwareCode, which is generation, major and minor in the top three bytes.
// Generation 5 firmware 1.39 gives 0x05012700, which is not above this limit; 1.40 gives
// 0x05012800, which is.
constexpr uint32_t kLastFirmwareWithoutCnsa = 0x050127FF; // generation 5 below firmware 1.40

// Security state of one channel, built in memory that the channel supplies. Negotiation fills the
// key, the cipher, both nonces and the digest; login adds the session id. The packet functions
// then change only the nonces.
struct SecState {
    // Checked by stateOf before any use, so memory that was allocated but never constructed is not
    // taken for a state.
    uint32_t marker = kStateMarker;
    SymmetricKey sessionKey{kAlgAes256Gcm};
    // Has to be given sessionKey again after each key agreement, which both agreement functions do
    // before they send their request.
    SymmetricCipher cipher;
    // Chosen here at random and sent to the controller in the key agreement request. Its counter
    // moves on after each packet encrypted.
    uint8_t sendNonce[kNonceBlockSize] = {};
    // Chosen by the controller and taken from the key agreement response. Its counter moves on
    // after each protected packet received, whether or not it decrypts.
    uint8_t recvNonce[kNonceBlockSize] = {};
    // Given by the controller at login and appended to every protected packet sent. A first byte
    // of zero is read as having no session.
    uint8_t sessionId[kSessionIdSize] = {};
    // SHA-384 over the bodies of the key agreement request and response. LoginWithCert signs it,
    // which ties the certificate login to this very key agreement.
    uint8_t kaDigest[kDigestSize] = {};
};

// The module state is shared by every channel; the support check runs a status query from
// inside channel creation, so the lock is recursive.
struct Module {
    std::recursive_mutex lock;
    // One flag for two causes: crypto services that could not be started, and a call to
    // NexoDisableSecurity.
    bool disabled = false;
    // Zero until a status query has succeeded. Generations 1 to 4 have no channel security, so the
    // functions below answer for them without asking the controller again.
    int generation = 0;
    uint32_t firmwareCode = 0;
    int securityState = kSecurityProduction;
    Credentials credentials = {};
    // Belongs to the process, not to a channel: the latest login on any channel overwrites it, and
    // zero means that nothing is known.
    uint32_t privileges = 0;
    int forceEcdhe = -1; // -1: not read yet
    bool acceptUnvalidated = true;
};

Module& module()
{
    static Module m;
    return m;
}

using Guard = std::lock_guard<std::recursive_mutex>;

// Returns null for a null channel, a channel without state memory, or memory whose marker does not
// match. Callers turn null into EINVAL, or do nothing when they are destroying the state.
SecState* stateOf(HCHANNEL ch)
{
    SecState* s = static_cast<SecState*>(ch ? ch->securityState : nullptr);
    return (s && s->marker == kStateMarker) ? s : nullptr;
}

void writeHeader(uint8_t* p, size_t length, uint16_t sequence, uint16_t command, uint8_t flags)
{
    NexoWriteHeader(p, {uint16_t(length), sequence, command, peer::kNexoServiceZark, flags});
}

// Only the 32-bit counter changes; the eight bytes before it stay as negotiated. There is no
// carry: after 0xFFFFFFFF the counter goes on with 0. Each side must advance once per protected
// packet, or the nonces no longer match and decryption fails.
void advanceCounter(uint8_t* nonce)
{
    putU32le(nonce, kNonceCounter, getU32le(nonce, kNonceCounter) + 1);
}

int generationOf()
{
    return module().generation;
}

// The environment is read once, on the first call, and the answer is kept for the life of the
// process. Only the presence of the variable counts, so setting it to 0 forces ECDHE as well.
bool forceEcdhe()
{
    Guard g(module().lock);
    if (module().forceEcdhe < 0)
        module().forceEcdhe = std::getenv(kNexoForceEcdheVariable) != nullptr ? 1 : 0;
    return module().forceEcdhe == 1;
}

// GetStatus on the channel given, or on a channel of its own that is never secured.
int UpdateStatus(HCHANNEL ch)
{
    HCHANNEL own = nullptr;
    if (!ch) {
        int r = NexoCreate(&own, 8);
        if (r != 0) {
            WZE_LOG(DBG_ERROR, "NexoSecurity: UpdateStatus failed (%d)\n", r);
            return r;
        }
        ch = own;
    }
    uint8_t request[kStatusRequestSize] = {};
    uint8_t response[kStatusResponseSize] = {};
    writeHeader(request, sizeof request, kSeqGetStatus, kCmdGetStatus, 0);
    int r = NexoPacketExchange(ch, request, response, int(sizeof response), kStatusTimeoutMs);
    if (own)
        NexoClose(own);
    // The length comes from the answer's own header. The buffer was zeroed, so without this check
    // a short answer would read as zeros in the fields that never arrived.
    size_t got = getU16le(response, peer::kNexoLengthOffset);
    if (r == 0 && getU32le(response, kStatusField) != 0)
        r = ENOEXEC;
    if (r == 0 && got < Vexa::kStatusMinLength)
        r = EPROTO; // no security state in so short an answer
    if (r != 0) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: UpdateStatus failed (%d)\n", r);
        return r;
    }
    int generation = Vexa::GenerationFromStatus(response[Vexa::kStatusModelOffset],
                                                response[Vexa::kStatusGenerationOffset]);
    Guard g(module().lock);
    module().generation = generation;
    // Packs the version so that plain integer comparison orders it, generation first. The lowest
    // byte stays zero, which is why kLastFirmwareWithoutCnsa can end in FF.
    module().firmwareCode = (uint32_t(generation) << 24) |
                            (uint32_t(response[Vexa::kStatusMajorOffset]) << 16) |
                            (uint32_t(response[Vexa::kStatusMinorOffset]) << 8);
    // The security byte is used only from generation 5 on. Older controllers are given the
    // production value, so they are never taken to require security.
    module().securityState =
        generation >= 5 ? int(response[Vexa::kStatusSecurityOffset]) : kSecurityProduction;
    return 0;
}

// The step shared by both methods: it sends the prepared request, checks the answer and leaves the
// transcript digest in the state. The caller must have filled everything but the header, because
// the digest covers the request exactly as sent.
int KeyAgreementExchange(HCHANNEL ch, SecState* st, uint8_t* request, uint8_t* response)
{
    if (generationOf() < 5)
        return EOPNOTSUPP;
    writeHeader(request, kKaRequestSize, kSeqKeyAgreement, kCmdKeyAgreement, 1);
    int r = NexoPacketExchange(ch, request, response, int(kKaResponseSize));
    if (r != 0) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: KeyAgreement transaction failed (%d)\n", r);
        return r;
    }
    uint32_t status = getU32le(response, kStatusField);
    if (status != 0) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: KeyAgreement command failed (%08lX)\n",
                (unsigned long)status);
        return ENOEXEC;
    }
    // Headers are left out of the digest; only the two bodies are hashed, request first. Changing
    // the order or the ranges would make the signature in LoginWithCert cover different bytes.
    MsgDigest digest(kAlgSha384);
    if (digest.Update(request + peer::kNexoHeaderSize, kKaRequestSize - peer::kNexoHeaderSize) !=
            0 ||
        digest.Update(response + peer::kNexoHeaderSize, kKaResponseSize - peer::kNexoHeaderSize) !=
            0 ||
        digest.Finish(st->kaDigest, sizeof st->kaDigest) != 0) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: Can't generate KeyAgreement packet hash\n");
        return EACCES;
    }
    return 0;
}

// The controller's ECDH key is accepted only after its signature has been checked with the
// certificate's public key. Then a key pair of our own is made, the session key is derived from
// the shared secret, and our public key is sent.
int KeyAgreementEcdhe(HCHANNEL ch, SecState* st, const PublicKeyContext& certificate,
                      const uint8_t* peerKey, size_t peerKeyLength, const uint8_t* signature,
                      size_t signatureLength)
{
    uint8_t request[kKaRequestSize] = {};
    uint8_t response[kKaResponseSize] = {};
    std::memcpy(request + kKaNonce, st->sendNonce, kNonceBlockSize);
    request[kKaMethod] = kKaMethodEcdhe;

    // The signature is made over the SHA-512 digest of the ECDH public key alone, without its
    // length field.
    uint8_t digest[kSha512Size];
    int r = ComputeDigest(kAlgSha512, peerKey, peerKeyLength, digest, sizeof digest);
    if (r == 0)
        r = certificate.VerifyMsgDigest(kAlgSha512, digest, sizeof digest, signature,
                                        signatureLength);
    std::memset(digest, 0xFF, sizeof digest);
    if (r != 0) {
        WZE_LOG(DBG_ERROR, "NexoSec_KeyAgreement_ECDHE: Unable to verify Vexa's ECDH public key\n");
        WZE_LOG(DBG_ERROR, "NexoSec_KeyAgreement_ECDHE: %s\n", GetErrorText(r));
        return EACCES;
    }
    WZE_LOG(DBG_INFO, "NexoSec_KeyAgreement_ECDHE: Vexa's ECDH public key verified\n");

    int result = 0;
    {
        ECDH ecdh; // its destructor overwrites the shared secret
        size_t ownLength = kKaKeyRoom;
        // The chain stops at the first failure, and the order matters: our key pair and the peer's
        // key must both be present before the shared secret, and the derived key before the
        // cipher. No request is sent unless all of it succeeded.
        if (ecdh.SetAlgorithm(kAlgEcdhP384) != 0 || ecdh.GenerateKey() != 0 ||
            ecdh.GetPublicKey(request + kKaKey, &ownLength) != 0 ||
            ecdh.SetPeerPublicKey(peerKey, peerKeyLength) != 0 || ecdh.ComputeSharedSecret() != 0 ||
            ecdh.DeriveKey(kKdfCounter, &st->sessionKey) != 0 ||
            st->cipher.SetKey(&st->sessionKey) != 0) {
            result = EACCES;
        } else {
            putU16le(request, kKaKeyLength, uint16_t(ownLength));
            result = KeyAgreementExchange(ch, st, request, response);
            // The receive nonce is replaced only after the controller has accepted the agreement.
            if (result == 0)
                std::memcpy(st->recvNonce, response + kKaResponseNonce, kNonceBlockSize);
        }
    }
    WipeMemory(request, sizeof request);
    WipeMemory(response, sizeof response);
    return result;
}

// Here the session key is generated on this side and sent in two layers: AES-256-CBC encrypts it
// under a one-time transport key, and the certificate's RSA key encrypts that transport key. The
// controller reverses both steps with its private key.
int KeyAgreementRsa(HCHANNEL ch, SecState* st, const PublicKeyContext& certificate)
{
    if (AlgorithmFamily(certificate.GetAlgorithm()) != kFamilyRsa) {
        WZE_LOG(DBG_ERROR, "NexoSec_KeyAgreement_RSA: Certificate must use RSA public key\n");
        return EACCES;
    }
    uint8_t request[kKaRequestSize] = {};
    uint8_t response[kKaResponseSize] = {};
    // Holds two secrets in turn, first the session key and then the transport key, and is
    // overwritten once both have been encrypted.
    uint8_t work[kSessionKeySize];
    std::memcpy(request + kKaNonce, st->sendNonce, kNonceBlockSize);
    request[kKaMethod] = kKaMethodRsa;

    int result = 0;
    {
        SymmetricKey transport(kAlgAes256Cbc);
        // In and out: it enters as the room of the field and leaves as the number of bytes
        // written, which then goes into the request. keyLength works the same way.
        size_t wrappedLength = kKaWrappedRoom;
        size_t keyLength = kKaKeyRoom;
        bool ok = st->sessionKey.Generate() == 0 && st->cipher.SetKey(&st->sessionKey) == 0 &&
                  transport.Generate() == 0 && GetRandomBytes(request + kKaIv, kKaIvSize) == 0 &&
                  st->sessionKey.GetKey(work) == 0;
        if (ok) {
            SymmetricCipher wrap(&transport);
            ok = wrap.Encrypt(work, kSessionKeySize, request + kKaWrapped, &wrappedLength,
                              request + kKaIv, kKaIvSize) == 0;
        }
        ok = ok && transport.GetKey(work) == 0 &&
             certificate.Encrypt(work, kSessionKeySize, request + kKaKey, &keyLength) == 0;
        std::memset(work, 0xFF, sizeof work);
        if (!ok) {
            result = EACCES;
        } else {
            putU16le(request, kKaWrappedLength, uint16_t(wrappedLength));
            putU16le(request, kKaKeyLength, uint16_t(keyLength));
            result = KeyAgreementExchange(ch, st, request, response);
            if (result == 0)
                std::memcpy(st->recvNonce, response + kKaResponseNonce, kNonceBlockSize);
        }
    }
    WipeMemory(request, sizeof request);
    WipeMemory(response, sizeof response);
    return result;
}

// Sends the name and password as a protected command, so the key agreement must come first. On
// success it stores the session id in the channel's state and the privilege bits in the module.
int Login(HCHANNEL ch, SecState* st, const char* user, const char* password)
{
    if (generationOf() < 5)
        return EOPNOTSUPP;
    uint8_t request[kLoginRequestSize] = {};
    uint8_t response[kLoginResponseSize] = {};
    writeHeader(request, sizeof request, kSeqLogin, kCmdLogin, 1);
    putU32le(request, kLoginOp, kLoginOpLogin);
    // At most 127 bytes are copied into each zeroed 128-byte field, so the text always ends in a
    // zero byte. A name of 130 characters is sent as its first 127.
    std::memcpy(request + kLoginUser, user, strnlen(user, kLoginTextRoom - 1));
    std::memcpy(request + kLoginPassword, password, strnlen(password, kLoginTextRoom - 1));
    int r = NexoPacketExchange(ch, request, response, int(sizeof response));
    // The request holds the password in clear text, so it is wiped before the result is looked at;
    // this covers the failure paths too.
    WipeMemory(request, sizeof request);
    if (r != 0) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: Login transaction failed (%d)\n", r);
        return r;
    }
    uint32_t status = getU32le(response, kStatusField);
    if (status != 0) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: Login command failed (%08lX)\n", (unsigned long)status);
        WipeMemory(response, sizeof response);
        return ENOEXEC;
    }
    std::memcpy(st->sessionId, response + kLoginSessionId, kSessionIdSize);
    uint32_t privileges = getU32le(response, kLoginPrivileges);
    WipeMemory(response, sizeof response);
    Guard g(module().lock);
    module().privileges = privileges;
    return 0;
}

// Proves possession of the client's private key by signing the digest of the last key agreement,
// and sends the signature together with the certificate. The caller holds the module lock, because
// the key belongs to the stored credentials.
int LoginWithCert(HCHANNEL ch, SecState* st, const PublicKeyContext* key)
{
    if (generationOf() < 5)
        return EOPNOTSUPP;
    if (!key || !key->HasCertificate() || !key->HasPublicKey() || !key->HasPrivateKey()) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: Client certificate private key is required\n");
        return EACCES;
    }
    uint8_t* request = static_cast<uint8_t*>(CallocOrThrow(1, kCertLoginRequestSize));
    uint8_t response[kCertLoginResponseSize] = {};
    int result = 0;
    size_t certLength = kCertLoginCertRoom;
    size_t sigLength = kCertLoginSigRoom;
    // The lengths go in as the room available and come back as the size used. They are compared
    // with the room again before they are written into the request.
    if (key->ExportCertificate(request + kCertLoginCert, &certLength, kFormatDer) != 0 ||
        certLength > kCertLoginCertRoom) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: Can't get client certificate\n");
        result = EACCES;
    } else if (key->SignMsgDigest(kAlgSha384, st->kaDigest, kDigestSize, request + kCertLoginSig,
                                  &sigLength) != 0 ||
               sigLength > kCertLoginSigRoom) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: Can't sign with client certificate\n");
        result = EACCES;
    } else {
        writeHeader(request, kCertLoginRequestSize, kSeqLoginWithCert, kCmdLoginWithCert, 1);
        putU32le(request, kCertLoginCertLength, uint32_t(certLength));
        putU32le(request, kCertLoginSigLength, uint32_t(sigLength));
        result = NexoPacketExchange(ch, request, response, int(sizeof response));
        if (result != 0) {
            WZE_LOG(DBG_ERROR, "NexoSecurity: LoginWithCert transaction failed (%d)\n", result);
        } else if (uint32_t status = getU32le(response, kStatusField)) {
            WZE_LOG(DBG_ERROR, "NexoSecurity: LoginWithCert command failed (%08lX)\n",
                    (unsigned long)status);
            result = ENOEXEC;
        } else {
            std::memcpy(st->sessionId, response + kCertLoginSessionId, kSessionIdSize);
            Guard g(module().lock);
            // No privilege word is read from this response; a certificate login is recorded with
            // this fixed set of bits instead.
            module().privileges = kCertLoginPrivileges;
        }
    }
    WipeMemory(request, kCertLoginRequestSize);
    std::free(request);
    // The digest serves one login attempt. After it, successful or not, another certificate login
    // needs a new key agreement.
    WipeMemory(st->kaDigest, sizeof st->kaDigest);
    WipeMemory(response, sizeof response);
    return result;
}

// Ends the controller's session if there is one. The request carries no user or session field of
// its own; the session id goes along as part of the protection of the packet.
int Logout(HCHANNEL ch, SecState* st)
{
    if (generationOf() < 5)
        return EOPNOTSUPP;
    if (st->sessionId[0] == 0)
        return 0;
    // A channel waiting for a reset cannot carry the exchange, so the logout is given up at once.
    if (NexoNeedsReset(ch) != 0)
        return EILSEQ;
    WZE_LOG(DBG_DETAIL, "NexoSecurity: CHANNEL %p (%d): Ending session\n", static_cast<void*>(ch),
            ch->channelNumber);
    uint8_t request[kLoginRequestSize] = {};
    uint8_t response[kLoginResponseSize] = {};
    writeHeader(request, sizeof request, kSeqLogout, kCmdLogin, 1);
    putU32le(request, kLoginOp, kLoginOpLogout);
    int r = NexoPacketExchange(ch, request, response, int(sizeof response));
    if (r != 0) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: Logout transaction failed (%d)\n", r);
        return r;
    }
    uint32_t status = getU32le(response, kStatusField);
    if (status != 0) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: Logout command failed (%08lX)\n", (unsigned long)status);
        return ENOEXEC;
    }
    return 0;
}

// Chooses the login that fits the credential type and reports a login refused by the controller
// (ENOEXEC) as EACCES, so callers can tell wrong credentials from a failed transaction.
int LoginWithCredentials(HCHANNEL ch, SecState* st, uint32_t type)
{
    int r;
    if (type == CREDTYPE_USER_PASSWORD_ENCODED) {
        char* user = nullptr;
        char* password = nullptr;
        {
            // The lock is held only while the stored strings are decoded. The exchange then works
            // on the decoded copies, so other threads are not held up by the controller's answer.
            Guard g(module().lock);
            const Credentials& c = module().credentials;
            user = c.user.pszUserName ? DecodeCredentialString(c.user.pszUserName) : nullptr;
            password = c.user.pszPassword ? DecodeCredentialString(c.user.pszPassword) : nullptr;
        }
        r = (user && password) ? Login(ch, st, user, password) : EACCES;
        if (user)
            WipeCredentialString(user);
        if (password)
            WipeCredentialString(password);
    } else {
        // The record owns the context: the lock keeps it from being cleared meanwhile.
        Guard g(module().lock);
        r = LoginWithCert(ch, st, module().credentials.key.pPublicKey);
    }
    if (r == ENOEXEC)
        r = EACCES;
    if (r == 0)
        WZE_LOG(DBG_DETAIL, "NexoSecurity: CHANNEL %p (%d): Created session\n",
                static_cast<void*>(ch), ch->channelNumber);
    return r;
}

// Packets for any service other than kNexoServiceZark are exempt whatever their command.
bool isExempt(const uint8_t* packet)
{
    if (packet[peer::kNexoServiceOffset] != peer::kNexoServiceZark)
        return true;
    // The top bit of the command is ignored, so 0x8140 is matched like 0x0140.
    uint16_t command = getU16le(packet, peer::kNexoCommandOffset) & 0x7FFF;
    for (uint16_t c : kExemptCommands)
        if (command == c)
            return true;
    return false;
}

} // namespace

// Starts the crypto library. If that fails, security is switched off for the whole module instead
// of reporting an error, and the query functions below then answer that it is not supported or not
// required.
void NexoSec_Initialize()
{
    int r = EnsureInitialized();
    Guard g(module().lock);
    if (r == 0) {
        module().disabled = false;
        return;
    }
    WZE_LOG(DBG_ERROR, "NexoSec_Initialize: Crypto services aren't available.\n");
    WZE_LOG(DBG_ERROR, "NexoSec_Initialize: ZARK Security isn't supported.\n");
    module().disabled = true;
}

// Clears the credentials and privileges only. The generation and firmware learned from the
// controller stay cached.
void NexoSec_Terminate()
{
    Guard g(module().lock);
    ClearCredentials(&module().credentials);
    module().privileges = 0;
}

// Returns 1 for yes, 0 for no and -1 if the controller could not be asked. Once the generation is
// known the answer comes from the cache; only a generation of 0 causes a status query.
int NexoSec_IsSupported()
{
    Guard g(module().lock);
    if (module().disabled)
        return 0;
    if (module().generation != 0)
        return module().generation > 4 ? 1 : 0;
    if (UpdateStatus(nullptr) == 0) {
        WZE_LOG(DBG_DETAIL, "NexoSecurity: Generation = %d\n", module().generation);
        WZE_LOG(DBG_INFO, "NexoSecurity: Security %s supported\n",
                module().generation > 4 ? "is" : "is not");
    }
    if (module().generation == 0)
        return -1;
    return module().generation > 4 ? 1 : 0;
}

// Returns 1 if required, 0 if not and -1 if unknown. Unlike NexoSec_IsSupported it asks the
// controller on every call, unless security is disabled or the generation is 1 to 4, so a changed
// security state is noticed.
int NexoSec_IsRequired()
{
    Guard g(module().lock);
    int gen = module().generation;
    if (module().disabled || (gen >= 1 && gen <= 4))
        return 0;
    // A failed query is fatal only if nothing was learned before; otherwise the cached security
    // state decides.
    if (UpdateStatus(nullptr) != 0 && module().generation == 0)
        return -1;
    if (module().generation >= 1 && module().generation <= 4)
        return 0;
    if (module().securityState > kSecurityProduction) {
        WZE_LOG(DBG_DETAIL, "NexoSecurity: Security is required (%d)\n", module().securityState);
        return 1;
    }
    WZE_LOG(DBG_DETAIL, "NexoSecurity: Security is optional (%d)\n", module().securityState);
    return 0;
}

// SecState is private to this module, so whoever allocates ch->securityState takes the size from
// here.
size_t NexoSec_GetStateSize()
{
    return sizeof(SecState);
}

// Constructs the state in memory the channel already owns, which must have at least
// NexoSec_GetStateSize() bytes. It has to run before any other function that uses the state.
int NexoSec_CreateState(HCHANNEL ch)
{
    if (!ch || !ch->securityState)
        return EINVAL;
    new (ch->securityState) SecState();
    return 0;
}

void NexoSec_DestroyState(HCHANNEL ch)
{
    SecState* st = stateOf(ch);
    if (!st)
        return;
    // Logging out needs the key and session id, so it comes before the destructor. Its result is
    // ignored: the state is destroyed even if the controller does not answer.
    if (ch->securityInUse)
        Logout(ch, st);
    st->~SecState();
    // Wiping follows the destructor, which still needs the members intact. The memory is not freed
    // here, only the channel's pointer to it is cleared, so the owner must keep another way to
    // reach it.
    WipeMemory(st, sizeof *st);
    ch->securityState = nullptr;
}

// Sets up the keys of a channel: refresh the status, choose the method, fetch and check the
// certificate, choose a new send nonce, run the key agreement. It must succeed before
// NexoSec_Authenticate can send a login.
int NexoSec_NegotiateEncryption(HCHANNEL ch)
{
    SecState* st = stateOf(ch);
    if (!st)
        return EINVAL;
    int r = UpdateStatus(ch);
    if (r != 0)
        return r;
    bool ecdhe;
    int generation;
    {
        Guard g(module().lock);
        generation = module().generation;
        // CNSA mode leaves no choice: it needs ECDHE and firmware that offers it. In the other
        // modes RSA is used unless the environment variable asks for ECDHE.
        if (module().securityState >= kSecurityCnsa) {
            if (module().firmwareCode <= kLastFirmwareWithoutCnsa) {
                WZE_LOG(DBG_ERROR, "NexoSec_NegotiateEncryption: SuiteB/CNSA requires Vexa 5 "
                                   "v1.40 or later\n");
                return EACCES;
            }
            ecdhe = true;
        } else {
            ecdhe = forceEcdhe();
        }
    }
    WZE_LOG(DBG_INFO, "NexoSec_NegotiateEncryption: Using %s key agreement\n",
            ecdhe ? "ECDHE" : "RSA");
    if (generation < 5)
        return EOPNOTSUPP;

    // A fresh session: no earlier session id or key survives a new agreement.
    WipeMemory(st->sessionId, sizeof st->sessionId);
    uint8_t* answer = static_cast<uint8_t*>(CallocOrThrow(1, kGetCertResponseSize));
    uint8_t request[kGetCertRequestSize] = {};
    writeHeader(request, sizeof request, kSeqGetCertificate, kCmdGetCertificate, 1);
    putU16le(request, kGetCertSelector, 1);
    r = NexoPacketExchange(ch, request, answer, int(kGetCertResponseSize));
    if (r != 0) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: GetCertificate transaction failed (%d)\n", r);
        std::free(answer);
        return r;
    }
    if (uint32_t status = getU32le(answer, kStatusField)) {
        WZE_LOG(DBG_ERROR, "NexoSecurity: GetCertificate command failed (%08lX)\n",
                (unsigned long)status);
        std::free(answer);
        return ENOEXEC;
    }
    // Every length must fit its field and the answer that arrived.
    size_t received = getU16le(answer, peer::kNexoLengthOffset);
    size_t certLength = getU16le(answer, kGetCertCertLength);
    size_t ecdhLength = getU16le(answer, kGetCertEcdhLength);
    size_t sigLength = getU16le(answer, kGetCertSigLength);
    // The key and signature have to lie within the received bytes only when ECDHE will use them. A
    // 1000-byte certificate needs an answer of at least 14 + 1000 = 1014 bytes; a 256-byte
    // signature needs all 3602.
    bool fits =
        certLength <= kGetCertCertRoom && ecdhLength <= kGetCertEcdhRoom &&
        sigLength <= kGetCertSigRoom && kGetCertCert + certLength <= received &&
        (!ecdhe || (kGetCertEcdh + ecdhLength <= received && kGetCertSig + sigLength <= received));
    if (!fits) {
        WZE_LOG(DBG_ERROR,
                "NexoSec_NegotiateEncryption: Certificate answer lengths exceed their "
                "fields (%u, %u, %u)\n",
                unsigned(certLength), unsigned(ecdhLength), unsigned(sigLength));
        std::free(answer);
        return EACCES;
    }
    WZE_LOG(DBG_DETAIL, "NexoSec_NegotiateEncryption: Certificate size = %d bytes\n",
            int(certLength));

    r = 0;
    {
        PublicKeyContext certificate; // destroyed on every path
        int c = certificate.ImportCertificate(answer + kGetCertCert, certLength, kFormatDer);
        if (c != 0) {
            WZE_LOG(DBG_ERROR, "NexoSec_NegotiateEncryption: Certificate parse failed\n");
            WZE_LOG(DBG_ERROR, "NexoSec_NegotiateEncryption: %s\n", GetErrorText(c));
            r = EACCES;
        }
        if (r == 0) {
            c = certificate.ValidateCertificate();
            // The setting excuses exactly two results, a self-signed certificate and the default
            // one. Any other validation error ends the negotiation whatever the setting.
            bool accept = NexoGetAcceptUnvalidatedCertificates();
            if (c == LIB_E_SELFSIGNED && accept) {
                WZE_LOG(DBG_WARNING, "NexoSec_NegotiateEncryption: Certificate is self-signed and "
                                     "can't be validated\n");
            } else if (c == LIB_E_DEFAULTCERT && accept) {
                WZE_LOG(DBG_WARNING, "NexoSec_NegotiateEncryption: Default Vexa certificate can't "
                                     "be validated\n");
            } else if (c != 0) {
                WZE_LOG(DBG_ERROR, "NexoSec_NegotiateEncryption: Unable to validate certificate\n");
                WZE_LOG(DBG_ERROR, "NexoSec_NegotiateEncryption: %s\n", GetErrorText(c));
                r = EACCES;
            }
        }
        if (r == 0) {
            // The nonce must be ready before the key agreement, which copies it into the request.
            // Only the 12 bytes that GCM uses are random; the last four stay zero.
            std::memset(st->sendNonce, 0, sizeof st->sendNonce);
            if (GetRandomBytes(st->sendNonce, kGcmNonceSize) != 0)
                r = EACCES;
        }
        if (r == 0 && ecdhe)
            r = KeyAgreementEcdhe(ch, st, certificate, answer + kGetCertEcdh, ecdhLength,
                                  answer + kGetCertSig, sigLength);
        else if (r == 0)
            r = KeyAgreementRsa(ch, st, certificate);
    }
    std::free(answer);
    return r;
}

// Logs in with the stored credentials. The types default, none and system service need no login
// here and succeed without a session id. Earlier privileges and the old session id are dropped
// first, so a failed login does not leave them behind.
int NexoSec_Authenticate(HCHANNEL ch)
{
    SecState* st = stateOf(ch);
    if (!st)
        return EINVAL;
    uint32_t type;
    {
        Guard g(module().lock);
        module().privileges = 0;
        type = module().credentials.CredentialType;
    }
    WipeMemory(st->sessionId, sizeof st->sessionId);
    switch (type) {
    case CREDTYPE_DEFAULT:
        WZE_LOG(DBG_INFO, "NexoSec_Authenticate: CredentialType = Default\n");
        return 0;
    case CREDTYPE_NONE:
        WZE_LOG(DBG_INFO, "NexoSec_Authenticate: CredentialType = None\n");
        return 0;
    case CREDTYPE_SYSTEM_SERVICE:
        WZE_LOG(DBG_INFO, "NexoSec_Authenticate: CredentialType = System service\n");
        return 0;
    case CREDTYPE_USER_PASSWORD_ENCODED:
        WZE_LOG(DBG_INFO, "NexoSec_Authenticate: CredentialType = User name and password\n");
        return LoginWithCredentials(ch, st, type);
    case CREDTYPE_PUBLIC_KEY:
        WZE_LOG(DBG_INFO, "NexoSec_Authenticate: CredentialType = Certificate\n");
        return LoginWithCredentials(ch, st, type);
    default:
        WZE_LOG(DBG_ERROR, "NexoSec_Authenticate: Invalid CredentialType\n");
        return EACCES;
    }
}

// The sender has to ask this itself: NexoSec_PrepareSendPacket encrypts whatever it is given,
// while NexoSec_ProcessRecvPacket makes the check on its own.
bool NexoSec_IsProtected(const uint8_t* packet)
{
    return !isExempt(packet);
}

// Builds header, encrypted body plus session id, and tag in out. A 100-byte packet becomes 100 +
// 32 + 16 = 148 bytes. The buffer must hold kNexoSecBufferSize bytes whatever the packet's size,
// because the unused tail is filled too.
int NexoSec_PrepareSendPacket(HCHANNEL ch, const uint8_t* packet, uint32_t length, uint8_t* out,
                              uint32_t* outLength)
{
    // Set first, so that after any failure the caller sees a length of zero.
    if (outLength)
        *outLength = 0;
    SecState* st = stateOf(ch);
    if (!st || !packet || !out || !outLength || length < peer::kNexoHeaderSize)
        return EINVAL;
    // The largest packet that can be protected has 4096 - 48 = 4048 bytes.
    if (length + kNexoSecOverhead > kNexoSecBufferSize) {
        WZE_LOG(DBG_ERROR, "NexoSec_PrepareSendPacket: Packet is too large\n");
        return EINVAL;
    }
    // The move allows packet and out to overlap, so a packet may be protected in place.
    std::memmove(out, packet, length);
    std::memset(out + length, 0xFF, kNexoSecBufferSize - length);
    out[peer::kNexoFlagsOffset] |= peer::kNexoFlagProtected;
    std::memcpy(out + length, st->sessionId, kSessionIdSize);
    size_t plain = length + kSessionIdSize;
    size_t cipherLength = kNexoSecBufferSize - peer::kNexoHeaderSize;
    uint16_t field = getU16le(out, peer::kNexoLengthOffset);
    putU16le(out, peer::kNexoLengthOffset, uint16_t(field + kSessionIdSize));
    // Encrypts in place, starting behind the header, which stays readable for the receiver. GCM
    // keeps the length, so any other output length is treated as a failure.
    if (st->cipher.EncryptAead(out + peer::kNexoHeaderSize, plain - peer::kNexoHeaderSize,
                               out + peer::kNexoHeaderSize, &cipherLength, st->sendNonce,
                               kGcmNonceSize, out + plain, kTagSize) != 0 ||
        cipherLength != plain - peer::kNexoHeaderSize) {
        WZE_LOG(DBG_ERROR, "NexoSec_PrepareSendPacket: Encryption failed\n");
        return EACCES;
    }
    // The header's length now counts the tag as well. It builds on the original field value, so
    // the session id is not added twice.
    putU16le(out, peer::kNexoLengthOffset, uint16_t(field + kSessionIdSize + kTagSize));
    *outLength = uint32_t(plain + kTagSize);
    // Reached only after a successful encryption, so a packet refused above uses up no counter
    // value.
    advanceCounter(st->sendNonce);
    return 0;
}

// The counterpart for received packets: it checks and decrypts a protected one and passes any
// other through unchanged. inOutLength enters as the size of out and leaves as the number of bytes
// placed there.
int NexoSec_ProcessRecvPacket(HCHANNEL ch, const uint8_t* packet, uint32_t received, uint8_t* out,
                              uint32_t* inOutLength)
{
    if (!packet || !out || !inOutLength)
        return EINVAL;
    uint32_t capacity = *inOutLength;
    // Exempt packets, and fragments too short to hold a header, are copied up to the capacity.
    // This works without a security state, as is needed before the keys exist.
    if (received < peer::kNexoHeaderSize || !NexoSec_IsProtected(packet)) {
        uint32_t n = received < capacity ? received : capacity;
        std::memmove(out, packet, n);
        *inOutLength = n;
        return 0;
    }
    SecState* st = stateOf(ch);
    if (!st)
        return EINVAL;
    uint32_t length = getU16le(packet, peer::kNexoLengthOffset);
    // The claimed length must lie within what arrived and leave room for header and tag; otherwise
    // the subtraction below could give a plain length shorter than the header.
    if (length > received || length < peer::kNexoHeaderSize + kTagSize) {
        WZE_LOG(DBG_ERROR,
                "NexoSec_ProcessRecvPacket: Incomplete packet (Recv=%04X, PktLen=%04X)\n",
                unsigned(received), unsigned(length));
        return EPROTO;
    }
    // Only the tag is removed: a packet of 116 bytes gives 100 plain bytes, and the header copy is
    // corrected to that length.
    uint32_t plain = length - uint32_t(kTagSize);
    // A caller's buffer too short for the whole plain packet gets as much of it as fits.
    bool scratch = capacity < plain || !ch->scratchBuffer;
    uint8_t* target = scratch ? ch->scratchBuffer : out;
    if (!target)
        return EINVAL;
    std::memcpy(target, packet, peer::kNexoHeaderSize);
    putU16le(target, peer::kNexoLengthOffset, uint16_t(plain));
    size_t outLength = kNexoSecBufferSize - peer::kNexoHeaderSize;
    // Cannot go below zero: without scratch the capacity is at least plain, and plain is at least
    // the header size.
    if (!scratch)
        outLength = capacity - peer::kNexoHeaderSize;
    int r = st->cipher.DecryptAead(packet + peer::kNexoHeaderSize, plain - peer::kNexoHeaderSize,
                                   target + peer::kNexoHeaderSize, &outLength, st->recvNonce,
                                   kGcmNonceSize, packet + plain, kTagSize);
    // Advanced before the result is examined. The controller has used up this counter value in any
    // case, so one bad packet does not put the following ones out of step.
    advanceCounter(st->recvNonce);
    if (r == LIB_E_GCMTAG) {
        WZE_LOG(DBG_ERROR, "NexoSec_ProcessRecvPacket: GCM tag mismatch\n");
        return EACCES;
    }
    if (r != 0) {
        WZE_LOG(DBG_ERROR, "NexoSec_ProcessRecvPacket: Decryption failed\n");
        return EACCES;
    }
    if (scratch) {
        uint32_t n = plain < capacity ? plain : capacity;
        std::memcpy(out, target, n);
        // The scratch buffer belongs to the channel and outlives this call, so the decrypted data
        // is removed from it.
        WipeMemory(target, plain);
        *inOutLength = n;
    } else {
        *inOutLength = plain;
    }
    return 0;
}

// Hands out the 32-byte session id from the login, not the AES key of the channel. A buffer that
// is too small gives ERANGE, and a channel without a login gives EOPNOTSUPP.
int NexoSec_GetSessionKey(HCHANNEL ch, uint8_t* out, uint32_t* inOutLength)
{
    SecState* st = stateOf(ch);
    if (!st || !out || !inOutLength)
        return EINVAL;
    if (*inOutLength < kSessionIdSize)
        return ERANGE;
    if (st->sessionId[0] == 0)
        return EOPNOTSUPP;
    std::memcpy(out, st->sessionId, kSessionIdSize);
    *inOutLength = kSessionIdSize;
    return 0;
}

// Also true when no credentials can be needed, because security is disabled or the controller is
// of generation 1 to 4. A true result therefore does not prove that a record is stored.
bool NexoSec_HaveCredentials()
{
    Guard g(module().lock);
    int gen = module().generation;
    return module().disabled || (gen >= 1 && gen <= 4) ||
           module().credentials.CredentialType != CREDTYPE_DEFAULT;
}

// Replaces the credentials for later logins. The old record is cleared before the new one is
// processed, so a refused record does not bring the old one back. Channels that are already logged
// in are not touched.
int NexoUseCredentials(const Credentials* record)
{
    if (!record) {
        WZE_LOG(DBG_ERROR, "NexoUseCredentials: Invalid parameter: pCredentials == NULL\n");
        return EINVAL;
    }
    Guard g(module().lock);
    ClearCredentials(&module().credentials);
    module().privileges = 0;
    return NexoSec_MapError(ProcessCredentials(record, &module().credentials));
}

int NexoVerifyCredentials()
{
    if (NexoIsSecurityDisabled())
        return EOPNOTSUPP;
    // Without channel security there is nothing to verify, so this counts as success. An unknown
    // answer (-1) goes on, and the exchange below decides.
    if (NexoSec_IsSupported() == 0)
        return 0;
    WZE_LOG(DBG_INFO, "NexoVerifyCredentials: Checking credentials\n");
    HCHANNEL ch = nullptr;
    int r = NexoCreate(&ch, 1);
    if (r != 0) {
        WZE_LOG(DBG_ERROR, "VerifySecurity: NexoCreate failed (%d)\n", r);
    } else {
        uint8_t request[kStatusRequestSize] = {};
        uint8_t response[kPellocResponseSize] = {};
        // This command is not exempt, so it counts as protected and puts the stored credentials to
        // the test on a channel opened just for it.
        writeHeader(request, sizeof request, kSeqPelloc, kCmdGetPellocInfo, 0);
        r = NexoPacketExchange(ch, request, response, int(sizeof response), kStatusTimeoutMs);
        // Both results mean that the controller or the login refused, and are reported alike as
        // EACCES. Other errors keep their value and are logged as communication trouble.
        if (r == ENOEXEC || r == EACCES) {
            WZE_LOG(DBG_ERROR, "VerifySecurity: Security is required\n");
            r = EACCES;
        } else if (r != 0) {
            WZE_LOG(DBG_ERROR, "VerifySecurity: Transaction failed (%d)\n", r);
        }
        NexoClose(ch);
    }
    if (r == 0)
        WZE_LOG(DBG_INFO, "NexoVerifyCredentials: Credentials are valid\n");
    else if (r == EACCES)
        WZE_LOG(DBG_ERROR, "NexoVerifyCredentials: Credentials ARE NOT valid\n");
    else
        WZE_LOG(DBG_ERROR, "NexoVerifyCredentials: Can't communicate with BMC\n");
    return r;
}

// Returns the cached bits if there are any. Otherwise it runs a credential check, since a login
// made on the way stores them, and then reads them again. The bits can still be 0 on success, for
// example when the controller has no security.
int NexoGetUserPrivileges(uint32_t* pPrivileges)
{
    if (!pPrivileges) {
        WZE_LOG(DBG_ERROR, "NexoGetUserPrivileges: Invalid parameter: pPrivileges == NULL\n");
        return EINVAL;
    }
    // The lock is released before the check, so it is not held while the controller is being
    // asked.
    uint32_t bits;
    {
        Guard g(module().lock);
        bits = module().privileges;
    }
    if (bits == 0) {
        int r = NexoVerifyCredentials();
        if (r != 0)
            return r;
        Guard g(module().lock);
        bits = module().privileges;
    }
    *pPrivileges = bits;
    WZE_LOG(DBG_INFO, "NexoGetUserPrivileges: Privilege bits = %08X\n", bits);
    return 0;
}

void NexoDisableSecurity()
{
    Guard g(module().lock);
    module().disabled = true;
}

void NexoEnableSecurity()
{
    Guard g(module().lock);
    module().disabled = false;
}

bool NexoIsSecurityDisabled()
{
    Guard g(module().lock);
    return module().disabled;
}

// Returns 0 if the level cannot be determined, 1 for no security (disabled, or generation 1 to 4),
// 2 for optional and 3 for required.
int NexoGetSecurityLevel()
{
    {
        Guard g(module().lock);
        int gen = module().generation;
        if (module().disabled || (gen >= 1 && gen <= 4))
            return 1;
    }
    int required = NexoSec_IsRequired();
    if (required < 0)
        return 0;
    if (required > 0)
        return 3;
    Guard g(module().lock);
    // Looked at again because the query may only now have learned the generation.
    // NexoSec_IsRequired returns 0 both for an old controller and for optional security, and this
    // check separates level 1 from level 2.
    int gen = module().generation;
    if (module().disabled || (gen >= 1 && gen <= 4))
        return 1;
    return 2;
}

// Takes effect at the next negotiation, which reads the setting after validating the certificate;
// channels already set up keep their keys.
void NexoSetAcceptUnvalidatedCertificates(bool accept)
{
    Guard g(module().lock);
    module().acceptUnvalidated = accept;
}

bool NexoGetAcceptUnvalidatedCertificates()
{
    Guard g(module().lock);
    return module().acceptUnvalidated;
}
