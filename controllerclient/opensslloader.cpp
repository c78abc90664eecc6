/*
 * Binds OpenSSL at run time: it finds a libssl with dlopen, fills the global function table ossl
 * by name, checks that the set of functions is usable, then runs the library's own start-up.
 * EnsureInitialized is the once-only entry; it runs Initialize, which goes through LocateLibrary,
 * the symbol lookup, CheckImportTable, CheckRequiredPairs and StartOpenSsl in that order, each
 * step relying on the one before. Calls through ossl are valid only after EnsureInitialized has
 * returned 0, and entries marked optional in ImportTable may still be null then.
 */
#include "opensslloader.h"

#include "debuglog.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so that ldconfig runs with this process's environment.
extern char** environ;

namespace wzsrv
{
namespace crypto
{

// Shared by the whole process and filled by Initialize. A name the loaded library does not export
// leaves its member null, so optional members need a null test before a call.
OpenSslFunctions ossl;

// Builds the lookup name and the target address from the same token, so the two cannot drift
// apart. The cast lets one loop store dlsym results into members of different function pointer
// types.
#define ROW(fn, opt)                                                                               \
    {                                                                                              \
#fn, opt, reinterpret_cast < void**>(&ossl.fn)                                             \
    }

// False in the second column makes a missing function fatal, except for the renamed functions that
// CheckImportTable excuses by version. True tolerates its absence, though CheckRequiredPairs still
// demands certain combinations. The null name at the end stops the loops that walk the table.
const ImportRow ImportTable[] = {
    ROW(RAND_bytes, false),
    ROW(BIO_s_mem, false),
    ROW(BIO_f_buffer, false),
    ROW(BIO_new, false),
    ROW(BIO_push, false),
    ROW(BIO_new_mem_buf, false),
    ROW(BIO_new_connect, false),
    ROW(BIO_new_ssl_connect, false),
    ROW(BIO_ssl_shutdown, false),
    ROW(BIO_ctrl, false),
    ROW(BIO_read, false),
    ROW(BIO_write, false),
    ROW(BIO_gets, false),
    ROW(BIO_puts, false),
    ROW(BIO_free, false),
    ROW(BIO_free_all, false),
    ROW(EVP_MD_CTX_create, true),
    ROW(EVP_MD_CTX_destroy, true),
    ROW(EVP_MD_CTX_new, true),
    ROW(EVP_MD_CTX_free, true),
    ROW(EVP_MD_size, false),
    ROW(EVP_MD_get_size, false),
    ROW(EVP_DigestVerifyInit, false),
    ROW(EVP_DigestUpdate, false),
    ROW(EVP_DigestVerifyFinal, false),
    ROW(EVP_DigestInit_ex, false),
    ROW(EVP_DigestFinal_ex, false),
    ROW(EVP_md5, false),
    ROW(EVP_sha1, false),
    ROW(EVP_sha256, false),
    ROW(EVP_sha384, false),
    ROW(EVP_sha512, false),
    ROW(HMAC_CTX_init, true),
    ROW(HMAC_CTX_cleanup, true),
    ROW(HMAC_CTX_new, true),
    ROW(HMAC_CTX_free, true),
    ROW(HMAC_Init_ex, false),
    ROW(HMAC_Update, false),
    ROW(HMAC_Final, false),
    ROW(EVP_CIPHER_CTX_init, true),
    ROW(EVP_CIPHER_CTX_cleanup, true),
    ROW(EVP_CIPHER_CTX_new, true),
    ROW(EVP_CIPHER_CTX_free, true),
    ROW(EVP_CIPHER_CTX_reset, true),
    ROW(EVP_CIPHER_CTX_ctrl, false),
    ROW(EVP_CipherInit_ex, false),
    ROW(EVP_CipherUpdate, false),
    ROW(EVP_CipherFinal_ex, false),
    ROW(EVP_des_cbc, false),
    ROW(EVP_des_ede_cbc, false),
    ROW(EVP_des_ede3_cbc, false),
    ROW(EVP_aes_256_cbc, false),
    ROW(EVP_aes_256_gcm, false),
    ROW(PEM_read_bio_X509, false),
    ROW(d2i_X509, false),
    ROW(i2d_X509, false),
    ROW(X509_get_pubkey, false),
    ROW(X509_free, false),
    ROW(X509_get_signature_nid, true),
    ROW(X509_check_private_key, true),
    ROW(X509_get_issuer_name, true),
    ROW(X509_get_subject_name, true),
    ROW(X509_NAME_print_ex, true),
    ROW(X509_VERIFY_PARAM_new, true),
    ROW(X509_VERIFY_PARAM_set_flags, true),
    ROW(X509_VERIFY_PARAM_set_purpose, true),
    ROW(X509_VERIFY_PARAM_set1_host, true),
    ROW(X509_VERIFY_PARAM_free, true),
    ROW(X509_STORE_new, true),
    ROW(X509_STORE_load_locations, true),
    ROW(X509_STORE_set_default_paths, true),
    ROW(X509_STORE_set1_param, true),
    ROW(X509_STORE_free, true),
    ROW(X509_STORE_CTX_new, true),
    ROW(X509_STORE_CTX_init, true),
    ROW(X509_STORE_CTX_set0_param, true),
    ROW(X509_verify_cert, true),
    ROW(X509_STORE_CTX_get_error, true),
    ROW(X509_STORE_CTX_get_error_depth, true),
    ROW(X509_STORE_CTX_free, true),
    ROW(X509_verify_cert_error_string, true),
    ROW(PEM_read_bio_PrivateKey, false),
    ROW(d2i_PKCS8PrivateKey_bio, false),
    ROW(d2i_PKCS12_bio, false),
    ROW(PKCS12_parse, false),
    ROW(PKCS12_free, false),
    ROW(EVP_PKEY_CTX_new, false),
    ROW(EVP_PKEY_CTX_free, false),
    ROW(EVP_PKEY_free, false),
    ROW(EVP_PKEY_CTX_ctrl, false),
    ROW(EVP_PKEY_size, false),
    ROW(EVP_PKEY_get_size, false),
    ROW(EVP_PKEY_get1_RSA, false),
    ROW(EVP_PKEY_get1_EC_KEY, false),
    ROW(EVP_PKEY_encrypt_init, false),
    ROW(EVP_PKEY_encrypt, false),
    ROW(EVP_PKEY_decrypt_init, false),
    ROW(EVP_PKEY_decrypt, false),
    ROW(EVP_PKEY_decrypt, false),
    ROW(EVP_PKEY_decrypt, false),
    ROW(EVP_PKEY_sign_init, false),
    ROW(EVP_PKEY_sign, false),
    ROW(EVP_PKEY_verify_init, false),
    ROW(EVP_PKEY_verify, false),
    ROW(RSA_free, false),
    ROW(RSA_size, false),
    ROW(EC_KEY_new_by_curve_name, false),
    ROW(EC_KEY_free, false),
    ROW(EC_KEY_get0_group, false),
    ROW(EC_KEY_get0_public_key, false),
    ROW(EC_KEY_generate_key, false),
    ROW(EC_POINT_new, false),
    ROW(EC_POINT_free, false),
    ROW(EC_POINT_oct2point, false),
    ROW(EC_POINT_point2oct, false),
    ROW(EC_GROUP_get_degree, false),
    ROW(EC_GROUP_get_curve_name, false),
    ROW(ECDH_compute_key, false),
    ROW(ERR_get_error, false),
    ROW(ERR_error_string_n, false),
    ROW(OPENSSL_add_all_algorithms_conf, true),
    ROW(OPENSSL_add_all_algorithms_noconf, true),
    ROW(EVP_add_cipher, true),
    ROW(EVP_add_digest, true),
    ROW(SSLeay_version, true),
    ROW(OpenSSL_version, true),
    ROW(OPENSSL_init_ssl, true),
    ROW(OPENSSL_config, true),
    ROW(SSL_library_init, true),
    ROW(SSL_load_error_strings, true),
    ROW(SSLv23_client_method, true),
    ROW(TLS_client_method, true),
    ROW(SSL_CTX_new, false),
    ROW(SSL_CTX_ctrl, false),
    ROW(SSL_CTX_set_cipher_list, false),
    ROW(SSL_CTX_set_verify, false),
    ROW(SSL_CTX_set_verify_depth, false),
    ROW(SSL_CTX_free, false),
    ROW(SSL_new, false),
    ROW(SSL_get_error, false),
    ROW(SSL_ctrl, false),
    ROW(SSL_use_certificate, false),
    ROW(SSL_use_PrivateKey, false),
    ROW(SSL_connect, false),
    ROW(SSL_get_peer_certificate, false),
    ROW(SSL_get1_peer_certificate, false),
    ROW(SSL_get_verify_result, false),
    ROW(SSL_read, false),
    ROW(SSL_write, false),
    ROW(SSL_shutdown, false),
    ROW(SSL_set_connect_state, false),
    ROW(SSL_free, false),
    {nullptr, false, nullptr},
};

#undef ROW

namespace
{

// Stays 0 until Initialize has read the version text, and also when that text holds no digit; 0 is
// treated like any release before 3.
int g_majorVersion = 0;

// Debian's multiarch directory: tried when the loader cache names no libssl at all.
const char* const kMultiarchFallbacks[] = {
    "/usr/lib/x86_64-linux-gnu/libssl.so.3",
    "/usr/lib/x86_64-linux-gnu/libssl.so.1.1",
};

// Runs "/sbin/ldconfig -p" with an argument list and returns its standard output (bounded).
bool ReadLoaderCache(std::string& out)
{
    // Both ends are close-on-exec, so the child keeps only the copy that adddup2 makes on its
    // standard output, and programs started by other threads do not hold the pipe open.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Writable arrays, because argv takes non-const char pointers. The full path is given since
    // posix_spawn does not search PATH.
    char arg0[] = "/sbin/ldconfig";
    char arg1[] = "-p";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, arg0, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before reading; otherwise the pipe would never report end
    // of file and the loop below would hang.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    // The cache listing is a few hundred kilobytes at most; more is not a loader cache.
    constexpr size_t kMaxListing = 16 * 1024 * 1024;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Past the limit the loop goes on reading but discards the data, so the child never blocks
        // on a full pipe and can exit. The test precedes the append, so the result may exceed the
        // limit by less than one buffer.
        if (out.size() < kMaxListing)
            out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Reaps the child so that no zombie remains, retrying when a signal interrupts the wait. The
    // exit status is not consulted: true means the child was started, and the listing may still be
    // empty.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// Sort key of a candidate: its third dot-separated field read as a number (a path
// ".../libssl.so.3" gives 3, ".../libssl.so.1.1" gives 1.1, ".../libssl.so" 0).
double VersionKey(const std::string& path)
{
    // Skips two dots to reach the third field. With fewer than two dots, as in a plain
    // "libssl.so", the key is 0, which sorts last.
    size_t pos = 0;
    for (int field = 1; field < 3; ++field) {
        pos = path.find('.', pos);
        if (pos == std::string::npos)
            return 0.0;
        ++pos;
    }
    std::string rest = path.substr(pos);
    size_t i = 0;
    while (i < rest.size() && (isdigit(static_cast<unsigned char>(rest[i])) != 0))
        ++i;
    // Takes in one fractional part at most, so "1.1" is read whole, while a further dot and
    // whatever follows it are left out of the number.
    if (i < rest.size() && rest[i] == '.') {
        size_t j = i + 1;
        while (j < rest.size() && (isdigit(static_cast<unsigned char>(rest[j])) != 0))
            ++j;
        i = j;
    }
    return i == 0 ? 0.0 : strtod(rest.substr(0, i).c_str(), nullptr);
}

// Returns an open handle that the caller owns, or null after closing a library that loads but
// fails the symbol probe.
void* OpenCandidate(const std::string& path)
{
    WZE_LOG(10, "crypto::Initialize: Checking %s\n", path.c_str());
    void* h = dlopen(path.c_str(), RTLD_LAZY);
    if (h == nullptr) {
        WZE_LOG(10, "crypto::Initialize: Invalid file\n");
        return nullptr;
    }
    // RAND_bytes belongs to libcrypto, and dlsym on a handle also searches the library's
    // dependencies. Finding it shows that libcrypto came along with this libssl, which the table
    // lookup in Initialize depends on.
    if (dlsym(h, "RAND_bytes") == nullptr) {
        WZE_LOG(10, "crypto::Initialize: Incorrect library\n");
        dlclose(h);
        return nullptr;
    }
    WZE_LOG(10, "crypto::Initialize: Found OpenSSL shared library\n");
    return h;
}

// Tries the plain name first, then the loader cache's candidates from the highest version down,
// and returns the first handle that opens, or null.
void* LocateLibrary()
{
    // A hit here is returned without the RAND_bytes probe; its symbols are first examined by
    // CheckImportTable.
    void* h = dlopen("libssl.so", RTLD_LAZY);
    if (h != nullptr)
        return h;
    WZE_LOG(10, "crypto::Initialize: Attempting to locate OpenSSL shared library\n");
    std::string listing;
    if (!ReadLoaderCache(listing)) {
        WZE_LOG(2, "crypto::Initialize: Can't load the OpenSSL shared library\n");
        return nullptr;
    }
    std::vector<std::string> candidates = SslLibraryCandidates(listing);
    // The fixed paths serve only when the listing was read but named no match. If ldconfig could
    // not be started, the function has already returned null.
    if (candidates.empty())
        candidates.assign(std::begin(kMultiarchFallbacks), std::end(kMultiarchFallbacks));
    for (const std::string& path : candidates) {
        h = OpenCandidate(path);
        if (h != nullptr)
            return h;
    }
    WZE_LOG(2, "crypto::Initialize: Can't load the OpenSSL shared library\n");
    return nullptr;
}

bool IsRow(const ImportRow& row, const char* name)
{
    return strcmp(row.name, name) == 0;
}

} // namespace

// Reads the pointers Initialize has just stored, so it must run after the lookup loop. It does not
// stop at the first missing function, so the log names each one. False means at least one required
// function is missing with no version excuse.
bool CheckImportTable(int majorVersion, const char* version)
{
    bool ok = true;
    const bool v3 = majorVersion >= 3;
    for (const ImportRow* row = ImportTable; row->name != nullptr; ++row) {
        const bool resolved = *row->ppFunction != nullptr;
        if (resolved || row->optional) {
            WZE_LOG(8,
                    "crypto::Initialize: ImportTable:name - %s, ImportTable:optional - %d, "
                    "ImportTable:ppFunction - %d\n",
                    row->name, row->optional ? 1 : 0, resolved ? 1 : 0);
            continue;
        }
        WZE_LOG(2, "crypto::Initialize: Can't import %s\n", row->name);
        // OpenSSL 3 renamed these three functions, and the table lists both spellings as required.
        // Only the spelling foreign to the loaded version is excused: with major version 3 a
        // missing EVP_MD_size is ignored but a missing EVP_MD_get_size fails, and with 1 it is the
        // other way round.
        if (v3 && (IsRow(*row, "EVP_MD_size") || IsRow(*row, "EVP_PKEY_size") ||
                   IsRow(*row, "SSL_get_peer_certificate"))) {
            WZE_LOG(8, "crypto::Initialize: Ignoring import error because %s is deprecated in %s\n",
                    row->name, version);
        } else if (!v3 && (IsRow(*row, "EVP_MD_get_size") || IsRow(*row, "EVP_PKEY_get_size") ||
                           IsRow(*row, "SSL_get1_peer_certificate"))) {
            WZE_LOG(8,
                    "crypto::Initialize: Ignoring import error because the method %s is not "
                    "applicable for OpenSSL version %s\n",
                    row->name, version);
        } else {
            WZE_LOG(8,
                    "crypto::Initialize: Ignoring import error because %s is deprecated in %s "
                    "and ok value is %d\n",
                    row->name, version, 0);
            ok = false;
        }
    }
    return ok;
}

namespace
{

// Covers what single optional flags cannot express: one complete set of alternatives must exist.
// Half of each pair is not enough, since an object made by one family has to be released by its
// own counterpart.
bool CheckRequiredPairs()
{
    // StartOpenSsl calls the two older functions without a null test when OPENSSL_init_ssl is
    // absent, so this check has to pass first.
    if (ossl.OPENSSL_init_ssl == nullptr &&
        (ossl.SSL_library_init == nullptr || ossl.SSL_load_error_strings == nullptr)) {
        WZE_LOG(2, "crypto::Initialize: Must have OPENSSL_init_ssl or SSL_library_init\n");
        return false;
    }
    if (!(ossl.EVP_MD_CTX_new && ossl.EVP_MD_CTX_free) &&
        !(ossl.EVP_MD_CTX_create && ossl.EVP_MD_CTX_destroy)) {
        WZE_LOG(2, "crypto::Initialize: Must have EVP_MD_CTX new/free or create/destroy\n");
        return false;
    }
    if (!(ossl.HMAC_CTX_new && ossl.HMAC_CTX_free) &&
        !(ossl.HMAC_CTX_init && ossl.HMAC_CTX_cleanup)) {
        WZE_LOG(2, "crypto::Initialize: Must have HMAC_CTX new/free or init/cleanup\n");
        return false;
    }
    if (!(ossl.EVP_CIPHER_CTX_new && ossl.EVP_CIPHER_CTX_free) &&
        !(ossl.EVP_CIPHER_CTX_init && ossl.EVP_CIPHER_CTX_cleanup)) {
        WZE_LOG(2, "crypto::Initialize: Must have EVP_CIPHER_CTX new/free or init/cleanup\n");
        return false;
    }
    if (ossl.TLS_client_method == nullptr && ossl.SSLv23_client_method == nullptr) {
        WZE_LOG(2, "crypto::Initialize: Must have TLS_client_method or SSLv23_client_method\n");
        return false;
    }
    return true;
}

// Runs only after both checks have passed, and calls required functions without testing them.
// Older and newer start-up calls are chosen by which pointers resolved, not by version number.
void StartOpenSsl()
{
    if (ossl.OPENSSL_init_ssl != nullptr) {
        ossl.OPENSSL_init_ssl(osslconst::kInitLoadSslAndCryptoStrings, nullptr);
    } else {
        ossl.SSL_library_init();
        ossl.SSL_load_error_strings();
    }
    if (ossl.OPENSSL_config != nullptr)
        ossl.OPENSSL_config(nullptr);
    if (ossl.OPENSSL_add_all_algorithms_conf != nullptr) {
        ossl.OPENSSL_add_all_algorithms_conf();
    } else if (ossl.OPENSSL_add_all_algorithms_noconf != nullptr) {
        ossl.OPENSSL_add_all_algorithms_noconf();
    } else {
        // Reached when neither bulk registration function is exported. Only the ciphers and
        // digests that ImportTable imports are registered; their getters are required rows, so
        // they are non-null here.
        if (ossl.EVP_add_cipher != nullptr) {
            ossl.EVP_add_cipher(ossl.EVP_des_cbc());
            ossl.EVP_add_cipher(ossl.EVP_des_ede_cbc());
            ossl.EVP_add_cipher(ossl.EVP_des_ede3_cbc());
            ossl.EVP_add_cipher(ossl.EVP_aes_256_cbc());
            ossl.EVP_add_cipher(ossl.EVP_aes_256_gcm());
        }
        if (ossl.EVP_add_digest != nullptr) {
            ossl.EVP_add_digest(ossl.EVP_md5());
            ossl.EVP_add_digest(ossl.EVP_sha1());
            ossl.EVP_add_digest(ossl.EVP_sha256());
            ossl.EVP_add_digest(ossl.EVP_sha384());
            ossl.EVP_add_digest(ossl.EVP_sha512());
        }
    }
}

// Written only inside the call_once in EnsureInitialized, which also makes the value visible to
// threads that waited there.
bool g_ready = false;
std::once_flag g_once;

} // namespace

// Reads the first run of digits in the text: "OpenSSL 1.1" gives 1 because atoi stops at the dot.
// Null or text without a digit gives 0.
int ParseOpenSslMajorVersion(const char* versionText)
{
    if (versionText == nullptr)
        return 0;
    for (const char* p = versionText; *p != '\0'; ++p) {
        if (isdigit(static_cast<unsigned char>(*p)) != 0)
            return atoi(p);
    }
    return 0;
}

// Meaningful only after initialization; before that it answers false whatever library will be
// loaded.
bool IsOpenSsl3Interface()
{
    return g_majorVersion >= 3;
}

// Turns the text of "ldconfig -p" into library paths in the order they should be tried. Returns an
// empty list when nothing matches, which sends LocateLibrary to its fixed paths.
std::vector<std::string> SslLibraryCandidates(const std::string& listing)
{
    std::vector<std::string> paths;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        // The 64-bit entries naming a libssl.so file: "x86-64" and, after it, "libssl.so".
        const size_t arch = line.find("x86-64");
        // The search resumes after the six characters of the tag, so the match must lie in the
        // path part and not just in the name at the start of the line. The directory spelling
        // "x86_64" has an underscore and does not count as the tag.
        if (arch == std::string::npos || line.find("libssl.so", arch + 6) == std::string::npos)
            continue;
        // Keeps what follows the last arrow: "libssl.so.3 (libc6,x86-64) => /usr/lib/libssl.so.3"
        // becomes "/usr/lib/libssl.so.3". A line without an arrow is kept whole.
        const size_t arrow = line.rfind(" => ");
        if (arrow != std::string::npos)
            line = line.substr(arrow + 4);
        if (!line.empty() && line.size() <= 4094)
            paths.push_back(line);
    }
    // Highest version first; equal keys in reverse text order, as a reversed numeric sort does.
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        const double ka = VersionKey(a);
        const double kb = VersionKey(b);
        // Paths ending in .so.3, .so.1.1 and .so get keys 3, 1.1 and 0 and are tried in that
        // order. On equal keys "/usr/lib/libssl.so.3" comes before "/lib/libssl.so.3", because the
        // greater text goes first.
        if (ka != kb)
            return ka > kb;
        return a > b;
    });
    return paths;
}

