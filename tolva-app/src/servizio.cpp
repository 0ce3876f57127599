/*
 * Talks to the privileged service over a named pipe and turns each request's outcome into a result
 * the caller can show. Each public operation builds a `Busta` with one body and calls `richiesta`.
 * `richiesta` opens the pipe through `apri`, which refuses any server not running as LocalSystem.
 * It then races `scambia` against a timer. The `Esito` variant records whether the request was
 * answered, could not open, failed or timed out. Each operation maps that onto its own type:
 * `ErroreStato`, `EsitoCollegamento`, or a reply object carrying error text. Further helpers build
 * status reports, check that the product is installed and pick a computer name.
 */
#include <tolva_darevuv/servizio.hpp>

#include <cstdlib>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <comune/tempo.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/sicurezza.hpp>

namespace tolva_darevuv::servizio {

namespace asio = boost::asio;
using comune::Errore;
using comune::Risultato;
using ipc_win::Busta;

namespace {

// Which body answers a request of each kind.
template <class R>
struct Corpo;
// Each specialisation pairs a reply type with the body case `scambia` waits for and the accessor
// that extracts it. A reply type without a specialisation does not compile in `scambia`.
template <>
struct Corpo<ti::StatoComputer> {
    static constexpr auto caso = Busta::kStatoComputer;
    static const ti::StatoComputer& di(const Busta& b) { return b.stato_computer(); }
};
template <>
struct Corpo<ti::EsitoArruolamento> {
    static constexpr auto caso = Busta::kEsitoArruolamento;
    static const ti::EsitoArruolamento& di(const Busta& b) { return b.esito_arruolamento(); }
};
template <>
struct Corpo<ti::StatoAssistenza> {
    static constexpr auto caso = Busta::kStatoAssistenza;
    static const ti::StatoAssistenza& di(const Busta& b) { return b.stato_assistenza(); }
};
template <>
struct Corpo<ti::EsitoScollega> {
    static constexpr auto caso = Busta::kEsitoScollega;
    static const ti::EsitoScollega& di(const Busta& b) { return b.esito_scollega(); }
};
template <>
struct Corpo<ti::EsitoAggiornaAdesso> {
    static constexpr auto caso = Busta::kEsitoAggiornaAdesso;
    static const ti::EsitoAggiornaAdesso& di(const Busta& b) { return b.esito_aggiorna_adesso(); }
};
template <>
struct Corpo<ti::EsitoModo> {
    static constexpr auto caso = Busta::kEsitoModo;
    static const ti::EsitoModo& di(const Busta& b) { return b.esito_modo(); }
};

// How one request ended, before each operation words it.
template <class R>
struct Esito {
    // `NonAperta` means `apri` failed, whether connecting or at the LocalSystem check. `Fallita`
    // means a write or read error, or an empty envelope, after the pipe opened.
    struct NonAperta {
        Errore errore;
    };
    struct Fallita {
        Errore errore;
    };
    struct Scaduta {};
    // Holds `R` only when a matching reply arrived. `Scaduta` means the timer won the race.
    std::variant<R, NonAperta, Fallita, Scaduta> v;
};

// The timer is created only after `apri` returns, so time spent opening, bounded by
// `tempi.apertura`, is not counted. The limit is multiplied by `tempi.scala_limiti`; with a 10 s
// limit and a scale of 3, the exchange gets 30 s.
template <class R>
asio::awaitable<Esito<R>> richiesta(const std::string& nome_pipe, Busta busta, std::chrono::seconds limite,
                                    const Tempi& tempi) {
    using namespace asio::experimental::awaitable_operators;
    auto aperta = co_await apri(nome_pipe, tempi.apertura);
    if (!aperta) co_return Esito<R>{typename Esito<R>::NonAperta{std::move(aperta.error())}};

    // The limit runs from the open and covers the write and every read; when it expires the pending
    // operation is abandoned and the connection closes with the pipe.
    asio::steady_timer scadenza(co_await asio::this_coro::executor,
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    limite * tempi.scala_limiti));
    // The `||` operator waits for the first of the two to finish and cancels the other. The
    // result's index 0 holds `scambia`'s result and index 1 the timer's.
    auto gara = co_await (scambia<R>(*aperta, std::move(busta)) || scadenza.async_wait(asio::use_awaitable));
    if (gara.index() == 1) co_return Esito<R>{typename Esito<R>::Scaduta{}};
    // Holds a `Risultato<R>`, which is either the reply or the error from writing or reading.
    auto& scambio = std::get<0>(gara);
    if (!scambio) co_return Esito<R>{typename Esito<R>::Fallita{std::move(scambio.error())}};
    co_return Esito<R>{std::move(*scambio)};
}

// Default-constructs a `Busta` and lets the callback choose the body. Calling a `mutable_`
// accessor with no fields still sets the body case, which is all the bodiless requests need.
Busta con_corpo(auto imposta) {
    Busta b;
    imposta(b);
    return b;
}

// The failure texts that assistance, disconnection, update and mode share.
template <class R>
std::optional<std::string> testo_del_guasto(const Esito<R>& esito, std::chrono::seconds limite) {
    using E = Esito<R>;
    // Returns `nullopt` only when the outcome holds a reply, so callers dereference it only after
    // handling that case. An open failure quotes only the first entry of the error's chain.
    if (const auto* no = std::get_if<typename E::NonAperta>(&esito.v))
        return fmt::format("il servizio di Tolva Darevuv non risponde ({})", no->errore.catena().front());
    if (const auto* fallita = std::get_if<typename E::Fallita>(&esito.v))
        return fmt::format("il servizio non ha risposto: {}", fallita->errore.testo());
    if (std::holds_alternative<typename E::Scaduta>(esito.v))
        return fmt::format("il servizio non ha risposto in {} s", limite.count());
    return std::nullopt;
}

}  // namespace

