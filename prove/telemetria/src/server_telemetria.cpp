#include <prove_telemetria/server_telemetria.hpp>

#include <atomic>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace prove_telemetria {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct ServerTelemetria::Stato {
    asio::io_context io;
    tcp::acceptor accettore{io};
    std::thread filo;
    // Mutable so that the const richieste can lock it.
    mutable std::mutex m;
    std::vector<Richiesta> richieste;
    std::deque<int> stati;
    int difetto = 200;
    std::function<int(const Richiesta&)> decidi;
    std::atomic<bool> fine{false};
    std::vector<std::thread> connessioni;

    // Runs with m held, so decidi is called under the lock and must not call rispondi,
    // rispondi_con or richieste. While decidi is set, queued statuses are not consumed.
    int stato_per(const Richiesta& r) {
        std::lock_guard lock(m);
        richieste.push_back(r);
        if (decidi) return decidi(r);
        if (stati.empty()) return difetto;
        const int s = stati.front();
        stati.pop_front();
        return s;
    }

    void servi(tcp::socket socket) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Bodies up to 128 MiB are accepted; a larger one fails the read and ends the
            // connection.
            parser.body_limit(128 * 1024 * 1024);
            // The buffer outlives each parser, so bytes of a next request that were already read
            // are kept for the following loop.
            http::read(socket, buffer, parser, ec);
            if (ec) break;
            auto req = parser.release();
            Richiesta r;
            r.metodo = std::string(req.method_string());
            r.percorso = std::string(req.target());
            for (const auto& campo : req) {
                std::string nome(campo.name_string());
                // Header names are lower-cased for lookups; a header that appears twice keeps only
                // its last value.
                for (auto& c : nome) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                r.intestazioni[nome] = std::string(campo.value());
            }
            r.corpo = std::move(req.body());
            http::response<http::string_body> res{static_cast<http::status>(stato_per(r)), req.version()};
            // The response follows the request's HTTP version and keep-alive choice, so a client
            // that asks to close gets one answer and the loop ends.
            res.keep_alive(req.keep_alive());
            // Every answer carries the body {} whatever the status; prepare_payload sets its
            // Content-Length.
            res.body() = "{}";
            res.prepare_payload();
            http::write(socket, res, ec);
            if (ec || !res.keep_alive()) break;
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
};

ServerTelemetria::ServerTelemetria() : s_(std::make_shared<Stato>()) {
    tcp::endpoint e(asio::ip::make_address("127.0.0.1"), 0);
    s_->accettore.open(e.protocol());
    s_->accettore.set_option(asio::socket_base::reuse_address(true));
    s_->accettore.bind(e);
    s_->accettore.listen();
    // This thread and each connection thread hold their own shared_ptr to Stato, so the state
    // outlives the server object for any detached connection.
    s_->filo = std::thread([s = s_] {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket(s->io);
            s->accettore.accept(socket, ec);
            // Any accept error ends the loop instead of retrying, and the atomic flag needs no
            // lock.
            if (ec || s->fine.load()) break;
            std::lock_guard lock(s->m);
            s->connessioni.emplace_back([s, sock = std::move(socket)]() mutable { s->servi(std::move(sock)); });
        }
    });
}

ServerTelemetria::~ServerTelemetria() {
    // The flag is set before the wake-up connection, so the accept that it wakes sees the flag and
    // stops without serving it.
    s_->fine.store(true);
    beast::error_code ec;
    // Wake the accept with a connection of our own, then close.
    {
        tcp::socket sveglia(s_->io);
        sveglia.connect(s_->accettore.local_endpoint(), ec);
    }
    s_->filo.join();
    s_->accettore.close(ec);
    std::vector<std::thread> connessioni;
    {
        std::lock_guard lock(s_->m);
        // The accepting thread has already ended, so no threads are added after this swap.
        connessioni.swap(s_->connessioni);
    }
    // Connections end when their clients close them; a client still holding one keeps its thread.
    for (auto& t : connessioni) t.detach();
}

std::string ServerTelemetria::indirizzo() const {
    return "http://127.0.0.1:" + std::to_string(s_->accettore.local_endpoint().port());
}

// Replaces any statuses still queued rather than appending. For example, rispondi({500, 503})
// answers 500, then 503, then difetto for every later request.
void ServerTelemetria::rispondi(std::vector<int> stati, int difetto) {
    std::lock_guard lock(s_->m);
    s_->stati.assign(stati.begin(), stati.end());
    s_->difetto = difetto;
}

// An empty function brings the queue and default back into use.
void ServerTelemetria::rispondi_con(std::function<int(const Richiesta&)> decidi) {
    std::lock_guard lock(s_->m);
    s_->decidi = std::move(decidi);
}

std::vector<Richiesta> ServerTelemetria::richieste() const {
    std::lock_guard lock(s_->m);
    return s_->richieste;
}

std::vector<Parte> leggi_multipart(const std::string& tipo, const std::string& corpo) {
    const std::string chiave = "boundary=";
    const auto i = tipo.find(chiave);
    if (i == std::string::npos) return {};
    // The boundary is everything after boundary= to the end of the content type, taken unquoted.
    const std::string delimitatore = "--" + tipo.substr(i + chiave.size());
    std::vector<Parte> parti;
    std::size_t pos = 0;
    // The body must begin with the delimiter itself, with no preamble.
    if (corpo.compare(0, delimitatore.size(), delimitatore) != 0) return {};
    pos = delimitatore.size();
    for (;;) {
        // The closing delimiter must be followed by exactly --\r\n at the very end of the body;
        // anything else fails the next check and returns no parts.
        if (corpo.compare(pos, 4, "--\r\n") == 0 && pos + 4 == corpo.size()) return parti;
        if (corpo.compare(pos, 2, "\r\n") != 0) return {};
        pos += 2;
        const auto fine_testa = corpo.find("\r\n\r\n", pos);
        if (fine_testa == std::string::npos) return {};
        const std::string testa = corpo.substr(pos, fine_testa - pos);
        pos = fine_testa + 4;
        // A part's content runs to the next CRLF followed by the delimiter, so it may itself
        // contain bare CRLFs.
        const auto prossimo = corpo.find("\r\n" + delimitatore, pos);
        if (prossimo == std::string::npos) return {};
        Parte p;
        p.contenuto = corpo.substr(pos, prossimo - pos);
        // Reads a quoted parameter from the part's head. The first match wins, and name=" also
        // matches inside filename=", so a head with filename before name reads the filename as the
        // name.
        const auto valore = [&](const std::string& nome) -> std::string {
            const auto k = testa.find(nome + "=\"");
            if (k == std::string::npos) return {};
            const auto a = k + nome.size() + 2;
            return testa.substr(a, testa.find('"', a) - a);
        };
        p.nome = valore("name");
        p.nome_file = valore("filename");
        // The type runs from after "Content-Type: " to the end of its line, or to the end of the
        // head on the last line; the header must be spelled exactly this way.
        if (const auto t = testa.find("Content-Type: "); t != std::string::npos)
            p.tipo = testa.substr(t + 14, testa.find("\r\n", t) == std::string::npos ? std::string::npos : testa.find("\r\n", t) - t - 14);
        parti.push_back(std::move(p));
        // Steps over the CRLF and the delimiter, leaving pos at either --\r\n or the CRLF before
        // the next part's head.
        pos = prossimo + 2 + delimitatore.size();
    }
}

}  // namespace prove_telemetria
