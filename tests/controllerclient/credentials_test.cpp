// Credential records: the reversible encoding, processing, the credentials file and the switch
// parser. Certificates are made by the openssl tool in the test's private /tmp.
#include "certificates.h"
#include "credentials.h"
#include "libsupport.h"
#include "peervalues.h"
#include "sandboxtest.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace zuvotest;

namespace
{

// Clears the record with memset and not member by member, because the tests compare whole records
// byte by byte, through memcmp and allZero, and that comparison also reads the bytes no member
// covers.
Credentials zeroed()
{
    Credentials c;
    memset(&c, 0, sizeof c);
    return c;
}

// Reads the record as raw bytes, so a leftover pointer, length or type makes it false even in a
// part that the current credential type does not use.
bool allZero(const Credentials& c)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&c);
    for (size_t i = 0; i < sizeof c; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

std::string decoded(const char* encoded)
{
    char* plain = DecodeCredentialString(encoded);
    std::string s = plain != nullptr ? plain : "<none>";
    WipeCredentialString(plain);
    return s;
}

// A mutable argument vector for ParseCredentials.
struct Args {
    // Owns the characters. ParseCredentials overwrites secrets in place, and the tests look for
    // that here.
    std::vector<std::string> storage;
    // Points into storage, so the two belong together: a copied Args would still hold pointers to
    // the strings of its source.
    std::vector<char*> ptrs;
    explicit Args(std::initializer_list<const char*> a) : storage(a.begin(), a.end())
    {
        // Taking &s[0] gives writable, null-terminated text. storage must not grow or change after
        // this loop, or the pointers would dangle.
        for (std::string& s : storage)
            ptrs.push_back(&s[0]);
        // As in main(), argv[argc] is a null pointer. It is not counted in argc().
        ptrs.push_back(nullptr);
    }
    // Counts storage and not ptrs, which has one entry more for the closing null.
    int argc() const { return static_cast<int>(storage.size()); }
};

// Reads exactly argc entries, so that the arguments left after parsing can be compared with an
// expected list in one step.
QStringList toList(int argc, char** argv)
{
    QStringList l;
    for (int i = 0; i < argc; ++i)
        l << argv[i];
    return l;
}

} // namespace

