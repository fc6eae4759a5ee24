// The plain C interface of libzedod_tls.so: the OpenSSL functions this
// program calls (its own TLS connections, Asio's TLS streams, release
// signature checks), behind a table of pointers to them, so that only the
// runs that use TLS load libssl and libcrypto. Both sides include this
// header; the module exports zedod_tls_api() and nothing else. Only
// OpenSSL's own C types cross.
//
// The program calls these functions by their OpenSSL names: openssl_calls.cpp
// defines each one as a call through the table, so code written against
// OpenSSL (Asio's included) needs no change. A name missing from the list
// fails the program's link, which names it.
#pragma once

#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bumped whenever the list below changes; the loader refuses another version.
#define ZEDOD_TLS_API_VERSION 1

// X(return type, name, (parameters), (arguments)) for each function.
// clang-format off
#define ZEDOD_TLS_FUNCTIONS(X) \
  X(long, BIO_ctrl, (BIO* p0, int p1, long p2, void* p3), (p0, p1, p2, p3)) \
  X(size_t, BIO_ctrl_pending, (BIO* p0), (p0)) \
  X(int, BIO_free, (BIO* p0), (p0)) \
  X(int, BIO_new_bio_pair, (BIO** p0, size_t p1, BIO** p2, size_t p3), (p0, p1, p2, p3)) \
  X(BIO*, BIO_new_file, (const char* p0, const char* p1), (p0, p1)) \
  X(BIO*, BIO_new_mem_buf, (const void* p0, int p1), (p0, p1)) \
  X(int, BIO_read, (BIO* p0, void* p1, int p2), (p0, p1, p2)) \
  X(int, BIO_write, (BIO* p0, const void* p1, int p2), (p0, p1, p2)) \
  X(void, CRYPTO_free, (void* p0, const char* p1, int p2), (p0, p1, p2)) \
  X(void, DH_free, (DH* p0), (p0)) \
  X(void, ERR_clear_error, (), ()) \
  X(void, ERR_error_string_n, (unsigned long p0, char* p1, size_t p2), (p0, p1, p2)) \
  X(unsigned long, ERR_get_error, (), ()) \
  X(unsigned long, ERR_peek_error, (), ()) \
  X(unsigned long, ERR_peek_last_error, (), ()) \
  X(const char*, ERR_reason_error_string, (unsigned long p0), (p0)) \
  X(int, EVP_DigestVerify, (EVP_MD_CTX* p0, const unsigned char* p1, size_t p2, const unsigned char* p3, size_t p4), (p0, p1, p2, p3, p4)) \
  X(int, EVP_DigestVerifyInit, (EVP_MD_CTX* p0, EVP_PKEY_CTX** p1, const EVP_MD* p2, ENGINE* p3, EVP_PKEY* p4), (p0, p1, p2, p3, p4)) \
  X(void, EVP_MD_CTX_free, (EVP_MD_CTX* p0), (p0)) \
  X(EVP_MD_CTX*, EVP_MD_CTX_new, (), ()) \
  X(void, EVP_PKEY_free, (EVP_PKEY* p0), (p0)) \
  X(EVP_PKEY*, EVP_PKEY_new_raw_public_key, (int p0, ENGINE* p1, const unsigned char* p2, size_t p3), (p0, p1, p2, p3)) \
  X(void, GENERAL_NAMES_free, (GENERAL_NAMES* p0), (p0)) \
  X(int, OPENSSL_sk_num, (const OPENSSL_STACK* p0), (p0)) \
  X(void*, OPENSSL_sk_value, (const OPENSSL_STACK* p0, int p1), (p0, p1)) \
  X(DH*, PEM_read_bio_DHparams, (BIO* p0, DH** p1, pem_password_cb* p2, void* p3), (p0, p1, p2, p3)) \
  X(EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO* p0, EVP_PKEY** p1, pem_password_cb* p2, void* p3), (p0, p1, p2, p3)) \
  X(RSA*, PEM_read_bio_RSAPrivateKey, (BIO* p0, RSA** p1, pem_password_cb* p2, void* p3), (p0, p1, p2, p3)) \
  X(X509*, PEM_read_bio_X509, (BIO* p0, X509** p1, pem_password_cb* p2, void* p3), (p0, p1, p2, p3)) \
  X(X509*, PEM_read_bio_X509_AUX, (BIO* p0, X509** p1, pem_password_cb* p2, void* p3), (p0, p1, p2, p3)) \
  X(void, RSA_free, (RSA* p0), (p0)) \
  X(uint64_t, SSL_CTX_clear_options, (SSL_CTX* p0, uint64_t p1), (p0, p1)) \
  X(long, SSL_CTX_ctrl, (SSL_CTX* p0, int p1, long p2, void* p3), (p0, p1, p2, p3)) \
  X(void, SSL_CTX_free, (SSL_CTX* p0), (p0)) \
  X(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* p0), (p0)) \
  X(pem_password_cb*, SSL_CTX_get_default_passwd_cb, (SSL_CTX* p0), (p0)) \
  X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX* p0), (p0)) \
  X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* p0, int p1), (p0, p1)) \
  X(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* p0), (p0)) \
  X(int, SSL_CTX_get_verify_mode, (const SSL_CTX* p0), (p0)) \
  X(int, SSL_CTX_load_verify_locations, (SSL_CTX* p0, const char* p1, const char* p2), (p0, p1, p2)) \
  X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* p0), (p0)) \
  X(void, SSL_CTX_set_default_passwd_cb, (SSL_CTX* p0, pem_password_cb* p1), (p0, p1)) \
  X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX* p0, void* p1), (p0, p1)) \
  X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX* p0), (p0)) \
  X(int, SSL_CTX_set_ex_data, (SSL_CTX* p0, int p1, void* p2), (p0, p1, p2)) \
  X(uint64_t, SSL_CTX_set_options, (SSL_CTX* p0, uint64_t p1), (p0, p1)) \
  X(void, SSL_CTX_set_verify, (SSL_CTX* p0, int p1, SSL_verify_cb p2), (p0, p1, p2)) \
  X(void, SSL_CTX_set_verify_depth, (SSL_CTX* p0, int p1), (p0, p1)) \
  X(int, SSL_CTX_use_PrivateKey, (SSL_CTX* p0, EVP_PKEY* p1), (p0, p1)) \
  X(int, SSL_CTX_use_PrivateKey_file, (SSL_CTX* p0, const char* p1, int p2), (p0, p1, p2)) \
  X(int, SSL_CTX_use_RSAPrivateKey, (SSL_CTX* p0, RSA* p1), (p0, p1)) \
  X(int, SSL_CTX_use_RSAPrivateKey_file, (SSL_CTX* p0, const char* p1, int p2), (p0, p1, p2)) \
  X(int, SSL_CTX_use_certificate, (SSL_CTX* p0, X509* p1), (p0, p1)) \
  X(int, SSL_CTX_use_certificate_ASN1, (SSL_CTX* p0, int p1, const unsigned char* p2), (p0, p1, p2)) \
  X(int, SSL_CTX_use_certificate_chain_file, (SSL_CTX* p0, const char* p1), (p0, p1)) \
  X(int, SSL_CTX_use_certificate_file, (SSL_CTX* p0, const char* p1, int p2), (p0, p1, p2)) \
  X(int, SSL_accept, (SSL* p0), (p0)) \
  X(int, SSL_connect, (SSL* p0), (p0)) \
  X(long, SSL_ctrl, (SSL* p0, int p1, long p2, void* p3), (p0, p1, p2, p3)) \
  X(void, SSL_free, (SSL* p0), (p0)) \
  X(X509_VERIFY_PARAM*, SSL_get0_param, (SSL* p0), (p0)) \
  X(SSL_CTX*, SSL_get_SSL_CTX, (const SSL* p0), (p0)) \
  X(int, SSL_get_error, (const SSL* p0, int p1), (p0, p1)) \
  X(void*, SSL_get_ex_data, (const SSL* p0, int p1), (p0, p1)) \
  X(int, SSL_get_ex_data_X509_STORE_CTX_idx, (), ()) \
  X(int, SSL_get_shutdown, (const SSL* p0), (p0)) \
  X(SSL_verify_cb, SSL_get_verify_callback, (const SSL* p0), (p0)) \
  X(int, SSL_get_verify_mode, (const SSL* p0), (p0)) \
  X(long, SSL_get_verify_result, (const SSL* p0), (p0)) \
  X(SSL*, SSL_new, (SSL_CTX* p0), (p0)) \
  X(int, SSL_read, (SSL* p0, void* p1, int p2), (p0, p1, p2)) \
  X(int, SSL_read_ex, (SSL* p0, void* p1, size_t p2, size_t* p3), (p0, p1, p2, p3)) \
  X(int, SSL_set1_host, (SSL* p0, const char* p1), (p0, p1)) \
  X(void, SSL_set_bio, (SSL* p0, BIO* p1, BIO* p2), (p0, p1, p2)) \
  X(int, SSL_set_ex_data, (SSL* p0, int p1, void* p2), (p0, p1, p2)) \
  X(int, SSL_set_fd, (SSL* p0, int p1), (p0, p1)) \
  X(void, SSL_set_verify, (SSL* p0, int p1, SSL_verify_cb p2), (p0, p1, p2)) \
  X(void, SSL_set_verify_depth, (SSL* p0, int p1), (p0, p1)) \
  X(int, SSL_shutdown, (SSL* p0), (p0)) \
  X(int, SSL_write, (SSL* p0, const void* p1, int p2), (p0, p1, p2)) \
  X(int, SSL_write_ex, (SSL* p0, const void* p1, size_t p2, size_t* p3), (p0, p1, p2, p3)) \
  X(const SSL_METHOD*, TLS_client_method, (), ()) \
  X(const SSL_METHOD*, TLS_method, (), ()) \
  X(const SSL_METHOD*, TLS_server_method, (), ()) \
  X(ASN1_STRING*, X509_NAME_ENTRY_get_data, (const X509_NAME_ENTRY* p0), (p0)) \
  X(X509_NAME_ENTRY*, X509_NAME_get_entry, (const X509_NAME* p0, int p1), (p0, p1)) \
  X(int, X509_NAME_get_index_by_NID, (const X509_NAME* p0, int p1, int p2), (p0, p1, p2)) \
  X(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* p0), (p0)) \
  X(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* p0), (p0)) \
  X(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* p0, int p1), (p0, p1)) \
  X(int, X509_STORE_add_cert, (X509_STORE* p0, X509* p1), (p0, p1)) \
  X(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM* p0, const char* p1), (p0, p1)) \
  X(int, X509_check_host, (X509* p0, const char* p1, size_t p2, unsigned int p3, char** p4), (p0, p1, p2, p3, p4)) \
  X(int, X509_check_ip_asc, (X509* p0, const char* p1, unsigned int p2), (p0, p1, p2)) \
  X(void, X509_free, (X509* p0), (p0)) \
  X(void*, X509_get_ext_d2i, (const X509* p0, int p1, int* p2, int* p3), (p0, p1, p2, p3)) \
  X(X509_NAME*, X509_get_subject_name, (const X509* p0), (p0)) \
  X(const char*, X509_verify_cert_error_string, (long p0), (p0)) \
  X(EVP_PKEY*, d2i_PrivateKey_bio, (BIO* p0, EVP_PKEY** p1), (p0, p1)) \
  X(RSA*, d2i_RSAPrivateKey_bio, (BIO* p0, RSA** p1), (p0, p1))
