// Run-time binding to the system's OpenSSL. The library is never linked at build time: the first
// user finds libssl, resolves the functions below into one table of pointers and starts OpenSSL
// once for the process. The OpenSSL types are opaque here, so no OpenSSL header is needed either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Opaque OpenSSL types (only ever handled through pointers).
struct bio_st;
struct bio_method_st;
struct evp_md_st;
struct evp_md_ctx_st;
struct evp_cipher_st;
struct evp_cipher_ctx_st;
struct hmac_ctx_st;
struct evp_pkey_st;
struct evp_pkey_ctx_st;
struct engine_st;
struct x509_st;
struct X509_name_st;
struct X509_VERIFY_PARAM_st;
struct x509_store_st;
struct x509_store_ctx_st;
struct PKCS12_st;
struct rsa_st;
struct ec_key_st;
struct ec_group_st;
struct ec_point_st;
struct bignum_ctx;
struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct ossl_init_settings_st;
struct stack_st_X509;

namespace wzsrv
{
namespace crypto
{

// OpenSSL constants the library uses; they are the same in the 1.0, 1.1 and 3.x interfaces.
namespace osslconst
{
constexpr int kNidSecp384r1 = 715;
constexpr int kNidMd5WithRsa = 8;
constexpr int kNidSha1WithRsa = 65;
constexpr int kNidSha256WithRsa = 668;
constexpr int kNidSha384WithRsa = 669;
constexpr int kNidSha512WithRsa = 670;
constexpr int kNidEcdsaWithSha1 = 416;
constexpr int kNidEcdsaWithSha256 = 794;
constexpr int kNidEcdsaWithSha384 = 795;
constexpr int kNidEcdsaWithSha512 = 796;
constexpr int kNidRsassaPss = 912;
constexpr int kEvpPkeyRsa = 6;                 // EVP_PKEY_RSA
constexpr int kEvpPkeyCtrlMd = 1;              // EVP_PKEY_CTRL_MD
constexpr int kEvpPkeyCtrlRsaPadding = 0x1001; // EVP_PKEY_ALG_CTRL + 1
constexpr int kRsaPkcs1Padding = 1;
constexpr int kEvpCtrlAeadSetIvLen = 0x9;
constexpr int kEvpCtrlAeadGetTag = 0x10;
constexpr int kEvpCtrlAeadSetTag = 0x11;
constexpr int kPointConversionUncompressed = 4;
constexpr int kBioCtrlInfo = 3; // BIO_CTRL_INFO: data pointer and length of a mem BIO
constexpr uint64_t kInitLoadSslAndCryptoStrings = 0x00200002;
constexpr unsigned long kNameFlagsOneLine = 0x2031F; // RFC 2253 escaping, UTF-8, ", " separators
} // namespace osslconst

using PemPasswordCallback = int (*)(char*, int, int, void*);

// One pointer per OpenSSL function, named after it. A pointer stays null when the loaded library
// lacks the function; callers test the pointers they need.
struct OpenSslFunctions {
    // random
    int (*RAND_bytes)(unsigned char*, int);
    // memory and connection BIOs
    const bio_method_st* (*BIO_s_mem)();
    const bio_method_st* (*BIO_f_buffer)();
    bio_st* (*BIO_new)(const bio_method_st*);
    bio_st* (*BIO_push)(bio_st*, bio_st*);
    bio_st* (*BIO_new_mem_buf)(const void*, int);
    bio_st* (*BIO_new_connect)(const char*);
    bio_st* (*BIO_new_ssl_connect)(ssl_ctx_st*);
    void (*BIO_ssl_shutdown)(bio_st*);
    long (*BIO_ctrl)(bio_st*, int, long, void*);
    int (*BIO_read)(bio_st*, void*, int);
    int (*BIO_write)(bio_st*, const void*, int);
    int (*BIO_gets)(bio_st*, char*, int);
    int (*BIO_puts)(bio_st*, const char*);
    int (*BIO_free)(bio_st*);
    void (*BIO_free_all)(bio_st*);
    // digests
    evp_md_ctx_st* (*EVP_MD_CTX_create)();
    void (*EVP_MD_CTX_destroy)(evp_md_ctx_st*);
    evp_md_ctx_st* (*EVP_MD_CTX_new)();
    void (*EVP_MD_CTX_free)(evp_md_ctx_st*);
    int (*EVP_MD_size)(const evp_md_st*);
    int (*EVP_MD_get_size)(const evp_md_st*);
    int (*EVP_DigestVerifyInit)(evp_md_ctx_st*, evp_pkey_ctx_st**, const evp_md_st*, engine_st*,
                                evp_pkey_st*);
    int (*EVP_DigestUpdate)(evp_md_ctx_st*, const void*, size_t);
    int (*EVP_DigestVerifyFinal)(evp_md_ctx_st*, const unsigned char*, size_t);
    int (*EVP_DigestInit_ex)(evp_md_ctx_st*, const evp_md_st*, engine_st*);
    int (*EVP_DigestFinal_ex)(evp_md_ctx_st*, unsigned char*, unsigned int*);
    const evp_md_st* (*EVP_md5)();
    const evp_md_st* (*EVP_sha1)();
    const evp_md_st* (*EVP_sha256)();
    const evp_md_st* (*EVP_sha384)();
    const evp_md_st* (*EVP_sha512)();
    // HMAC
    void (*HMAC_CTX_init)(hmac_ctx_st*);
    void (*HMAC_CTX_cleanup)(hmac_ctx_st*);
    hmac_ctx_st* (*HMAC_CTX_new)();
    void (*HMAC_CTX_free)(hmac_ctx_st*);
    int (*HMAC_Init_ex)(hmac_ctx_st*, const void*, int, const evp_md_st*, engine_st*);
    int (*HMAC_Update)(hmac_ctx_st*, const unsigned char*, size_t);
    int (*HMAC_Final)(hmac_ctx_st*, unsigned char*, unsigned int*);
    // ciphers
    void (*EVP_CIPHER_CTX_init)(evp_cipher_ctx_st*);
    int (*EVP_CIPHER_CTX_cleanup)(evp_cipher_ctx_st*);
    evp_cipher_ctx_st* (*EVP_CIPHER_CTX_new)();
    void (*EVP_CIPHER_CTX_free)(evp_cipher_ctx_st*);
    int (*EVP_CIPHER_CTX_reset)(evp_cipher_ctx_st*);
    int (*EVP_CIPHER_CTX_ctrl)(evp_cipher_ctx_st*, int, int, void*);
    int (*EVP_CipherInit_ex)(evp_cipher_ctx_st*, const evp_cipher_st*, engine_st*,
                             const unsigned char*, const unsigned char*, int);
    int (*EVP_CipherUpdate)(evp_cipher_ctx_st*, unsigned char*, int*, const unsigned char*, int);
    int (*EVP_CipherFinal_ex)(evp_cipher_ctx_st*, unsigned char*, int*);
    const evp_cipher_st* (*EVP_des_cbc)();
    const evp_cipher_st* (*EVP_des_ede_cbc)();
    const evp_cipher_st* (*EVP_des_ede3_cbc)();
    const evp_cipher_st* (*EVP_aes_256_cbc)();
    const evp_cipher_st* (*EVP_aes_256_gcm)();
    // certificates
    x509_st* (*PEM_read_bio_X509)(bio_st*, x509_st**, PemPasswordCallback, void*);
    x509_st* (*d2i_X509)(x509_st**, const unsigned char**, long);
    int (*i2d_X509)(const x509_st*, unsigned char**);
    evp_pkey_st* (*X509_get_pubkey)(x509_st*);
    void (*X509_free)(x509_st*);
    int (*X509_get_signature_nid)(const x509_st*);
    int (*X509_check_private_key)(const x509_st*, const evp_pkey_st*);
    X509_name_st* (*X509_get_issuer_name)(const x509_st*);
    X509_name_st* (*X509_get_subject_name)(const x509_st*);
    int (*X509_NAME_print_ex)(bio_st*, const X509_name_st*, int, unsigned long);
    // certificate verification
    X509_VERIFY_PARAM_st* (*X509_VERIFY_PARAM_new)();
    int (*X509_VERIFY_PARAM_set_flags)(X509_VERIFY_PARAM_st*, unsigned long);
    int (*X509_VERIFY_PARAM_set_purpose)(X509_VERIFY_PARAM_st*, int);
    int (*X509_VERIFY_PARAM_set1_host)(X509_VERIFY_PARAM_st*, const char*, size_t);
    void (*X509_VERIFY_PARAM_free)(X509_VERIFY_PARAM_st*);
    x509_store_st* (*X509_STORE_new)();
    int (*X509_STORE_load_locations)(x509_store_st*, const char*, const char*);
    int (*X509_STORE_set_default_paths)(x509_store_st*);
    int (*X509_STORE_set1_param)(x509_store_st*, const X509_VERIFY_PARAM_st*);
    void (*X509_STORE_free)(x509_store_st*);
    x509_store_ctx_st* (*X509_STORE_CTX_new)();
    int (*X509_STORE_CTX_init)(x509_store_ctx_st*, x509_store_st*, x509_st*, stack_st_X509*);
    void (*X509_STORE_CTX_set0_param)(x509_store_ctx_st*, X509_VERIFY_PARAM_st*);
    int (*X509_verify_cert)(x509_store_ctx_st*);
    int (*X509_STORE_CTX_get_error)(const x509_store_ctx_st*);
    int (*X509_STORE_CTX_get_error_depth)(const x509_store_ctx_st*);
    void (*X509_STORE_CTX_free)(x509_store_ctx_st*);
    const char* (*X509_verify_cert_error_string)(long);
    // keys
    evp_pkey_st* (*PEM_read_bio_PrivateKey)(bio_st*, evp_pkey_st**, PemPasswordCallback, void*);
    evp_pkey_st* (*d2i_PKCS8PrivateKey_bio)(bio_st*, evp_pkey_st**, PemPasswordCallback, void*);
    PKCS12_st* (*d2i_PKCS12_bio)(bio_st*, PKCS12_st**);
    int (*PKCS12_parse)(PKCS12_st*, const char*, evp_pkey_st**, x509_st**, stack_st_X509**);
    void (*PKCS12_free)(PKCS12_st*);
    evp_pkey_ctx_st* (*EVP_PKEY_CTX_new)(evp_pkey_st*, engine_st*);
    void (*EVP_PKEY_CTX_free)(evp_pkey_ctx_st*);
    void (*EVP_PKEY_free)(evp_pkey_st*);
    int (*EVP_PKEY_CTX_ctrl)(evp_pkey_ctx_st*, int, int, int, int, void*);
    int (*EVP_PKEY_size)(const evp_pkey_st*);
    int (*EVP_PKEY_get_size)(const evp_pkey_st*);
    rsa_st* (*EVP_PKEY_get1_RSA)(evp_pkey_st*);
    ec_key_st* (*EVP_PKEY_get1_EC_KEY)(evp_pkey_st*);
    int (*EVP_PKEY_encrypt_init)(evp_pkey_ctx_st*);
    int (*EVP_PKEY_encrypt)(evp_pkey_ctx_st*, unsigned char*, size_t*, const unsigned char*,
                            size_t);
    int (*EVP_PKEY_decrypt_init)(evp_pkey_ctx_st*);
    int (*EVP_PKEY_decrypt)(evp_pkey_ctx_st*, unsigned char*, size_t*, const unsigned char*,
                            size_t);
    int (*EVP_PKEY_sign_init)(evp_pkey_ctx_st*);
    int (*EVP_PKEY_sign)(evp_pkey_ctx_st*, unsigned char*, size_t*, const unsigned char*, size_t);
    int (*EVP_PKEY_verify_init)(evp_pkey_ctx_st*);
    int (*EVP_PKEY_verify)(evp_pkey_ctx_st*, const unsigned char*, size_t, const unsigned char*,
                           size_t);
    void (*RSA_free)(rsa_st*);
    int (*RSA_size)(const rsa_st*);
    // elliptic curves
    ec_key_st* (*EC_KEY_new_by_curve_name)(int);
    void (*EC_KEY_free)(ec_key_st*);
    const ec_group_st* (*EC_KEY_get0_group)(const ec_key_st*);
    const ec_point_st* (*EC_KEY_get0_public_key)(const ec_key_st*);
    int (*EC_KEY_generate_key)(ec_key_st*);
    ec_point_st* (*EC_POINT_new)(const ec_group_st*);
    void (*EC_POINT_free)(ec_point_st*);
    int (*EC_POINT_oct2point)(const ec_group_st*, ec_point_st*, const unsigned char*, size_t,
                              bignum_ctx*);
    size_t (*EC_POINT_point2oct)(const ec_group_st*, const ec_point_st*, int, unsigned char*,
                                 size_t, bignum_ctx*);
    int (*EC_GROUP_get_degree)(const ec_group_st*);
    int (*EC_GROUP_get_curve_name)(const ec_group_st*);
    int (*ECDH_compute_key)(void*, size_t, const ec_point_st*, const ec_key_st*,
                            void* (*)(const void*, size_t, void*, size_t*));
    // errors
    unsigned long (*ERR_get_error)();
    void (*ERR_error_string_n)(unsigned long, char*, size_t);
    // library set-up
    void (*OPENSSL_add_all_algorithms_conf)();
    void (*OPENSSL_add_all_algorithms_noconf)();
    int (*EVP_add_cipher)(const evp_cipher_st*);
    int (*EVP_add_digest)(const evp_md_st*);
    const char* (*SSLeay_version)(int);
    const char* (*OpenSSL_version)(int);
    int (*OPENSSL_init_ssl)(uint64_t, const ossl_init_settings_st*);
    void (*OPENSSL_config)(const char*);
    int (*SSL_library_init)();
    void (*SSL_load_error_strings)();
    const ssl_method_st* (*SSLv23_client_method)();
    const ssl_method_st* (*TLS_client_method)();
    // TLS
    ssl_ctx_st* (*SSL_CTX_new)(const ssl_method_st*);
    long (*SSL_CTX_ctrl)(ssl_ctx_st*, int, long, void*);
    int (*SSL_CTX_set_cipher_list)(ssl_ctx_st*, const char*);
    void (*SSL_CTX_set_verify)(ssl_ctx_st*, int, int (*)(int, x509_store_ctx_st*));
    void (*SSL_CTX_set_verify_depth)(ssl_ctx_st*, int);
    void (*SSL_CTX_free)(ssl_ctx_st*);
    ssl_st* (*SSL_new)(ssl_ctx_st*);
    int (*SSL_get_error)(const ssl_st*, int);
    long (*SSL_ctrl)(ssl_st*, int, long, void*);
    int (*SSL_use_certificate)(ssl_st*, x509_st*);
    int (*SSL_use_PrivateKey)(ssl_st*, evp_pkey_st*);
    int (*SSL_connect)(ssl_st*);
    x509_st* (*SSL_get_peer_certificate)(const ssl_st*);
    x509_st* (*SSL_get1_peer_certificate)(const ssl_st*);
    long (*SSL_get_verify_result)(const ssl_st*);
    int (*SSL_read)(ssl_st*, void*, int);
    int (*SSL_write)(ssl_st*, const void*, int);
    int (*SSL_shutdown)(ssl_st*);
    void (*SSL_set_connect_state)(ssl_st*);
    void (*SSL_free)(ssl_st*);
};

// The process-wide table, filled by Initialize. Use only after EnsureInitialized() == 0.
extern OpenSslFunctions ossl;

struct ImportRow {
    const char* name; // the OpenSSL symbol; null ends the table
    bool optional;
    void** ppFunction; // the table pointer that receives it
};
extern const ImportRow ImportTable[];

// True when the bound library speaks the 3.x interface (major version 3 or later): the size and
// peer-certificate functions changed names there. Decided from the major version, so that 3.1
// and later are not mistaken for an older interface.
bool IsOpenSsl3Interface();
// Major version number parsed from an OpenSSL version text ("OpenSSL 3.0.22 ..." → 3); 0 when
// the text holds none.
int ParseOpenSslMajorVersion(const char* versionText);

// Candidate libssl paths from a "ldconfig -p" listing: the 64-bit libssl.so entries, highest
// major version first (the order in which they are tried).
std::vector<std::string> SslLibraryCandidates(const std::string& ldconfigListing);

// The row check of Initialize over the table as it is now: false when a required function is
// missing, except the size and peer-certificate functions the given interface level lacks.
bool CheckImportTable(int majorVersion, const char* versionText);

// Binds the table and starts OpenSSL; only EnsureInitialized calls it.
bool Initialize();

// Starts the module once per process: 0 when it is ready, else -1 (for good).
int EnsureInitialized();

} // namespace crypto
} // namespace wzsrv
