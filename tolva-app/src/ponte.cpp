#include "ponte.hpp"

namespace tolva_darevuv::ponte {

using nlohmann::json;

namespace {

std::string compatto(const json& valore) { return valore.dump(-1, ' ', false, json::error_handler_t::replace); }

void se_non_vuoto(json& oggetto, const char* chiave, const std::string& testo) {
    if (!testo.empty()) oggetto[chiave] = testo;
}

template <class N>
void se_non_zero(json& oggetto, const char* chiave, N numero) {
    if (numero != 0) oggetto[chiave] = numero;
}

json json_sessione(const tolva::internal::SessioneInCorso& s) {
    json o = json::object();
    se_non_zero(o, "altezza", s.altezza());
    o["appunti"] = s.appunti();
    o["chi"] = s.chi();
    se_non_vuoto(o, "codec", s.codec());
    se_non_vuoto(o, "codice", s.codice());
    o["controllo"] = s.controllo();
    o["dalMs"] = s.dal_ms();
    se_non_zero(o, "fps", s.fps());
    se_non_zero(o, "kbps", s.kbps());
    se_non_zero(o, "larghezza", s.larghezza());
    se_non_zero(o, "rttMs", s.rtt_ms());
    se_non_vuoto(o, "stato", s.stato());
    se_non_vuoto(o, "strada", s.strada());
    se_non_vuoto(o, "studio", s.studio());
    return o;
}

}  // namespace

std::string risposta(std::uint64_t id, const json& valore) {
    return compatto(json{{"id", id}, {"risposta", valore}});
}

std::string rifiuto(std::uint64_t id, std::string_view testo) {
    return compatto(json{{"id", id}, {"rifiuto", testo}});
}

json json_stato(const servizio::RapportoStato& r) {
    json o = json::object();
    if (r.aggiornamenti) o["aggiornamenti"] = true;
    o["arruolato"] = r.arruolato;
    if (r.device_id) o["deviceId"] = *r.device_id;
    se_non_vuoto(o, "diChi", r.di_chi);
    o["hostname"] = r.hostname;
    o["modo"] = r.modo;
    if (r.nome) o["nome"] = *r.nome;
    o["servizio"] = r.servizio;
    if (r.sessione) o["sessione"] = json_sessione(*r.sessione);
    se_non_vuoto(o, "studio", r.studio);
    se_non_vuoto(o, "versione", r.versione);
    return o;
}

json json_esito_arruolamento(const servizio::EsitoCollegamento& esito) {
    if (const auto* si = std::get_if<servizio::EsitoCollegamento::Collegato>(&esito.v))
        return json{{"ok", true}, {"deviceId", si->device_id}, {"nome", si->nome}};
    const auto& no = std::get<servizio::EsitoCollegamento::NonCollegato>(esito.v);
    return json{{"ok", false}, {"codice", no.codice}, {"errore", no.errore}};
}

std::string json_esito_modo(std::uint64_t id, const tolva::internal::EsitoModo& esito) {
    json o{{"ok", esito.ok()}};
    se_non_vuoto(o, "modo", esito.modo());
    se_non_vuoto(o, "errore", esito.errore());
    return risposta(id, o);
}

std::string json_stato_assistenza(std::uint64_t id, const tolva::internal::StatoAssistenza& stato) {
    json o{{"stato", stato.stato()}};
    if (!stato.codice().empty()) {
        o["codice"] = stato.codice();
        o["secondiRimasti"] = stato.secondi_rimasti();
    }
    se_non_vuoto(o, "errore", stato.errore());
    se_non_vuoto(o, "nomeStudio", stato.nome_studio());
    return risposta(id, o);
}

std::string json_esito_aggiorna(std::uint64_t id, const tolva::internal::EsitoAggiornaAdesso& esito) {
    json o{{"ok", esito.ok()}};
    se_non_vuoto(o, "errore", esito.errore());
    if (esito.has_avanzamento()) {
        const auto& a = esito.avanzamento();
        o["avanzamento"] = json{{"da", a.da()},
                                {"fase", a.fase()},
                                {"fatti", a.fatti()},
                                {"messaggio", a.messaggio()},
                                {"riavvioNecessario", a.riavvio_necessario()},
                                {"totale", a.totale()},
                                {"versioneCorrente", a.versione_corrente()},
                                {"versioneNuova", a.versione_nuova()}};
    }
    return risposta(id, o);
}

std::string json_esito_scollega(std::uint64_t id, const tolva::internal::EsitoScollega& esito) {
    json o{{"ok", esito.ok()}};
    se_non_vuoto(o, "errore", esito.errore());
    return risposta(id, o);
}

}  // namespace tolva_darevuv::ponte
