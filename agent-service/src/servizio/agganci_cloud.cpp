/*
 * Connects the cloud link and the cloud sessions to the service loop state. `tieni` installs a
 * started link, either the permanent one or an assistance one, and makes its event channel ring
 * the loop's wake-up. `evento_collegamento_pronto` parks at most one event in `evento_cloud`, and
 * `gestisci_evento_collegamento` consumes it, so the readiness check must run before the handler.
 * Replacing a link always goes leave first, then drop the sessions the old link carried, then
 * start the new link. Finished session work, meaning permission checks and console replies, is
 * polled by `lavoro_sessioni_pronto` and drained by `gestisci_lavoro_sessioni`.
 */
#include "agganci.hpp"

#include <comune/registro.hpp>
#include <piattaforma/sessioni.hpp>
#include <tolva_agent/condiviso/bloccante.hpp>
#include <tolva_agent/servizio/avvio_servizio.hpp>

// The cloud link and the cloud sessions. The desktop-application server and the on-call
// assistance plug in from servizio/agganci_app.cpp, the update client from servizio/agganci_aggiornamenti.cpp.
namespace tolva_agent::servizio::aggancio {

namespace {


// Keeps a started link and makes its events ring the loop; gives its own CA text.
std::string tieni(StatoCiclo& s, std::optional<cloud::CollegamentoAvviato> avviato) {
    // Both fields are cleared before anything else, so a parked event of the old link is never
    // handled against the new one. An empty `avviato` leaves the state with no link and returns an
    // empty CA text.
    s.evento_cloud.reset();
    s.collegamento_cloud.reset();
    if (!avviato) return {};
    s.collegamento_cloud = std::move(avviato->collegamento);
    // Observing only rings for events that arrive from now on, hence the manual ring below.
    s.collegamento_cloud->eventi.osserva(s.sveglia);
    s.sveglia->suona();  // for what the link sent before
    return std::move(avviato->ca_propria);
}

// Starts the permanent link from the data folder and the policy and returns that link's own CA
// text.
std::string avvia_permanente(StatoCiclo& s) { return tieni(s, cloud::avvia_collegamento(s.ex, s.in.cartella_dati, s.policy)); }

// Takes leave of the current link (at most 3 s).
boost::asio::awaitable<void> congedo(StatoCiclo& s) {
    // Drops a parked event so nothing of this link is handled after its leave.
    s.evento_cloud.reset();
    // `std::exchange` moves the link out and leaves `nullopt`, so the state already has no link
    // while the leave is awaited.
    co_await cloud::attendi_congedo(std::exchange(s.collegamento_cloud, std::nullopt), s.contatori_collegamento);
}

// A link replaced by another: for the session it carried, its end is a drop like any other.
boost::asio::awaitable<void> sostituisci(StatoCiclo& s) {
    // Read before `congedo`, which empties `collegamento_cloud`.
    const bool aveva_collegamento = s.collegamento_cloud.has_value();
    co_await congedo(s);
    // With no previous link there is no session to declare dropped.
    if (!aveva_collegamento) co_return;
    auto c = s.contesto_sessioni();
    sessione_cloud::collegamento_caduto(s.sessioni_cloud, c);
}

}  // namespace

void avvia_collegamento_cloud(StatoCiclo& s) {
    // The link must start first, because its CA text is handed to the new session set.
    std::string ca = avvia_permanente(s);
    s.sessioni_cloud = sessione_cloud::nuove_sessioni(s.in.cartella_dati, s.policy, std::move(ca), esecutore_bloccante(s.ex));
    // Finished session work rings the loop so that `lavoro_sessioni_pronto` is checked again.
    s.sessioni_cloud.lavoro_finito = [sveglia = s.sveglia] { sveglia->suona(); };
    s.sessioni_cloud.utente_alla_console = piattaforma::sessioni::qualcuno_alla_console;
}

// Also returns true when the channel has finished with nothing parked. The handler reads that as
// the link stopping on its own.
bool evento_collegamento_pronto(StatoCiclo& s) {
    if (!s.collegamento_cloud) return false;
    // An event taken in an earlier round but not yet handled stays ready.
    if (s.evento_cloud) return true;
    auto r = s.collegamento_cloud->eventi.prova_a_ricevere();
    if (auto* e = std::get_if<cloud_link::motore::EventoCollegamento>(&r)) {
        s.evento_cloud = std::move(*e);
        return true;
    }
    return s.collegamento_cloud->eventi.finito();
}

boost::asio::awaitable<void> gestisci_evento_collegamento(StatoCiclo& s) {
    // Takes the parked event and empties the slot, so the next readiness check receives afresh.
    auto evento = std::exchange(s.evento_cloud, std::nullopt);
    // An empty slot here means the event channel finished. The link is dropped and not restarted
    // by this handler.
    if (!evento) {
        comune::registro::error("tolva_agent::servizio", "servizio: il collegamento al cloud si è fermato da solo");
        s.collegamento_cloud.reset();
        co_return;
    }
    cloud::scrivi_evento(s.contatori_collegamento, *evento);
    namespace ev = cloud_link::motore::evento;
    auto c = s.contesto_sessioni();
    if (std::holds_alternative<ev::Connesso>(*evento)) {
        sessione_cloud::ricollegato(s.sessioni_cloud, c);
    } else if (auto* via = std::get_if<ev::Scollegato>(&*evento)) {
        sessione_cloud::collegamento_caduto(s.sessioni_cloud, c);
        const auto motivo = via->motivo;
        // Only a revoked or removed PC goes further. Any other reason ends with the sessions
        // dropped.
        if (motivo != cloud_link::motore::MotivoScollegamento::Revocato && motivo != cloud_link::motore::MotivoScollegamento::Rimosso)
            co_return;
        // Whatever becomes of the identity file, the cloud no longer vouches for this PC.
        sessione_cloud::pc_tolto(s.sessioni_cloud, c);
        // The link is kept unless the identity file existed and was actually deleted.
        if (!pc_rimosso_dal_cloud(s.in.cartella_dati, cloud_link::motore::codice(motivo))) co_return;
        // The identity is forgotten, the current link is left, and a new permanent link is
        // started.
        s.sessioni_cloud.identita.reset();
        co_await congedo(s);
        avvia_permanente(s);
    } else if (auto* m = std::get_if<ev::Sessione>(&*evento)) {
        sessione_cloud::dal_cloud(s.sessioni_cloud, c, m->sid, std::move(m->contenuto));
    }
}

bool lavoro_sessioni_pronto(StatoCiclo& s) {
    // True if either kind of finished work is waiting.
    return sessione_cloud::verifica_finita(s.sessioni_cloud) || sessione_cloud::console_risposta(s.sessioni_cloud);
}

boost::asio::awaitable<void> gestisci_lavoro_sessioni(StatoCiclo& s) {
    // Both kinds are drained in one pass, each with a freshly built context.
    if (auto esito = sessione_cloud::prendi_verifica_finita(s.sessioni_cloud)) {
        auto c = s.contesto_sessioni();
        sessione_cloud::esito_permesso(s.sessioni_cloud, c, std::move(*esito));
    }
    if (auto risposta = sessione_cloud::prendi_console_risposta(s.sessioni_cloud)) {
        auto c = s.contesto_sessioni();
        sessione_cloud::risposta_console(s.sessioni_cloud, c, std::move(*risposta));
    }
    co_return;
}

boost::asio::awaitable<void> assistenza_raccolta(StatoCiclo& s, ComandoServizio::AssistenzaRaccolta comando) {
    // The assistance identity is given to the sessions before the old link is replaced.
    sessione_cloud::identita_assistenza(s.sessioni_cloud, comando.device_id, comando.firmatario_effimero, comando.jwks);
    co_await sostituisci(s);
    // Starts the assistance link with the command's device id and ephemeral signer.
    tieni(s, cloud::avvia_assistenza(s.ex, s.policy, std::move(comando.device_id), std::move(comando.firmatario_effimero)));
}

boost::asio::awaitable<void> identita_cambiata(StatoCiclo& s) {
    // Forgets the sessions' identity before the link is replaced and restarted as permanent.
    s.sessioni_cloud.identita.reset();
    co_await sostituisci(s);
    avvia_permanente(s);
}

void modo_cambiato(StatoCiclo& s) { sessione_cloud::imposta_modo(s.sessioni_cloud, s.policy.modo); }


boost::asio::awaitable<void> congedo_dal_cloud(StatoCiclo& s) { co_await congedo(s); }

}  // namespace tolva_agent::servizio::aggancio
