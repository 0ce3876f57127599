// The computer's status, the enrolment answers and the update progress, as the desktop
// application receives them.
#include <tolva_agent/app/app.hpp>

#include <fmt/format.h>

#include <piattaforma/file.hpp>
#include <comune/registro.hpp>
#include <comune/tempo.hpp>
#include <comune/utf8.hpp>
#include <identita_win/identita.hpp>

#include <tolva_agent/arruolamento/contesto.hpp>
#include <tolva_agent/policy/percorsi.hpp>
#include <tolva_agent/costruzione/versione.hpp>

namespace tolva_agent::app {

namespace iw = identita_win;
using comune::registro::Testo;

namespace {

constexpr std::string_view TARGET = "tolva_agent::app";

// Merges several lambdas into one callable, so std::visit picks the overload that matches the
// alternative held.
template <class... T>
struct Sovraccarico : T... {
    using T::operator()...;
};

// The update-now marker of a build without an update client: the same file the client looks for.
Risultato<std::filesystem::path> marcatore_adesso(const std::filesystem::path& dati) {
    const auto cartella = dati / "aggiornamenti";
    std::error_code ec;
    // A folder that already exists is not an error; only a real failure to create it returns.
    std::filesystem::create_directories(cartella, ec);
    if (ec) return std::unexpected(comune::Errore(ec.message()).contesto(fmt::format("creo {}", cartella.string())));
    const auto file = cartella / "adesso";
    // The marker holds the current time in ISO form.
    if (auto r = piattaforma::file::sostituisci(file, comune::ts_iso(comune::ora_ms())); !r)
        return std::unexpected(std::move(r.error()).contesto(fmt::format("scrivo {}", file.string())));
    return file;
}

}  // namespace

ti::StatoComputer stato_computer(const ContestoApp& contesto) {
    ti::StatoComputer s;
    auto p = policy::leggi_policy(percorsi::policy(contesto.cartella_dati));
    if (!p) {
        comune::registro::warn(TARGET, "servizio: la policy non si legge: all'applicazione dico il pavimento prudente",
                               {{"errore", Testo{p.error().testo()}}});
        // Falling back to the prudent policy keeps p holding a value, so the mode below is always
        // filled.
        p = policy::Policy::prudente();
    }
    // There are three outcomes. An error still reports enrolled, because the file exists but
    // cannot be read; a present identity fills the device fields; no identity leaves them unset.
    auto id = iw::identita::leggi_identita(contesto.cartella_dati);
    if (!id) {
        comune::registro::warn(TARGET,
                               "servizio: identita.json c'è ma non si legge: all'applicazione dico arruolato senza deviceId",
                               {{"errore", Testo{id.error().testo()}}});
        s.set_arruolato(true);
    } else if (*id) {
        s.set_arruolato(true);
        s.set_device_id((*id)->deviceId);
        s.set_di_chi((*id)->di_chi == iw::DiChi::Cliente ? "cliente" : "proprio");
        s.set_studio((*id)->studio);
    }
    s.set_modo(std::string(policy::testo(p->modo)));
    s.set_versione(std::string(VERSIONE_AGENTE));
    bool aggiornamenti = false;
    // Updates are reported only when the policy enables them and a key-check callback is wired in
    // and returns true; a missing callback counts as no.
    if (p->abilitati && contesto.aggiornamenti.chiavi_incorporate) aggiornamenti = contesto.aggiornamenti.chiavi_incorporate();
    s.set_aggiornamenti(aggiornamenti);
    return s;
}

std::optional<ti::SessioneInCorso> fotografia_sessione(InstantaneaSessione& sessione) {
    // The session is copied under the mutex and converted after the lock is released, so the lock
    // is held only for the copy.
    std::optional<servizio::SessioneInCorso> copia;
    {
        std::lock_guard lock(sessione.m);
        copia = sessione.sessione;
    }
    // No session in progress yields no message at all.
    if (!copia) return std::nullopt;
    ti::SessioneInCorso s;
    s.set_chi(copia->chi);
    s.set_studio(copia->studio);
    s.set_dal_ms(copia->dal_ms);
    s.set_codice(copia->codice);
    s.set_controllo(copia->controllo);
    s.set_appunti(copia->appunti);
    s.set_stato(copia->stato);
    s.set_strada(copia->strada);
    s.set_codec(copia->codec);
    s.set_larghezza(copia->larghezza);
    s.set_altezza(copia->altezza);
    s.set_fps(copia->fps);
    s.set_kbps(copia->kbps);
    s.set_rtt_ms(copia->rtt_ms);
    return s;
}

ti::EsitoArruolamento esito_arruolamento_errore(std::string codice, std::string errore) {
    ti::EsitoArruolamento e;
    e.set_ok(false);
    e.set_codice(std::move(codice));
    e.set_errore(std::move(errore));
    return e;
}

std::optional<ti::EsitoArruolamento> valida_arruola(std::string_view token, std::string_view nome) {
    // A token made only of spaces counts as empty and is rejected as token_rifiutato before any
    // enrolment starts.
    if (comune::utf8::taglia_spazi(token).empty())
        return esito_arruolamento_errore("token_rifiutato", "il token di collegamento è vuoto");
    // The limit is in UTF-16 units, so a character outside the basic plane counts twice.
    const std::size_t unita = comune::utf8::lunghezza_utf16(nome);
    if (unita > arruolamento::LUNGHEZZA_MASSIMA_NOME)
        return esito_arruolamento_errore(
            "altro", fmt::format("il nome è lungo {} caratteri e il massimo è {}", unita, arruolamento::LUNGHEZZA_MASSIMA_NOME));
    // nullopt means the input passed these checks.
    return std::nullopt;
}

ti::EsitoArruolamento esito_arruolamento(const arruolamento::RisultatoArruolamento& r, std::string_view nome) {
    using namespace arruolamento::risultato;
    return std::visit(
        Sovraccarico{
            [&](const Arruolato& a) {
                ti::EsitoArruolamento e;
                e.set_ok(true);
                e.set_device_id(a.device_id);
                // The name shown is the one the app sent, not one read back from the result.
                e.set_nome(std::string(nome));
                return e;
            },
            [](const GiaArruolato& g) {
                auto e = esito_arruolamento_errore(
                    "gia_arruolato",
                    "questo computer è già collegato a un account. Per spostarlo serve `tolva-agent --arruola` da "
                    "amministratore");
                // Though it is an error, it still carries the existing device id.
                e.set_device_id(g.device_id);
                return e;
            },
            [](const NonRiuscito& n) {
                // The array is indexed by the cause's numeric value, so its order must match the
                // enumerators' order.
                static constexpr std::string_view CODICI[] = {"tpm", "token_rifiutato", "altro"};
                return esito_arruolamento_errore(std::string(CODICI[static_cast<int>(n.causa)]), n.motivo);
            },
            [](const SenzaToken&) { return esito_arruolamento_errore("altro", "stato inatteso dell'arruolamento: SenzaToken"); },
            [](const SenzaCloud&) { return esito_arruolamento_errore("altro", "stato inatteso dell'arruolamento: SenzaCloud"); },
        },
        r);
}

arruolamento::RisultatoArruolamento arruola_da_app(const std::filesystem::path& cartella_dati, const std::string& api,
                                                   const std::string& token, const std::optional<std::string>& nome) {
    // A token that the preparation rejects becomes a NonRiuscito with cause Altro, the same shape
    // that arruola returns.
    auto preparato = arruolamento::prepara_con_token({token, nome});
    if (!preparato)
        return arruolamento::risultato::NonRiuscito{preparato.error().testo(), arruolamento::CausaArruolamento::Altro};
    return arruolamento::arruola(cartella_dati, api, (*preparato)->contesto);
}

ti::AvanzamentoAggiornamento avanzamento_per_app(const ContestoApp& contesto) {
    const auto& servizi = contesto.aggiornamenti;
    // Each update callback may be missing. The snapshot then takes its defaults, and a restart is
    // reported as not needed.
    const FotografiaAvanzamento f = servizi.fotografia_avanzamento ? servizi.fotografia_avanzamento() : FotografiaAvanzamento{};
    ti::AvanzamentoAggiornamento a;
    // A phase index past the end of the table falls back to entry 0.
    a.set_fase(std::string(FASI_AGGIORNAMENTO[f.fase < std::size(FASI_AGGIORNAMENTO) ? f.fase : 0]));
    a.set_versione_corrente(std::string(VERSIONE_AGENTE));
    a.set_versione_nuova(f.versione_nuova);
    a.set_fatti(f.fatti);
    a.set_totale(f.totale);
    a.set_messaggio(f.messaggio);
    a.set_riavvio_necessario(servizi.riavvio_necessario && servizi.riavvio_necessario());
    a.set_da(f.da);
    return a;
}

Risultato<std::filesystem::path> chiedi_giro_adesso(const ContestoApp& contesto) {
    // A wired-in client handles the request; otherwise the local marker is written.
    if (contesto.aggiornamenti.chiedi_giro_adesso) return contesto.aggiornamenti.chiedi_giro_adesso(contesto.cartella_dati);
    return marcatore_adesso(contesto.cartella_dati);
}

}  // namespace tolva_agent::app
