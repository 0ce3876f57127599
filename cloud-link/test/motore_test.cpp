// The engine and the link tasks against a signal server on 127.0.0.1 over TLS, with a test
// certificate authority made at run time and trusted through the link's TLS configuration.
#include <cloud_link/collegamento.hpp>

#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include <cloud_signal/server_signal.hpp>
#include <gtest/gtest.h>

#include "banco_link.hpp"

namespace cloud_link::collegamento {
namespace {

// The agent version string passed to every link started in these tests.
constexpr const char* VERSIONE_AGENTE = "1.0.47";

// Covers the whole cycle: connect and authenticate, send an Accetta, receive a session_ended, then
// Ferma and a close with code 1000. The last argument of avvia_assistenza is the time scale, and
// here timers run at full length.
TEST(Motore, SiAutenticaInviaRiceveESiCongeda) {
    Banco b;
    Identita id;
    cloud_signal::ServerSignal server(id.opzioni());
    auto c = avvia_assistenza(b.ex(), DEVICE, VERSIONE_AGENTE, id.firmatario(), server.endpoint(), Banco::tls(server), 1.0);

    auto connesso = b.evento(c);
    come<ev::Connesso>(connesso);
    EXPECT_EQ(server.osservato().autenticati, 1);
    // The server saw a single connection, on the "/agent" path taken from the endpoint.
    EXPECT_EQ(server.osservato().percorsi, std::vector<std::string>{"/agent"});
    EXPECT_TRUE(b.registro().contiene("cloud-link: autenticato dal signal"));

    b.comanda(c, motore::ingresso::Invia{motore::uscita::Accetta{"s1"}});
    // Sending is asynchronous, so the test polls for up to 5 s until the server has recorded a
    // text frame.
    ASSERT_TRUE(entro(5s, [&] { return !server.osservato().testi.empty(); }));
    EXPECT_NE(server.osservato().testi[0].find(R"("t":"session_accept","id":")"), std::string::npos);

    // A session_ended from the server comes out as ev::Sessione, carrying the sid and the reason
    // from its payload.
    server.invia(R"({"v":1,"t":"session_ended","id":"x","sid":"s1","p":{"reason":"lost"}})");
    auto evento_1 = b.evento(c);
    const auto& s = come<ev::Sessione>(evento_1);
    EXPECT_EQ(s.sid, "s1");
    EXPECT_EQ(std::get<motore::SessionEnded>(s.contenuto).reason, "lost");

    b.comanda(c, motore::ingresso::Ferma{});
    EXPECT_TRUE(b.chiuso_entro(c, 10s));
    // After Ferma the server records exactly one closure, with code 1000, and the link task
    // reports it has finished.
    EXPECT_TRUE(entro(5s, [&] { return server.osservato().chiusure == std::vector<int>{1000}; }));
    EXPECT_TRUE(entro(5s, [&] { return c.compito.finito(); }));
}

// The server is built from another identity's options, so it rejects the agent's signature. Close
// code 4401 becomes IdentitaRifiutata, and the server counts one rejected signature.
TEST(Motore, UnaFirmaCheIlServerNonRiconosceDaIdentitaRifiutata) {
    Banco b;
    Identita id, altra;
    cloud_signal::ServerSignal server(altra.opzioni());
    auto c = avvia_assistenza(b.ex(), DEVICE, VERSIONE_AGENTE, id.firmatario(), server.endpoint(), Banco::tls(server), 1.0);
    auto evento_2 = b.evento(c);
    const auto& s = come<ev::Scollegato>(evento_2);
    EXPECT_EQ(s.motivo, motore::MotivoScollegamento::IdentitaRifiutata);
    EXPECT_EQ(s.codice, 4401);
    EXPECT_EQ(server.osservato().firme_rifiutate, 1);
    b.comanda(c, motore::ingresso::Ferma{});
    EXPECT_TRUE(b.chiuso_entro(c, 5s));
}

// With ChiudiDopoAuth the server closes right after authentication, using 4409 and a reason. The
// link reports Sostituito with that reason as dettaglio and a retry delay of at least 30 s.
// testo_evento logs it at Error level.
TEST(Motore, ChiusuraConQuattromilaquattrocentonoveESostituito) {
    Banco b;
    Identita id;
    auto opzioni = id.opzioni(cloud_signal::Condotta::ChiudiDopoAuth);
    opzioni.codice_chiusura = 4409;
    opzioni.motivo_chiusura = "un altro agente";
    cloud_signal::ServerSignal server(opzioni);
    auto c = avvia_assistenza(b.ex(), DEVICE, VERSIONE_AGENTE, id.firmatario(), server.endpoint(), Banco::tls(server), 1.0);

    auto connesso = b.evento(c);
    come<ev::Connesso>(connesso);
    auto e = b.evento(c);
    const auto& s = come<ev::Scollegato>(e);
    EXPECT_EQ(s.codice, 4409);
    EXPECT_EQ(s.motivo, motore::MotivoScollegamento::Sostituito);
    EXPECT_EQ(s.dettaglio, "un altro agente");
    EXPECT_GE(s.ritardo, 30s);
    const auto [livello, testo] = motore::testo_evento(*e);
    EXPECT_EQ(livello, comune::registro::Livello::Error);
    EXPECT_TRUE(testo.starts_with(
        "scollegato dal signal, codice sostituito (chiusura 4409): un'altra installazione con la stessa identita' si "
        "e' collegata al posto di questa: un altro agente; riprovo fra "))
        << testo;

    // Waiting for the retry, a stop ends the link at once.
    b.comanda(c, motore::ingresso::Ferma{});
    EXPECT_TRUE(b.chiuso_entro(c, 5s));
}

// SmettiDiLeggere makes the server stop reading, so pings go unanswered. At scale 0.1 the 45 s
// silence limit lasts about 4.5 s, but the detail text still says 45 seconds.
TEST(Motore, UnServerMutoDaSilenzioInScala) {
    Banco b;
    Identita id;
    cloud_signal::ServerSignal server(id.opzioni(cloud_signal::Condotta::SmettiDiLeggere));
    auto c = avvia_assistenza(b.ex(), DEVICE, VERSIONE_AGENTE, id.firmatario(), server.endpoint(), Banco::tls(server), 0.1);
    auto connesso = b.evento(c);
    come<ev::Connesso>(connesso);
    const auto prima = std::chrono::steady_clock::now();
    auto evento_3 = b.evento(c);
    const auto& s = come<ev::Scollegato>(evento_3);
    EXPECT_EQ(s.motivo, motore::MotivoScollegamento::Silenzio);
    EXPECT_EQ(s.dettaglio, "45 secondi senza segni di vita");
    // The 4 s lower bound leaves a margin under the scaled 4.5 s.
    EXPECT_GE(std::chrono::steady_clock::now() - prima, 4s);  // 45 s at scale 0.1, pings unanswered
    EXPECT_TRUE(b.registro().contiene("cloud-link: ping"));
    b.comanda(c, motore::ingresso::Ferma{});
    EXPECT_TRUE(b.chiuso_entro(c, 5s));
}

// Three Sdp messages of 4 << 20 = 4,194,304 bytes each go to a server that no longer reads, so a
// write stalls. The link drops the connection as Caduta with "invio bloccato", and the log names
// the 1 s send limit.
TEST(Motore, UnServerCheNonLeggePiuFaCadereIlCollegamentoEntroIlLimiteDInvio) {
    Banco b;
    Identita id;
    cloud_signal::ServerSignal server(id.opzioni(cloud_signal::Condotta::SmettiDiLeggere));
    auto c = avvia_assistenza(b.ex(), DEVICE, VERSIONE_AGENTE, id.firmatario(), server.endpoint(), Banco::tls(server), 0.1);
    auto connesso = b.evento(c);
    come<ev::Connesso>(connesso);
    const std::string grande(4 << 20, 'x');
    for (int i = 0; i < 3; ++i) b.comanda(c, motore::ingresso::Invia{motore::uscita::Sdp{"s1", grande, "sig"}});
    auto evento_4 = b.evento(c);
    const auto& s = come<ev::Scollegato>(evento_4);
    EXPECT_EQ(s.motivo, motore::MotivoScollegamento::Caduta);
    EXPECT_EQ(s.dettaglio, "invio bloccato");
    EXPECT_TRUE(b.registro().contiene("cloud-link: invio bloccato oltre 1 s, butto la connessione"));
    b.comanda(c, motore::ingresso::Ferma{});
    EXPECT_TRUE(b.chiuso_entro(c, 5s));
}

// The raw acceptor takes the TCP connection but never speaks TLS, so the handshake never finishes.
// At scale 0.1 the attempt gives up with "nessuna risposta entro 2.5 s".
TEST(Motore, UnHandshakeTlsMaiFinitoScadeInScala) {
    Banco b;
    asio::io_context ioc_server;
    asio::ip::tcp::acceptor accettore(ioc_server, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket tenuto(ioc_server);
    // The accepted socket is held in tenuto, so the connection stays open and silent instead of
    // being reset.
    accettore.async_accept(tenuto, [](boost::system::error_code) {});
    std::thread filo([&] { ioc_server.run(); });

    auto c = avvia_assistenza(b.ex(), DEVICE, VERSIONE_AGENTE, Identita().firmatario(),
                              "wss://127.0.0.1:" + std::to_string(accettore.local_endpoint().port()) + "/agent",
                              std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client), 0.1);
    auto evento_5 = b.evento(c);
    const auto& s = come<ev::Scollegato>(evento_5);
    EXPECT_EQ(s.motivo, motore::MotivoScollegamento::Caduta);
    EXPECT_EQ(s.dettaglio, "nessuna risposta entro 2.5 s");
    b.comanda(c, motore::ingresso::Ferma{});
    EXPECT_TRUE(b.chiuso_entro(c, 5s));
    // The server context is stopped only after the link has closed, and then its thread is joined.
    ioc_server.stop();
    filo.join();
}

TEST(Motore, UnaConnessioneRifiutataNonTieneOccupatoIlRuntime) {
    // A port with nobody behind it: the attempt fails at once, and its deadline must go with it.
    std::uint16_t porta = 0;
    {
        // Binds an ephemeral port just to learn its number. The acceptor closes at the end of this
        // block, so later connections to that port are refused.
        asio::io_context ioc;
        asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        porta = a.local_endpoint().port();
    }
    asio::io_context ioc;
    std::optional<EventoCollegamento> primo;
    // The link runs on a private io_context. The coroutine takes the first event, sends Ferma,
    // then drains events until ricevi yields an empty value.
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            auto c = avvia_assistenza(ioc.get_executor(), DEVICE, VERSIONE_AGENTE, Identita().firmatario(),
                                      "wss://127.0.0.1:" + std::to_string(porta) + "/agent",
                                      std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client), 1.0);
            primo = co_await c.eventi.ricevi();
            IngressoCollegamento ferma = motore::ingresso::Ferma{};
            co_await c.comandi.invia(std::move(ferma));
            while (co_await c.eventi.ricevi()) {
            }
        },
        asio::detached);
    std::thread filo([&] { ioc.run(); });
    // With nothing left to do the runtime stops by itself, well before the 25 s limit.
    const bool fermo = entro(10s, [&] { return ioc.stopped(); });
    // If the context did not stop by itself, it is stopped here so join returns and the test fails
    // instead of hanging.
    if (!fermo) ioc.stop();
    filo.join();
    EXPECT_TRUE(fermo);
    // A refused connection is reported as Caduta.
    EXPECT_EQ(come<ev::Scollegato>(primo).motivo, motore::MotivoScollegamento::Caduta);
}

