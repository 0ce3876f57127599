#pragma once
// tolva-connect's window: a GTK window hosting the web application in WebKitGTK, the page bridge
// `window.tolva`, the navigation rules, the fallback page and the worker threads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <comune/errore.hpp>
#include <comune/canale.hpp>
#include <tolva_darevuv/geometria.hpp>
#include <tolva_darevuv/indirizzo.hpp>
#include <tolva_darevuv/ponte.hpp>
#include <tolva_darevuv/servizio.hpp>

namespace tolva_darevuv::finestra {

// What start-up hands to the window.
struct ConfigFinestra {
    std::string indirizzo;
    main::Origine origine;
    std::filesystem::path file_geometria;
    std::filesystem::path cartella_webview2;
    std::filesystem::path cartella_registri;
    std::filesystem::path cartella_dati;
    std::string nome_pipe;
    Geometria geometria;
};

inline constexpr std::string_view CLASSE_FINESTRA = "TolvaDarevuvApp";
inline constexpr std::string_view EVENTO_CHIUSURA = R"(Global\TolvaDarevuv-ChiudiApp)";

// Creates the window and runs its loop on this thread until the window has gone.
comune::Risultato<void> apri(ConfigFinestra config);

// A request from the window thread to the "servizio" thread.
using RichiestaServizio = ponte::RichiestaServizio;

// The status for the page, a fallback report when the service does not answer.
boost::asio::awaitable<servizio::RapportoStato> stato_dal_servizio(std::string nome_pipe,
                                                                   std::filesystem::path cartella_dati,
                                                                   std::string hostname, servizio::Tempi tempi = {});
// Serves one request to its end and gives the answer text for the page.
std::string servi(const RichiestaServizio& r, const std::string& nome_pipe, const std::filesystem::path& cartella_dati,
                  const std::string& hostname, const servizio::Tempi& tempi = {});

// A text cut for a log field: over 160 characters, "{first 160}... ({n} caratteri in tutto)".
std::string accorcia(std::string_view testo);
// "errore di rete CANNOT_CONNECT" and the like.
std::string motivo_errore(int stato);

// Opens an address or a folder with the desktop's own opener (argv, never a shell).
bool apri_con_il_sistema(const std::string& cosa);

}  // namespace tolva_darevuv::finestra