// Connects with the given wait policy and passes any connect error through unchanged. It then maps
// the uid of the process holding the server end to a SID. Anything other than the SYSTEM SID is
// refused with an error naming that SID and pid, before any request is written.
asio::awaitable<Risultato<ipc_win::ClientPipe>> apri(std::string nome_pipe, ipc_win::pipe::AttesaApertura attesa) {
    auto aperta = co_await ipc_win::pipe::connetti(nome_pipe, attesa);
    if (!aperta) co_return aperta;
    const auto& altro = aperta->altro_lato();
    const auto sid = piattaforma::sicurezza::sid_di_uid(altro.uid);
    if (sid != piattaforma::sicurezza::SID_SYSTEM)
        co_return std::unexpected(
            Errore(fmt::format("la pipe la tiene un processo che non gira come LocalSystem ({}, processo {}): "
                               "non gli mando niente",
                               sid, altro.pid))
                .contesto(fmt::format("apertura della pipe {}", nome_pipe)));
    co_return aperta;
}

// Stamps the send time and writes the request. It then reads envelopes, skipping any whose body is
// of another kind, until one matches `Corpo<Risposta>::caso`. An envelope with no body ends the
// exchange with an error. The loop has no limit of its own; only the timer in `richiesta` stops a
// server that never sends the matching kind.
template <class Risposta>
asio::awaitable<Risultato<Risposta>> scambia(ipc_win::ClientPipe& pipe, ti::Busta richiesta) {
    richiesta.set_ts_ms(comune::ora_ms());
    if (auto scritta = co_await ipc_win::pipe::scrivi_busta(pipe, richiesta); !scritta)
        co_return std::unexpected(std::move(scritta.error()));
    ipc_win::LettorePipe lettore;
    for (;;) {
        auto letta = co_await ipc_win::pipe::leggi_busta(pipe, lettore);
        if (!letta) co_return std::unexpected(std::move(letta.error()));
        if (letta->corpo_case() == Busta::CORPO_NOT_SET) co_return std::unexpected(Errore("busta vuota dal servizio"));
        if (letta->corpo_case() == Corpo<Risposta>::caso) co_return Corpo<Risposta>::di(*letta);
    }
}

// Explicit instantiations for the six reply types that have a `Corpo` specialisation. Other
// translation units can only call `scambia` with these.
template asio::awaitable<Risultato<ti::StatoComputer>> scambia(ipc_win::ClientPipe&, ti::Busta);
template asio::awaitable<Risultato<ti::EsitoArruolamento>> scambia(ipc_win::ClientPipe&, ti::Busta);
template asio::awaitable<Risultato<ti::StatoAssistenza>> scambia(ipc_win::ClientPipe&, ti::Busta);
template asio::awaitable<Risultato<ti::EsitoScollega>> scambia(ipc_win::ClientPipe&, ti::Busta);
template asio::awaitable<Risultato<ti::EsitoAggiornaAdesso>> scambia(ipc_win::ClientPipe&, ti::Busta);
template asio::awaitable<Risultato<ti::EsitoModo>> scambia(ipc_win::ClientPipe&, ti::Busta);

