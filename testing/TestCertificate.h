#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace velmo::test {

// A fresh self-signed certificate with its P-256 key, valid for a day, for the names given in
// OpenSSL's subject-alternative-name form ("IP:127.0.0.1,DNS:localhost"). A client that trusts
// `pem` as an authority accepts it for those names.
class TestCertificate {
public:
    explicit TestCertificate(const std::string& subjectAltNames = "IP:127.0.0.1,DNS:localhost");
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::string pem;
};

}  // namespace velmo::test