// Encodes the same text twice, then unpacks one block by hand. Without that second reading, a
// mistake made alike in the encoder and the decoder would cancel out and the round trip would
// still pass.
TEST(CredentialEncoding, RoundTripsWithRandomMasksAndDetectsTampering)
{
    char* a = EncodeCredentialString("abc");
    char* b = EncodeCredentialString("abc");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The block is 3 text bytes, 4 check bytes and 4 mask bytes, 11 in all. Base64 writes 4
    // characters for every started group of 3 bytes, so 4 groups give 16 characters.
    EXPECT_EQ(strlen(a), 16u) << "Base64 of 3 + 8 bytes";
    EXPECT_STRNE(a, b) << "different masks";
    EXPECT_EQ(decoded(a), "abc");
    EXPECT_EQ(decoded(b), "abc");

    // The layout, read independently: text and check value XOR-masked backwards with the
    // last four bytes, the check value a seeded multiply-add over the text bytes.
    QByteArray block = QByteArray::fromBase64(a);
    ASSERT_EQ(block.size(), 11);
    // Here m is 7: bytes 0 to 2 are text, 3 to 6 the check value, 7 to 10 the mask. The loop pairs
    // byte 6 with mask byte 7, 5 with 8, 4 with 9 and 3 with 10, then k wraps and byte 2 meets
    // mask byte 7 again.
    const int m = block.size() - 4;
    for (int i = m - 1, k = 0; i >= 0; --i, k = (k + 1) % 4) {
        // A zero mask byte would leave its partner unchanged under XOR, and a character of the
        // text would show in the block.
        EXPECT_NE(block[m + k], '\0') << "mask bytes are never zero";
        block[i] = static_cast<char>(block[i] ^ block[m + k]);
    }
    EXPECT_EQ(block.left(3), QByteArray("abc"));
    // The arithmetic is modulo 2^32, which uint32_t gives by wrapping. Each text byte goes through
    // uint8_t so that a negative char would not be sign-extended into the sum.
    uint32_t check = peer::kCredentialCheckSeed;
    for (char c : QByteArray("abc"))
        check = check * peer::kCredentialCheckMultiplier + static_cast<uint8_t>(c);
    uint32_t stored = 0;
    // The check value is stored low byte first, directly behind the text: block[3] holds bits 0 to
    // 7 and block[6] bits 24 to 31.
    for (int i = 0; i < 4; ++i)
        stored |= static_cast<uint32_t>(static_cast<uint8_t>(block[3 + i])) << (8 * i);
    EXPECT_EQ(stored, check);

    // One flipped bit in the last text byte of the encoded block: the decode fails.
    QByteArray tampered = QByteArray::fromBase64(a);
    // XOR passes the flipped bit straight to the text: 'c' (0x63) decodes as 'b' (0x62), while the
    // stored check value still belongs to "abc".
    tampered[2] = static_cast<char>(tampered[2] ^ 0x01);
    EXPECT_EQ(decoded(tampered.toBase64().constData()), "<none>");

    // Empty and null text both give null instead of an encoded string. ProcessCredentials shows
    // the same effect for an empty password below.
    EXPECT_EQ(EncodeCredentialString(""), nullptr);
    EXPECT_EQ(EncodeCredentialString(nullptr), nullptr);
    // This is valid Base64 for the three bytes "abc", so the length alone is refused: check value
    // and mask already take 8 bytes.
    EXPECT_EQ(decoded("YWJj"), "<none>") << "fewer than 8 bytes";
    EXPECT_EQ(decoded("not base64 at all!"), "<none>");
    EXPECT_EQ(DecodeCredentialString(nullptr), nullptr);
    WipeCredentialString(a);
    WipeCredentialString(b);
    // Wiping null must be accepted, since decoded() does it after every failed decode.
    WipeCredentialString(nullptr);
}

