// The checks of page messages: origin gate, fallback key, ids, fields and file actions.
#include <tolva_darevuv/ponte.hpp>

#include <gtest/gtest.h>

namespace {

using namespace tolva_darevuv;
using R = ponte::RichiestaPonte;

// A source URL counts as the application only if scheme, host and port all match, as the :8443 and
// http cases below show.
const main::Origine APP{"https", "app.esempio.it", 443};
// A page of that origin, with the default https port left implicit.
constexpr std::string_view DA_APP = "https://app.esempio.it/pagina";
// A key of 32 hex characters, the length that ripiego::nuova_chiave produces.
constexpr std::string_view CHIAVE = "0123456789abcdef0123456789abcdef";

// Returns the description of the parsed request, or the refusal reason prefixed with "rifiuto:",
// so a single string comparison covers both outcomes.
std::string leggi(std::string_view json, std::string_view sorgente = DA_APP, std::string_view chiave = "") {
    auto r = ponte::leggi_richiesta(json, sorgente, APP, chiave);
    return r ? ponte::descrivi(*r) : "rifiuto: " + r.error();
}

TEST(RichiestePonte, MessaggiAccettatiDallApplicazione) {
    const std::pair<std::string_view, std::string_view> casi[] = {
        {R"({"metodo":"stato","id":0})", "Stato { id: 0 }"},
        {R"({"metodo":"stato","id":18446744073709551615})", "Stato { id: 18446744073709551615 }"},
        {R"({"metodo":"arruola","id":2,"token":"segreto","nome":"  ","x":1})",
         "Arruola { id: 2, token: <nascosto>, nome: None, senza_conferma: false }"},
        {R"({"metodo":"arruola","id":2,"token":"","nome":" Ufficio\t","senzaConferma":true})",
         "Arruola { id: 2, token: <nascosto>, nome: Some(\"Ufficio\"), senza_conferma: true }"},
        {R"({"metodo":"impostaModo","id":3,"senzaConferma":false})", "ImpostaModo { id: 3, senza_conferma: false }"},
        {R"({"metodo":"assistenzaResta","id":4,"resta":true})", "AssistenzaResta { id: 4, resta: true }"},
        {R"({"metodo":"avanzamentoAggiornamento","id":5})", "AvanzamentoAggiornamento { id: 5 }"},
        {R"({"metodo":"apriRegistri"})", "ApriRegistri"},
        {R"({"metodo":"tastiera","cattura":true})", "Tastiera { cattura: true }"},
        {R"({"metodo":"tastiera","cattura":"true"})", "Tastiera { cattura: false }"},
        // The application itself may ask for a reload.
        {R"({"metodo":"riprova"})", "Riprova"},
        {R"({"metodo":"apriFileDalPc","lotto":4294967297})", "FileDalPc { lotto: 1, azione: Apri }"},
        {R"({"metodo":"fileDalPc","lotto":7,"azione":"chiudi","id":9})", "FileDalPc { lotto: 7, azione: Chiudi }"},
    };
    for (const auto& [json, atteso] : casi) EXPECT_EQ(leggi(json), atteso) << json;
}

TEST(RichiestePonte, MessaggiRifiutatiConIlLoroMotivo) {
    const std::pair<std::string_view, std::string_view> casi[] = {
        {"{", "messaggio che non e' JSON"},
        {R"("stato")", "messaggio senza `metodo`"},
        {R"([1,2])", "messaggio senza `metodo`"},
        {R"({"metodo":1})", "messaggio senza `metodo`"},
        {R"({"metodo":"stato","id":1.0})", "`stato` senza `id`"},
        {R"({"metodo":"stato","id":1e3})", "`stato` senza `id`"},
        {R"({"metodo":"stato","id":-1})", "`stato` senza `id`"},
        {R"({"metodo":"stato","id":"1"})", "`stato` senza `id`"},
        {R"({"metodo":"arruola","id":1})", "`arruola` senza `token`"},
        {R"({"metodo":"arruola","token":"x"})", "`arruola` senza `id`"},
        {R"({"metodo":"impostaModo","id":1})", "`impostaModo` senza `senzaConferma` booleano"},
        {R"({"metodo":"assistenzaResta","id":1,"resta":1})", "`assistenzaResta` senza `resta` booleano"},
        {R"({"metodo":"Stato","id":1})", "metodo `Stato` che il ponte non conosce"},
        {R"({"metodo":"fileDalPc"})", "`fileDalPc` senza `lotto`"},
        {R"({"metodo":"fileDalPc","lotto":1,"azione":"apri"})", "`fileDalPc` con un'azione che non si conosce"},
        {R"({"metodo":"fileDalPc","lotto":1,"azione":"inizio"})", "`fileDalPc` inizio senza `percorso`"},
        {R"({"metodo":"fileDalPc","lotto":1,"azione":"parte","dati":"QQ=Q"})", "`fileDalPc` parte senza dati leggibili"},
        {R"({"metodo":"fileDalPc","lotto":1,"azione":"chiudi"})", "`fileDalPc` chiudi senza `id`"},
        {R"({"metodo":"apriFileDalPc","lotto":"1"})", "`apriFileDalPc` senza `lotto`"},
    };
    for (const auto& [json, atteso] : casi) EXPECT_EQ(leggi(json), "rifiuto: " + std::string(atteso)) << json;
}

TEST(RichiestePonte, CancelloDellOrigineEChiaveDelRipiego) {
    // The refusal text for any message that fails the origin gate.
    const std::string straniera =
        "rifiuto: `riprova` da un'origine che non e' la nostra e senza la chiave della pagina di ripiego: buttato";
    const std::string con_chiave = std::string(R"({"metodo":"riprova","chiave":")") + std::string(CHIAVE) + "\"}";
    // No fallback page shown: every message of another origin goes, even with a key.
    EXPECT_EQ(leggi(con_chiave, "about:blank"), straniera);
    // A different port, or a different scheme, makes the origin foreign.
    EXPECT_EQ(leggi(R"({"metodo":"riprova"})", "https://app.esempio.it:8443/"), straniera);
    EXPECT_EQ(leggi(R"({"metodo":"riprova"})", "http://app.esempio.it/"), straniera);
    // The fallback page with its key may retry and open the logs, nothing more.
    EXPECT_EQ(leggi(con_chiave, "about:blank", CHIAVE), "Riprova");
    EXPECT_EQ(leggi(std::string(R"({"metodo":"apriRegistri","chiave":")") + std::string(CHIAVE) + "\"}", "about:blank", CHIAVE),
              "ApriRegistri");
    EXPECT_EQ(leggi(std::string(R"({"metodo":"arruola","id":1,"token":"t","chiave":")") + std::string(CHIAVE) + "\"}",
                    "about:blank", CHIAVE),
              "rifiuto: `arruola` dalla pagina di ripiego: da li' si puo' solo riprovare e aprire i registri");
    // A wrong key of the same length, or one of another length.
    std::string sbagliata(CHIAVE);
    // Changing only the last character checks that the whole key is compared, not just its length
    // or a prefix.
    sbagliata.back() = '0';
    EXPECT_EQ(leggi(std::string(R"({"metodo":"riprova","chiave":")") + sbagliata + "\"}", "about:blank", CHIAVE), straniera);
    EXPECT_EQ(leggi(R"({"metodo":"riprova","chiave":"abc"})", "about:blank", CHIAVE), straniera);
    // The application's own documents pass with any key or none while the fallback is shown.
    EXPECT_EQ(leggi(R"({"metodo":"stato","id":1,"chiave":"abc"})", DA_APP, CHIAVE), "Stato { id: 1 }");
    EXPECT_EQ(leggi(std::string(R"({"metodo":"stato","id":1,"chiave":")") + sbagliata + "\"}", DA_APP, CHIAVE),
              "Stato { id: 1 }");
}

TEST(RichiestePonte, AzioniDeiFileConIDati) {
    auto r = ponte::leggi_richiesta(
        R"({"metodo":"fileDalPc","lotto":3,"azione":"lotto","cartelle":["a",1,"b"],"radici":"no"})", DA_APP, APP, "");
    ASSERT_TRUE(r);
    const auto& lotto = std::get<ponte::AzioneFileDalPc::Lotto>(std::get<R::FileDalPc>(r->v).azione.v);
    EXPECT_EQ(lotto.cartelle, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(lotto.radici.empty());

    auto parte = ponte::leggi_richiesta(R"({"metodo":"fileDalPc","lotto":3,"azione":"parte","dati":"AP8="})", DA_APP, APP, "");
    ASSERT_TRUE(parte);
    // The expected string is built with an explicit length so that its leading NUL byte is kept.
    EXPECT_EQ(std::get<ponte::AzioneFileDalPc::Parte>(std::get<R::FileDalPc>(parte->v).azione.v).dati,
              std::string("\x00\xff", 2));
}

TEST(RichiestePonte, Base64) {
    const std::pair<std::string_view, std::optional<std::string>> casi[] = {
        {"QQ==", "A"}, {"QQ", "A"}, {"", ""}, {"==", ""}, {"QUJD", "ABC"}, {"QUJDRA", "ABCD"},
        {"QQ=Q", std::nullopt}, {"Q", std::nullopt}, {"QU\nJD", std::nullopt}, {"QU-_", std::nullopt},
    };
    for (const auto& [testo, atteso] : casi) EXPECT_EQ(ponte::decodifica_base64(testo), atteso) << testo;
}

TEST(RichiestePonte, LoScriptPortaOrigineEVersioneComeTestiJson) {
    // Origin and version are written into the script as JSON strings, so a quote in the version
    // comes out escaped.
    const auto script = ponte::script({"http", "127.0.0.1", 8080}, "1.0.\"47");
    EXPECT_NE(script.find(R"(var ORIGINE = "http://127.0.0.1:8080";)"), std::string::npos);
    EXPECT_NE(script.find(R"(var VERSIONE = "1.0.\"47";)"), std::string::npos);
    // The default https port is left out of the written origin.
    EXPECT_NE(ponte::script(APP, "1").find(R"("https://app.esempio.it";)"), std::string::npos);
}

}  // namespace