// clang-format on

typedef struct ZedodTlsApi {
  // The number the loader checks before the program uses the pointers. Module and program each
  // compile ZEDOD_TLS_API_VERSION into their own side: the module puts it here, the program puts
  // it in the spec it passes to LoadModule. It has to stay the first member, because its position
  // then stays the same however the list changes and it can be read from a module built with
  // another list. Without a matching number the pointers below must not be used, since one
  // function inserted in the list moves each later pointer one place on.
  int version;
// Turns one list entry into a pointer member with the function's own name and type. For X(int,
// SSL_read, (SSL* p0, void* p1, int p2), (p0, p1, p2)) it gives int(*SSL_read) (SSL* p0, void* p1,
// int p2); and leaves args unused. The parentheses around the name are needed: without them the
// line would declare a function instead of a pointer. args is for the forwarding macro in
// openssl_calls.cpp, which builds return OpenSslTable().SSL_read (p0, p1, p2); from the same
// entry, so both lists of an entry must name the same parameters in the same order.
#define ZEDOD_TLS_MEMBER(ret, name, params, args) ret(*name) params;
  // One member per list entry, in list order. tls_module.cpp expands the same list into designated
  // initialisers such as .SSL_read = &::SSL_read, and C++ requires those in the order of the
  // members, so both have to come from this list. Assigning the address also makes the compiler
  // compare each entry's signature with OpenSSL's own declaration: a wrong return or parameter
  // type stops the module from building. OpenSSL names that are macros need no entry, only the
  // function beneath them: SSL_CTX_set_min_proto_version, for one, expands to SSL_CTX_ctrl, and
  // SSL_set_tlsext_host_name to SSL_ctrl.
  ZEDOD_TLS_FUNCTIONS(ZEDOD_TLS_MEMBER)
#undef ZEDOD_TLS_MEMBER
} ZedodTlsApi;

// The module's entry point, looked up by name at run time. C linkage keeps the symbol equal to the
// string in kTlsModule.entry, so a rename has to change both. The returned table is a
// function-local static constant in the module: each call gives the same pointer, the caller must
// not free or change it, and it holds good only while the module stays loaded. Api() keeps the
// pointer for the rest of the process and the forwarding functions fetch it through Api() on each
// call, so unloading the module would leave them calling through a dangling table.
const ZedodTlsApi* zedod_tls_api(void);

#ifdef __cplusplus
}
#endif