// The table covers types whose outcome depends on the type alone. After it come records with
// contents, to show what is encoded, copied or merely borrowed, and therefore what
// ClearCredentials has to release.
TEST(Credentials, ProcessingByType)
{
    // A refused record may still carry a type in the output: CREDTYPE_STORED returns -4 with type
    // 3, but CREDTYPE_SMART_CARD returns -4 with type 0.
    struct {
        uint32_t type;
        int rc;
        uint32_t outType;
    } simple[] = {
        {CREDTYPE_DEFAULT, 0, CREDTYPE_NONE}, {CREDTYPE_NONE, 0, CREDTYPE_NONE},
        {CREDTYPE_SYSTEM_SERVICE, -4, 2},     {CREDTYPE_STORED, -4, 3},
        {CREDTYPE_SMART_CARD, -4, 0},         {10, -2, 0},
    };
    for (const auto& c : simple) {
        Credentials in = zeroed();
        in.CredentialType = c.type;
        Credentials out;
        // Filled with a non-zero pattern, so that zeros found afterwards must have been written by
        // ProcessCredentials.
        memset(&out, 0xAB, sizeof out);
        EXPECT_EQ(ProcessCredentials(&in, &out), c.rc) << c.type;
        EXPECT_EQ(out.CredentialType, c.outType) << c.type;
        Credentials expected = zeroed();
        expected.CredentialType = c.outType;
        EXPECT_EQ(memcmp(&out, &expected, sizeof out), 0) << "rest zero-filled, type " << c.type;
    }

    // Plain user name and password: only the encoded forms are kept.
    Credentials in = zeroed();
    in.CredentialType = CREDTYPE_USER_PASSWORD;
    in.user.pszUserName = "Administrator";
    in.user.pszPassword = "s3cret pass";
    Credentials out;
    ASSERT_EQ(ProcessCredentials(&in, &out), 0);
    // The type has to change together with the texts. The result goes through ProcessCredentials
    // again below, and only the type tells that the texts are encoded already.
    EXPECT_EQ(out.CredentialType, CREDTYPE_USER_PASSWORD_ENCODED);
    EXPECT_STRNE(out.user.pszPassword, "s3cret pass");
    EXPECT_EQ(decoded(out.user.pszUserName), "Administrator");
    EXPECT_EQ(decoded(out.user.pszPassword), "s3cret pass");

    // Already encoded texts are copied as they are.
    Credentials again;
    ASSERT_EQ(ProcessCredentials(&out, &again), 0);
    EXPECT_EQ(again.CredentialType, CREDTYPE_USER_PASSWORD_ENCODED);
    EXPECT_STREQ(again.user.pszPassword, out.user.pszPassword);
    // Separate copies matter because again is cleared first; with shared pointers the texts of out
    // would be gone as well.
    EXPECT_NE(again.user.pszPassword, out.user.pszPassword) << "own copies";
    ClearCredentials(&again);
    EXPECT_TRUE(allZero(again));
    ClearCredentials(&out);

    // An empty password processes, but nothing is left to log in with.
    in.user.pszPassword = "";
    ASSERT_EQ(ProcessCredentials(&in, &out), 0);
    // An empty text encodes to null, so a result of 0 does not promise a password. A caller has to
    // look at pszPassword too.
    EXPECT_EQ(out.user.pszPassword, nullptr);
    ClearCredentials(&out);
    in.user.pszPassword = nullptr;
    // Null, unlike the empty text, counts as incomplete input: the call fails and leaves a zeroed
    // record, although the user name is still set.
    EXPECT_EQ(ProcessCredentials(&in, &out), -2);
    EXPECT_TRUE(allZero(out));

    // A loaded context is borrowed; a token record is copied whole.
    wzsrv::crypto::PublicKeyContext ctx;
    Credentials pk = zeroed();
    pk.CredentialType = CREDTYPE_PUBLIC_KEY;
    pk.key.pPublicKey = &ctx;
    ASSERT_EQ(ProcessCredentials(&pk, &out), 0);
    EXPECT_EQ(out.key.pPublicKey, &ctx);
    // This flag tells ClearCredentials that the record does not own the pointer. ctx lives on the
    // stack, so freeing it would be invalid, and it must outlive out.
    EXPECT_EQ(out.key.bBorrowed, 1u);
    ClearCredentials(&out); // must not free the caller's object

    Credentials tok = zeroed();
    tok.CredentialType = CREDTYPE_SESSION_TOKEN;
    strcpy(tok.szToken, "0123456789abcdef0123456789abcdef");
    // cbToken is the number of characters without the terminating null.
    tok.cbToken = 32;
    ASSERT_EQ(ProcessCredentials(&tok, &out), 0);
    EXPECT_EQ(memcmp(&tok, &out, sizeof out), 0);

    // Pairs of internal result and mapped code. Several results share one code, such as -2 and -14
    // with 22, so the mapping cannot be reversed.
    const int map[][2] = {{0, 0},   {-2, 22}, {-14, 22}, {-15, 71}, {-16, 71},
                          {-4, 95}, {-8, 13}, {-31, 84}, {-1, 5},   {-21, 5}};
    for (const auto& m : map)
        EXPECT_EQ(NexoSec_MapError(m[0]), m[1]) << m[0];
}