// Holds no lock and no once-guard of its own; EnsureInitialized supplies both. On failure ossl may
// be partly filled, so callers must go by the result and not by single pointers.
bool Initialize()
{
    bool ok = false;
    void* handle = LocateLibrary();
    if (handle != nullptr) {
        // libcrypto's symbols come through libssl's own dependency.
        for (const ImportRow* row = ImportTable; row->name != nullptr; ++row)
            *row->ppFunction = dlsym(handle, row->name);

        // The version function has an older and a newer name, both optional. With neither, the
        // text is empty and the major version 0, so the import check applies the rules for
        // releases before 3.
        const char* version = nullptr;
        if (ossl.OpenSSL_version != nullptr)
            version = ossl.OpenSSL_version(0);
        else if (ossl.SSLeay_version != nullptr)
            version = ossl.SSLeay_version(0);
        if (version == nullptr)
            version = "";
        WZE_LOG(8, "crypto::Initialize: Using %s version\n", version);
        g_majorVersion = ParseOpenSslMajorVersion(version);

        // The order matters: the pair check runs only once the required imports are there, and
        // OpenSSL code is started only when both pass.
        ok = CheckImportTable(g_majorVersion, version) && CheckRequiredPairs();
        if (ok)
            StartOpenSsl();
        // The handle stays open for the life of the process either way: a failed start is final.
    }
    WZE_LOG(8, "crypto::Initialize: return value %d\n", ok ? 1 : 0);
    return ok;
}

// Returns 0 when the library is ready, -1 otherwise. Concurrent first callers wait until the one
// running Initialize is done. After a failed start, later calls do not try again; each logs the
// failure and returns -1.
int EnsureInitialized()
{
    std::call_once(g_once, [] {
        g_ready = false;
        if (Initialize()) {
            WZE_LOG(8, "crypto::Initialize: Cryptography module ready\n");
            g_ready = true;
        }
    });
    if (!g_ready) {
        WZE_LOG(2, "crypto::Initialize: Cryptography module initialization failed\n");
        return -1;
    }
    return 0;
}

} // namespace crypto
} // namespace wzsrv
