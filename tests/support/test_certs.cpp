/*
 * Builds a certificate chain in memory with OpenSSL, a self-signed CA and a server certificate
 * signed by its key, and returns both with their keys as PEM text; a separate helper puts text in
 * a new temporary file. A certificate gets its subject, issuer and extensions before X509_sign,
 * because the signature covers them. The CA is finished first, since the server certificate takes
 * its issuer name and authority key identifier from it.
 */
#include "support/test_certs.hpp"

#include <unistd.h>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace test_support {

namespace {

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  // X509_add_ext stores its own copy, so this one still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before BIO_free.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Both offsets count from now, so the validity spans 25 hours in all.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

}  // namespace

TestCerts make_test_certs() {
  EVP_PKEY* ca_key = new_key();
  X509* ca_cert = new_cert(ca_key, "ostrel test CA", 1);
  X509_set_issuer_name(ca_cert, X509_get_subject_name(ca_cert));
  add_ext(ca_cert, ca_cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca_cert, ca_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca_cert, ca_cert, NID_subject_key_identifier, "hash");
  X509_sign(ca_cert, ca_key, EVP_sha256());

  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "localhost", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca_cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  add_ext(cert, ca_cert, NID_subject_key_identifier, "hash");
  // Taken from the CA's subject key identifier, so ca_cert must already carry that extension.
  add_ext(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
  X509_sign(cert, ca_key, EVP_sha256());

  TestCerts out{{to_pem(ca_cert), to_pem(ca_key)}, {to_pem(cert), to_pem(key)}};
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca_cert);
  EVP_PKEY_free(ca_key);
  return out;
}

std::string write_temp_file(std::string path_template, std::string_view contents) {
  // mkstemp replaces the X's in this by-value copy, which then holds the real name and is
  // returned.
  int fd = ::mkstemp(path_template.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ssize_t written = ::write(fd, contents.data(), contents.size());
  ::close(fd);
  // A short write counts as a failure too, and the partial file is removed.
  if (written != static_cast<ssize_t>(contents.size())) {
    ::unlink(path_template.c_str());
    throw std::runtime_error("write failed");
  }
  return path_template;
}

}  // namespace test_support