// Builds two keys, a certificate and a PFX file with the openssl tool, then feeds them to
// ProcessCredentials in different forms. Whatever the source, success ends in a public-key record
// that owns its loaded context.
TEST(Credentials, CertificateSources)
{
    ZUVO_REQUIRE_SANDBOX();
    ASSERT_EQ(wzsrv::crypto::EnsureInitialized(), 0);
    QDir().mkpath("/tmp/pki");
    // ASSERT_EQ leaves only this lambda. A failed tool call marks the test as failed, but the
    // steps after it still run.
    auto tool = [](const QStringList& args) {
        RunResult r = run("openssl", args, std::chrono::milliseconds(60000));
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    };
    // Both keys use the same curve. "other" gets no certificate and serves as the key that does
    // not match.
    for (const char* n : {"c", "other"})
        tool({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out",
              QString("/tmp/pki/%1.key").arg(n)});
    tool({"req", "-new", "-x509", "-key", "/tmp/pki/c.key", "-out", "/tmp/pki/c.crt", "-days", "30",
          "-subj", "/CN=client"});
    // The password set here is the one the PFX cases must give: "kp" opens the file, "wrong" does
    // not.
    tool({"pkcs12", "-export", "-in", "/tmp/pki/c.crt", "-inkey", "/tmp/pki/c.key", "-out",
          "/tmp/pki/c.pfx", "-passout", "pass:kp"});
    // These arrays have to live until the cases have run, because the records below point into
    // them.
    const QByteArray certPem = readFile("/tmp/pki/c.crt");
    const QByteArray keyPem = readFile("/tmp/pki/c.key");

    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so the PEM texts are
        // handed in as arguments.
        void (*fill)(Credentials&, const QByteArray&, const QByteArray&);
        int rc;
    } cases[] = {
        {"cert and key files",
         [](Credentials& c, const QByteArray&, const QByteArray&) {
             c.cert.pszCertificateFile = "/tmp/pki/c.crt";
             c.cert.pszPrivateKeyFile = "/tmp/pki/c.key";
         },
         0},
        {"pfx file",
         [](Credentials& c, const QByteArray&, const QByteArray&) {
             c.cert.pszPfxFile = "/tmp/pki/c.pfx";
             c.cert.pszKeyPassword = "kp";
         },
         0},
        {"cert and key data",
         [](Credentials& c, const QByteArray& cert, const QByteArray& key) {
             // The data form needs explicit lengths, set apart from the pointers, in place of a
             // file name.
             c.cert.pCertificateData = cert.constData();
             c.cert.cbCertificateData = cert.size();
             c.cert.pPrivateKeyData = key.constData();
             c.cert.cbPrivateKeyData = key.size();
         },
         0},
        {"key of another certificate",
         [](Credentials& c, const QByteArray&, const QByteArray&) {
             // Both files are readable by themselves; only the pairing is wrong.
             c.cert.pszCertificateFile = "/tmp/pki/c.crt";
             c.cert.pszPrivateKeyFile = "/tmp/pki/other.key";
         },
         -8},
        {"missing file",
         [](Credentials& c, const QByteArray&, const QByteArray&) {
             // Gives the same -8 as a mismatched key or a wrong PFX password, so the result code
             // does not tell these causes apart.
             c.cert.pszCertificateFile = "/tmp/pki/none.crt";
             c.cert.pszPrivateKeyFile = "/tmp/pki/c.key";
         },
         -8},
        {"pfx with a wrong password",
         [](Credentials& c, const QByteArray&, const QByteArray&) {
             c.cert.pszPfxFile = "/tmp/pki/c.pfx";
             c.cert.pszKeyPassword = "wrong";
         },
         -8},
        {"named certificate",
         [](Credentials& c, const QByteArray&, const QByteArray&) {
             c.cert.pszNamedCertificate = "client";
         },
         -4},
        {"certificate file alone",
         [](Credentials& c, const QByteArray&, const QByteArray&) {
             // An incomplete record gives -2, in contrast to -8 for material that was named
             // completely but could not be used.
             c.cert.pszCertificateFile = "/tmp/pki/c.crt";
         },
         -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Credentials in = zeroed();
        in.CredentialType = CREDTYPE_CERTIFICATE;
        c.fill(in, certPem, keyPem);
        Credentials out;
        EXPECT_EQ(ProcessCredentials(&in, &out), c.rc);
        if (c.rc != 0) {
            // out was not initialised before the call, so the zeros come from ProcessCredentials.
            // After a failure there is nothing to release.
            EXPECT_TRUE(allZero(out));
            continue;
        }
        ASSERT_EQ(out.CredentialType, CREDTYPE_PUBLIC_KEY);
        ASSERT_NE(out.key.pPublicKey, nullptr);
        // The opposite of the borrowed context in the test above: this one was loaded by
        // ProcessCredentials and belongs to the record.
        EXPECT_EQ(out.key.bBorrowed, 0u);
        EXPECT_TRUE(out.key.pPublicKey->HasPrivateKey());
        EXPECT_EQ(out.key.pPublicKey->GetAlgorithm(), wzsrv::crypto::kAlgEcP384);
        ClearCredentials(&out); // frees the context (ASan would see a leak otherwise)
        EXPECT_TRUE(allZero(out));
    }
}

