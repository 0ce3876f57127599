// The machine key: custody over the candidates, signatures the openssl tool accepts, the PEM text.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <identita_win/chiave.hpp>

#include "aiuto.hpp"

using namespace identita_win;
namespace nc = piattaforma::chiavi;
namespace fs = std::filesystem;

namespace {

class Chiave : public ConCartelle {
protected:
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before the caller goes on.
    void scrivi(const fs::path& p, std::string_view testo) { std::ofstream(p, std::ios::binary) << testo; }

    // openssl dgst wants the DER form of the signature.
    std::string der(const Firma& f) {
        ECDSA_SIG* sig = ECDSA_SIG_new();
        // Firma holds r then s as two 32-byte big-endian halves, 64 bytes in all. BN_bin2bn turns
        // each half into a BIGNUM, and ECDSA_SIG_set0 takes ownership of both, so freeing sig
        // frees them too.
        ECDSA_SIG_set0(sig, BN_bin2bn(f.data(), 32, nullptr), BN_bin2bn(f.data() + 32, 32, nullptr));
        unsigned char* p = nullptr;
        // With *p null, i2d_ECDSA_SIG allocates the output itself and returns its length; that
        // buffer must be released with OPENSSL_free.
        const int n = i2d_ECDSA_SIG(sig, &p);
        std::string out(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
        OPENSSL_free(p);
        ECDSA_SIG_free(sig);
        return out;
    }
    // Writes key, message and DER signature into the test root and lets the openssl tool verify a
    // SHA-256 ECDSA signature. Exit status 0 means verified; any other status, including a failure
    // to run the tool, reads as false.
    bool openssl_verifica(const std::string& pem, std::string_view messaggio, const Firma& firma) {
        scrivi(radice_ / "pub.pem", pem);
        scrivi(radice_ / "msg", messaggio);
        scrivi(radice_ / "sig.der", der(firma));
        const std::string comando = "openssl dgst -sha256 -verify " + (radice_ / "pub.pem").string() + " -signature " +
                                    (radice_ / "sig.der").string() + " " + (radice_ / "msg").string() + " >/dev/null 2>&1";
        return std::system(comando.c_str()) == 0;
    }
};

// Here no TPM provider opens, so custody over CUSTODI falls to the software provider. It keeps the
// reason in motivo and logs exactly one warning, whose first field names the TPM provider.
TEST_F(Chiave, SenzaTpmLaCustodiaPassaAlSoftwareConUnSoloAvviso) {
    auto c = chiave::custodisci(NOME_CHIAVE_DISPOSITIVO, CUSTODI);
    ASSERT_TRUE(c) << c.error().testo();
    EXPECT_TRUE(c->software);
    EXPECT_EQ(c->chiave.provider(), PROVIDER_SOFTWARE);
    ASSERT_TRUE(c->motivo);
    EXPECT_TRUE(c->motivo->starts_with(
        "Microsoft Platform Crypto Provider: apro il provider Microsoft Platform Crypto Provider: Impossibile trovare"))
        << *c->motivo;
    EXPECT_TRUE(c->motivo->ends_with("(0x8028400f)")) << *c->motivo;

    const auto eventi = log_->eventi();
    ASSERT_EQ(eventi.size(), 1u);
    EXPECT_EQ(eventi[0].livello, comune::registro::Livello::Warn);
    EXPECT_EQ(eventi[0].target, "identita_win::chiave");
    EXPECT_EQ(eventi[0].messaggio, "custode non disponibile");
    EXPECT_EQ(std::get<std::string>(eventi[0].campi.at(0).valore), PROVIDER_TPM);

    auto pem = chiave_pubblica::pem_pubblica(c->chiave);
    ASSERT_TRUE(pem);
    // The 178 bytes are built like this: the 27-byte header line with its newline, 64 base64
    // characters plus a newline, the remaining 60 plus a newline, and the 25-byte footer line. The
    // 91 DER bytes encode to 124 base64 characters, which is 64 + 60.
    EXPECT_EQ(pem->size(), 178u);
    EXPECT_TRUE(pem->starts_with("-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE")) << *pem;
    EXPECT_EQ(pem->find('\n', 27), 27u + 64);
    EXPECT_EQ(pem->find('\n', 92), 92u + 60);
    EXPECT_TRUE(pem->ends_with("\n-----END PUBLIC KEY-----\n"));

    const std::string messaggio = "tolva-enroll-v1 un messaggio di qualunque lunghezza";
    auto firma = chiave::firma(c->chiave, messaggio);
    ASSERT_TRUE(firma) << firma.error().testo();
    EXPECT_TRUE(openssl_verifica(*pem, messaggio, *firma));
    // Appending one byte to the message must make the same signature fail, which shows that the
    // check depends on the message.
    EXPECT_FALSE(openssl_verifica(*pem, messaggio + "!", *firma));
    // 64 bytes round up to 22 groups of three, and 22 × 4 = 88 base64 characters, padding
    // included.
    EXPECT_EQ(base64(*firma).size(), 88u);

    // Opening again finds the same key: same public point, never a new one.
    auto ancora = chiave::custodisci(NOME_CHIAVE_DISPOSITIVO, CUSTODI);
    ASSERT_TRUE(ancora);
    EXPECT_EQ(chiave_pubblica::pem_pubblica(ancora->chiave).value(), *pem);
    auto aperta = chiave::apri(NOME_CHIAVE_DISPOSITIVO, Custode{PROVIDER_SOFTWARE, true});
    ASSERT_TRUE(aperta);
    EXPECT_EQ(chiave_pubblica::pem_pubblica(*aperta).value(), *pem);
    chiave::chiudi(std::move(*aperta));
    // Closing the separately opened handle leaves the handle from custodisci usable: it can still
    // sign.
    EXPECT_TRUE(chiave::firma(ancora->chiave, messaggio));
}

TEST_F(Chiave, QuandoNessunCandidatoRegge) {
    // An empty candidate list fails with its own reason and logs nothing, because no custodian was
    // tried.
    auto vuota = chiave::custodisci("K", {});
    ASSERT_FALSE(vuota);
    EXPECT_EQ(vuota.error().testo(), "nessun custode ha potuto tenere la chiave: nessun candidato");
    EXPECT_TRUE(log_->eventi().empty());

    // Both candidates fail. The chain keeps one link and quotes only the first candidate's
    // failure, not the unknown provider's, while each failure still logs one event.
    const Custode due[] = {Custode{PROVIDER_TPM, true}, Custode{"Provider che non c'e'", true}};
    auto nessuno = chiave::custodisci("K", due);
    ASSERT_FALSE(nessuno);
    EXPECT_EQ(nessuno.error().catena().size(), 1u);
    EXPECT_TRUE(nessuno.error().testo().starts_with(
        "nessun custode ha potuto tenere la chiave: Microsoft Platform Crypto Provider: apro il provider"));
    EXPECT_EQ(nessuno.error().testo().find("Provider che non c'e'"), std::string::npos);
    EXPECT_EQ(log_->eventi().size(), 2u);
}

TEST_F(Chiave, AperturaECreazioneRiportanoIlProviderELoStato) {
    auto assente = chiave::apri("Assente", Custode{PROVIDER_SOFTWARE, true});
    ASSERT_FALSE(assente);
    EXPECT_EQ(assente.error().testo(),
              "apro la chiave Assente in Microsoft Software Key Storage Provider (non si crea): Il keyset non esiste "
              "(0x80090016)");

    // A key file that is there but does not open: creation is tried, fails, and quotes the opening.
    auto creata = chiave::apri_o_crea("Rovinata", Custode{PROVIDER_SOFTWARE, true});
    ASSERT_TRUE(creata);
    chiave::chiudi(std::move(*creata));
    // The software store keeps this key as Rovinata.pem under the platform folder set in SetUp.
    // Overwriting it with text that is not a key makes the open fail, and creation then collides
    // with the existing object.
    scrivi(radice_ / "piattaforma" / "chiavi" / "macchina" / "Rovinata.pem", "non una chiave");
    auto rovinata = chiave::apri_o_crea("Rovinata", Custode{PROVIDER_SOFTWARE, true});
    ASSERT_FALSE(rovinata);
    EXPECT_EQ(rovinata.error().testo(),
              "creo la chiave Rovinata in Microsoft Software Key Storage Provider (l'apertura ha detto: Il keyset non "
              "esiste (0x80090016)): L'oggetto esiste già (0x8009000f)");
}

TEST_F(Chiave, UnaChiaveDiUnAltraCurvaERifiutataAllaFirmaEAllEsportazione) {
    // Builds a P-384 key through the low-level chiavi calls, outside the wrapper, so that the
    // wrapper's own curve checks can be tested.
    nc::Maniglia p = 0, k = 0;
    ASSERT_EQ(nc::apri_provider(p, nc::MS_KEY_STORAGE_PROVIDER, 0), nc::OK);
    ASSERT_EQ(nc::crea_chiave_persistente(p, k, nc::BCRYPT_ECDSA_P384_ALGORITHM, "Larga", 0, 0x60), nc::OK);
    ASSERT_EQ(nc::finalizza_chiave(k, nc::NCRYPT_SILENT_FLAG), nc::OK);
    nc::libera(k);
    nc::libera(p);

    auto larga = chiave::apri("Larga", Custode{PROVIDER_SOFTWARE, true});
    ASSERT_TRUE(larga);
    auto firma = chiave::firma(*larga, "x");
    ASSERT_FALSE(firma);
    // A P-384 signature in P1363 form is two 48-byte halves, 96 bytes, so the 64-byte length check
    // refuses it.
    EXPECT_EQ(firma.error().testo(), "una firma P-256 in P1363 e' 64 byte, non 96");
    // Export is refused on the blob's magic value, which differs for the wider curve.
    auto punto = chiave::esporta_punto(*larga);
    ASSERT_FALSE(punto);
    EXPECT_EQ(punto.error().testo(), "il blob non e' una chiave pubblica ECDSA P-256: magic 0x33534345, atteso 0x31534345");
}

TEST(ChiavePubblica, SpkiDiQualunquePuntoEIntestazionePiuXeY) {
    std::array<std::uint8_t, 32> x{}, y{};
    x.fill(0x11);
    y.fill(0xEE);
    // spki_p256 yields 91 bytes: the fixed 27-byte header, then X at offsets 27–58 and Y at 59–90.
    // Any point is wrapped, on the curve or not.
    const auto der = chiave_pubblica::spki_p256(x, y);
    const std::array<std::uint8_t, 27> intestazione = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                                       0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                                       0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
    EXPECT_TRUE(std::equal(intestazione.begin(), intestazione.end(), der.begin()));
    EXPECT_EQ(der[27], 0x11);
    EXPECT_EQ(der[58], 0x11);
    EXPECT_EQ(der[59], 0xEE);
    EXPECT_EQ(der[90], 0xEE);
    EXPECT_EQ(chiave_pubblica::spki_pem(x, y).size(), 178u);
    // custodia_da_testo accepts the lowercase words; "TPM" in capitals is refused.
    EXPECT_TRUE(custodia_da_testo("tpm") && custodia_da_testo("software"));
    EXPECT_FALSE(custodia_da_testo("TPM"));
}

}  // namespace
