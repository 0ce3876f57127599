/*
 * Checks that the bridge's JSON builders turn service reports and service replies into the exact
 * compact text the page receives. Each case compares nlohmann::json::dump() output, so keys come
 * out in the library's default sorted order, and any change to field names, defaults or omission
 * rules shows up as a string mismatch. A status report is built either as a fallback from a
 * service state and a hostname, or from a reply message plus a hostname. Replies to page requests
 * are wrapped as an id plus a risposta object, and refusals as an id plus rifiuto.
 */
#include <tolva_darevuv/ponte.hpp>

#include <gtest/gtest.h>

namespace {

using namespace tolva_darevuv;
namespace ti = tolva::internal;

// dump() with no indent gives the single-line form without spaces, which is the form all the
// expected strings below are written in.
std::string compatto(const nlohmann::json& v) { return v.dump(); }

TEST(Ponte, StatoDiUnServizioCheNonRisponde) {
    // A fallback report carries only the service state and the hostname. It reads as not enrolled
    // and in consent mode.
    EXPECT_EQ(compatto(ponte::json_stato(servizio::rapporto_di_ripiego("fermo", "PC-1"))),
              R"({"arruolato":false,"hostname":"PC-1","modo":"consent","servizio":"fermo"})");
    // An empty hostname is still written as an empty string rather than left out.
    EXPECT_EQ(compatto(ponte::json_stato(servizio::rapporto_di_ripiego("assente", ""))),
              R"({"arruolato":false,"hostname":"","modo":"consent","servizio":"assente"})");
}

TEST(Ponte, StatoCompletoConSessione) {
    ti::StatoComputer r;
    r.set_arruolato(true);
    r.set_device_id("d-1");
    r.set_nome("Ufficio");
    r.set_modo("unattended");
    r.set_di_chi("Rossi");
    r.set_studio("Studio Bianchi");
    r.set_versione("1.0.47");
    r.set_aggiornamenti(true);
    auto* s = r.mutable_sessione();
    s->set_chi("Anna");
    s->set_dal_ms(1700000000000);
    s->set_controllo(true);
    s->set_larghezza(1920);
    s->set_rtt_ms(12);
    s->set_strada("diretta");
    // A full reply turns servizio into attivo and writes each set field in camelCase. In the
    // session, appunti appears as false though never set, while unset strings such as codice and
    // stato are left out. dalMs 1700000000000 needs more than 32 bits and comes through exact.
    EXPECT_EQ(compatto(ponte::json_stato(servizio::rapporto_da_risposta(r, "PC-1"))),
              R"({"aggiornamenti":true,"arruolato":true,"deviceId":"d-1","diChi":"Rossi","hostname":"PC-1",)"
              R"("modo":"unattended","nome":"Ufficio","servizio":"attivo","sessione":{"appunti":false,"chi":"Anna",)"
              R"("controllo":true,"dalMs":1700000000000,"larghezza":1920,"rttMs":12,"strada":"diretta"},)"
              R"("studio":"Studio Bianchi","versione":"1.0.47"})");
}

TEST(Ponte, SessioneConTuttiICampi) {
    ti::SessioneInCorso s;
    s.set_chi("c");
    s.set_studio("s");
    s.set_codice("123");
    s.set_appunti(true);
    s.set_stato("connessa");
    s.set_codec("h264");
    s.set_altezza(1080);
    s.set_fps(30);
    s.set_kbps(2500);
    servizio::RapportoStato r = servizio::rapporto_di_ripiego("attivo", "h");
    r.sessione = s;
    // Here controllo false and dalMs 0 are written though unset, while larghezza and rttMs, set in
    // the previous case, are now absent. Zero-valued dimensions are therefore dropped, but these
    // two fields are always present.
    EXPECT_EQ(compatto(ponte::json_stato(r)["sessione"]),
              R"({"altezza":1080,"appunti":true,"chi":"c","codec":"h264","codice":"123","controllo":false,)"
              R"("dalMs":0,"fps":30,"kbps":2500,"stato":"connessa","studio":"s"})");
}

TEST(Ponte, EsitiDiArruolamento) {
    // The braces build the outcome variant. The connected branch gives ok true with deviceId and
    // nome, and nome is written even when empty.
    EXPECT_EQ(compatto(ponte::json_esito_arruolamento({servizio::EsitoCollegamento::Collegato{"d-9", ""}})),
              R"({"deviceId":"d-9","nome":"","ok":true})");
    // The not-connected branch gives ok false with codice and errore instead of the device fields.
    EXPECT_EQ(compatto(ponte::json_esito_arruolamento(
                  {servizio::EsitoCollegamento::NonCollegato{"token_rifiutato", "scaduto"}})),
              R"({"codice":"token_rifiutato","errore":"scaduto","ok":false})");
}

TEST(Ponte, RisposteERifiuti) {
    ti::EsitoModo modo;
    modo.set_errore("il servizio non ha risposto in 30 s");
    // ok is never set here, yet it is written as false next to errore.
    EXPECT_EQ(ponte::json_esito_modo(7, modo), R"({"id":7,"risposta":{"errore":"il servizio non ha risposto in 30 s","ok":false}})");
    // Clear resets every field, so the next case starts from defaults.
    modo.Clear();
    modo.set_ok(true);
    modo.set_modo("consent");
    // The largest 64-bit id is written as an unsigned integer with all its digits, not passed
    // through a double.
    EXPECT_EQ(ponte::json_esito_modo(18446744073709551615ull, modo),
              R"({"id":18446744073709551615,"risposta":{"modo":"consent","ok":true}})");

    ti::StatoAssistenza a;
    a.set_stato("attesa");
    a.set_secondi_rimasti(300);
    a.set_nome_studio("Studio");
    // secondiRimasti is set to 300 but absent here. It appears in the next case, where codice and
    // errore are set as well.
    EXPECT_EQ(ponte::json_stato_assistenza(1, a), R"({"id":1,"risposta":{"nomeStudio":"Studio","stato":"attesa"}})");
    a.set_codice("123456");
    a.set_errore("e");
    EXPECT_EQ(ponte::json_stato_assistenza(1, a),
              R"({"id":1,"risposta":{"codice":"123456","errore":"e","nomeStudio":"Studio","secondiRimasti":300,"stato":"attesa"}})");

    ti::EsitoAggiornaAdesso agg;
    agg.set_ok(true);
    EXPECT_EQ(ponte::json_esito_aggiorna(2, agg), R"({"id":2,"risposta":{"ok":true}})");
    agg.mutable_avanzamento()->set_fase("fermo");
    // Once avanzamento exists on the message, every one of its fields is written as a nested
    // object, defaults included.
    EXPECT_EQ(ponte::json_esito_aggiorna(2, agg),
              R"({"id":2,"risposta":{"avanzamento":{"da":"","fase":"fermo","fatti":0,"messaggio":"",)"
              R"("riavvioNecessario":false,"totale":0,"versioneCorrente":"","versioneNuova":""},"ok":true}})");

    ti::EsitoScollega sc;
    // A default-constructed message still writes ok false.
    EXPECT_EQ(ponte::json_esito_scollega(3, sc), R"({"id":3,"risposta":{"ok":false}})");
    sc.set_errore("no");
    EXPECT_EQ(ponte::json_esito_scollega(3, sc), R"({"id":3,"risposta":{"errore":"no","ok":false}})");

    // The JSON writer escapes the quotes inside the refusal text.
    EXPECT_EQ(ponte::rifiuto(4, "metodo \"x\" sconosciuto"), R"({"id":4,"rifiuto":"metodo \"x\" sconosciuto"})");
    EXPECT_EQ(ponte::risposta(5, nlohmann::json{{"b", 1}, {"B", 2}, {"a", "à"}}), "{\"id\":5,\"risposta\":{\"B\":2,\"a\":\"à\",\"b\":1}}");
}

}  // namespace
