// The mode chosen in the desktop application: written into policy.toml, handed to the loop,
// declared to the cloud; and the declaration at every start of the service.
#include <tolva_agent/app/app.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <comune/registro.hpp>

#include <tolva_agent/app/assistenza.hpp>
#include <tolva_agent/policy/percorsi.hpp>
#include <tolva_agent/policy/testo_di_difetto.hpp>

namespace tolva_agent::app {

using comune::registro::Testo;

namespace {
constexpr std::string_view TARGET = "tolva_agent::app";
}

// true, meaning no confirmation is asked, maps to Unattended; false maps to Consent.
policy::Modo modo_da_app(bool senza_conferma) { return senza_conferma ? policy::Modo::Unattended : policy::Modo::Consent; }

asio::awaitable<std::expected<void, std::string>> attendi_scrittura_policy(const ContestoApp& contesto,
                                                                           policy::Modo modo) {
    // The path is computed here and captured by value, so the blocking thread needs nothing from
    // the context.
    auto scrivi = [percorso = percorsi::policy(contesto.cartella_dati), modo] { return policy::scrivi_modo(percorso, modo); };
    // Failure comes back in two layers: the outer one when the worker thread itself fails, the
    // inner one when writing the file fails.
    auto lavoro = co_await esegui_bloccante(scrivi);
    if (!lavoro) co_return std::unexpected("il filo che scriveva la policy è finito male: " + lavoro.error().descrizione);
    if (!*lavoro) co_return std::unexpected(lavoro->error().testo());
    // The loop hears of the new mode only after the file holds it, so on success the two agree.
    ComandoApp comando = ModoCambiato{modo};
    co_await invia(contesto, std::move(comando));
    co_return std::expected<void, std::string>{};
}

void dichiara_modo(const ContestoApp& contesto, const std::string& modo) {
    // The lambda is called at once and folds a failing HTTP client and a failing declaration into
    // one error. true is logged as declared, and false as this PC not being enrolled.
    auto esito = [&]() -> Risultato<bool> {
        auto http = cloud_link::http::client_richieste();
        if (!http) return std::unexpected(std::move(http.error()));
        return assistenza::dichiara_modo(contesto.cartella_dati, contesto.api, **http, modo, assistenza::secondi_unix());
    }();
    if (!esito)
        comune::registro::warn(TARGET,
                               "servizio: la modalità non si è dichiarata al cloud (vale in locale; la prossima volta ci "
                               "riprova l'arruolamento)",
                               {{"modo", Testo{modo}}, {"errore", Testo{esito.error().testo()}}});
    else if (*esito)
        comune::registro::info(TARGET, "servizio: modalità dichiarata al cloud", {{"modo", Testo{modo}}});
    else
        comune::registro::info(TARGET, "servizio: questo PC non è arruolato, la modalità la porterà l'arruolamento",
                               {{"modo", Testo{modo}}});
}

}  // namespace tolva_agent::app

namespace tolva_agent::servizio {

using comune::registro::Testo;

boost::asio::awaitable<void> dichiara_modo_all_avvio(std::filesystem::path cartella_dati, std::string api,
                                                     std::chrono::steady_clock::duration pausa) {
    namespace asio = boost::asio;
    constexpr std::string_view TARGET = "tolva_agent::servizio";
    // There are at most three attempts with pausa between them; for example, pausa 5 s gives
    // attempts near 0, 5 and 10 s plus the time each takes.
    for (int tentativo = 1; tentativo <= 3; ++tentativo) {
        const std::uint64_t adesso = assistenza::secondi_unix();
        // The time is taken anew on each attempt, so a retry declares with its own timestamp.
        auto dichiara = [cartella_dati, api, adesso] { return assistenza::dichiara_modo_da_policy(cartella_dati, api, adesso); };
        auto lavoro = co_await app::esegui_bloccante(dichiara);
        // A failed worker thread ends the declaration without retrying.
        if (!lavoro) {
            comune::registro::warn(TARGET, "servizio: il filo che dichiarava la modalita' e' finito male",
                                   {{"errore", Testo{lavoro.error().descrizione}}});
            co_return;
        }
        // Success with an empty value ends quietly; only a present mode is logged.
        if (*lavoro) {
            if (**lavoro)
                comune::registro::info(TARGET, "servizio: all'avvio la modalita' di questo PC e' dichiarata al cloud",
                                       {{"modo", Testo{***lavoro}}});
            co_return;
        }
        // Only errors from the declaration itself are retried, and the third one is logged and
        // given up.
        if (tentativo == 3) {
            comune::registro::warn(TARGET, "servizio: all'avvio la modalita' non si e' dichiarata al cloud",
                                   {{"errore", Testo{lavoro->error().testo()}}});
            co_return;
        }
        // The timer runs on the coroutine's own executor, so the pause suspends the coroutine
        // instead of blocking a thread.
        asio::steady_timer t(co_await asio::this_coro::executor, pausa);
        co_await t.async_wait(asio::use_awaitable);
    }
}

}  // namespace tolva_agent::servizio
