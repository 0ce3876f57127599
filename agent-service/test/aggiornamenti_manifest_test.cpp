// Release manifest verification: every refusal, the time boundaries, the signature's range.
#include <gtest/gtest.h>

#include <rilasci/firma.hpp>
#include <tolva_agent/aggiornamenti/manifest.hpp>

namespace {

using namespace tolva_agent::aggiornamenti;
using nlohmann::json;

// A fixed verification time, so the iat limits below land on exact seconds.
constexpr std::uint64_t ADESSO = 1'760'000'000;
const std::string SHA(64, 'a');

class Manifesti : public ::testing::Test {
protected:
    // The fixture signs with a key whose kid is rilasci-1. chiavi holds that key's public set as
    // read from its jwks, so tokens verify against the same key.
    rilasci::ChiaveRilasci chiave{"rilasci-1"};
    std::vector<ChiaveRilascio> chiavi = chiavi_da_testo(chiave.jwks());

    // A payload that is valid for channel stabile at ADESSO, with one file of size 10.
    json carico() const { return rilasci::carico_manifest("1.0.48", "stabile", ADESSO, "https://x/1.0.48.msi", SHA, 10); }
    json testa() const { return {{"alg", "ES256"}, {"typ", "tolva-release+jwt"}, {"kid", "rilasci-1"}}; }
    std::expected<Manifest, ErroreManifest> verifica(const std::string& token) const { return verifica_manifest(token, chiavi, "stabile", ADESSO); }
    // Gives "ok" or "code | text", so one string checks both the code and the message.
    std::string esito(const std::string& token) const {
        const auto r = verifica(token);
        return r ? "ok" : std::string(r.error().codice()) + " | " + r.error().testo();
    }
};

TEST_F(Manifesti, UnManifestBuonoSiLeggeTutto) {
    json c = carico();
    c["files"][0]["sha256"] = std::string(64, 'A');
    c["notes"] = "note";
    // A null minOs is read as 0.0.0.
    c["minOs"] = nullptr;
    c["files"].push_back({{"name", "altro"}, {"url", "https://y"}, {"sha256", SHA}, {"size", 1}});
    // Whitespace and CRLF around the token are trimmed before it is split.
    const auto m = verifica("  \n" + chiave.token(c) + "\r\n");
    ASSERT_TRUE(m) << m.error().testo();
    EXPECT_EQ(m->version, "1.0.48");
    EXPECT_EQ(m->minOs, "0.0.0");
    EXPECT_EQ(m->files.size(), 2u);
    EXPECT_EQ(m->files[0].sha256, SHA) << "stored in lower case";
    EXPECT_EQ(m->notes, "note");
    EXPECT_EQ(m->iat, ADESSO);
    json vecchio = testa();
    vecchio["typ"] = "JWT";
    // A header with typ "JWT" is still accepted.
    EXPECT_EQ(esito(chiave.token(vecchio.dump(), carico().dump())), "ok");
}

TEST_F(Manifesti, OgniErroreHaIlSuoCodiceEIlSuoTesto) {
    // con edits the payload and signs it; testa_con edits the header and signs the header and
    // payload strings exactly as given.
    const auto con = [&](auto modifica) {
        json c = carico();
        modifica(c);
        return chiave.token(c);
    };
    const auto testa_con = [&](auto modifica) {
        json t = testa();
        modifica(t);
        return chiave.token(t.dump(), carico().dump());
    };
    const std::string buono = chiave.token(carico());
    // A 70-character kid: the error quotes only its first 64 characters, followed by an ellipsis.
    const std::string kid70(70, 'k');
    // The iat window accepts up to 300 s ahead and 34,560,000 s (400 days) back, and refuses one
    // second beyond either limit. A non-integer iat and a negative rolloutPercent both read as
    // missing, not as malformed.
    const struct {
        std::string token, atteso;
    } casi[] = {
        {"a.b", "busta_jwt | la busta del JWT non va bene: 2 parti invece di 3"},
        {buono + ".x", "busta_jwt | la busta del JWT non va bene: 4 parti invece di 3"},
        {"e30=" + buono.substr(buono.find('.')), "busta_jwt | la busta del JWT non va bene: l'intestazione non in base64url: "},
        {rilasci::base64url("[1]") + buono.substr(buono.find('.')), "busta_jwt | la busta del JWT non va bene: l'intestazione non e' un oggetto"},
        {testa_con([](json& t) { t["alg"] = "es256"; }), "alg_non_ammesso | l'alg e' \"es256\" invece di ES256"},
        {testa_con([](json& t) { t.erase("alg"); }), "alg_non_ammesso | l'alg e' \"assente\" invece di ES256"},
        {testa_con([](json& t) { t.erase("typ"); }),
         "typ_non_ammesso | il typ e' \"assente\" invece di tolva-release+jwt (o JWT, per i manifest firmati prima)"},
        {testa_con([](json& t) { t["kid"] = ""; }), "kid_mancante | l'intestazione non ha il kid"},
        {testa_con([&](json& t) { t["kid"] = kid70; }),
         "kid_sconosciuto | il kid \"" + kid70.substr(0, 64) + "\u2026\" non e' fra le chiavi dei rilasci incorporate in questo binario"},
        {testa_con([&](json& t) { t["kid"] = kid70.substr(0, 64); }),
         "kid_sconosciuto | il kid \"" + kid70.substr(0, 64) + "\" non e' fra le chiavi dei rilasci incorporate in questo binario"},
        {con([](json& c) { c["iss"] = "altri"; }), "iss_non_ammesso | l'iss e' \"altri\" invece di tolva-rilasci"},
        {con([](json& c) { c.erase("iss"); }), "campo_mancante | manca il campo `iss`"},
        {con([](json& c) { c["iat"] = ADESSO + 301; }), "iat_nel_futuro | l'iat e' 301 s nel futuro, oltre i 300 ammessi"},
        {con([](json& c) { c["iat"] = ADESSO + 300; }), "ok"},
        {con([](json& c) { c["iat"] = ADESSO - 34'560'001; }), "iat_troppo_vecchio | l'iat e' di 34560001 s fa, oltre i 34560000 ammessi"},
        {con([](json& c) { c["iat"] = ADESSO - 34'560'000; }), "ok"},
        {con([](json& c) { c["iat"] = 1.5; }), "campo_mancante | manca il campo `iat`"},
        {con([](json& c) { c["channel"] = "beta"; }), "canale_diverso | il manifest e' del canale \"beta\" e questo PC sta su \"stabile\""},
        {con([](json& c) { c["channel"] = ""; }), "campo_storto | il campo `channel` non va bene: non e' una stringa piena"},
        {con([](json& c) { c["version"] = "1.0"; }), "campo_storto | il campo `version` non va bene: 1.0: "},
        {con([](json& c) { c["minOs"] = ""; }), "campo_storto | il campo `minOs` non va bene: non e' una stringa piena"},
        {con([](json& c) { c["rolloutPercent"] = 101; }), "campo_storto | il campo `rolloutPercent` non va bene: 101 e' oltre 100"},
        {con([](json& c) { c["rolloutPercent"] = -1; }), "campo_mancante | manca il campo `rolloutPercent`"},
        {con([](json& c) { c.erase("files"); }), "campo_mancante | manca il campo `files`"},
        {con([](json& c) { c["files"] = "x"; }), "campo_storto | il campo `files` non va bene: non e' un array"},
        {con([](json& c) { c["files"] = json::array(); }), "campo_storto | il campo `files` non va bene: e' vuoto"},
        {con([](json& c) { c["files"][0]["sha256"] = std::string(63, 'a'); }),
         "campo_storto | il campo `files` non va bene: lo sha256 di \"1.0.48.msi\" non e' 64 esadecimali"},
        {con([](json& c) { c["files"].push_back({{"name", "b"}, {"url", "https://y"}, {"sha256", SHA}, {"size", 0}}); }),
         "campo_storto | il campo `files` non va bene: la size di \"b\" e' zero"},
        {con([](json& c) { c["files"].push_back(json::object()); }), "campo_storto | il campo `files` non va bene: una voce senza `name` o senza `url`"},
    };
    // Only the prefix is compared, since some messages end with a parser's own text after ": ".
    for (const auto& c : casi) {
        const std::string r = esito(c.token);
        EXPECT_EQ(r.substr(0, c.atteso.size()), c.atteso) << c.token;
    }
}

// A payload with a wrong channel still fails first on the signature: the signature is checked
// before any payload field.
TEST_F(Manifesti, LaFirmaSiControllaPrimaDelPayload) {
    const std::string buono = chiave.token(carico());
    const auto p1 = buono.find('.'), p2 = buono.rfind('.');
    // A payload changed after signing, even one that would be refused for its channel.
    json altro = carico();
    altro["channel"] = "beta";
    const std::string cambiato = buono.substr(0, p1 + 1) + rilasci::base64url(altro.dump()) + buono.substr(p2);
    EXPECT_EQ(esito(cambiato), "firma_non_valida | la firma non torna");
    // 63 and 65 bytes, r = 0, s = n: refused without verifying.
    const std::string firma = chiave.firma_grezza(buono.substr(0, p2));
    const std::string n("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xBC\xE6\xFA\xAD\xA7\x17\x9E\x84\xF3\xB9\xCA\xC2\xFC\x63\x25\x51", 32);
    for (const std::string& f : {firma.substr(0, 63), firma + "x", std::string(32, '\0') + firma.substr(32), firma.substr(0, 32) + n})
        EXPECT_EQ(esito(buono.substr(0, p2 + 1) + rilasci::base64url(f)), "firma_non_valida | la firma non torna");
    // "AA==" has padding, so it is not base64url and fails in the envelope, not in the signature
    // check.
    EXPECT_TRUE(esito(buono.substr(0, p2 + 1) + "AA==").starts_with("busta_jwt | la busta del JWT non va bene: la firma non e' base64url: "));
    // Another key with the same kid.
    rilasci::ChiaveRilasci falsa{"rilasci-1"};
    EXPECT_EQ(esito(falsa.token(carico())), "firma_non_valida | la firma non torna");
}

TEST(Accorcia, ConLEllissiSoloQuandoTaglia) {
    EXPECT_EQ(accorcia("abc", 3), "abc");
    EXPECT_EQ(accorcia("abcd", 3), "abc\u2026");
    // The limit counts UTF-8 characters, so two two-byte characters are kept whole.
    EXPECT_EQ(accorcia("\u00e8\u00e8\u00e8\u00e8", 2), "\u00e8\u00e8\u2026") << "characters, not bytes";
}

// A pre-release is lower than its release. Numeric identifiers compare by number and come before
// alphanumeric ones. A shorter set of identifiers is lower than a longer one. Build metadata is
// kept in the text.
TEST(VersioniSemantiche, OrdineDiPrecedenza) {
    const auto v = [](std::string_view t) { return *VersioneSemantica::leggi(t); };
    EXPECT_LT(v("1.0.47"), v("1.0.48-beta.1"));
    EXPECT_LT(v("1.0.48-beta.1"), v("1.0.48"));
    EXPECT_LT(v("1.0.48-alpha"), v("1.0.48-alpha.1"));
    EXPECT_LT(v("1.0.48-2"), v("1.0.48-10"));
    EXPECT_LT(v("1.0.48-10"), v("1.0.48-a"));
    EXPECT_LT(v("1.0.9"), v("1.0.10"));
    EXPECT_EQ(v("1.0.48+b.1").testo(), "1.0.48+b.1");
    // Refused forms include missing components, leading zeros, an empty pre-release and empty
    // build identifiers.
    for (const char* storta : {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.x", "", "1.0.0+a..b"}) EXPECT_FALSE(VersioneSemantica::leggi(storta)) << storta;
}

TEST(ErroriDelManifest, CodiciFissiEValoriComeStanno) {
    using E = ErroreManifest;
    // Values are quoted as they are, with no escaping, so the embedded quote shows up raw in the
    // message.
    EXPECT_EQ(E{E::TypNonAmmesso{"a\"b"}}.codice(), "typ_non_ammesso");
    EXPECT_EQ(E{E::TypNonAmmesso{"a\"b"}}.testo(), "il typ e' \"a\"b\" invece di tolva-release+jwt (o JWT, per i manifest firmati prima)");
    EXPECT_EQ(E{E::KidMancante{}}.testo(), "l'intestazione non ha il kid");
    EXPECT_EQ(E{E::FirmaNonValida{}}.codice(), "firma_non_valida");
    EXPECT_EQ((E{E::CanaleDiverso{"beta", "stabile"}}.testo()), "il manifest e' del canale \"beta\" e questo PC sta su \"stabile\"");
}

}  // namespace
