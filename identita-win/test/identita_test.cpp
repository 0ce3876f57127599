// identita.json: exact writing, strict reading, the lock of writers, loading with the key.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <identita_win/identita.hpp>

#include "aiuto.hpp"

using namespace identita_win;
namespace fs = std::filesystem;

namespace {

// Writes plainly and reports a fixed access list, like the service's writer on a healthy disk.
class ScrittoreSemplice : public ScrittoreProtetto {
public:
    // When set, scrivi records the path and then fails without writing anything. This lets tests
    // check that a failed write leaves identita.json as it was.
    bool rompi = false;
    fs::path scritto_in;
    Risultato<void> scrivi(const fs::path& p, std::string_view testo) override {
        scritto_in = p;
        if (rompi) return comune::fallisce("disco rotto");
        std::ofstream(p, std::ios::binary) << testo;
        return {};
    }
    std::optional<std::string> verifica(const fs::path&) override { return "D:P(A;;FA;;;SY)(A;;FA;;;BA)"; }
};

// jwksCloud has its keys out of alphabetical order and holds a non-ASCII character, a decimal, an
// empty array and an empty object. The expected text below shows them sorted, with è kept as UTF-8
// rather than escaped.
Identita esempio() {
    Identita id;
    id.deviceId = "0123456789abcdef01234567";
    id.tenantId = "t-1";
    id.attestation = "a.b.c";
    id.keyBacking = Custodia::Software;
    id.chiave = {std::string(PROVIDER_SOFTWARE), std::string(NOME_CHIAVE_DISPOSITIVO)};
    id.jwksCloud = nlohmann::json::parse(R"({"keys":[{"y":"Y","x":"X/è","kid":"k1","n":1.5,"e":[]}],"vuoto":{}})");
    id.arruolatoIl = "2025-03-07T09:05:03Z";
    return id;
}

class File : public ConCartelle {
protected:
    // Writes raw bytes as identita.json, so malformed contents reach the reader unchanged.
    void metti(std::string_view testo) {
        fs::create_directories(dati_);
        std::ofstream(identita::percorso_identita(dati_), std::ios::binary) << testo;
    }
    // A missing file yields an empty string, because the unopened stream contributes nothing.
    std::string leggi() {
        std::ifstream f(identita::percorso_identita(dati_), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    ScrittoreSemplice scrittore_;
};

TEST_F(File, SiScriveEsattamenteNelFormatoAtteso) {
    auto r = identita::scrivi_identita(dati_, esempio(), scrittore_);
    ASSERT_TRUE(r) << r.error().testo();
    EXPECT_EQ(*r, "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
    // Members come in a fixed order at top level and inside chiave, with a two-space indent and no
    // final newline. The canonical text is 23 lines long.
    EXPECT_EQ(leggi(), R"({
  "deviceId": "0123456789abcdef01234567",
  "tenantId": "t-1",
  "attestation": "a.b.c",
  "keyBacking": "software",
  "chiave": {
    "provider": "Microsoft Software Key Storage Provider",
    "nome": "TolvaDarevuvDeviceV1"
  },
  "jwksCloud": {
    "keys": [
      {
        "e": [],
        "kid": "k1",
        "n": 1.5,
        "x": "X/è",
        "y": "Y"
      }
    ],
    "vuoto": {}
  },
  "arruolatoIl": "2025-03-07T09:05:03Z"
})");
    // A successful write leaves no temporary behind.
    EXPECT_FALSE(fs::exists(dati_ / "identita.json.nuovo"));

    Identita cliente = esempio();
    // di_chi and studio are absent from the sample's text. For a Cliente they follow arruolatoIl,
    // a null jwksCloud prints as null, and the quotes in studio are escaped.
    cliente.di_chi = DiChi::Cliente;
    cliente.studio = "Studio \"Rossi\"";
    cliente.jwksCloud = nullptr;
    const std::string testo = identita::testo_identita(cliente);
    EXPECT_TRUE(testo.ends_with(R"(  "jwksCloud": null,
  "arruolatoIl": "2025-03-07T09:05:03Z",
  "di_chi": "cliente",
  "studio": "Studio \"Rossi\""
})")) << testo;
    // With studio empty, that member is left out and di_chi becomes the last one.
    cliente.studio.clear();
    EXPECT_TRUE(identita::testo_identita(cliente).ends_with("\"di_chi\": \"cliente\"\n}"));
}

TEST_F(File, QuelloCheSiScriveSiRilegge) {
    ASSERT_TRUE(identita::scrivi_identita(dati_, esempio(), scrittore_));
    // The outer check is for a read error, the inner one for whether an identity is present.
    // Rewriting what was read reproduces the file byte for byte.
    auto letta = identita::leggi_identita(dati_);
    ASSERT_TRUE(letta && *letta);
    EXPECT_EQ(identita::testo_identita(**letta), leggi());
}

TEST_F(File, FileRifiutati) {
    const std::string buono = identita::testo_identita(esempio());
    // Replaces only the first occurrence of da in the canonical text.
    const auto con = [&](std::string_view da, std::string_view a) {
        std::string t = buono;
        t.replace(t.find(da), da.size(), a);
        return t;
    };
    // Parse and structure rejections begin with the file's path. The emptiness checks at the end
    // of the table begin with "identita' senza …" instead.
    const std::string non_valida = identita::percorso_identita(dati_).string() + " non e' un'identita' valida: ";
    // The member taken out whole, value and all.
    const std::string senza_jwks = [&] {
        // Cuts from the jwksCloud line up to arruolatoIl, so the member's multi-line value goes
        // too.
        const auto da = buono.find("  \"jwksCloud\"");
        const auto a = buono.find("  \"arruolatoIl\"");
        return buono.substr(0, da) + buono.substr(a);
    }();
    const struct {
        const char* caso;
        std::string testo;
        std::string errore;  // the beginning of the error text
    } casi[] = {
        {"vuoto", "", non_valida},
        {"solo spazi", " \n\t", non_valida},
        {"BOM", "\xEF\xBB\xBF" + buono, non_valida + "il testo comincia con un BOM"},
        {"deviceId due volte", con("\"tenantId\"", "\"deviceId\": \"0123456789abcdef01234567\",\n  \"tenantId\""),
         non_valida + "il campo `deviceId` compare due volte"},
        {"provider due volte", con("\"nome\"", "\"provider\": \"x\",\n    \"nome\""),
         non_valida + "il campo `chiave.provider` compare due volte"},
        {"studio null", con("\"arruolatoIl\"", "\"studio\": null,\n  \"arruolatoIl\""),
         non_valida + "il campo `studio` deve essere un testo, non null"},
        {"deviceId null", con("\"0123456789abcdef01234567\"", "null"), non_valida + "il campo `deviceId` deve essere un testo"},
        {"jwksCloud mancante", senza_jwks, non_valida + "manca il campo `jwksCloud`"},
        {"decimo campo", con("\"arruolatoIl\"", "\"x\": 1,\n  \"arruolatoIl\""), non_valida + "campo sconosciuto `x`"},
        {"keyBacking maiuscolo", con("\"software\"", "\"SOFTWARE\""), non_valida + "campo `keyBacking`: variante sconosciuta"},
        {"di_chi sconosciuto", con("\"arruolatoIl\"", "\"di_chi\": \"amico\",\n  \"arruolatoIl\""),
         non_valida + "variante sconosciuta \"amico\" del campo `di_chi`"},
        {"testo dopo", buono + "\n}", non_valida + "JSON non valido alla riga 24"},
        {"array", "[]", non_valida + "serve un oggetto JSON, non array"},
        {"NUL e altro dopo", buono + std::string("\0{}", 3), non_valida + "JSON non valido alla riga 23, colonna 2: un byte NUL"},
        {"annidato a fondo", con("\"jwksCloud\": {", "\"jwksCloud\": " + std::string(100'000, '[') + "{"),
         non_valida + "JSON non valido: JSON annidato oltre 64 livelli"},
        {"oltre un mega", con("\"a.b.c\"", "\"" + std::string(1024 * 1024, 'a') + "\""), non_valida + "il testo è di "},
        {"deviceId vuoto", con("\"0123456789abcdef01234567\"", "\"\""), "identita' senza deviceId"},
        {"deviceId e tenantId vuoti", con("\"t-1\"", "\"\"").replace(buono.find("0123"), 24, ""), "identita' senza deviceId"},
        {"tenantId vuoto", con("\"t-1\"", "\"\""), "identita' senza tenantId"},
        {"attestazione vuota", con("\"a.b.c\"", "\"\""), "identita' senza attestazione"},
    };
    // Every case overwrites the same file; ASSERT_FALSE ends the test at the first case that is
    // wrongly accepted.
    for (const auto& c : casi) {
        metti(c.testo);
        auto r = identita::leggi_identita(dati_);
        ASSERT_FALSE(r) << c.caso;
        EXPECT_TRUE(r.error().testo().starts_with(c.errore)) << c.caso << ": " << r.error().testo();
    }
}

TEST_F(File, FileAccettati) {
    const std::string buono = identita::testo_identita(esempio());
    const auto con = [&](std::string_view da, std::string_view a) {
        std::string t = buono;
        t.replace(t.find(da), da.size(), a);
        return t;
    };
    // Each is read and written back as the canonical text `atteso`.
    Identita senza_jwks = esempio();
    senza_jwks.jwksCloud = nullptr;
    Identita chiavi_doppie = esempio();
    // {"keys": 2} is what the later of the two duplicate keys in the text below leaves.
    chiavi_doppie.jwksCloud = {{"keys", 2}};
    // An extra member inside chiave is accepted and dropped on rewrite, unlike an unknown
    // top-level member. di_chi "proprio" with an empty studio also rewrites to the plain sample,
    // while a null jwksCloud survives the round trip.
    const struct {
        const char* caso;
        std::string testo;
        std::string atteso;
    } casi[] = {
        {"riga finale", buono + "\n", buono},
        {"campo in piu' in chiave", con("\"nome\"", "\"extra\": {\"a\": [1, null]},\n    \"nome\""), buono},
        {"di_chi proprio e studio vuoto", con("\"arruolatoIl\"", "\"di_chi\": \"proprio\", \"studio\": \"\",\n  \"arruolatoIl\""), buono},
        {"jwksCloud null", identita::testo_identita(senza_jwks), identita::testo_identita(senza_jwks)},
    };
    for (const auto& c : casi) {
        metti(c.testo);
        auto r = identita::leggi_identita(dati_);
        ASSERT_TRUE(r) << c.caso << ": " << r.error().testo();
        ASSERT_TRUE(*r) << c.caso;
        EXPECT_EQ(identita::testo_identita(**r), c.atteso) << c.caso;
    }
    // A key repeated inside the key set keeps its last value.
    auto letta = identita::leggi_testo(
        R"({"deviceId":"d","tenantId":"t","attestation":"a","keyBacking":"tpm","chiave":{"provider":"p","nome":"n"},)"
        R"("jwksCloud":{"keys":1,"keys":2},"arruolatoIl":"x"})",
        "identita.json");
    ASSERT_TRUE(letta) << letta.error().testo();
    // Inside jwksCloud a repeat is tolerated, unlike repeated members at top level or in chiave,
    // which are refused.
    EXPECT_EQ(letta->jwksCloud, chiavi_doppie.jwksCloud);
    // The lowercase text "tpm" maps to Custodia::Tpm.
    EXPECT_EQ(letta->keyBacking, Custodia::Tpm);
}

TEST_F(File, AssenzaELetturaImpossibile) {
    EXPECT_FALSE(identita::leggi_identita(dati_).value());          // no data folder
    EXPECT_FALSE(identita::leggi_identita(dati_ / "x").value());    // nor its parent
    fs::create_directories(identita::percorso_identita(dati_));     // a folder where the file goes
    // A directory in the file's place is not absence but a read error, quoted after "leggo" and
    // the path.
    auto r = identita::leggi_identita(dati_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().testo().starts_with("leggo " + identita::percorso_identita(dati_).string() + ": "))
        << r.error().testo();
}

TEST_F(File, UnaScritturaFallitaNonToccaIlFileEQuellaDopoRiesce) {
    ASSERT_TRUE(identita::scrivi_identita(dati_, esempio(), scrittore_));
    const std::string prima = leggi();
    Identita altra = esempio();
    altra.deviceId = "ffffffffffffffffffffffff";
    scrittore_.rompi = true;
    auto r = identita::scrivi_identita(dati_, altra, scrittore_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().testo(), "disco rotto");
    EXPECT_EQ(leggi(), prima);

    scrittore_.rompi = false;
    // A stale temporary from earlier does not block the next write, which goes through and leaves
    // it gone.
    std::ofstream(dati_ / "identita.json.nuovo") << "avanzo di prima";
    ASSERT_TRUE(identita::scrivi_identita(dati_, altra, scrittore_));
    EXPECT_EQ((*identita::leggi_identita(dati_))->deviceId, "ffffffffffffffffffffffff");
}

// The new identity goes to its temporary and is renamed over the old one, never written into it: a
// second name of the old file keeps the old text, and a reader never meets a half-written file.
TEST_F(File, SiScriveNelTemporaneoESiRinomina) {
    ASSERT_TRUE(identita::scrivi_identita(dati_, esempio(), scrittore_));
    const std::string vecchio = leggi();
    fs::create_hard_link(identita::percorso_identita(dati_), dati_ / "copia");
    Identita altra = esempio();
    altra.deviceId = "ffffffffffffffffffffffff";
    ASSERT_TRUE(identita::scrivi_identita(dati_, altra, scrittore_));
    // The writer receives the temporary path, never identita.json itself.
    EXPECT_EQ(scrittore_.scritto_in, dati_ / "identita.json.nuovo");
    std::ifstream f(dati_ / "copia", std::ios::binary);
    std::stringstream copia;
    copia << f.rdbuf();
    EXPECT_EQ(copia.str(), vecchio);
    EXPECT_EQ((*identita::leggi_identita(dati_))->deviceId, "ffffffffffffffffffffffff");
    // The rename consumes the temporary, so nothing named identita.json.nuovo remains.
    EXPECT_FALSE(fs::exists(dati_ / "identita.json.nuovo"));
}

// Only its owner can open the writers' lock file: another user could otherwise hold a lock on it
// and stall an enrolment. A wider file left by an older version is narrowed.
TEST_F(File, IlFileDelBloccoLoApreSoloIlProprietario) {
    fs::create_directories(dati_);
    const auto file = dati_ / "identita.json.blocco";
    std::ofstream(file) << "";
    // 0644 lets group and others read the file; blocca narrows it to 0600, owner read and write.
    fs::permissions(file, fs::perms(0644));
    auto b = identita::blocca(dati_);
    ASSERT_TRUE(b) << b.error().testo();
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
}

TEST_F(File, IlBloccoTieneFuoriUnSecondoScrittore) {
    auto primo = identita::blocca(dati_);
    ASSERT_TRUE(primo) << primo.error().testo();
    std::atomic<bool> preso{false};
    std::thread secondo([&] {
        auto b = identita::blocca(dati_);
        preso = b.has_value();
    });
    // The second thread should be waiting inside blocca. The 100 ms pause only gives it time to
    // show that it has not got through; it does not prove it is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(preso.load());
    { auto via = std::move(*primo); }
    secondo.join();
    EXPECT_TRUE(preso.load());
}

// ---- Loading -------------------------------------------------------------------------------------

class Caricamento : public File {
protected:
    // Creates or finds the device key first, so the loads in these tests have a key to open. A
    // failed ASSERT here stops the test before its body runs.
    void SetUp() override {
        File::SetUp();
        auto k = chiave::custodisci(NOME_CHIAVE_DISPOSITIVO, CUSTODI);
        ASSERT_TRUE(k);
    }
    // Applies one change to the sample and writes it with testo_identita and metti, bypassing
    // scrivi_identita and its writer.
    void con(void (*cambia)(Identita&)) {
        Identita id = esempio();
        cambia(id);
        metti(identita::testo_identita(id));
    }
};

TEST_F(Caricamento, UnIdentitaBuonaSiCaricaConLaChiaveAperta) {
    // With no identita.json, loading yields NessunaIdentita, not an error.
    EXPECT_TRUE(std::holds_alternative<NessunaIdentita>(identita::carica_identita(dati_, true)));
    // keyBacking plays no part: the provider alone says where the key is.
    con([](Identita& id) { id.keyBacking = Custodia::Tpm; });
    // Each load opens its own handle on the key: destroying the first leaves the second able to
    // sign.
    auto uno = identita::carica_identita(dati_, true);
    auto due = identita::carica_identita(dati_, true);
    ASSERT_TRUE(std::holds_alternative<IdentitaCaricata>(uno));
    ASSERT_TRUE(std::holds_alternative<IdentitaCaricata>(due));
    auto& a = std::get<IdentitaCaricata>(uno);
    EXPECT_EQ(a.device_id, "0123456789abcdef01234567");
    { auto via = std::move(a); }
    EXPECT_TRUE(chiave::firma(std::get<IdentitaCaricata>(due).chiave, "ancora viva"));
}

TEST_F(Caricamento, IdentitaInutilizzabili) {
    using T = ErroreIdentita::Tipo;
    // Both format checks come before any key is opened: deviceId must be exactly 24 lowercase hex
    // digits, and the provider must be a known name matched exactly. In "provider con spazio" the
    // bad deviceId is reported rather than the provider, so deviceId is checked first. A
    // well-formed identity whose key does not open is ChiaveNonApribile.
    const struct {
        const char* caso;
        void (*cambia)(Identita&);
        T tipo;
        std::string errore;
    } casi[] = {
        {"maiuscole", [](Identita& i) { i.deviceId = "0123456789ABCDEF01234567"; }, T::Manomessa,
         "identita.json ha un deviceId che non e' 24 esadecimali minuscoli: 0123456789ABCDEF01234567"},
        {"23", [](Identita& i) { i.deviceId.pop_back(); }, T::Manomessa,
         "identita.json ha un deviceId che non e' 24 esadecimali minuscoli: 0123456789abcdef0123456"},
        {"25", [](Identita& i) { i.deviceId += "8"; }, T::Manomessa,
         "identita.json ha un deviceId che non e' 24 esadecimali minuscoli: 0123456789abcdef012345678"},
        {"spazio", [](Identita& i) { i.deviceId[3] = ' '; }, T::Manomessa,
         "identita.json ha un deviceId che non e' 24 esadecimali minuscoli: 012 456789abcdef01234567"},
        {"provider minuscolo", [](Identita& i) { i.chiave.provider = "microsoft software key storage provider"; }, T::Manomessa,
         "identita.json indica un custode sconosciuto: microsoft software key storage provider"},
        {"provider con spazio",
         [](Identita& i) {
             i.chiave.provider += " ";
             i.deviceId = "X";
         },
         T::Manomessa, "identita.json ha un deviceId che non e' 24 esadecimali minuscoli: X"},
        {"chiave di un altro nome", [](Identita& i) { i.chiave.nome = "Altra"; }, T::ChiaveNonApribile,
         "la chiave Altra in Microsoft Software Key Storage Provider non si apre: apro la chiave Altra in Microsoft "
         "Software Key Storage Provider (non si crea): Il keyset non esiste (0x80090016)"},
        {"nel TPM", [](Identita& i) { i.chiave.provider = PROVIDER_TPM; }, T::ChiaveNonApribile,
         "la chiave TolvaDarevuvDeviceV1 in Microsoft Platform Crypto Provider non si apre: apro il provider Microsoft "
         "Platform Crypto Provider: "},
        {"tenant vuoto", [](Identita& i) { i.tenantId.clear(); }, T::Manomessa, "identita' senza tenantId"},
    };
    for (const auto& c : casi) {
        con(c.cambia);
        auto e = identita::carica_identita(dati_, true);
        ASSERT_TRUE(std::holds_alternative<ErroreIdentita>(e)) << c.caso;
        const auto& err = std::get<ErroreIdentita>(e);
        // Comparing names rather than enum values makes a failure print readable type names.
        EXPECT_EQ(nome_tipo(err.tipo), nome_tipo(c.tipo)) << c.caso;
        EXPECT_TRUE(err.errore.testo().starts_with(c.errore)) << c.caso << ": " << err.errore.testo();
    }
    // A per-user opening does not find the machine key, and nothing is created.
    con([](Identita&) {});
    EXPECT_TRUE(std::holds_alternative<ErroreIdentita>(identita::carica_identita(dati_, false)));
    // The second call fails too, so the failed per-user open left nothing behind that a later call
    // could find.
    EXPECT_TRUE(std::holds_alternative<ErroreIdentita>(identita::carica_identita(dati_, false)));
}

}  // namespace
