// The key storage stand-in: providers, persisted keys, the size-then-data calls.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include <piattaforma/chiavi.hpp>

namespace nc = piattaforma::chiavi;
namespace fs = std::filesystem;

namespace {

// Each test makes a temporary folder and sets it as TOLVA_PIATTAFORMA before opening the provider.
// Keys then live under its chiavi/ subfolder, as the stat checks show.
class Chiavi : public ::testing::Test {
protected:
    void SetUp() override {
        char modello[] = "/tmp/chiavi-XXXXXX";
        // mkdtemp replaces the XXXXXX in the buffer with the name of the folder it created.
        cartella_ = ::mkdtemp(modello);
        ::setenv("TOLVA_PIATTAFORMA", cartella_.c_str(), 1);
        // Runs after setenv, so the provider's storage lies inside this test's folder.
        ASSERT_EQ(nc::apri_provider(provider_, nc::MS_KEY_STORAGE_PROVIDER, 0), nc::OK);
    }
    void TearDown() override {
        nc::libera(provider_);
        fs::remove_all(cartella_);
    }

    // Creating a key takes two steps, create and then finalize. The caller owns the returned
    // handle and must free it.
    nc::Maniglia crea(std::string_view nome, std::string_view algoritmo, std::uint32_t flag) {
        nc::Maniglia k = 0;
        EXPECT_EQ(nc::crea_chiave_persistente(provider_, k, algoritmo, nome, 0, flag), nc::OK);
        EXPECT_EQ(nc::finalizza_chiave(k, nc::NCRYPT_SILENT_FLAG), nc::OK);
        return k;
    }
    // Exports twice: first with an empty buffer to learn the size in n, then into a buffer of n
    // bytes.
    std::vector<std::uint8_t> blob(nc::Maniglia k) {
        std::uint32_t n = 0;
        EXPECT_EQ(nc::esporta_chiave(k, nc::BCRYPT_ECCPUBLIC_BLOB, {}, n, nc::NCRYPT_SILENT_FLAG), nc::OK);
        std::vector<std::uint8_t> b(n);
        EXPECT_EQ(nc::esporta_chiave(k, nc::BCRYPT_ECCPUBLIC_BLOB, b, n, nc::NCRYPT_SILENT_FLAG), nc::OK);
        return b;
    }

