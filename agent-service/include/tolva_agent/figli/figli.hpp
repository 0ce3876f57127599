#pragma once
// figli/: the helper and the tray: launched in a session, read one envelope at a time, followed
// across console changes, dismissed, relaunched with a back-off.

// The helper and the tray: launching them in a session, waiting for their connection (and the
// helper's Ready), following the console session, dismissing them, the relaunch back-off and the
// lines that explain how a child ended.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <comune/canale.hpp>
#include <comune/errore.hpp>
#include <ipc_win/pipe.hpp>
#include <processi_win/processi.hpp>

namespace tolva_agent::servizio {

using Istante = std::chrono::steady_clock::time_point;

inline constexpr std::string_view PROGRAMMA_HELPER = "tolva-helper.exe";
inline constexpr std::string_view PROGRAMMA_TRAY = "tolva-tray.exe";
// Nominal limits (before the time scale).
inline constexpr std::chrono::seconds LIMITE_COLLEGAMENTO{30};
inline constexpr std::chrono::seconds LIMITE_READY{30};
inline constexpr std::chrono::seconds USCITA_SPONTANEA{2};
inline constexpr std::chrono::seconds DOPO_TERMINATE{5};
inline constexpr std::chrono::seconds LIMITE_CONGEDO{10};
// A child that has not taken one envelope in this time has stopped reading its pipe.
inline constexpr std::chrono::seconds LIMITE_SCRITTURA{5};

// How a child's exit-waiting job ended: the exit code, a failed wait, or the job itself failing.
struct LavoroFallito {
    std::string testo;
};
using EsitoAttesa = std::variant<std::uint32_t, comune::Errore, LavoroFallito>;

// The exit-waiting job of one child: a blocking thread that holds its own reference to the
// process and reports once. Left to finish by itself when the service gives the child up.
struct AttesaUscita {
    comune::canale::Ricevitore<EsitoAttesa> esito;
};
AttesaUscita avvia_attesa_uscita(const boost::asio::any_io_executor& ex, processi_win::Processo processo);

// The read half of a child's pipe with its receive buffer.
struct LatoLettura {
    ipc_win::PipeCondivisa::MetaLettura meta;
    ipc_win::LettorePipe lettore;
};
using Letta = comune::Risultato<ipc_win::Busta>;

// One supervised child. Its envelopes are read by a task of its own, one at a time into `lette`
// (an envelope waits there until the loop takes it, so nothing is lost or split); cancelling that
// task releases the read half. With both halves gone the child sees its pipe end.
// The reading task's stop: the signal, and whether the task has already ended.
struct ControlloCompito {
    boost::asio::cancellation_signal segnale;
    bool finito = false;
    void ferma();
};

struct Figlio {
    comune::canale::Ricevitore<Letta> lette;
    std::shared_ptr<ControlloCompito> lettura;
    processi_win::Processo processo;
    std::optional<ipc_win::PipeCondivisa::MetaScrittura> scrittore;
    AttesaUscita attesa_uscita;
    std::uint32_t sessione = 0;
    bool osservato = false;  // the loop's wake-up is registered on `lette`
    std::string desktop;     // the helper's desktop as its Ready said it

    Figlio(comune::canale::Ricevitore<Letta> l, std::shared_ptr<ControlloCompito> c, processi_win::Processo p,
           ipc_win::PipeCondivisa::MetaScrittura s, AttesaUscita a, std::uint32_t sess);
    Figlio(Figlio&&) = default;
    Figlio& operator=(Figlio&&) = default;
    ~Figlio();
    // Stops the reading task and drops the pipe's halves now.
    void chiudi_pipe();
};

// Splits a connected pipe and starts the task that reads the child's envelopes.
Figlio nuovo_figlio(const boost::asio::any_io_executor& ex, ipc_win::Pipe pipe, processi_win::Processo processo,
                    AttesaUscita attesa, std::uint32_t sessione);

// Writes one envelope to the child, waiting for the write to end at most LIMITE_SCRITTURA: a
// child that does not read fails the write, and the loop goes on.
boost::asio::awaitable<comune::Risultato<void>> scrivi_al_figlio(Figlio& figlio, const ipc_win::Busta& busta);

// What the launches read of the loop.
struct ContestoFigli {
    std::filesystem::path cartella_dati;
    std::filesystem::path cartella_eseguibile;
};

struct EsitoLancio {
    struct Pronto {
        Figlio figlio;
    };
    struct Fallito {};
    struct Saltato {};
    std::variant<Pronto, Fallito, Saltato> esito;
};

// The instants of a child's recent deaths, oldest first.
using MortiRecenti = std::deque<Istante>;

// The helper's side of the loop state that launches and console changes touch.
struct StatoFigli {
    std::optional<std::uint32_t> sessione_voluta;
    std::optional<Figlio> helper;
    std::optional<Figlio> tray;
    MortiRecenti morti_helper;
    MortiRecenti morti_tray;
    std::optional<Istante> rilancio_helper;
    std::optional<Istante> rilancio_tray;
    std::optional<std::uint32_t> sessione_tray;
    std::optional<std::string> crash_prossimo_helper;
};

// The helper's arguments, then its start as SYSTEM in the session.
comune::Risultato<processi_win::Processo> avvia_processo_helper(const std::filesystem::path& programma, std::uint32_t sessione,
                                                                const std::filesystem::path& cartella_telemetria,
                                                                const std::optional<std::string>& crash_di_prova,
                                                                const std::optional<std::string>& encoder,
                                                                const std::optional<std::filesystem::path>& registro);

boost::asio::awaitable<EsitoLancio> lancia_helper(const ContestoFigli& contesto, std::uint32_t sessione,
                                                  std::optional<std::string> crash_di_prova, std::optional<std::string> encoder);

// The tray for the session's user: the current one when it already runs there; nothing on any
// failure (the caller decides on a relaunch). `viewer` is what its first Status shows.
boost::asio::awaitable<std::optional<Figlio>> lancia_tray(const ContestoFigli& contesto, std::uint32_t sessione,
                                                          std::optional<Figlio> tray_attuale, std::optional<std::string> viewer);

struct CambioConsole {
    enum class Tipo { Invariata, Apparsa, Sparita, Cambiata } tipo = Tipo::Invariata;
    std::uint32_t da = 0;
    std::uint32_t a = 0;
    static CambioConsole calcola(std::optional<std::uint32_t> voluta, std::optional<std::uint32_t> console);
};

// Follows a console change; true when it dismissed a helper.
boost::asio::awaitable<bool> controlla_sessione_console(CambioConsole cambio, StatoFigli& figli, const ContestoFigli& contesto,
                                                        std::optional<std::string> encoder);

// Closes the pipe, gives the child 10 s to leave, then ends it.
boost::asio::awaitable<void> congeda_figlio(Figlio figlio, std::string_view nome);

void esito_lancio_helper(EsitoLancio esito, StatoFigli& figli);
// Records a death now and sets the relaunch deadline: 1, 2, 4 s, then 30 s. `nome`: "helper" or "tray".
void ritardo_rilancio(MortiRecenti& morti, std::optional<Istante>& rilancio, std::string_view nome);
void registra_uscita_figlio(std::string_view nome, std::uint32_t pid, const EsitoAttesa& esito);
void spiega_codice_uscita(std::string_view nome, std::uint32_t pid, std::uint32_t codice);

}  // namespace tolva_agent::servizio
