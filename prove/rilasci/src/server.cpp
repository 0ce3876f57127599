#include <rilasci/server.hpp>

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

namespace rilasci {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Content-Length is set to the body's real size, so a Risposta made here is truthful; lunghezza
// and manda_solo can be changed afterwards to make it lie or stop early.
Risposta Risposta::di(unsigned stato, std::string corpo) {
    Risposta r;
    r.stato = stato;
    r.lunghezza = corpo.size();
    r.corpo = std::make_shared<const std::string>(std::move(corpo));
    return r;
}

struct RilasciFinti::Stato {
    asio::io_context io;
    tcp::acceptor accettore{io};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    cloud_api::CertificatiDiProva certificati;
    std::mutex blocco;
    std::map<std::string, Risposta> percorsi;
    std::vector<std::string> richieste;
    std::thread accetta;
    std::vector<std::thread> connessioni;
    // Set under blocco by the destructor and read by the accepting thread after each accept.
    bool fermo = false;

    void servi(tcp::socket socket) {
        asio::ssl::stream<tcp::socket> flusso(std::move(socket), tls);
        boost::system::error_code ec;
        flusso.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        // One request per connection: the answer closes it.
        asio::streambuf entrata;
        // Only the head is read, and any request body is ignored; one request per connection means
        // bytes read past the blank line do no harm.
        asio::read_until(flusso, entrata, "\r\n\r\n", ec);
        if (ec) return;
        std::string testa{asio::buffers_begin(entrata.data()), asio::buffers_end(entrata.data())};
        const auto fine_riga = testa.find("\r\n");
        const std::string prima = testa.substr(0, fine_riga);
        const auto s1 = prima.find(' '), s2 = prima.rfind(' ');
        // The path is the text between the first and last space of the request line, so "GET
        // /v1/x?a=1 HTTP/1.1" gives "/v1/x?a=1" with the query included. A line with fewer than
        // two spaces counts as "/".
        std::string percorso = s1 == std::string::npos || s2 <= s1 ? "/" : prima.substr(s1 + 1, s2 - s1 - 1);
        Risposta r = Risposta::di(404, R"({"code":"sconosciuto"})");
        {
            std::lock_guard g(blocco);
            richieste.push_back(percorso);
            // The copy shares the body through its shared_ptr, so the lock covers only the lookup
            // and the writes happen outside it.
            if (const auto it = percorsi.find(percorso); it != percorsi.end()) r = it->second;
        }
        // Connection: close tells the client that no second request is served on this connection.
        std::string intestazioni = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", r.stato);
        // Without lunghezza, no Content-Length is sent, and the client learns where the body ends
        // only when the connection closes.
        if (r.lunghezza) intestazioni += fmt::format("Content-Length: {}\r\n", *r.lunghezza);
        intestazioni += "\r\n";
        asio::write(flusso, asio::buffer(intestazioni), ec);
        if (ec) return;
        // manda_solo is capped at the body's size; for example, 10 on a 4-byte body sends 4 bytes.
        const std::size_t quanti = r.manda_solo ? std::min<std::uint64_t>(*r.manda_solo, r.corpo->size()) : r.corpo->size();
        constexpr std::size_t PEZZO = 1 << 20;
        // The body goes out in 1 MiB pieces, and sending stops at the first write error.
        for (std::size_t fatto = 0; fatto < quanti && !ec;) {
            const std::size_t n = std::min(PEZZO, quanti - fatto);
            asio::write(flusso, asio::buffer(r.corpo->data() + fatto, n), ec);
            fatto += n;
        }
        // The TLS shutdown and the close end the connection, which is also how a cut or
        // length-less body ends.
        flusso.shutdown(ec);
        flusso.lowest_layer().close(ec);
    }
};

RilasciFinti::RilasciFinti(cloud_api::CertificatiDiProva certificati) : s_(std::make_shared<Stato>()) {
    s_->certificati = std::move(certificati);
    s_->tls.use_certificate_chain(asio::buffer(s_->certificati.server_pem));
    s_->tls.use_private_key(asio::buffer(s_->certificati.chiave_server_pem), asio::ssl::context::pem);
    const tcp::endpoint punto(asio::ip::make_address("127.0.0.1"), 0);
    s_->accettore.open(punto.protocol());
    s_->accettore.bind(punto);
    s_->accettore.listen();
    // The thread gets a raw pointer to Stato, which stays valid because the destructor joins it
    // before s_ is released.
    s_->accetta = std::thread([s = s_.get()] {
        while (true) {
            boost::system::error_code ec;
            tcp::socket socket(s->io);
            s->accettore.accept(socket, ec);
            // The flag is read after accept returns, so the destructor's wake-up connection is
            // seen with fermo set and is never served. Accept errors just retry.
            std::lock_guard g(s->blocco);
            if (s->fermo) return;
            if (ec) continue;
            // Each connection thread is kept so the destructor can join it.
            s->connessioni.emplace_back([s, so = std::move(socket)]() mutable { s->servi(std::move(so)); });
        }
    });
}

RilasciFinti::~RilasciFinti() {
    {
        std::lock_guard g(s_->blocco);
        s_->fermo = true;
    }
    // Wake the accepting thread with a connection of our own.
    boost::system::error_code ec;
    tcp::socket sveglia(s_->io);
    // The wake-up connection's own error is ignored.
    sveglia.connect(s_->accettore.local_endpoint(), ec);
    s_->accetta.join();
    // Connection threads are joined after the accepting thread, so the list no longer grows; a
    // connection still waiting for its client's head holds this join until the client sends or
    // closes.
    for (auto& t : s_->connessioni) t.join();
}

void RilasciFinti::metti(const std::string& percorso, Risposta risposta) {
    std::lock_guard g(s_->blocco);
    // A later metti for the same path replaces the earlier answer; connections already being
    // served keep the copy they took.
    s_->percorsi[percorso] = std::move(risposta);
}

// The port is the one the system chose at bind.
std::string RilasciFinti::indirizzo() const { return fmt::format("https://127.0.0.1:{}", s_->accettore.local_endpoint().port()); }

const std::string& RilasciFinti::ca_pem() const { return s_->certificati.ca_pem; }

std::vector<std::string> RilasciFinti::richieste() const {
    std::lock_guard g(s_->blocco);
    return s_->richieste;
}

}  // namespace rilasci