// An open failure becomes `Irraggiungibile`. A failed exchange or a timeout becomes
// `SenzaRisposta`, with the error text or a message naming `LIMITE_STATO` in seconds.
asio::awaitable<std::expected<ti::StatoComputer, ErroreStato>> chiedi_stato(std::string nome_pipe, Tempi tempi) {
    using E = Esito<ti::StatoComputer>;
    auto esito = co_await richiesta<ti::StatoComputer>(
        nome_pipe, con_corpo([](Busta& b) { b.mutable_chiedi_stato(); }), LIMITE_STATO, tempi);
    if (auto* stato = std::get_if<ti::StatoComputer>(&esito.v)) co_return std::move(*stato);
    if (auto* no = std::get_if<E::NonAperta>(&esito.v))
        co_return std::unexpected(ErroreStato{ErroreStato::Irraggiungibile{no->errore.testo()}});
    if (auto* fallita = std::get_if<E::Fallita>(&esito.v))
        co_return std::unexpected(ErroreStato{ErroreStato::SenzaRisposta{fallita->errore.testo()}});
    co_return std::unexpected(ErroreStato{
        ErroreStato::SenzaRisposta{fmt::format("il servizio non ha risposto in {} s", LIMITE_STATO.count())}});
}

// A missing name is sent as an empty string. An open failure gives the code "servizio_fermo". A
// failed exchange or a timeout gives "altro". The timeout message warns that the service may still
// have completed the enrollment after the wait ended. A real reply goes through
// `esito_arruolamento`.
asio::awaitable<EsitoCollegamento> arruola(std::string nome_pipe, std::string token, std::optional<std::string> nome,
                                           bool senza_conferma, Tempi tempi) {
    using E = Esito<ti::EsitoArruolamento>;
    using No = EsitoCollegamento::NonCollegato;
    Busta busta;
    auto* corpo = busta.mutable_arruola();
    corpo->set_token(std::move(token));
    corpo->set_nome(nome.value_or(""));
    corpo->set_senza_conferma(senza_conferma);
    auto esito = co_await richiesta<ti::EsitoArruolamento>(nome_pipe, std::move(busta), LIMITE_ARRUOLA, tempi);
    if (auto* risposta = std::get_if<ti::EsitoArruolamento>(&esito.v)) co_return esito_arruolamento(*risposta);
    if (auto* no = std::get_if<E::NonAperta>(&esito.v))
        co_return EsitoCollegamento{No{"servizio_fermo",
                                       fmt::format("il servizio di Tolva Darevuv non risponde, quindi non c'e' nessuno "
                                                   "che possa collegare questo computer ({})",
                                                   no->errore.catena().front())}};
    if (auto* fallita = std::get_if<E::Fallita>(&esito.v))
        co_return EsitoCollegamento{No{"altro", fmt::format("il servizio non ha risposto: {}", fallita->errore.testo())}};
    co_return EsitoCollegamento{
        No{"altro", fmt::format("il servizio non ha finito in {} s: guarda i registri, il collegamento potrebbe essere "
                                "andato a buon fine comunque",
                                LIMITE_ARRUOLA.count())}};
}

// Any alternative other than `Chiedi` and `Annulla` is read as `Resta` through `std::get`.
// Failures never escape: they come back as a state of "errore" with text from `testo_del_guasto`.
// That optional is set here, because the reply case has already returned.
asio::awaitable<ti::StatoAssistenza> assistenza(std::string nome_pipe, TipoAssistenza tipo, Tempi tempi) {
    Busta busta;
    if (std::holds_alternative<TipoAssistenza::Chiedi>(tipo.v)) busta.mutable_chiedi_assistenza();
    else if (std::holds_alternative<TipoAssistenza::Annulla>(tipo.v)) busta.mutable_annulla_assistenza();
    else busta.mutable_risposta_resta()->set_resta(std::get<TipoAssistenza::Resta>(tipo.v).resta);
    auto esito = co_await richiesta<ti::StatoAssistenza>(nome_pipe, std::move(busta), LIMITE_ALTRE, tempi);
    if (auto* stato = std::get_if<ti::StatoAssistenza>(&esito.v)) co_return std::move(*stato);
    ti::StatoAssistenza guasto;
    guasto.set_stato("errore");
    guasto.set_errore(*testo_del_guasto(esito, LIMITE_ALTRE));
    co_return guasto;
}

// Follows the same pattern as `assistenza`. A failure becomes a reply with `ok` false and the
// error text, so the caller always gets an `EsitoScollega`.
asio::awaitable<ti::EsitoScollega> scollega(std::string nome_pipe, Tempi tempi) {
    auto esito = co_await richiesta<ti::EsitoScollega>(
        nome_pipe, con_corpo([](Busta& b) { b.mutable_scollega(); }), LIMITE_ALTRE, tempi);
    if (auto* risposta = std::get_if<ti::EsitoScollega>(&esito.v)) co_return std::move(*risposta);
    ti::EsitoScollega guasto;
    guasto.set_ok(false);
    guasto.set_errore(*testo_del_guasto(esito, LIMITE_ALTRE));
    co_return guasto;
}

