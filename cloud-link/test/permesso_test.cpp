/*
 * Checks that verifica_permesso turns a signed permit token into a Permesso only when its
 * envelope, signature, header, claims, audience, session, time window, mode and rights all pass,
 * and that it reports each refusal as a code with a detail. The Cloud helper builds tokens: it
 * base64url-encodes a JSON header and payload and signs "header.payload". Each test alters one
 * part and compares testo_errore against an exact string. A verifier from nuovo_verificatore
 * carries the key set, an optional fetch function for fresh keys and the jti values already seen.
 * Calls on the same verifier therefore share state, and the replay and key-refresh tests depend on
 * their order.
 */
#include <cloud_link/permesso.hpp>

#include <functional>

#include <comune/registro.hpp>
#include <gtest/gtest.h>

#include <cloud_link/chiave.hpp>

namespace cloud_link::permesso {
namespace {

using Json = nlohmann::json;

// Turns standard base64 into the unpadded URL alphabet JWTs use: '+' becomes '-', '/' becomes '_',
// and trailing '=' are dropped, so two bytes encode as three characters rather than four.
std::string b64url(std::span<const cripto::Byte> d) {
    std::string s = cripto::base64(d);
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}
// Encodes the raw characters of a string; used for the dumped JSON header and payload.
std::string b64url(const std::string& s) { return b64url(cripto::byte_di(s)); }

// Publishes the public half of k as an EC P-256 JWK under the given kid, with x and y as unpadded
// base64url, the form chiavi_jwks accepts (a padded y is refused in the Jwks test).
Json jwk(const chiave::IdentitaEffimera& k, const std::string& kid) {
    return {{"kid", kid}, {"kty", "EC"}, {"crv", "P-256"}, {"alg", "ES256"},
            {"x", b64url(k.pubblica().x())}, {"y", b64url(k.pubblica().y())}};
}

// Fixed clock in seconds passed to every verification; token times are set relative to it so the
// leeway boundaries land exactly.
constexpr std::uint64_t ADESSO = 1'700'000'000;

// The cloud's key, the viewer's key and a token maker: every token of these tests is signed here.
struct Cloud {
    // Signs every token built by token(); its JWK is what the verifiers list as k1. Dereferencing
    // the result assumes key creation succeeds.
    std::shared_ptr<chiave::IdentitaEffimera> chiave = *chiave::identita_effimera();
    // A second key, used for signatures that must fail and for the replacement key set.
    std::shared_ptr<chiave::IdentitaEffimera> altra = *chiave::identita_effimera();
    // The viewer whose public key travels in the ckey claim and must come back unchanged in
    // Permesso::ckey.
    std::shared_ptr<chiave::IdentitaEffimera> viewer = *chiave::identita_effimera();

