#pragma once
// The loop's own state, owned by the loop's task alone; and the handlers of its sources.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>

#include <boost/asio/ip/tcp.hpp>

#include <cloud_link/compito.hpp>
#include <comune/canale.hpp>
#include <piattaforma/sessioni.hpp>
#include <tolva_agent/cloud/collegamento.hpp>
#include <tolva_agent/condiviso/code.hpp>
#include <tolva_agent/condiviso/contatori.hpp>
#include <tolva_agent/figli/figli.hpp>
#include <tolva_agent/laboratorio/laboratorio.hpp>
#include <tolva_agent/policy/policy.hpp>
#include <tolva_agent/servizio/servizio.hpp>
#include <tolva_agent/cloud/sessione.hpp>
#include <tolva_agent/condiviso/sessioni.hpp>

namespace tolva_agent::app {
struct ContestoApp;
}

namespace tolva_agent::servizio {

inline constexpr std::chrono::seconds INTERVALLO_CONSOLE{2};
inline constexpr int NUMERO_FONTI = 17;

struct StatoAggiornamenti;

struct StatoCiclo {
    explicit StatoCiclo(IngressiCiclo ingressi) : in(std::move(ingressi)) {}

    IngressiCiclo in;
    boost::asio::any_io_executor ex;       // the loop's strand: the loop and its children's tasks
    boost::asio::any_io_executor runtime;  // the whole runtime: tasks the loop starts and leaves
    // Rung by every channel the loop waits on; deadlines are the wait's own limit.
    std::shared_ptr<comune::canale::Sveglia> sveglia;
    std::minstd_rand caso{std::random_device{}()};

    std::filesystem::path percorso_policy;
    policy::Policy policy;
    boost::asio::ip::tcp::endpoint indirizzo_lab;
    std::shared_ptr<PostoViewer> posto_viewer;
    RicevitoreLab eventi_lab;
    bool lab_chiuso = false;
    sessione_cloud::SessioniCloud sessioni_cloud;
    // The cloud link (none when it did not start), its event lines' throttles, and the event the
    // readiness check of source 1 took.
    std::optional<cloud::Collegamento> collegamento_cloud;
    cloud::ContatoriCollegamento contatori_collegamento;
    std::optional<cloud::EventoCollegamento> evento_cloud;
    std::shared_ptr<InstantaneaSessione> istantanea;
    // The desktop-application side: its shared record and the pipe server's task.
    std::shared_ptr<app::ContestoApp> contesto_app;
    cloud_link::Compito server_app;
    ContestoFigli contesto;
    StatoFigli figli;
    MittenteBuste verso_helper;
    RicevitoreBuste coda_helper;
    MittenteBuste verso_tray;
    RicevitoreBuste coda_tray;
    Occupazione sessione_in_corso;
    bool sessione_assistita_attiva = false;
    RichiestaConsenso consenso;
    std::optional<Istante> scadenza_esci_dopo;
    std::optional<Istante> scadenza_avvio_ok;
    ContatoriCiclo contatori;
    std::filesystem::path percorso_verifica;
    Istante prossimo_tick_console;  // only without the console's watch
    // The console's watch: with it, source 12 waits for a change instead of the 2 s tick.
    std::shared_ptr<std::atomic<bool>> console_cambiata = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<piattaforma::sessioni::OsservatoreConsole> osservatore_console;
    std::shared_ptr<StatoAggiornamenti> aggiornamenti;  // the update side (servizio/agganci_aggiornamenti.cpp)

    std::optional<std::string> encoder() const;
    ContestoSessioni contesto_sessioni();
    ContestoLab contesto_lab();
    agent_telemetria::outbox::Outbox* outbox() const { return in.outbox_telemetria.get(); }
};

// Set-up, in its order; never fails.
boost::asio::awaitable<void> prepara(StatoCiclo& s);

// One source ready, with what it gave.
struct Pronta {
    int fonte = -1;
    std::optional<ComandoServizio> comando;
    std::optional<EventoViewer> evento_lab;  // empty from source 3: the lab channel ended
    std::optional<Letta> letta;
    std::optional<ipc_win::Busta> busta;
};
boost::asio::awaitable<Pronta> prossima_fonte(StatoCiclo& s);

// Handlers; those that can stop the loop say so.
boost::asio::awaitable<bool> gestisci_comando(StatoCiclo& s, ComandoServizio comando);
boost::asio::awaitable<void> gestisci_evento_lab(StatoCiclo& s, std::optional<EventoViewer> evento);
boost::asio::awaitable<void> gestisci_dall_helper(StatoCiclo& s, Letta letta);
boost::asio::awaitable<void> gestisci_dal_tray(StatoCiclo& s, Letta letta);
boost::asio::awaitable<void> gestisci_verso_helper(StatoCiclo& s, ipc_win::Busta busta);
boost::asio::awaitable<void> gestisci_verso_tray(StatoCiclo& s, ipc_win::Busta busta);
boost::asio::awaitable<void> rilancia_helper(StatoCiclo& s);
boost::asio::awaitable<void> rilancia_tray(StatoCiclo& s);
void consenso_scaduto(StatoCiclo& s);
boost::asio::awaitable<void> controlla_console(StatoCiclo& s);
void bordo_sessione_assistita(StatoCiclo& s);
boost::asio::awaitable<void> fine_per_esci_dopo(StatoCiclo& s);
boost::asio::awaitable<void> percorso_di_fermata(StatoCiclo& s);

// The viewer name a new tray's first Status shows.
std::optional<std::string> viewer_per_il_tray(const Occupazione& occupazione);

}  // namespace tolva_agent::servizio
