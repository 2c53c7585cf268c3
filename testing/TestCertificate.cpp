/*
 * Makes a self-signed certificate: the subject name is also the issuer, the same key signs it, and
 * the PEM text is copied into pem before the memory BIO is freed.
 */
#include "testing/TestCertificate.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <random>
#include <stdexcept>

namespace velmo::test {

TestCertificate::TestCertificate(const std::string& subjectAltNames) {
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    if (!key || !certificate) throw std::runtime_error("could not make a test certificate");
    // Value 2 is X.509 version 3, which extensions such as subject alternative names need.
    X509_set_version(certificate, 2);
    // Masked to 31 bits so the serial fits a positive long.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(std::random_device{}() & 0x7FFFFFFF));
    // Valid from an hour back, so a slightly behind clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velmo loopback"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // An unparsable names string gives null, and the certificate is signed without the extension.
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, subjectAltNames.c_str())) {
        X509_add_ext(certificate, san, -1);
        X509_EXTENSION_free(san);
    }
    X509_sign(certificate, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);
}

TestCertificate::~TestCertificate() {
    X509_free(certificate);
    EVP_PKEY_free(key);
}

}  // namespace velmo::test