// Saves a record over an existing file, reads it back, then loads hand-written files to fix what
// the reader tolerates and which errors it reports.
TEST(Credentials, FileWriteAndRead)
{
    ZUVO_REQUIRE_SANDBOX();
    const char* path = "/tmp/creds.txt";
    // An existing file open to everyone ends up private too.
    writeFile(path, "old");
    chmod(path, 0644);

    Credentials in = zeroed();
    in.CredentialType = CREDTYPE_USER_PASSWORD;
    in.user.pszUserName = "admin";
    in.user.pszPassword = "pa=ss word";
    ASSERT_EQ(SaveCredentialsToFile(&in, path), 0);
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const QList<QByteArray> lines = readFile(path).split('\n');
    // split() returns an empty fifth element behind the last line feed, which is how the closing
    // line end is checked.
    ASSERT_EQ(lines.size(), 5) << "four lines, each ended by a line feed";
    EXPECT_EQ(lines[0], QByteArray("# Management processor credentials"));
    EXPECT_EQ(lines[1], QByteArray("credfmt=encoded"));
    ASSERT_TRUE(lines[2].startsWith("user="));
    ASSERT_TRUE(lines[3].startsWith("password="));
    EXPECT_EQ(lines[4], QByteArray());
    // The prefixes are cut by length, 5 for "user=" and 9 for "password=". Splitting at '=' would
    // not do, because Base64 may end in that character.
    EXPECT_EQ(decoded(lines[2].mid(5).constData()), "admin");
    EXPECT_EQ(decoded(lines[3].mid(9).constData()), "pa=ss word");
    EXPECT_FALSE(readFile(path).contains("pa=ss")) << "no password in clear";
    EXPECT_TRUE(QDir("/tmp").entryList({"creds.txt.*"}, QDir::Files).isEmpty())
        << "no temporary file left";

    Credentials loaded;
    // The record is zeroed before the first load, and ClearCredentials brings it back to zero
    // between the later ones.
    memset(&loaded, 0, sizeof loaded);
    ASSERT_EQ(LoadCredentialsFromFile(&loaded, path), 0);
    EXPECT_EQ(loaded.CredentialType, CREDTYPE_USER_PASSWORD_ENCODED);
    EXPECT_EQ(decoded(loaded.user.pszPassword), "pa=ss word");
    ClearCredentials(&loaded);

    // A plain file with comments, blanks, CRLF line ends and unknown directives.
    writeFile("/tmp/plain.txt", "; comment\r\n  # another\r\n\r\nCREDFMT = Plain\r\n"
                                "user = admin  \r\nbogus=1\r\nno separator\r\n"
                                "Password=top secret \r\n");
    // Directive names match in any letter case, and spaces around names and values are trimmed
    // while the one inside "top secret" stays. The unknown directive and the line without a
    // separator are skipped and do not fail the load.
    ASSERT_EQ(LoadCredentialsFromFile(&loaded, "/tmp/plain.txt"), 0);
    // Loading does not encode anything: the type says that the texts are plain, and
    // ProcessCredentials below makes the encoded forms.
    EXPECT_EQ(loaded.CredentialType, CREDTYPE_USER_PASSWORD);
    EXPECT_STREQ(loaded.user.pszUserName, "admin");
    EXPECT_STREQ(loaded.user.pszPassword, "top secret");
    Credentials processed;
    ASSERT_EQ(ProcessCredentials(&loaded, &processed), 0);
    EXPECT_EQ(processed.CredentialType, CREDTYPE_USER_PASSWORD_ENCODED);
    EXPECT_EQ(decoded(processed.user.pszPassword), "top secret");
    ClearCredentials(&processed);
    ClearCredentials(&loaded);

    // There is no credfmt line here, and the values are taken as they stand. The last line also
    // needs no line end.
    writeFile("/tmp/cr.txt", "user=a\rpassword=b");
    ASSERT_EQ(LoadCredentialsFromFile(&loaded, "/tmp/cr.txt"), 0) << "CR-only line ends";
    EXPECT_STREQ(loaded.user.pszUserName, "a");
    EXPECT_STREQ(loaded.user.pszPassword, "b");
    ClearCredentials(&loaded);

    writeFile("/tmp/useronly.txt", "user=admin\n");
    // A file that can be read but lacks the password gives -16, an absent file -1.
    EXPECT_EQ(LoadCredentialsFromFile(&loaded, "/tmp/useronly.txt"), -16);
    EXPECT_TRUE(allZero(loaded));
    EXPECT_EQ(LoadCredentialsFromFile(&loaded, "/tmp/absent.txt"), -1);
    // Loads the same file but returns the mapped code: -16 becomes 71, as in the table of
    // ProcessingByType.
    EXPECT_EQ(NexoLoadCredentials(&loaded, "/tmp/useronly.txt"), 71);

    Credentials cert = zeroed();
    cert.CredentialType = CREDTYPE_CERTIFICATE;
    // Certificate records cannot be saved to a file; the refusal must not leave one behind either.
    EXPECT_EQ(SaveCredentialsToFile(&cert, "/tmp/cert.txt"), -16);
    EXPECT_FALSE(QFile::exists("/tmp/cert.txt"));
    EXPECT_EQ(SaveCredentialsToFile(&in, "/nonexistent-dir/creds.txt"), -1);
}

