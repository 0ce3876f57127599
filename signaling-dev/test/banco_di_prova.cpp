// The lab server with the service's side on standard input and output, for the browser tests.
// Prints {"porta":N} once listening on 127.0.0.1, then one JSON line per viewer event. Each input
// line is a JSON object: {"offerta":"<sdp>"} sends the offer text to the viewer, {"testo":"..."}
// sends the text as it is; the outcome comes back as {"mandato":true} or {"errore":"..."}.
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <comune/registro.hpp>
#include <signaling_dev/signaling_dev.hpp>

namespace asio = boost::asio;
namespace registro = comune::registro;

namespace {

std::mutex uscita_m;

void stampa(const nlohmann::json& riga) {
    std::lock_guard lock(uscita_m);
    std::cout << riga.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

}  // namespace

int main() {
    registro::installa(registro::filtro_per("info"),
                       {std::make_shared<registro::StratoTesto>(std::make_shared<registro::UscitaStderr>(),
                                                                registro::FormatoRiga{})});
    asio::io_context io;
    auto lavoro = asio::make_work_guard(io);
    auto [posto, eventi] = signaling_dev::avvia(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                                [](const asio::ip::tcp::endpoint& e) { stampa({{"porta", e.port()}}); });

    asio::co_spawn(
        io,
        [](signaling_dev::Ricevitore<signaling_dev::EventoViewer> eventi) -> asio::awaitable<void> {
            using Tipo = signaling_dev::EventoViewer::Tipo;
            while (auto e = co_await eventi.ricevi()) {
                switch (e->tipo) {
                    case Tipo::Collegato: stampa({{"evento", "Collegato"}}); break;
                    case Tipo::Risposta: stampa({{"evento", "Risposta"}, {"sdp", e->sdp}}); break;
                    case Tipo::Scollegato: stampa({{"evento", "Scollegato"}}); break;
                }
            }
            stampa({{"evento", "fine"}});
        }(std::move(eventi)),
        asio::detached);

    std::thread rete([&io] { io.run(); });
    std::string riga;
    while (std::getline(std::cin, riga)) {
        const auto comando = nlohmann::json::parse(riga, nullptr, false);
        std::string testo;
        if (comando.contains("offerta") && comando["offerta"].is_string())
            testo = signaling_dev::offerta_per_viewer(comando["offerta"].get<std::string>());
        else if (comando.contains("testo") && comando["testo"].is_string())
            testo = comando["testo"].get<std::string>();
        else {
            stampa({{"errore", "comando non capito"}});
            continue;
        }
        if (auto esito = signaling_dev::manda_al_viewer(*posto, std::move(testo)))
            stampa({{"mandato", true}});
        else
            stampa({{"errore", esito.error().testo()}});
    }
    lavoro.reset();
    io.stop();
    rete.join();
}