    // A header that passes: ES256, the permit typ and kid k1; the cases alter one field of it.
    Json intestazione() const { return {{"alg", "ES256"}, {"typ", "tolva-permit+jwt"}, {"kid", "k1"}}; }
    // Claims that pass against the audience used below, sid s1 and limiti() at ADESSO: issued 10 s
    // before and expiring 300 s after, with ckey as standard (not URL) base64 of the viewer's
    // SPKI.
    Json payload() const {
        const auto spki = viewer->pubblica().spki();
        return {{"iss", "tolva-cloud"}, {"aud", "0123456789abcdef01234567"}, {"sub", "utente"}, {"tid", "t1"},
                {"sid", "s1"}, {"cid", "c1"}, {"ckey", cripto::base64(spki)}, {"rights", {"view", "control"}},
                {"mode", "consent"}, {"viewerName", "Mario"}, {"iat", ADESSO - 10}, {"exp", ADESSO + 300},
                {"jti", "j1"}, {"orgName", "Studio"}, {"idle", 30}, {"loginScreen", false}};
    }
    // Builds a compact JWS: the signature covers the two already-encoded segments joined by '.',
    // exactly as they appear in the token, so tests can also sign malformed segments.
    std::string firma(const std::string& h, const std::string& p, const chiave::IdentitaEffimera& con) const {
        const std::string ingresso = h + "." + p;
        return ingresso + "." + b64url(con.firma(cripto::byte_di(ingresso)));
    }
    // Always signs with chiave, so a token passes only when the verifier holds that key under the
    // header's kid.
    std::string token(const Json& h, const Json& p) const { return firma(b64url(h.dump()), b64url(p.dump()), *chiave); }
};

// The PC's own policy. Its last value, Modo::Consent, is what the mode cases compare against;
// under it the clipboard right is refused, while view, control and terminale pass.
LimitiPermesso limiti() { return {true, true, false, true, Modo::Consent}; }

// A good token is read back with every claim converted to its typed field: rights as enum values
// in order, idle as a number, ckey as the decoded viewer key, and exp unchanged. The fetch
// function is empty because k1 is already in the initial set.
TEST(Permesso, UnPermessoBuonoDiventaPermesso) {
    Cloud c;
    auto v = nuovo_verificatore(Json{{"keys", {jwk(*c.chiave, "k1")}}}, {});
    auto r = verifica_permesso(v, c.token(c.intestazione(), c.payload()), "0123456789abcdef01234567", "s1", limiti(), ADESSO);
    ASSERT_TRUE(r) << testo_errore(r.error());
    EXPECT_EQ(r->sid, "s1");
    EXPECT_EQ(r->rights, (std::vector{DirittoPermesso::View, DirittoPermesso::Control}));
    EXPECT_EQ(r->mode, Modo::Consent);
    EXPECT_EQ(r->idle, 30u);
    EXPECT_FALSE(r->login_screen);
    EXPECT_EQ(r->org_name, "Studio");
    EXPECT_EQ(r->ckey, c.viewer->pubblica());
    EXPECT_EQ(r->exp, ADESSO + 300);
}

// Each case changes one thing in a good header or payload and expects one result. The cases also
// show the rules: a payload missing both iss and jti reports iss; a tab in an unknown kid is
// printed as '?'. exp may be up to 60 s past and iat up to 60 s ahead of ADESSO. viewerName may be
// 200 characters but not 201, an empty orgName passes but a null one does not, and idle may be
// null while 0 and 1441 fail.
TEST(Permesso, OgniRifiutoColSuoCodiceEDettaglio) {
    Cloud c;
    using Ritocco = std::function<void(Json& h, Json& p)>;
    struct Caso {
        std::string nome;
        Ritocco ritocco;
        std::string atteso;  // "ok" when the permit passes
    } casi[] = {
        {"alg minuscolo", [](Json& h, Json&) { h["alg"] = "es256"; }, "alg_non_ammesso (es256)"},
        {"alg assente", [](Json& h, Json&) { h.erase("alg"); }, "alg_non_ammesso (assente)"},
        {"alg numero", [](Json& h, Json&) { h["alg"] = 5; }, "alg_non_ammesso (assente)"},
        {"typ JWT", [](Json& h, Json&) { h["typ"] = "JWT"; }, "typ_non_ammesso (JWT)"},
        {"kid assente", [](Json& h, Json&) { h.erase("kid"); }, "kid_mancante"},
        {"kid vuoto", [](Json& h, Json&) { h["kid"] = ""; }, "kid_mancante"},
        {"kid sconosciuto", [](Json& h, Json&) { h["kid"] = "k\t9"; }, "kid_sconosciuto (k?9)"},
        {"jti assente", [](Json&, Json& p) { p.erase("jti"); }, "claim_mancante (jti)"},
        {"rights assente", [](Json&, Json& p) { p.erase("rights"); }, "claim_mancante (rights)"},
        {"iss prima di tutto", [](Json&, Json& p) { p.erase("iss"), p.erase("jti"); }, "claim_mancante (iss)"},
        {"sub vuoto", [](Json&, Json& p) { p["sub"] = ""; }, "claim_non_valido (sub)"},
        {"tid null", [](Json&, Json& p) { p["tid"] = nullptr; }, "claim_non_valido (tid)"},
        {"iat con frazione", [](Json&, Json& p) { p["iat"] = 1700000000.0; }, "claim_non_valido (iat)"},
        {"exp negativo", [](Json&, Json& p) { p["exp"] = -1; }, "claim_non_valido (exp)"},
        {"viewerName di 200", [](Json&, Json& p) { p["viewerName"] = std::string(200, 'v'); }, "ok"},
        {"viewerName di 201", [](Json&, Json& p) { p["viewerName"] = std::string(201, 'v'); }, "claim_non_valido (viewerName)"},
        {"viewerName col tab", [](Json&, Json& p) { p["viewerName"] = "Ma\trio"; }, "claim_non_valido (viewerName)"},
        {"orgName vuoto", [](Json&, Json& p) { p["orgName"] = ""; }, "ok"},
        {"orgName null", [](Json&, Json& p) { p["orgName"] = nullptr; }, "claim_non_valido (orgName)"},
        {"ckey corta", [](Json&, Json& p) { p["ckey"] = cripto::base64(std::vector<cripto::Byte>(90, 1)); }, "ckey_non_valida"},
        {"ckey fuori curva",
         [](Json&, Json& p) {
             // A correctly shaped key whose point (1, 1) does not satisfy the P-256 equation, so
             // only the on-curve check can refuse it.
             cripto::Byte32 x{}, y{};
             x[31] = 1, y[31] = 1;
             p["ckey"] = cripto::base64(cripto::spki_p256(x, y));
         },
         "ckey_non_valida"},
        {"iss diverso", [](Json&, Json& p) { p["iss"] = "altro-cloud"; }, "emittente_diverso (altro-cloud)"},
        {"aud diverso", [](Json&, Json& p) { p["aud"] = "ffff"; }, "destinatario_diverso (ffff)"},
        {"sid diverso", [](Json&, Json& p) { p["sid"] = "s2"; }, "sid_diverso (s2)"},
        {"exp al limite", [](Json&, Json& p) { p["exp"] = ADESSO - 60; }, "ok"},
        {"exp oltre", [](Json&, Json& p) { p["exp"] = ADESSO - 61; }, "scaduto (exp 1699999939, adesso 1700000000)"},
        {"iat al limite", [](Json&, Json& p) { p["iat"] = ADESSO + 60; }, "ok"},
        {"iat oltre", [](Json&, Json& p) { p["iat"] = ADESSO + 61; }, "iat_nel_futuro (iat 1700000061, adesso 1700000000)"},
        {"exp enorme", [](Json&, Json& p) { p["exp"] = UINT64_MAX; }, "ok"},
        {"approval su consent", [](Json&, Json& p) { p["mode"] = "approval"; }, "ok"},
        {"unattended su consent", [](Json&, Json& p) { p["mode"] = "unattended"; },
         "modo_diverso (il permesso dice unattended, la policy del PC consent)"},
        {"modo strano", [](Json&, Json& p) { p["mode"] = "Consent"; }, "modo_non_supportato (Consent)"},
        {"diritti vuoti", [](Json&, Json& p) { p["rights"] = Json::array(); }, "claim_non_valido (rights)"},
        {"diritto doppio", [](Json&, Json& p) { p["rights"] = {"view", "view"}; }, "claim_non_valido (rights)"},
        {"diritto numero", [](Json&, Json& p) { p["rights"] = {"view", 1}; }, "claim_non_valido (rights)"},
        {"diritto files", [](Json&, Json& p) { p["rights"] = {"view", "files"}; }, "diritto_non_supportato (files)"},
        {"diritto sconosciuto", [](Json&, Json& p) { p["rights"] = {"volare"}; }, "diritto_sconosciuto (volare)"},
        {"clipboard non concessa", [](Json&, Json& p) { p["rights"] = {"view", "clipboard"}; },
         "diritto_non_concesso (clipboard)"},
        {"terminale da solo", [](Json&, Json& p) { p["rights"] = {"terminale"}; }, "ok"},
        {"idle 0", [](Json&, Json& p) { p["idle"] = 0; }, "claim_non_valido (idle)"},
        {"idle 1441", [](Json&, Json& p) { p["idle"] = 1441; }, "claim_non_valido (idle)"},
        {"idle null", [](Json&, Json& p) { p["idle"] = nullptr; }, "ok"},
        {"loginScreen testo", [](Json&, Json& p) { p["loginScreen"] = "si"; }, "claim_non_valido (loginScreen)"},
    };
    // A fresh verifier per case keeps jti j1 from counting as a replay across cases; its fetch
    // always fails, so an unknown kid stays unknown.
    for (const auto& caso : casi) {
        auto v = nuovo_verificatore(Json{{"keys", {jwk(*c.chiave, "k1")}}},
                                    [] { return comune::Risultato<Json>(comune::fallisce("rete assente")); });
        Json h = c.intestazione(), p = c.payload();
        caso.ritocco(h, p);
        auto r = verifica_permesso(v, c.token(h, p), "0123456789abcdef01234567", "s1", limiti(), ADESSO);
        // Streams the case name on a mismatch, since all the cases share one assertion.
        EXPECT_EQ(r ? "ok" : testo_errore(r.error()), caso.atteso) << caso.nome;
    }
}

// Header problems are reported even when the signature is garbage, while a malformed payload shows
// up only as a bad signature unless it is properly signed.
TEST(Permesso, BustaEFirmaPrimaDelPayload) {
    Cloud c;
    auto v = nuovo_verificatore(Json{{"keys", {jwk(*c.chiave, "k1")}}}, {});
    const std::string h = b64url(c.intestazione().dump()), p = b64url(c.payload().dump());
    auto testo = [&](std::string_view token) {
        auto r = verifica_permesso(v, token, "0123456789abcdef01234567", "s1", limiti(), ADESSO);
        return r ? std::string("ok") : testo_errore(r.error());
    };
    // Even an empty token splits into one part, not zero.
    EXPECT_EQ(testo(""), "busta_jwt (1 parti invece di 3)");
    EXPECT_EQ(testo("a.b.c.d"), "busta_jwt (4 parti invece di 3)");
    // '=' is outside the unpadded base64url alphabet; the position counts from zero.
    EXPECT_EQ(testo("a=.b.c"), "busta_jwt (intestazione non in base64url: carattere non valido alla posizione 1)");
    EXPECT_TRUE(testo(b64url(std::string("{x")) + ".b.c").starts_with("busta_jwt (intestazione non e' JSON: "));
    // Valid JSON that is not an object is refused with its own detail.
    EXPECT_EQ(testo(b64url(std::string("[1]")) + ".b.c"), "busta_jwt (intestazione non e' un oggetto)");
    // A 12 MB header ends at once, before any decoding; a deep one at its nesting limit.
    EXPECT_EQ(testo(std::string(12'000'000, 'e') + ".b.c"), "busta_jwt (intestazione di 12000000 caratteri, oltre il limite di 4096)");
    // Seventeen nested arrays exceed the 16-level limit by one.
    EXPECT_EQ(testo(b64url(std::string(17, '[') + std::string(17, ']')) + ".b.c"),
              "busta_jwt (intestazione non e' JSON: JSON annidato oltre 16 livelli)");
    // Signed properly, so that only the payload length can refuse it.
    EXPECT_EQ(testo(c.firma(h, std::string(70'000, 'e'), *c.chiave)), "busta_jwt (payload di 70000 caratteri, oltre il limite di 65536)");
    // An empty signature segment fails as a bad signature, not as an envelope error.
    EXPECT_EQ(testo(h + "." + p + "."), "firma_non_valida");
    EXPECT_EQ(testo(c.firma(h, p, *c.altra)), "firma_non_valida");
    // The payload is not even read before the signature holds.
    EXPECT_EQ(testo(h + ".!!!." + b64url(std::string(64, 'x'))), "firma_non_valida");
    // Once the signature holds, the payload's base64url and then its object shape are checked.
    EXPECT_TRUE(testo(c.firma(h, "!!!", *c.chiave)).starts_with("busta_jwt (payload non in base64url"));
    EXPECT_EQ(testo(c.firma(h, b64url(std::string("5")), *c.chiave)), "busta_jwt (payload non e' un oggetto)");
}

// The verifier remembers each accepted jti until its expiry plus the 60 s leeway. The same token
// is a replay one second later; at ADESSO + 361, one second past 300 + 60, it is reported as
// expired instead.
TEST(Permesso, LoStessoPermessoDueVolteERifiutatoFinoAllaScadenza) {
    Cloud c;
    auto v = nuovo_verificatore(Json{{"keys", {jwk(*c.chiave, "k1")}}}, {});
    const auto token = c.token(c.intestazione(), c.payload());
    auto prova = [&](std::uint64_t adesso) {
        auto r = verifica_permesso(v, token, "0123456789abcdef01234567", "s1", limiti(), adesso);
        return r ? std::string("ok") : testo_errore(r.error());
    };
    EXPECT_EQ(prova(ADESSO), "ok");
    EXPECT_EQ(prova(ADESSO + 1), "replay");
    EXPECT_EQ(prova(ADESSO + 361), "scaduto (exp 1700000300, adesso 1700000361)");
    // The next verification drops the entry whose expiry and leeway have passed.
    Json p = c.payload();
    p["jti"] = "j2";
    p["exp"] = ADESSO + 1000;
    ASSERT_TRUE(verifica_permesso(v, c.token(c.intestazione(), p), "0123456789abcdef01234567", "s1", limiti(), ADESSO + 361));
    EXPECT_EQ(v.visti, (std::map<std::string, std::uint64_t>{{"j2", ADESSO + 1000}}));
}

// Starts from a key set that is not an object, so with no keys. An unknown kid triggers a fetch at
// most once per 60 s. Trace: the fetch at ADESSO fails; at +30 nothing is fetched; at +60 the
// second fetch returns k1 and the token passes. At +200 an empty set is fetched and k1 survives,
// so +201 passes without fetching. At +300 the fourth fetch brings k2, which replaces k1.
TEST(Permesso, IlJwksSiRileggeAlPiuUnaVoltaAlMinuto) {
    Cloud c;
    int scaricati = 0;
    Json risposta;  // null: the fetch fails
    auto v = nuovo_verificatore(Json::array(), [&]() -> comune::Risultato<Json> {
        ++scaricati;
        // The counter rises before the outcome, so failed fetches count toward the limit too.
        if (risposta.is_null()) return comune::fallisce("503");
        return risposta;
    });
    EXPECT_TRUE(v.chiavi.empty());
    auto prova = [&](std::string kid, std::uint64_t adesso) {
        Json h = c.intestazione();
        h["kid"] = kid;
        Json p = c.payload();
        // A distinct jti per call keeps the replay check out of the way.
        p["jti"] = "j" + std::to_string(adesso);
        auto r = verifica_permesso(v, c.token(h, p), "0123456789abcdef01234567", "s1", limiti(), adesso);
        return r ? std::string("ok") : testo_errore(r.error());
    };
    EXPECT_EQ(prova("k1", ADESSO), "kid_sconosciuto (k1)");
    EXPECT_EQ(scaricati, 1);
    risposta = Json{{"keys", {jwk(*c.chiave, "k1")}}};
    EXPECT_EQ(prova("k1", ADESSO + 30), "kid_sconosciuto (k1)");
    EXPECT_EQ(scaricati, 1);
    EXPECT_EQ(prova("k1", ADESSO + 60), "ok");
    EXPECT_EQ(scaricati, 2);
    // A set without readable keys keeps the old ones; a set with one key replaces them all.
    risposta = Json{{"keys", Json::array()}};
    EXPECT_EQ(prova("k9", ADESSO + 200), "kid_sconosciuto (k9)");
    EXPECT_EQ(prova("k1", ADESSO + 201), "ok");
    risposta = Json{{"keys", {jwk(*c.altra, "k2")}}};
    EXPECT_EQ(prova("k9", ADESSO + 300), "kid_sconosciuto (k9)");
    EXPECT_EQ(scaricati, 4);
    ASSERT_EQ(v.chiavi.size(), 1u);
    EXPECT_EQ(v.chiavi[0].kid, "k2");
}

// chiavi_jwks reads only the keys member of an object and keeps only EC P-256 entries with a kid
// and unpadded 32-byte coordinates. Of four entries in one set only the good one survives; a
// top-level array or a differently named member yields nothing.
TEST(Jwks, SoloChiaviP256Leggibili) {
    Cloud c;
    Json buona = jwk(*c.chiave, "k1");
    Json x_corta = buona;
    x_corta["x"] = b64url(std::vector<cripto::Byte>(31, 1));
    Json rsa = buona;
    rsa["kty"] = "RSA";
    Json con_padding = buona;
    con_padding["y"] = con_padding["y"].get<std::string>() + "=";
    Json senza_kid = buona;
    senza_kid.erase("kid");
    EXPECT_EQ(chiavi_jwks(Json{{"keys", {x_corta}}}).size(), 0u);
    EXPECT_EQ(chiavi_jwks(Json::array({buona})).size(), 0u);
    EXPECT_EQ(chiavi_jwks(Json{{"keys", {rsa, con_padding, senza_kid, buona}}}).size(), 1u);
    EXPECT_EQ(chiavi_jwks(Json{{"chiavi", {buona}}}).size(), 0u);
}

}  // namespace
}  // namespace cloud_link::permesso
