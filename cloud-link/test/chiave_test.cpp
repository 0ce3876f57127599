/*
 * Tests the agent's key code: deterministic P-256 signatures checked against published vectors,
 * fresh ephemeral identities whose signatures repeat for the same message, and a public-key PEM
 * that OpenSSL reads back into a key that verifies them. Base64 decoding is checked to be strict
 * about padding and leftover bits.
 */
#include <cloud_link/chiave.hpp>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

namespace cloud_link::chiave {
namespace {

// Reads two hex digits per byte; an odd trailing digit is ignored, and a non-hex pair makes stoi
// throw.
std::vector<cripto::Byte> esa(std::string_view h) {
    std::vector<cripto::Byte> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<cripto::Byte>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// The decoded bytes are copied into a zeroed 32-byte array.
cripto::Byte32 esa32(std::string_view h) {
    cripto::Byte32 a{};
    const auto v = esa(h);
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

// RFC 6979, appendix A.2.5: P-256 with SHA-256.
TEST(FirmaDeterministica, VettoriDellRfc6979) {
    // From a fixed scalar, the public point and each signature must equal the vectors, the
    // signature being r followed by s.
    auto id = IdentitaEffimera::da_scalare(esa32("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->pubblica().x(), esa32("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"));
    EXPECT_EQ(id->pubblica().y(), esa32("7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299"));
    struct Vettore {
        std::string messaggio, r, s;
    } vettori[] = {
        {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    for (const auto& v : vettori) {
        const auto firma = id->firma(cripto::byte_di(v.messaggio));
        EXPECT_EQ(std::vector<cripto::Byte>(firma.begin(), firma.end()), esa(v.r + v.s)) << v.messaggio;
        EXPECT_TRUE(id->pubblica().verifica(cripto::byte_di(v.messaggio), firma));
    }
    EXPECT_EQ(IdentitaEffimera::da_scalare(cripto::Byte32{}), nullptr);
}

TEST(IdentitaEffimera, ChiaviNuoveFirmeStabiliEPemLeggibile) {
    auto a = identita_effimera();
    auto b = identita_effimera();
    ASSERT_TRUE(a && b);
    // Two calls must give different keys, so each identity is freshly generated.
    EXPECT_NE((*a)->pem_pubblica(), (*b)->pem_pubblica());

    FirmatarioEffimero firmatario(*a);
    const std::string m = "tolva-dtls-v1 qualcosa";
    auto f1 = firmatario.firma(cripto::byte_di(m));
    auto f2 = firmatario.firma(cripto::byte_di(m));
    ASSERT_TRUE(f1 && f2);
    // Same key, same message, same signature: signing is deterministic.
    EXPECT_EQ(*f1, *f2);

    // The PEM decodes, through OpenSSL's own reader, to the 91-byte SubjectPublicKeyInfo.
    const std::string& pem = (*a)->pem_pubblica();
    EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_TRUE(pem.ends_with("\n-----END PUBLIC KEY-----\n"));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(k, nullptr);
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_PUBKEY allocates the DER buffer itself, which OPENSSL_free
    // releases.
    const int n = i2d_PUBKEY(k, &der);
    EXPECT_EQ(n, 91);
    auto chiave = cripto::ChiavePubblica::da_spki(std::span<const cripto::Byte>(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    EVP_PKEY_free(k);
    ASSERT_TRUE(chiave);
    EXPECT_TRUE(chiave->verifica(cripto::byte_di(m), *f1));
    // A changed message must fail against the same signature.
    EXPECT_FALSE(chiave->verifica(cripto::byte_di(m + "!"), *f1));
}

TEST(Base64, RigorosoSuPaddingEBitFinali) {
    EXPECT_EQ(cripto::base64(cripto::byte_di("ab")), "YWI=");
    EXPECT_TRUE(cripto::da_base64("YWI="));
    // Each is refused: a missing pad, nonzero leftover bits, a pad in the middle, spaces, and one
    // pad too many.
    for (const char* rifiutato : {"YWI", "YWJ=", "YW=I", "Y W I=", "YWI=="})
        EXPECT_FALSE(cripto::da_base64(rifiutato)) << rifiutato;
    EXPECT_TRUE(cripto::da_base64url("YWI"));
    // The URL-safe form refuses padding and reads "-" and "_" as digits.
    EXPECT_FALSE(cripto::da_base64url("YWI="));
    EXPECT_FALSE(cripto::da_base64url("YWJ"));
    EXPECT_EQ(cripto::da_base64url("-_8")->size(), 2u);
}

}  // namespace
}  // namespace cloud_link::chiave