    fs::path cartella_;
    nc::Maniglia provider_ = 0;
};

// Machine-scope keys go under chiavi/macchina. Without the machine flag, the same name refers to a
// different key.
constexpr std::uint32_t MACCHINA = nc::NCRYPT_SILENT_FLAG | nc::NCRYPT_MACHINE_KEY_FLAG;

TEST_F(Chiavi, IlProviderDellaPiattaformaNonCEEUnNomeSconosciutoNemmeno) {
    nc::Maniglia p = 0;
    // The platform provider is refused with TPM-not-found, and the handle stays 0.
    EXPECT_EQ(nc::apri_provider(p, nc::MS_PLATFORM_CRYPTO_PROVIDER, 0), nc::TBS_E_TPM_NOT_FOUND);
    EXPECT_EQ(p, 0u);
    // A known name with a trailing space is not recognised, so names must match exactly.
    EXPECT_EQ(nc::apri_provider(p, "Microsoft Software Key Storage Provider ", 0), nc::NTE_BAD_PROVIDER);
    EXPECT_EQ(nc::testo_stato(nc::NTE_BAD_KEYSET), "Il keyset non esiste (0x80090016)");
}

TEST_F(Chiavi, UnaChiavePersistitaSiRiapreUgualeESoloDalSuoProprietario) {
    nc::Maniglia k = 0;
    EXPECT_EQ(nc::apri_chiave(provider_, k, "Prova", 0, MACCHINA), nc::NTE_BAD_KEYSET);
    const nc::Maniglia creata = crea("Prova", nc::BCRYPT_ECDSA_P256_ALGORITHM, MACCHINA);
    const auto primo = blob(creata);
    // 72 = an 8-byte header plus two 32-byte P-256 coordinates; byte 4 holds that length, 32.
    ASSERT_EQ(primo.size(), 72u);
    EXPECT_EQ(primo[0], 0x45);  // "ECS1", little-endian
    EXPECT_EQ(primo[4], 32);
    nc::libera(creata);

    ASSERT_EQ(nc::apri_chiave(provider_, k, "Prova", 0, MACCHINA), nc::OK);
    // The reopened key exports the same public blob it had when created.
    EXPECT_EQ(blob(k), primo);
    nc::Maniglia doppia = 0;
    EXPECT_EQ(nc::crea_chiave_persistente(provider_, doppia, nc::BCRYPT_ECDSA_P256_ALGORITHM, "Prova", 0, MACCHINA),
              nc::NTE_EXISTS);
    // A per-user key of the same name is another key.
    EXPECT_EQ(nc::apri_chiave(provider_, doppia, "Prova", 0, nc::NCRYPT_SILENT_FLAG), nc::NTE_BAD_KEYSET);

    struct stat st {};
    ASSERT_EQ(::stat((cartella_ / "chiavi" / "macchina").c_str(), &st), 0);
    // The folder is 0700 and the key file 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((cartella_ / "chiavi" / "macchina" / "Prova.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Deleting through the handle removes the stored key, so a later open finds no keyset.
    EXPECT_EQ(nc::cancella_chiave(k, nc::NCRYPT_SILENT_FLAG), nc::OK);
    EXPECT_EQ(nc::apri_chiave(provider_, k, "Prova", 0, MACCHINA), nc::NTE_BAD_KEYSET);
}

TEST_F(Chiavi, LaFirmaChiedePrimaLaMisuraEPoiRiempieRPiuS) {
    const std::vector<std::uint8_t> digest(32, 0xAB);
    // The signature is r followed by s: 2 × 32 = 64 bytes for P-256 and 2 × 48 = 96 for P-384.
    for (const auto& [algoritmo, misura] : {std::pair{nc::BCRYPT_ECDSA_P256_ALGORITHM, 64u}, {nc::BCRYPT_ECDSA_P384_ALGORITHM, 96u}}) {
        const nc::Maniglia k = crea(algoritmo == nc::BCRYPT_ECDSA_P256_ALGORITHM ? "P256" : "P384", algoritmo, MACCHINA);
        std::uint32_t n = 0;
        ASSERT_EQ(nc::firma_hash(k, digest, {}, n, nc::NCRYPT_SILENT_FLAG), nc::OK);
        EXPECT_EQ(n, misura);
        // A buffer one byte short is refused with NTE_BUFFER_TOO_SMALL.
        std::vector<std::uint8_t> corta(n - 1);
        EXPECT_EQ(nc::firma_hash(k, digest, corta, n, nc::NCRYPT_SILENT_FLAG), nc::NTE_BUFFER_TOO_SMALL);
        std::vector<std::uint8_t> firma(misura);
        ASSERT_EQ(nc::firma_hash(k, digest, firma, n, nc::NCRYPT_SILENT_FLAG), nc::OK);
        EXPECT_EQ(n, misura);
        // Checks only that bytes were written, not a fixed value.
        EXPECT_NE(firma, std::vector<std::uint8_t>(misura, 0));
        nc::libera(k);
    }
}

TEST_F(Chiavi, NomiCheUscirebberoDallaCartellaEManiglieSbagliateSonoRifiutati) {
    nc::Maniglia k = 0;
    // Names that are empty, are dot entries or contain a slash are refused, so a key file cannot
    // land outside its folder; the last check confirms no fuori.pem was written.
    for (const char* nome : {"", ".", "..", "../fuori", "a/b"})
        EXPECT_EQ(nc::crea_chiave_persistente(provider_, k, nc::BCRYPT_ECDSA_P256_ALGORITHM, nome, 0, MACCHINA),
                  nc::NTE_INVALID_PARAMETER)
            << nome;
    // RSA is refused with NTE_NOT_SUPPORTED.
    EXPECT_EQ(nc::crea_chiave_persistente(provider_, k, "RSA", "r", 0, MACCHINA), nc::NTE_NOT_SUPPORTED);
    // A handle value never issued is invalid, and so is a provider handle passed where a key
    // handle is expected.
    EXPECT_EQ(nc::apri_chiave(provider_ + 1, k, "x", 0, MACCHINA), nc::NTE_INVALID_HANDLE);
    std::uint32_t n = 0;
    EXPECT_EQ(nc::firma_hash(provider_, std::vector<std::uint8_t>(32), {}, n, 0), nc::NTE_INVALID_HANDLE);
    EXPECT_FALSE(fs::exists(cartella_ / "fuori.pem"));
}

}  // namespace