// ParseCredentials gets argc and argv by address. On success it puts a new vector without the
// credential switches into argv, which the caller frees; on failure argv keeps the caller's
// vector.
TEST(Credentials, SwitchParser)
{
    {
        Args a{"prog", "--user", "admin", "-x", "--pw", "secret"};
        int argc = a.argc();
        char** argv = a.ptrs.data();
        Credentials r;
        ASSERT_EQ(ParseCredentials(&r, &argc, &argv, 0), 0);
        // The unknown switch "-x" and the program name stay, in their old order, for the caller's
        // own parsing.
        EXPECT_EQ(toList(argc, argv), (QStringList{"prog", "-x"}));
        EXPECT_EQ(argv[argc], nullptr);
        EXPECT_EQ(r.CredentialType, CREDTYPE_USER_PASSWORD);
        // The record must hold its own copies, since the argument texts are overwritten with X by
        // now.
        EXPECT_STREQ(r.user.pszUserName, "admin");
        EXPECT_STREQ(r.user.pszPassword, "secret");
        // The value is blanked in place at its full length, five characters for "admin" and six
        // for "secret".
        EXPECT_EQ(a.storage[2], "XXXXX");
        EXPECT_EQ(a.storage[5], "XXXXXX");
        FreeIfNotNull(argv);
        ClearCredentials(&r);
    }
    {
        // One hyphen is not a switch under flag 0x1.
        Args a{"prog", "-u", "admin", "--P", "pw"};
        int argc = a.argc();
        char** argv = a.ptrs.data();
        Credentials r;
        // "--P" and its value are still consumed under the flag, in upper case and shortened. A
        // password without a user name is no error at this stage.
        ASSERT_EQ(ParseCredentials(&r, &argc, &argv, PARSECRED_NO_SINGLE_HYPHEN), 0);
        EXPECT_EQ(toList(argc, argv), (QStringList{"prog", "-u", "admin"}));
        // "-u" was not taken as a switch, so its neighbour is not a secret and stays readable.
        EXPECT_EQ(a.storage[2], "admin");
        FreeIfNotNull(argv);
        ClearCredentials(&r);
    }
    {
        // Encoded chosen first: the values are taken as already encoded.
        char* user = EncodeCredentialString("admin");
        char* pw = EncodeCredentialString("pw");
        Args a{"prog", "--enc", "--vexauser", user, "--vexapw", pw};
        int argc = a.argc();
        char** argv = a.ptrs.data();
        Credentials r;
        ASSERT_EQ(ParseCredentials(&r, &argc, &argv, 0), 0);
        EXPECT_EQ(r.CredentialType, CREDTYPE_USER_PASSWORD_ENCODED);
        // Args holds copies, so user is intact for this comparison whatever the parser does to the
        // argument text.
        EXPECT_STREQ(r.user.pszUserName, user);
        Credentials p;
        ASSERT_EQ(ProcessCredentials(&r, &p), 0);
        // One decode gives the plain password back. Had the parser or ProcessCredentials encoded
        // the text again, another encoded text would appear here.
        EXPECT_EQ(decoded(p.user.pszPassword), "pw");
        ClearCredentials(&p);
        ClearCredentials(&r);
        FreeIfNotNull(argv);
        WipeCredentialString(user);
        WipeCredentialString(pw);
    }
    {
        Args a{"prog", "--cert", "c.pem", "--key", "k.pem", "--kp", "pass"};
        int argc = a.argc();
        char** argv = a.ptrs.data();
        Credentials r;
        ASSERT_EQ(ParseCredentials(&r, &argc, &argv, 0), 0);
        EXPECT_EQ(r.CredentialType, CREDTYPE_CERTIFICATE);
        EXPECT_STREQ(r.cert.pszCertificateFile, "c.pem");
        EXPECT_STREQ(r.cert.pszKeyPassword, "pass");
        // The key password is blanked like a login password.
        EXPECT_EQ(a.storage[6], "XXXX");
        FreeIfNotNull(argv);
        ClearCredentials(&r);
    }

    const std::string token96(96, 't');
    const std::string token97(97, 't');
    // -15 stands for switches that contradict each other or leave the set incomplete, -14 for a
    // switch without its value, -2 for a bad value and -1 for an unreadable file. A certificate
    // without a key is -15 here, but -2 when such a record reaches ProcessCredentials directly.
    struct {
        const char* name;
        Args args;
        int rc;
        uint32_t type;
    } cases[] = {
        {"96-character token", Args{"prog", "--st", token96.c_str()}, 0, CREDTYPE_SESSION_TOKEN},
        {"97-character token", Args{"prog", "--st", token97.c_str()}, -2, 0},
        {"certificate without key", Args{"prog", "--cert", "c.pem"}, -15, 0},
        {"pfx with certificate", Args{"prog", "--pfx", "a.pfx", "--cert", "c.pem"}, -15, 0},
        {"user then certificate", Args{"prog", "--user", "u", "--cert", "c.pem"}, -15, 0},
        {"user then nosec", Args{"prog", "--user", "u", "--nosec"}, -15, 0},
        {"nosec", Args{"prog", "--NoSec"}, 0, CREDTYPE_NONE},
        {"smart card", Args{"prog", "--cac"}, 0, CREDTYPE_SMART_CARD},
        {"value missing", Args{"prog", "--user"}, -14, 0},
        {"bad format", Args{"prog", "--credfmt", "rot13"}, -2, 0},
        {"plain after encoded", Args{"prog", "--enc", "--credfmt", "plain"}, -15, 0},
        {"credential file missing", Args{"prog", "--credfile", "/nonexistent.txt"}, -1, 0},
    };
    // Taken by reference, because a copied case would carry pointers into the strings of the
    // original.
    for (auto& c : cases) {
        int argc = c.args.argc();
        char** original = c.args.ptrs.data();
        char** argv = original;
        Credentials r;
        EXPECT_EQ(ParseCredentials(&r, &argc, &argv, 0), c.rc) << c.name;
        // r is not initialised here, so a type of 0 after an error shows that the parser fills the
        // record on failure too, and ClearCredentials can follow in both cases.
        EXPECT_EQ(r.CredentialType, c.type) << c.name;
        if (c.rc == 0) {
            // Only "prog" is left: the switch and its value have both been removed.
            EXPECT_EQ(argc, 1) << c.name;
            FreeIfNotNull(argv);
        } else {
            EXPECT_EQ(argv, original) << c.name << ": the caller's vector stays";
        }
        ClearCredentials(&r);
    }
}
