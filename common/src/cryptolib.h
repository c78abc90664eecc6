// The crypto library the agent loads at run time: its handle and the functions taken from it by
// name. The pointers are filled once by CGlobal::loadOpenSslLibrary and only read afterwards.
//
// The library is never linked at build time, so its types are declared here as opaque structures
// under the library's own tags; the signatures are those of its 1.0 and 1.1 interfaces, which the
// 3.x libraries keep.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdio>
#include <functional>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;
typedef struct engine_st ENGINE;
typedef struct rsa_st RSA;
typedef struct aes_key_st AES_KEY;
typedef int pem_password_cb(char* buf, int size, int rwflag, void* userdata);

// The library's key type of RSA keys (EVP_PKEY_assign).
constexpr int kEvpPkeyRsa = 6;

extern void* g_cryptoLibrary;

// Table of the functions the agent needs, in lookup order.
extern int (*g_OpenSSL_fptr_AES_set_decrypt_key)(const unsigned char*, int, AES_KEY*);
extern int (*g_OpenSSL_fptr_AES_set_encrypt_key)(const unsigned char*, int, AES_KEY*);
extern void (*g_OpenSSL_fptr_AES_cbc_encrypt)(const unsigned char*, unsigned char*, size_t,
                                              const AES_KEY*, unsigned char*, int);
extern RSA* (*g_OpenSSL_fptr_RSA_new)();
extern RSA* (*g_OpenSSL_fptr_PEM_read_RSA_PUBKEY)(FILE*, RSA**, pem_password_cb*, void*);
extern RSA* (*g_OpenSSL_fptr_PEM_read_RSAPublicKey)(FILE*, RSA**, pem_password_cb*, void*);
extern EVP_PKEY* (*g_OpenSSL_fptr_EVP_PKEY_new)();
extern int (*g_OpenSSL_fptr_EVP_PKEY_assign)(EVP_PKEY*, int, void*);
// EVP_MD_CTX_create, or EVP_MD_CTX_new of the libraries that renamed it.
extern EVP_MD_CTX* (*g_OpenSSL_fptr_EVP_MD_CTX_create)();
extern const EVP_MD* (*g_OpenSSL_fptr_EVP_sha512)();
extern int (*g_OpenSSL_fptr_EVP_DigestUpdate)(EVP_MD_CTX*, const void*, size_t);
extern int (*g_OpenSSL_fptr_EVP_DigestVerifyInit)(EVP_MD_CTX*, EVP_PKEY_CTX**, const EVP_MD*,
                                                  ENGINE*, EVP_PKEY*);
extern int (*g_OpenSSL_fptr_EVP_DigestVerifyFinal)(EVP_MD_CTX*, const unsigned char*, size_t);
extern int (*g_OpenSSL_fptr_EVP_DigestInit_ex)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
extern int (*g_OpenSSL_fptr_EVP_VerifyFinal)(EVP_MD_CTX*, const unsigned char*, unsigned int,
                                             EVP_PKEY*);
// EVP_CIPHER_CTX_init, or EVP_CIPHER_CTX_reset of the libraries that made the context opaque
// (the result of reset is not looked at, so one pointer serves both).
extern int (*g_OpenSSL_fptr_EVP_CIPHER_CTX_init)(EVP_CIPHER_CTX*);
// Only looked up when EVP_CIPHER_CTX_init is absent; then every context comes from it.
extern EVP_CIPHER_CTX* (*g_OpenSSL_fptr_EVP_CIPHER_CTX_new)();
extern int (*g_OpenSSL_fptr_EVP_EncryptInit_ex)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*,
                                                const unsigned char*, const unsigned char*);
extern int (*g_OpenSSL_fptr_EVP_DecryptInit_ex)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*,
                                                const unsigned char*, const unsigned char*);
extern const EVP_CIPHER* (*g_OpenSSL_fptr_EVP_aes_256_cbc)();
extern const EVP_CIPHER* (*g_OpenSSL_fptr_EVP_aes_128_cbc)();
extern int (*g_OpenSSL_fptr_EVP_EncryptUpdate)(EVP_CIPHER_CTX*, unsigned char*, int*,
                                               const unsigned char*, int);
extern int (*g_OpenSSL_fptr_EVP_DecryptUpdate)(EVP_CIPHER_CTX*, unsigned char*, int*,
                                               const unsigned char*, int);

// Optional functions, resolved after the table when present; each use has a fallback when one
// is missing (a library without them still loads).
// Switches the library's own padding off: the AES forms pad themselves, and a library that
// holds the last block back for padding removal would keep it from block-sized decryption.
extern int (*g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding)(EVP_CIPHER_CTX*, int);
// Releases a context from EVP_CIPHER_CTX_new.
extern void (*g_OpenSSL_fptr_EVP_CIPHER_CTX_free)(EVP_CIPHER_CTX*);
// Releases what a context in storage of the caller's holds (libraries with EVP_CIPHER_CTX_init).
extern int (*g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup)(EVP_CIPHER_CTX*);
// EVP_MD_CTX_destroy, or EVP_MD_CTX_free of the libraries that renamed it.
extern void (*g_OpenSSL_fptr_EVP_MD_CTX_destroy)(EVP_MD_CTX*);
extern void (*g_OpenSSL_fptr_EVP_PKEY_free)(EVP_PKEY*);
extern void (*g_OpenSSL_fptr_RSA_free)(RSA*);

// Looks a library function up by name: its address, or null with the reason in error.
using CryptoSymbolLookup = std::function<void*(const char* name, QString& error)>;
// Fills the table above through lookup, in its order and with its fallbacks; false, logged,
// when a needed function is missing (the table may then be partly filled: clear it). The
// loader runs it over each candidate library.
bool resolveCryptoFunctionTable(const CryptoSymbolLookup& lookup);
void clearCryptoFunctionTable();
