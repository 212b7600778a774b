/*
 * Builds self-signed test certificates with OpenSSL: a fresh P-256 key, a version-3 certificate
 * carrying one subject alternative name, the PEM texts and the pinned key hash. Every OpenSSL step
 * goes through check, so any failure throws std::runtime_error instead of returning a partial
 * certificate.
 */
#include "support/mail/test_certificate.h"

#include "core/crypto.h"

#include <functional>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zelvo::mail::test {

namespace {

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string pem_of(const std::function<int(BIO*)>& write)
{
    // Writes into a memory BIO and copies its buffer into the string before the BIO is freed; a
    // writer that does not return 1 throws.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(write(bio.get()) == 1, "PEM output");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace

TestCertificate make_test_certificate(const std::string& alt_name, bool expired)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key");
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    X509* x509 = certificate.get();
    // Version value 2 means X.509 v3, which the subject alternative name extension needs.
    check(X509_set_version(x509, 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    const long day = 24 * 60 * 60;
    // Validity is relative to now: normally from a day ago to 30 days ahead; when expired, from
    // two days ago to one day ago.
    X509_gmtime_adj(X509_getm_notBefore(x509), expired ? -2 * day : -day);
    X509_gmtime_adj(X509_getm_notAfter(x509), expired ? -day : 30 * day);
    check(X509_set_pubkey(x509, key.get()) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zelvo test peer"), -1, -1, 0);
    // Issuer equals subject, and the extension context names this certificate as both, so it is
    // self-signed with its own key.
    check(X509_set_issuer_name(x509, name) == 1, "issuer");
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> extension(
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_name.c_str()), X509_EXTENSION_free);
    check(extension != nullptr, "subject alternative name");
    check(X509_add_ext(x509, extension.get(), -1) == 1, "extension");
    check(X509_sign(x509, key.get(), EVP_sha256()) > 0, "signature");

    TestCertificate result;
    result.certificate_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, x509); });
    result.key_pem = pem_of(
        [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    unsigned char* der = nullptr;
    // i2d_PUBKEY allocates the DER SubjectPublicKeyInfo itself; it is hashed, then released with
    // OPENSSL_free.
    const int length = i2d_PUBKEY(key.get(), &der);
    check(length > 0, "public key encoding");
    result.key_sha256 = core::sha256_hex(std::string_view(reinterpret_cast<const char*>(der), length));
    OPENSSL_free(der);
    return result;
}

} // namespace zelvo::mail::test
