#pragma once
// servizio/: the service loop: its commands and inputs, sources and handlers, the stop path, the
// points where cloud, desktop app and updates plug in (src/servizio/agganci*), its background tasks.

// The service loop as its callers see it: the commands it takes, the inputs it runs with, and the
// loop itself. The service entry and the console run build the inputs and await `ciclo`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <comune/canale.hpp>
#include <tolva_agent/policy/policy.hpp>
#include <tolva_agent/servizio/registro_avviato.hpp>

namespace cloud_link {
class Firmatario;
}
namespace agent_telemetria::outbox {
class Outbox;
}

namespace tolva_agent::servizio {

inline constexpr std::size_t CAPIENZA_COMANDI = 16;

// One command for the loop. Built as ComandoServizio{ComandoServizio::Ferma{}}.
struct ComandoServizio {
    struct Ferma {};
    // motivo: "ConsoleConnect" ... "SessionTerminate"; sessione: the session it concerns.
    struct CambioSessione {
        std::string motivo;
        std::uint32_t sessione = 0;
    };
    // "panic" or "nativo": the next helper starts with that test crash.
    struct CrashHelper {
        std::string crash_di_prova;
    };
    struct CrashServizio {};
    struct AssistenzaRaccolta {
        std::string device_id;
        std::string jwks;
        std::shared_ptr<cloud_link::Firmatario> firmatario_effimero;
    };
    struct IdentitaCambiata {};
    struct ModoCambiato {
        policy::Modo modo = policy::Modo::Consent;
    };

    std::variant<Ferma, CambioSessione, CrashHelper, CrashServizio, AssistenzaRaccolta, IdentitaCambiata, ModoCambiato> comando;
};

using MittenteComandi = comune::canale::Mittente<ComandoServizio>;
using RicevitoreComandi = comune::canale::Ricevitore<ComandoServizio>;

// The command channel with its capacity of 16.
std::pair<MittenteComandi, RicevitoreComandi> canale_comandi(const boost::asio::any_io_executor& ex);

// Asks the loop to stop without waiting. Unlike every other command a stop is never refused for a
// full channel: it goes in beyond the capacity. False only when the loop has already ended.
bool chiedi_fermata(const MittenteComandi& mittente);

// What the loop runs with (the service entry or the console run fills it in).
struct IngressiCiclo {
    std::filesystem::path cartella_dati;
    std::filesystem::path cartella_eseguibile;   // where tolva-helper.exe and tolva-tray.exe are
    std::optional<std::string> telemetria_non_chiusa;  // why the telemetry folder is not protected
    std::optional<std::chrono::seconds> esci_dopo;     // console runs only
    bool in_console = false;
    boost::asio::ip::address indirizzo_signaling = boost::asio::ip::make_address("127.0.0.1");
    RicevitoreComandi ricevitore_comandi;
    MittenteComandi mittente_comandi;  // held by the loop for its whole run
    std::shared_ptr<agent_telemetria::outbox::Outbox> outbox_telemetria;  // absent when it did not open
    std::shared_ptr<RegistroAvviato> registro_telemetria;         // never null from the entry
};

// Runs until the stop path has finished. It never fails: a set-up step that fails is logged and
// the loop goes on without it. Run it on the program's multi-threaded runtime; it keeps itself
// on one strand.
boost::asio::awaitable<void> ciclo(IngressiCiclo ingressi);

}  // namespace tolva_agent::servizio
