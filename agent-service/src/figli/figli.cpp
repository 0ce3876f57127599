// The child record, its reading task and its exit-waiting job, and the wait for its connection.
#include <tolva_agent/figli/figli.hpp>

#include <exception>
#include <random>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <comune/registro.hpp>
#include <tolva_agent/condiviso/tempi.hpp>

#include "interno.hpp"

namespace tolva_agent::servizio {

namespace asio = boost::asio;
namespace canale = comune::canale;
namespace registro = comune::registro;

// The terminal signal is sent only while the task has not marked itself finished, so stopping a
// task that already ended does nothing.
void ControlloCompito::ferma() {
    if (!finito) segnale.emit(asio::cancellation_type::terminal);
}

// A detached OS thread blocks on the process exit and sends exactly one outcome into a channel of
// capacity 1, so the non-blocking send always has room. Every error, including an unknown
// exception, becomes an outcome, so a receiver is never left without one.
AttesaUscita avvia_attesa_uscita(const asio::any_io_executor& ex, processi_win::Processo processo) {
    auto [tx, rx] = canale::limitato<EsitoAttesa>(ex, 1);
    std::thread([processo = std::move(processo), tx = std::move(tx)]() mutable {
        EsitoAttesa esito = LavoroFallito{"il compito è finito senza un esito"};
        try {
            auto codice = processi_win::aspetta_uscita(processo);
            if (codice) esito = *codice;
            else esito = std::move(codice.error());
        } catch (const std::exception& e) {
            esito = LavoroFallito{e.what()};
        } catch (...) {
            esito = LavoroFallito{"eccezione sconosciuta"};
        }
        // The thread drops its own process record before sending, so that once the outcome is seen
        // the thread no longer holds it.
        processo = {};
        tx.prova_invio(std::move(esito));
    }).detach();
    return AttesaUscita{std::move(rx)};
}

namespace {

// Reads the child's envelopes one at a time; each waits in `verso` until the loop takes it.
asio::awaitable<void> leggi_figlio(std::shared_ptr<LatoLettura> lato, canale::Mittente<Letta> verso,
                                   std::shared_ptr<ControlloCompito> controllo) {
    // A failed read is forwarded as well, so the receiver learns why reading ended; the loop also
    // stops when the receiver has closed. Exceptions such as cancellation end the task quietly.
    try {
        for (;;) {
            auto letta = co_await ipc_win::PipeCondivisa::leggi_busta(lato->meta, lato->lettore);
            const bool fine = !letta;
            if (!co_await verso.invia(std::move(letta)) || fine) break;
        }
    } catch (...) {
    }
    // Marks the task done, so a later stop request does not emit into the slot.
    controllo->finito = true;
}

// Waits for one client on the instance and hands over either the pipe or the error; a single send
// into a capacity-1 channel always fits.
asio::awaitable<void> accetta_client(ipc_win::IstanzaPipe istanza, canale::Mittente<comune::Risultato<ipc_win::Pipe>> verso,
                                     std::shared_ptr<ControlloCompito> controllo) {
    try {
        auto pipe = co_await ipc_win::pipe::attendi_client(std::move(istanza));
        verso.prova_invio(std::move(pipe));
    } catch (...) {
    }
    controllo->finito = true;
}

}  // namespace

Figlio::Figlio(canale::Ricevitore<Letta> l, std::shared_ptr<ControlloCompito> c, processi_win::Processo p,
               ipc_win::PipeCondivisa::MetaScrittura s, AttesaUscita a, std::uint32_t sess)
    : lette(std::move(l)), lettura(std::move(c)), processo(std::move(p)), scrittore(std::move(s)), attesa_uscita(std::move(a)),
      sessione(sess) {}

// Dropping a child ends its pipe and its reading task without an explicit call.
Figlio::~Figlio() { chiudi_pipe(); }

// Can be called more than once: later calls find the channel closed, the writer empty and the
// control pointer null. The receiving side is closed first, so the reading task's next send fails
// and its loop ends.
void Figlio::chiudi_pipe() {
    lette.chiudi();
    // The pipe is ended here, not left to the reading task: its cancellation is only a request,
    // and a read wait that missed it kept the child's end open until the child was killed.
    if (scrittore) ipc_win::PipeCondivisa::chiudi(*scrittore);
    // The exchange makes the stop request happen at most once for each child.
    if (lettura) std::exchange(lettura, nullptr)->ferma();
    scrittore.reset();
}

// Splits the pipe, gives the read half to a reading task, and returns the child holding the write
// half. The task's cancellation slot is tied to the child's control object, so closing the child's
// pipe can stop it. The capacity-1 channel keeps at most one envelope waiting.
Figlio nuovo_figlio(const asio::any_io_executor& ex, ipc_win::Pipe pipe, processi_win::Processo processo, AttesaUscita attesa,
                    std::uint32_t sessione) {
    auto [lettura, scrittura] = ipc_win::PipeCondivisa::dividi(std::move(pipe));
    auto lato = std::make_shared<LatoLettura>(LatoLettura{std::move(lettura), {}});
    auto [tx, rx] = canale::limitato<Letta>(ex, 1);
    auto controllo = std::make_shared<ControlloCompito>();
    asio::co_spawn(ex, leggi_figlio(std::move(lato), std::move(tx), controllo),
                   asio::bind_cancellation_slot(controllo->segnale.slot(), asio::detached));
    return Figlio(std::move(rx), std::move(controllo), std::move(processo), std::move(scrittura), std::move(attesa), sessione);
}

asio::awaitable<comune::Risultato<void>> scrivi_al_figlio(Figlio& figlio, const ipc_win::Busta& busta) {
    // With the writer gone, the write fails at once instead of touching a closed pipe.
    if (!figlio.scrittore) co_return comune::fallisce("la pipe è già chiusa");
    const ipc_win::LimiteScrittura limite{std::chrono::steady_clock::now() + tempi::reale(LIMITE_SCRITTURA), std::nullopt};
    auto scritta = co_await ipc_win::PipeCondivisa::scrivi_busta(*figlio.scrittore, busta, limite);
    // A timed-out write is reported with a clearer text but keeps the same error code, so callers
    // can still test for it.
    if (!scritta && scritta.error().codice() == ipc_win::ERRORE_SCRITTURA_SCADUTA)
        co_return comune::fallisce(fmt::format("il figlio non legge la sua pipe: la busta non è uscita in {} s", LIMITE_SCRITTURA.count()),
                                   ipc_win::ERRORE_SCRITTURA_SCADUTA);
    co_return scritta;
}

// A single wake-up object is watched by the exit channel and by each round's accept channel, so
// either event ends the sleep. The guard below removes it from the exit channel on every return
// path.
asio::awaitable<EsitoCollegamento> attendi_collegamento_figlio(ipc_win::ServerPipe& server, ipc_win::IstanzaPipe istanza,
                                                               AttesaUscita& uscita, std::uint32_t pid) {
    auto ex = co_await asio::this_coro::executor;
    auto sveglia = std::make_shared<canale::Sveglia>(ex);
    uscita.esito.osserva(sveglia);
    struct Smetti {
        AttesaUscita& u;
        std::shared_ptr<canale::Sveglia> s;
        ~Smetti() { u.esito.non_osservare(s); }
    } smetti{uscita, sveglia};
    const auto scadenza = std::chrono::steady_clock::now() + tempi::reale(LIMITE_COLLEGAMENTO);
    // Seeded per call; it only picks which source is checked first.
    std::minstd_rand caso{std::random_device{}()};

    for (;;) {
        // Each round needs a new channel and accept task, because the previous instance was
        // consumed by the last accept.
        auto [tx, rx] = canale::limitato<comune::Risultato<ipc_win::Pipe>>(ex, 1);
        rx.osserva(sveglia);
        auto controllo = std::make_shared<ControlloCompito>();
        asio::co_spawn(ex, accetta_client(std::move(istanza), std::move(tx), controllo),
                       asio::bind_cancellation_slot(controllo->segnale.slot(), asio::detached));
        std::optional<ipc_win::Pipe> estraneo;
        while (!estraneo) {
            // The three sources from a random start, so that two ready at once may both win.
            const int inizio = static_cast<int>(caso() % 3);
            for (int k = 0; k < 3; ++k) {
                switch ((inizio + k) % 3) {
                    case 0: {
                        auto r = rx.prova_a_ricevere();
                        if (auto* pipe = std::get_if<comune::Risultato<ipc_win::Pipe>>(&r)) {
                            // A failed accept ends the whole wait with that error.
                            if (!*pipe) co_return EsitoCollegamento{EsitoCollegamento::Errore{std::move(pipe->error())}};
                            // The peer's pid is compared with the launched process: a child with
                            // pid 4100 is accepted only if the peer also reports 4100.
                            if (static_cast<std::uint32_t>((*pipe)->altro_lato().pid) == pid)
                                co_return EsitoCollegamento{EsitoCollegamento::Collegato{std::move(**pipe)}};
                            estraneo.emplace(std::move(**pipe));
                        }
                        break;
                    }
                    case 1: {
                        auto r = uscita.esito.prova_a_ricevere();
                        if (auto* e = std::get_if<EsitoAttesa>(&r)) {
                            // The pending accept is cancelled so it does not keep waiting on the
                            // instance once the outcome is known.
                            controllo->ferma();
                            co_return EsitoCollegamento{EsitoCollegamento::Uscito{std::move(*e)}};
                        }
                        break;
                    }
                    default:
                        // The deadline is checked only when the two channels had nothing, or when
                        // their turn comes first.
                        if (std::chrono::steady_clock::now() >= scadenza) {
                            controllo->ferma();
                            co_return EsitoCollegamento{EsitoCollegamento::Scaduto{}};
                        }
                }
                if (estraneo) break;
            }
            // Sleeps until one of the channels wakes it or the deadline passes, then checks all
            // three sources again.
            if (!estraneo) co_await sveglia->aspetta(scadenza);
        }
        // Only the process the service started may hold the child's pipe.
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: sulla pipe {} si è collegato il pid {}, non il figlio lanciato (pid {}): lo "
                                                    "chiudo e aspetto il figlio",
                                                    server.nome(), estraneo->altro_lato().pid, pid));
        // The foreign peer's pipe is dropped before a new instance is requested from the same
        // server.
        estraneo.reset();
        auto altra = co_await server.prossima_istanza();
        // If no new instance can be created, the wait ends with that error instead of retrying.
        if (!altra) co_return EsitoCollegamento{EsitoCollegamento::Errore{std::move(altra.error())}};
        istanza = std::move(*altra);
    }
}

}  // namespace tolva_agent::servizio
