#pragma once
// The connection wait shared by the helper's and the tray's launch.
#include <string_view>
#include <variant>

#include <tolva_agent/figli/figli.hpp>

namespace tolva_agent::servizio {

inline constexpr std::string_view TARGET_SERVIZIO = "tolva_agent::servizio";

struct EsitoCollegamento {
    struct Collegato {
        ipc_win::Pipe pipe;
    };
    struct Errore {
        comune::Errore errore;
    };
    struct Uscito {
        EsitoAttesa esito;
    };
    struct Scaduto {};
    std::variant<Collegato, Errore, Uscito, Scaduto> esito;
};

// The first of: the launched process connected (a peer with another pid is cut off and the wait
// goes on with a new instance), the connection failed, the process ended, 30 s passed.
boost::asio::awaitable<EsitoCollegamento> attendi_collegamento_figlio(ipc_win::ServerPipe& server, ipc_win::IstanzaPipe istanza,
                                                                      AttesaUscita& uscita, std::uint32_t pid);

}  // namespace tolva_agent::servizio