// interrompi ends the task without the Ferma handshake. The server still records exactly one
// closure.
TEST(Collegamento, InterrompereIlCompitoChiudeLaConnessioneDelMotore) {
    Banco b;
    Identita id;
    cloud_signal::ServerSignal server(id.opzioni());
    auto c = avvia_assistenza(b.ex(), DEVICE, VERSIONE_AGENTE, id.firmatario(), server.endpoint(), Banco::tls(server), 1.0);
    auto connesso = b.evento(c);
    come<ev::Connesso>(connesso);
    c.compito.interrompi();
    EXPECT_TRUE(entro(10s, [&] { return c.compito.finito(); }));
    // The server sees the connection go, with no close frame.
    EXPECT_TRUE(entro(10s, [&] { return server.osservato().chiusure.size() == 1; }));
}

TEST(Collegamento, AspettaLIdentitaPoiSiCollega) {
    Banco b;
    Identita id;
    cloud_signal::ServerSignal server(id.opzioni());
    // The counter is shared with the loader, which runs inside the link, and the test reads it at
    // the end.
    auto chiamate = std::make_shared<std::atomic<int>>(0);
    // No file for the probe and the first two loads, then the identity appears.
    CaricaIdentita carica = [chiamate, &id](const std::filesystem::path& cartella, bool di_macchina) -> EsitoIdentita {
        EXPECT_EQ(cartella, "/dati");
        EXPECT_TRUE(di_macchina);
        const int n = ++*chiamate;
        // Calls 1 to 3 find no identity; call 4 returns a loaded identity with the test signer.
        if (n <= 3) return SenzaIdentita{};
        return IdentitaCaricata{DEVICE, id.firmatario(), "Microsoft Software Key Storage Provider"};
    };
    ConfigurazioneCollegamento config{"/dati", server.endpoint(), VERSIONE_AGENTE, 200ms, Banco::tls(server), 1.0, true, ""};
    auto c = avvia(b.ex(), config, carica);

    auto attesa = b.evento(c);
    come<ev::AttesaIdentita>(attesa);
    // A message while waiting is dropped and the wait goes on.
    b.comanda(c, motore::ingresso::Invia{motore::uscita::Accetta{"s"}});
    auto connesso = b.evento(c);
    come<ev::Connesso>(connesso);
    // Exactly four loads: the probe, two empty re-checks, and the one that succeeds.
    EXPECT_EQ(chiamate->load(), 4);
    // The "not enrolled" message is logged once for the whole wait, not at each re-check.
    int non_arruolato = 0;
    for (const auto& e : b.registro().eventi())
        non_arruolato += e.messaggio == "cloud-link: questo PC non e' arruolato: aspetto l'identita' prima di collegarmi";
    EXPECT_EQ(non_arruolato, 1);
    EXPECT_TRUE(b.registro().contiene("cloud-link: messaggio per il signal lasciato cadere"));
    EXPECT_TRUE(b.registro().contiene("cloud-link: identita' pronta, mi collego"));

    // Closing the command channel is a stop: the engine takes leave with 1000.
    c.comandi.lascia();
    // After lascia the link closes on its own, and the server records a 1000 close.
    EXPECT_TRUE(b.chiuso_entro(c, 10s));
    EXPECT_TRUE(entro(5s, [&] { return server.osservato().chiusure == std::vector<int>{1000}; }));
}

