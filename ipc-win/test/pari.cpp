// The other end of the two-process pipe tests. It reads one command per line from standard input,
// carries it out and answers one line ("ok ...", or "errore <code> <text>"):
//   connetti <nome>        open the client end
//   tieni <nome>           claim the name as a first server instance and keep it
//   accetta                wait for a client on the held instance
//   scrivi <hex>           write these raw bytes in one write
//   signaling <n>          write an envelope whose SignalingIn payload has n bytes
//   heartbeat <ts>         write a Heartbeat envelope
//   modo <0|1>             write an ImpostaModo envelope (1: without confirmation)
//   leggi                  read one envelope: "ok <kind or -> <ts_ms>"
//   chiudi                 close the pipe
//   esci                   end with 0
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <ipc_win/pipe.hpp>

namespace asio = boost::asio;
using namespace ipc_win;

namespace {

std::string errore(const comune::Errore& e) { return "errore " + std::to_string(e.codice().value_or(0)) + " " + e.testo(); }

std::vector<std::uint8_t> da_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

int main() {
    asio::io_context io;
    std::optional<Pipe> pipe;
    std::optional<ServerPipe> server;
    std::optional<IstanzaPipe> istanza;
    LettorePipe lettore;

    // Runs one operation to its end on this thread.
    auto esegui = [&]<class T>(asio::awaitable<T> corpo) {
        std::optional<T> esito;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { esito.emplace(co_await std::move(corpo)); }, asio::detached);
        io.restart();
        io.run();
        return std::move(*esito);
    };

    std::string riga;
    while (std::getline(std::cin, riga)) {
        std::istringstream in(riga);
        std::string cmd, arg;
        in >> cmd >> arg;
        std::string risposta = "ok";
        if (cmd == "connetti") {
            auto r = esegui(pipe::connetti(arg, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)}));
            if (r) pipe.emplace(std::move(*r));
            else risposta = errore(r.error());
        } else if (cmd == "tieni") {
            server.emplace(ServerPipe::nuovo(arg, AccessoPipe::solo_sistema()));
            auto r = esegui(server->prossima_istanza());
            if (r) istanza.emplace(std::move(*r));
            else risposta = errore(r.error());
        } else if (cmd == "accetta") {
            auto r = esegui(pipe::attendi_client(std::move(*istanza)));
            istanza.reset();
            if (r) pipe.emplace(std::move(*r));
            else risposta = errore(r.error());
        } else if (!pipe && (cmd == "scrivi" || cmd == "signaling" || cmd == "heartbeat" || cmd == "modo" || cmd == "leggi")) {
            risposta = "errore 0 nessuna pipe aperta";
        } else if (cmd == "scrivi") {
            const auto byte = da_hex(arg);
            boost::system::error_code ec;
            asio::write(pipe->flusso(), asio::buffer(byte), ec);
            if (ec) risposta = "errore 0 " + ec.message();
        } else if (cmd == "modo") {
            Busta b;
            b.set_ts_ms(1);
            b.mutable_imposta_modo()->set_senza_conferma(arg == "1");
            auto r = esegui(pipe::scrivi_busta(*pipe, b));
            if (!r) risposta = errore(r.error());
        } else if (cmd == "signaling" || cmd == "heartbeat") {
            Busta b;
            if (cmd == "signaling") {
                std::string payload(std::stoull(arg), 'x');
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
                b.mutable_signaling_in()->set_payload(std::move(payload));
            } else {
                b.set_ts_ms(std::stoull(arg));
                b.mutable_heartbeat();
            }
            auto r = esegui(pipe::scrivi_busta(*pipe, b));
            if (!r) risposta = errore(r.error());
        } else if (cmd == "leggi") {
            auto r = esegui(pipe::leggi_busta(*pipe, lettore));
            if (r) risposta = "ok " + std::string(servizio::nome_del_corpo(*r).value_or("-")) + " " + std::to_string(r->ts_ms());
            else risposta = errore(r.error());
        } else if (cmd == "chiudi") {
            pipe.reset();
        } else if (cmd == "esci") {
            std::cout << "ok" << std::endl;
            return 0;
        } else {
            risposta = "errore 0 comando sconosciuto: " + cmd;
        }
        std::cout << risposta << std::endl;
    }
    return 0;
}