// `solo_avanzamento` is passed to the service unchanged. Failures become `ok` false with text, as
// in `scollega`.
asio::awaitable<ti::EsitoAggiornaAdesso> aggiorna_adesso(std::string nome_pipe, bool solo_avanzamento, Tempi tempi) {
    Busta busta;
    busta.mutable_aggiorna_adesso()->set_solo_avanzamento(solo_avanzamento);
    auto esito = co_await richiesta<ti::EsitoAggiornaAdesso>(nome_pipe, std::move(busta), LIMITE_ALTRE, tempi);
    if (auto* risposta = std::get_if<ti::EsitoAggiornaAdesso>(&esito.v)) co_return std::move(*risposta);
    ti::EsitoAggiornaAdesso guasto;
    guasto.set_ok(false);
    guasto.set_errore(*testo_del_guasto(esito, LIMITE_ALTRE));
    co_return guasto;
}

// Uses the shared limit for non-status requests. Failures become `ok` false with text, as in
// `scollega`.
asio::awaitable<ti::EsitoModo> imposta_modo(std::string nome_pipe, bool senza_conferma, Tempi tempi) {
    Busta busta;
    busta.mutable_imposta_modo()->set_senza_conferma(senza_conferma);
    auto esito = co_await richiesta<ti::EsitoModo>(nome_pipe, std::move(busta), LIMITE_ALTRE, tempi);
    if (auto* risposta = std::get_if<ti::EsitoModo>(&esito.v)) co_return std::move(*risposta);
    ti::EsitoModo guasto;
    guasto.set_ok(false);
    guasto.set_errore(*testo_del_guasto(esito, LIMITE_ALTRE));
    co_return guasto;
}

// The service's code is kept only if it is one of the five known ones; any other, including empty,
// becomes "altro". So "tpm" stays "tpm" and "disk_full" becomes "altro". An empty error text is
// replaced by a fixed message.
EsitoCollegamento esito_arruolamento(const ti::EsitoArruolamento& risposta) {
    if (risposta.ok()) return {EsitoCollegamento::Collegato{risposta.device_id(), risposta.nome()}};
    static constexpr std::string_view CODICI[] = {"tpm", "altro", "gia_arruolato", "servizio_fermo", "token_rifiutato"};
    std::string codice = "altro";
    for (auto noto : CODICI)
        if (risposta.codice() == noto) codice = risposta.codice();
    std::string errore = risposta.errore().empty() ? "il servizio non ha detto perche'" : risposta.errore();
    return {EsitoCollegamento::NonCollegato{std::move(codice), std::move(errore)}};
}

// An empty `device_id` or name is left unset. The service status is always "attivo", since a reply
// arrived. An empty mode defaults to "consent". The session is copied only when the reply has one.
RapportoStato rapporto_da_risposta(const ti::StatoComputer& r, std::string hostname) {
    RapportoStato rapporto;
    rapporto.arruolato = r.arruolato();
    if (!r.device_id().empty()) rapporto.device_id = r.device_id();
    if (!r.nome().empty()) rapporto.nome = r.nome();
    rapporto.hostname = std::move(hostname);
    rapporto.servizio = "attivo";
    rapporto.modo = r.modo().empty() ? "consent" : r.modo();
    rapporto.di_chi = r.di_chi();
    rapporto.studio = r.studio();
    rapporto.versione = r.versione();
    rapporto.aggiornamenti = r.aggiornamenti();
    if (r.has_sessione()) rapporto.sessione = r.sessione();
    return rapporto;
}

// Only the host name and the given service status are set; every other field keeps its default, so
// the computer reads as not enrolled.
RapportoStato rapporto_di_ripiego(std::string servizio, std::string hostname) {
    RapportoStato rapporto;
    rapporto.hostname = std::move(hostname);
    rapporto.servizio = std::move(servizio);
    return rapporto;
}

// A missing `policy.toml`, or any error reported by `status` (such as denied access), gives false.
// Any existing entry, even a directory, gives true.
bool prodotto_installato(const std::filesystem::path& cartella_dati) {
    std::error_code ec;
    const auto stato = std::filesystem::status(cartella_dati / "policy.toml", ec);
    return !ec && stato.type() != std::filesystem::file_type::not_found;
}

std::string nome_computer() {
    // An empty COMPUTERNAME is a name too; unset, the layer gives this machine's host name.
    if (const char* valore = std::getenv("COMPUTERNAME")) {
        // A variable that is set but not valid UTF-8 gives "PC" instead of falling through to the
        // platform name.
        if (!comune::utf8::valido(valore)) return "PC";
        return valore;
    }
    auto nome = piattaforma::ambiente::nome_computer();
    // An empty or invalid name from the platform also gives "PC".
    if (nome.empty() || !comune::utf8::valido(nome)) return "PC";
    return nome;
}

}  // namespace tolva_darevuv::servizio