TEST(Collegamento, FermaMentreAspettaLIdentitaChiudeSenzaConnettersi) {
    Banco b;
    std::atomic<int> chiamate = 0;
    // This loader always returns ChiaveNonApribile, so the link keeps re-checking and never
    // connects.
    CaricaIdentita carica = [&](const std::filesystem::path&, bool) -> EsitoIdentita {
        ++chiamate;
        return ErroreIdentita{ErroreIdentita::Tipo::ChiaveNonApribile, comune::Errore("chiave sparita")};
    };
    // Port 1 and a null TLS context are never used, because no connection is attempted. The 50 ms
    // re-check lets four loads happen well within 5 s.
    auto c = avvia(b.ex(), {"/dati", "wss://127.0.0.1:1/agent", VERSIONE_AGENTE, 50ms, nullptr, 1.0, true, ""}, carica);
    ASSERT_TRUE(entro(5s, [&] { return chiamate >= 4; }));
    b.comanda(c, motore::ingresso::Ferma{});
    // An unusable identity sends no AttesaIdentita: the channel just closes.
    EXPECT_TRUE(b.chiuso_entro(c, 5s));
    int errori = 0;
    for (const auto& e : b.registro().eventi())
        if (e.messaggio == "cloud-link: identita' presente ma inutilizzabile, riprovo") {
            ++errori;
            // Each retry logs the error type as its first field, as text.
            EXPECT_EQ(std::get<std::string>(e.campi.at(0).valore), "chiave_non_apribile");
        }
    EXPECT_GE(errori, 3);
    // No connection was ever opened.
    EXPECT_FALSE(b.registro().contiene("cloud-link: apro la connessione"));
}

}  // namespace
}  // namespace cloud_link::collegamento
