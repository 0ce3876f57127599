/*
 * Runs the service loop in the foreground. ciclo_in_console starts a detached watcher for keyboard
 * interrupts, builds the loop's inputs from the arguments, and awaits servizio::ciclo. The watcher
 * and the loop share only the command channel. The watcher asks for a stop through its own sender
 * on the first interrupt, then drops that sender. The loop's sender is dropped only after the loop
 * returns.
 */
#include <tolva_agent/avvio/console.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <comune/registro.hpp>
#include <piattaforma/console.hpp>
#include <tolva_agent/avvio/comandi_una_volta.hpp>

namespace tolva_agent::main {

namespace asio = boost::asio;

namespace {

// A hundred years: any longer deadline would overflow the clock's instant, and means the same.
constexpr std::uint64_t ESCI_DOPO_MASSIMO = 100ull * 366 * 24 * 3600;

}  // namespace

// If registering the handler fails, or the first wait returns false, the coroutine ends without
// asking for any stop.
asio::awaitable<void> attendi_interruzione(servizio::MittenteComandi mittente) {
    piattaforma::console::InterruzioneConsole interruzione(co_await asio::this_coro::executor);
    if (!interruzione.registra()) co_return;
    if (!co_await interruzione.attendi()) co_return;
    comune::registro::info("tolva_agent", "servizio: interruzione da tastiera");
    // Beyond the channel's capacity if need be: a full channel must not cost the stop.
    servizio::chiedi_fermata(mittente);
    // After the sender is gone, later interrupts are still awaited and discarded, for as long as
    // attendi keeps returning true.
    mittente.lascia();
    while (co_await interruzione.attendi()) {
    }
}

asio::awaitable<void> ciclo_in_console(std::optional<std::string> telemetria_non_chiusa,
                                       servizio::RicevitoreComandi ricevitore, servizio::MittenteComandi mittente,
                                       servizio::MittenteComandi mittente_interruzione,
                                       std::filesystem::path cartella_dati, const Args& args,
                                       std::shared_ptr<RegistroAvviato> registro,
                                       std::shared_ptr<agent_telemetria::outbox::Outbox> outbox) {
    const auto ex = co_await asio::this_coro::executor;
    // Detached: nothing awaits the watcher, and its only effect on the loop is the stop it sends.
    asio::co_spawn(ex, attendi_interruzione(std::move(mittente_interruzione)), asio::detached);

    // The deadline is capped at ESCI_DOPO_MASSIMO, that is 3,162,240,000 s. For example,
    // --esci-dopo 18446744073709551615 waits that long, and --esci-dopo 0 gives a deadline of now.
    servizio::IngressiCiclo ingressi{
        .cartella_dati = std::move(cartella_dati),
        .cartella_eseguibile = cartella_eseguibile(),
        .telemetria_non_chiusa = std::move(telemetria_non_chiusa),
        .esci_dopo = args.esci_dopo ? std::optional(std::chrono::seconds(std::min(*args.esci_dopo, ESCI_DOPO_MASSIMO)))
                                    : std::nullopt,
        .in_console = true,
        .indirizzo_signaling = args.signaling_su.value_or(asio::ip::make_address("127.0.0.1")),
        .ricevitore_comandi = std::move(ricevitore),
        .mittente_comandi = mittente,
        .outbox_telemetria = std::move(outbox),
        .registro_telemetria = std::move(registro),
    };
    co_await servizio::ciclo(std::move(ingressi));
    mittente.lascia();
}

}  // namespace tolva_agent::main
