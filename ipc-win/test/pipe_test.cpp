/*
 * Tests the framed pipe transport: frames with a 4-byte little-endian length header and a size cap
 * TETTO_BUSTA, reads and writes against a peer process, client connect retries and busy handling,
 * claiming the first server instance, and SDDL access rules. The peer is a prova::Pari driven by
 * one text command per call, answering "ok" or "errore <code> ...". prova::Fondo runs awaitables:
 * esegui to completion, avvia in the background returning a future, attendi to wait on that
 * future. A LettorePipe keeps bytes received but not yet consumed in in_arrivo between leggi_busta
 * calls, and several tests inspect that buffer directly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <comune/registro.hpp>
#include <ipc_win/pipe.hpp>
#include <piattaforma/sicurezza.hpp>

#include "aiuto.hpp"

namespace {

using namespace ipc_win;
using namespace std::chrono_literals;

// The raw string keeps the backslashes of the pipe path as written.
const std::string NOME = R"(\\.\pipe\prova-ipc)";

std::vector<std::uint8_t> byte_di(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

// Lowercase hex with no separators, the form passed after "scrivi" to the peer.
std::string hex(const std::vector<std::uint8_t>& b) {
    std::string out;
    char t[3];
    for (auto x : b) {
        std::snprintf(t, sizeof t, "%02x", x);
        out += t;
    }
    return out;
}

// Header plus encoded heartbeat envelope; the small size means incornicia cannot refuse it, so its
// result is dereferenced directly.
std::vector<std::uint8_t> cornice_heartbeat(std::uint64_t ts) {
    Busta b;
    b.set_ts_ms(ts);
    b.mutable_heartbeat();
    return *pipe::incornicia(busta::codifica(b));
}

// ---- frames ----------------------------------------------------------------------------------

TEST(Cornice, IncorniciaScriveLaLunghezzaPiccolaPrima) {
    EXPECT_EQ(hex(*pipe::incornicia({})), "00000000");
    EXPECT_EQ(hex(*pipe::incornicia(byte_di({0xAA, 0xBB, 0xCC}))), "03000000aabbcc");
}

// estrai_cornice reports Incompleta until the header and the whole body are present. A Cornice's
// corpo and resto point into the caller's buffer, as the pointer comparison shows, so nothing is
// copied.
TEST(Cornice, EstraeSenzaToccareIlBuffer) {
    auto incompleta = [](std::vector<std::uint8_t> b) {
        return std::holds_alternative<pipe::Incompleta>(pipe::estrai_cornice(b));
    };
    EXPECT_TRUE(incompleta({}));
    // Fewer than the 4 header bytes.
    EXPECT_TRUE(incompleta(byte_di({0x02, 0, 0})));
    // The header announces 2 bytes but only 1 follows.
    EXPECT_TRUE(incompleta(byte_di({0x02, 0, 0, 0, 0x08})));
    // Exactly the cap announced: valid, waiting for its body.
    EXPECT_TRUE(incompleta(byte_di({0, 0, 0, 1})));

    // Header of 2, body 08 01, then 5 extra bytes that become resto, starting at offset 4 + 2 = 6.
    const auto buffer = byte_di({0x02, 0, 0, 0, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x99});
    auto esito = pipe::estrai_cornice(buffer);
    ASSERT_TRUE(std::holds_alternative<pipe::Cornice>(esito));
    const auto& c = std::get<pipe::Cornice>(esito);
    EXPECT_EQ(hex(c.corpo), "0801");
    EXPECT_EQ(c.resto.data(), buffer.data() + 6);
    EXPECT_EQ(c.resto.size(), 5u);

    // A zero-length header yields a frame with an empty body at once.
    auto vuota = pipe::estrai_cornice(byte_di({0, 0, 0, 0}));
    ASSERT_TRUE(std::holds_alternative<pipe::Cornice>(vuota));
    EXPECT_TRUE(std::get<pipe::Cornice>(vuota).corpo.empty());
}

// The cap is inclusive: a body of exactly TETTO_BUSTA bytes gets the header 00 00 00 01, which is
// 2^24 = 16777216 read little-endian. One more byte is refused by incornicia, and estrai_cornice
// refuses a header announcing 16777217 with a shorter message.
TEST(Cornice, TettoEsattoAccettatoUnByteInPiuRifiutato) {
    std::vector<std::uint8_t> corpo(TETTO_BUSTA, 0x5A);
    auto giusta = pipe::incornicia(corpo);
    ASSERT_TRUE(giusta.has_value());
    EXPECT_EQ(giusta->size(), TETTO_BUSTA + 4);
    EXPECT_EQ(hex({giusta->begin(), giusta->begin() + 4}), "00000001");

    corpo.push_back(0);
    auto troppo = pipe::incornicia(corpo);
    ASSERT_FALSE(troppo.has_value());
    EXPECT_EQ(troppo.error().testo(), "busta di 16777217 byte oltre il tetto di 16777216 byte: non la incornicio");

    // Refused from the 4 length bytes alone.
    auto annunciata = pipe::estrai_cornice(byte_di({0x01, 0, 0, 0x01}));
    ASSERT_TRUE(std::holds_alternative<Errore>(annunciata));
    EXPECT_EQ(std::get<Errore>(annunciata).testo(), "busta di 16777217 byte oltre il tetto di 16777216");
}

// ---- two processes ---------------------------------------------------------------------------

// An instance made now, so that a peer's single open attempt finds it, and its wait for the client.
std::future<Risultato<Pipe>> ascolta(prova::Fondo& fondo, ServerPipe& server) {
    // The instance is created synchronously, before the peer is told to connect, and only the wait
    // for the client runs in the background.
    auto istanza = fondo.esegui(server.prossima_istanza());
    if (!istanza) {
        ADD_FAILURE() << istanza.error().testo();
        // ADD_FAILURE does not stop the test, and there would be no instance to wait on, so the
        // binary is stopped.
        std::abort();
    }
    return fondo.avvia(pipe::attendi_client(std::move(*istanza)));
}

// The test serves the pipe; the peer process is the client.
class DueProcessi : public ::testing::Test {
protected:
    // Order matters: the instance and its wait exist before the peer connects, and the accept is
    // awaited only after the peer answers "ok".
    void SetUp() override {
        auto accettato = ascolta(fondo, server);
        ASSERT_EQ(pari.comando("connetti " + NOME), "ok");
        auto p = fondo.attendi(accettato);
        ASSERT_TRUE(p.has_value()) << p.error().testo();
        pipe_.emplace(std::move(*p));
    }

    Pipe& tubo() { return *pipe_; }

    // Declared first, so it is constructed before the server and destroyed after every other
    // member.
    prova::CartellaPipe cartella;
    prova::Fondo fondo;
    ServerPipe server = ServerPipe::nuovo(NOME, AccessoPipe::utenti_interattivi());
    prova::Pari pari;
    std::optional<Pipe> pipe_;
    // Shared by all reads in one test, so bytes left over by one read are seen by the next.
    LettorePipe lettore;
};

// The peer writes the frame one byte per write. The read must still be pending after each byte but
// the last, and once the exact frame is read nothing is left in the buffer. The 20 ms wait only
// samples that it is still pending.
TEST_F(DueProcessi, UnByteAllaVoltaFinoAllaBustaIntera) {
    const auto cornice = cornice_heartbeat(1);
    auto letta = fondo.avvia(pipe::leggi_busta(tubo(), lettore));
    for (std::size_t i = 0; i < cornice.size(); ++i) {
        ASSERT_EQ(pari.comando("scrivi " + hex({cornice[i]})), "ok");
        if (i + 1 < cornice.size()) {
            EXPECT_NE(letta.wait_for(20ms), std::future_status::ready) << "dopo il byte " << i;
        }
    }
    auto b = fondo.attendi(letta);
    ASSERT_TRUE(b.has_value()) << b.error().testo();
    EXPECT_EQ(b->ts_ms(), 1u);
    EXPECT_EQ(b->corpo_case(), Busta::kHeartbeat);
    EXPECT_TRUE(lettore.in_arrivo.empty());
}

TEST_F(DueProcessi, DueCorniciInUnaLetturaLaSecondaSenzaLeggereAncora) {
    // An empty frame first: a Busta with ts 0 and no body.
    const auto seconda = cornice_heartbeat(2);
    // Both frames arrive in one write from the peer.
    ASSERT_EQ(pari.comando("scrivi 00000000" + hex(seconda)), "ok");

    auto prima = fondo.esegui(pipe::leggi_busta(tubo(), lettore));
    ASSERT_TRUE(prima.has_value()) << prima.error().testo();
    EXPECT_EQ(prima->ts_ms(), 0u);
    EXPECT_EQ(prima->corpo_case(), Busta::CORPO_NOT_SET);
    // The first read consumes only the empty frame and leaves the whole second frame buffered.
    EXPECT_TRUE(std::ranges::equal(lettore.in_arrivo, seconda));

    // With the peer gone, the second frame still comes from the buffer; only then the end shows.
    pari.termina();
    auto dopo = fondo.esegui(pipe::leggi_busta(tubo(), lettore));
    ASSERT_TRUE(dopo.has_value()) << dopo.error().testo();
    EXPECT_EQ(dopo->ts_ms(), 2u);
    auto fine = fondo.esegui(pipe::leggi_busta(tubo(), lettore));
    ASSERT_FALSE(fine.has_value());
    EXPECT_EQ(fine.error().testo(), "pipe chiusa dall'altro lato");
}

// The header announces cap + 1 and one byte follows. The refusal leaves the header unconsumed, so
// each of the three reads fails the same way without new data.
TEST_F(DueProcessi, IntestazioneOltreIlTettoRifiutataOgniVolta) {
    ASSERT_EQ(pari.comando("scrivi 0100000108"), "ok");
    for (int volta = 0; volta < 3; ++volta) {
        auto r = fondo.esegui(pipe::leggi_busta(tubo(), lettore));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().testo(), "busta di 16777217 byte oltre il tetto di 16777216") << volta;
    }
}

TEST_F(DueProcessi, CorpoDiEsattamenteSedicMebibyte) {
    // SignalingIn with 16,777,206 payload bytes: key, 4-byte length, key, 4-byte length, payload.
    const std::size_t carico = TETTO_BUSTA - 10;
    auto letta = fondo.avvia(pipe::leggi_busta(tubo(), lettore));
    ASSERT_EQ(pari.comando("signaling " + std::to_string(carico)), "ok");
    auto b = fondo.attendi(letta);
    ASSERT_TRUE(b.has_value()) << b.error().testo();
    ASSERT_EQ(b->signaling_in().payload().size(), carico);
    EXPECT_EQ(b->signaling_in().payload().substr(0, 3), "abc");
    EXPECT_EQ(busta::codifica(*b).size(), TETTO_BUSTA);

    // One byte more is refused before anything is written: the peer then reads the next envelope.
    Busta grande;
    grande.mutable_signaling_in()->set_payload(std::string(carico + 1, 'x'));
    // Refused before any byte reaches the pipe.
    auto rifiuto = fondo.esegui(pipe::scrivi_busta(tubo(), grande));
    ASSERT_FALSE(rifiuto.has_value());
    EXPECT_EQ(rifiuto.error().testo(), "busta di 16777217 byte oltre il tetto di 16777216 byte: non la incornicio");
    Busta piccola;
    piccola.set_ts_ms(5);
    piccola.mutable_heartbeat();
    // The peer reads this heartbeat as the next envelope, showing the refused write left nothing
    // partial on the pipe.
    ASSERT_TRUE(fondo.esegui(pipe::scrivi_busta(tubo(), piccola)).has_value());
    EXPECT_EQ(pari.comando("leggi"), "ok Heartbeat 5");
}

TEST_F(DueProcessi, CorpoIndecifrabilePoiLaCorniceSeguente) {
    // The first frame's body 0a 00 cannot be decoded; a heartbeat frame follows in the same write.
    ASSERT_EQ(pari.comando("scrivi 020000000a00" + hex(cornice_heartbeat(3))), "ok");
    auto guasta = fondo.esegui(pipe::leggi_busta(tubo(), lettore));
    ASSERT_FALSE(guasta.has_value());
    // Decode failures are wrapped with "busta non decodificabile: " ahead of the decoder's own
    // text.
    EXPECT_EQ(guasta.error().testo(),
              "busta non decodificabile: failed to decode Protobuf message: Busta.ts_ms: invalid wire type: "
              "LengthDelimited (expected Varint)");
    // The bad frame was consumed, so the next read gets the heartbeat.
    auto buona = fondo.esegui(pipe::leggi_busta(tubo(), lettore));
    ASSERT_TRUE(buona.has_value()) << buona.error().testo();
    EXPECT_EQ(buona->ts_ms(), 3u);
}

// The header announces 5 bytes but only 2 follow before the peer exits. The read reports the
// closed pipe and keeps all 6 received bytes buffered, and a later write fails with code 232 under
// the context "scrittura sulla pipe".
TEST_F(DueProcessi, PariCheSeNeVaAMetaCornice) {
    ASSERT_EQ(pari.comando("scrivi 050000000801"), "ok");
    pari.termina();
    auto r = fondo.esegui(pipe::leggi_busta(tubo(), lettore));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().testo(), "pipe chiusa dall'altro lato");
    EXPECT_EQ(lettore.in_arrivo.size(), 6u);

    Busta b;
    b.mutable_heartbeat();
    auto w = fondo.esegui(pipe::scrivi_busta(tubo(), b));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().catena().front(), "scrittura sulla pipe");
    EXPECT_EQ(w.error().codice(), 232);
}

TEST_F(DueProcessi, LetturaAbbandonataNonPerdeByte) {
    const auto cornice = cornice_heartbeat(9);
    // Six bytes are sent: the header and part of the body.
    ASSERT_EQ(pari.comando("scrivi " + hex({cornice.begin(), cornice.begin() + 6})), "ok");
    // The read loses a race against a timer while waiting for the rest of the frame.
    auto corsa = [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        // The || operator runs both operations and cancels the one that does not finish first;
        // index 0 means the read won.
        auto vinto = co_await (pipe::leggi_busta(tubo(), lettore) || t.async_wait(asio::use_awaitable));
        co_return vinto.index() == 0;
    };
    EXPECT_FALSE(fondo.esegui(corsa()));
    // The cancelled read left its 6 bytes in the buffer, so sending the rest completes the same
    // frame.
    EXPECT_EQ(lettore.in_arrivo.size(), 6u);

    ASSERT_EQ(pari.comando("scrivi " + hex({cornice.begin() + 6, cornice.end()})), "ok");
    auto b = fondo.esegui(pipe::leggi_busta(tubo(), lettore));
    ASSERT_TRUE(b.has_value()) << b.error().testo();
    EXPECT_EQ(b->ts_ms(), 9u);
}

// dividi splits the pipe into a read half and a write half. A write completes while a read on the
// other half is still pending, and that read later returns the heartbeat the peer sends.
TEST_F(DueProcessi, PipeCondivisaScriveMentreLaLetturaAttende) {
    auto [lettura, scrittura] = PipeCondivisa::dividi(std::move(*pipe_));
    auto letta = fondo.avvia(PipeCondivisa::leggi_busta(lettura, lettore));

    Busta b;
    b.set_ts_ms(7);
    b.mutable_heartbeat();
    auto scritta = fondo.esegui(PipeCondivisa::scrivi_busta(scrittura, b));
    ASSERT_TRUE(scritta.has_value()) << scritta.error().testo();
    EXPECT_EQ(pari.comando("leggi"), "ok Heartbeat 7");
    // The pending read did not pick up anything from the write.
    EXPECT_NE(letta.wait_for(0s), std::future_status::ready);

    ASSERT_EQ(pari.comando("heartbeat 8"), "ok");
    auto r = fondo.attendi(letta);
    ASSERT_TRUE(r.has_value()) << r.error().testo();
    EXPECT_EQ(r->ts_ms(), 8u);
}

// A write to a peer that never reads must stop at the limit with code ERRORE_SCRITTURA_SCADUTA.
// The limit is tried both as a fixed instant and as a duration, and the read pending on the other
// half must survive both.
TEST_F(DueProcessi, ScritturaVersoChiNonLeggeFinisceAlLimiteSenzaToccareLaLettura) {
    auto [lettura, scrittura] = PipeCondivisa::dividi(std::move(*pipe_));
    auto letta = fondo.avvia(PipeCondivisa::leggi_busta(lettura, lettore));

    // Far more than any pipe buffer holds: the peer never reads, so the write must give up.
    Busta grande;
    // 8 MiB of payload.
    grande.mutable_signaling_in()->set_payload(std::string(8 * 1024 * 1024, 'x'));
    for (auto limite : {LimiteScrittura{std::chrono::steady_clock::now() + 300ms, std::nullopt},
                        LimiteScrittura{std::nullopt, 300ms}}) {
        auto scritta = fondo.esegui(PipeCondivisa::scrivi_busta(scrittura, grande, limite));
        ASSERT_FALSE(scritta.has_value());
        EXPECT_EQ(scritta.error().codice(), ERRORE_SCRITTURA_SCADUTA);
        EXPECT_EQ(scritta.error().catena().front(), "scrittura sulla pipe");
    }

    // The read waiting on the other half was not cancelled with the write's wait.
    EXPECT_NE(letta.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(pari.comando("heartbeat 8"), "ok");
    auto r = fondo.attendi(letta);
    ASSERT_TRUE(r.has_value()) << r.error().testo();
    EXPECT_EQ(r->ts_ms(), 8u);
}

// ---- the client end ------------------------------------------------------------------------

TEST(Client, SiCollegaAUnServerDiUnAltroProcesso) {
    prova::CartellaPipe cartella;
    prova::Fondo fondo;
    prova::Pari pari;
    ASSERT_EQ(pari.comando("tieni " + NOME), "ok");
    // The instance exists but the server has not waited yet: the open succeeds all the same.
    auto client = fondo.esegui(pipe::connetti(NOME));
    ASSERT_TRUE(client.has_value()) << client.error().testo();
    ASSERT_EQ(pari.comando("accetta"), "ok");
    Busta b;
    b.set_ts_ms(11);
    b.mutable_chiedi_stato();
    ASSERT_TRUE(fondo.esegui(pipe::scrivi_busta(*client, b)).has_value());
    EXPECT_EQ(pari.comando("leggi"), "ok ChiediStato 11");
}

// With no server, connetti keeps trying and returns only after at least 200 ms, failing with code
// 2. pipe_occupata is true for that error but false for code 5 and for an error with no code.
TEST(Client, SenzaServerRiprovaFinoAlTermineEPoiNonTrovato) {
    prova::CartellaPipe cartella;
    prova::Fondo fondo;
    const auto inizio = std::chrono::steady_clock::now();
    auto r = fondo.esegui(pipe::connetti(NOME, {200ms, 20ms}));
    EXPECT_GE(std::chrono::steady_clock::now() - inizio, 200ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().codice(), 2);
    EXPECT_TRUE(pipe::pipe_occupata(r.error()));
    EXPECT_EQ(r.error().testo(), R"(apertura della pipe \\.\pipe\prova-ipc: Impossibile trovare il file specificato. (os error 2))");
    EXPECT_FALSE(pipe::pipe_occupata(Errore("accesso", 5)));
    EXPECT_FALSE(pipe::pipe_occupata(Errore("senza codice")));
}

// After the first client takes the server's only instance, a second connect fails with code 231. A
// connect started with a long limit then succeeds once prossima_istanza makes a new instance.
TEST(Client, OccupataFinoAllaProssimaIstanza) {
    prova::CartellaPipe cartella;
    prova::Fondo fondo;
    auto server = ServerPipe::nuovo(NOME, AccessoPipe::utenti_interattivi());
    auto accettato = fondo.avvia(pipe::accetta(server));
    auto primo = fondo.esegui(pipe::connetti(NOME));
    ASSERT_TRUE(primo.has_value());
    auto servito = fondo.attendi(accettato);
    ASSERT_TRUE(servito.has_value());

    // The only instance is taken: the second client finds the pipe busy until a new one listens.
    auto occupata = fondo.esegui(pipe::connetti(NOME, {100ms, 10ms}));
    ASSERT_FALSE(occupata.has_value());
    EXPECT_EQ(occupata.error().codice(), 231);

    auto secondo = fondo.avvia(pipe::connetti(NOME, {10s, 10ms}));
    auto istanza = fondo.esegui(server.prossima_istanza());
    ASSERT_TRUE(istanza.has_value()) << istanza.error().testo();
    auto r = fondo.attendi(secondo);
    ASSERT_TRUE(r.has_value()) << r.error().testo();
}

// ---- servers -------------------------------------------------------------------------------

TEST(Server, NomeTenutoDaUnAltroProcessoUnAvvisoUnTentativoPoiDiNuovoPrimo) {
    prova::CartellaPipe cartella;
    prova::Fondo fondo;
    auto memoria = std::make_shared<comune::registro::StratoMemoria>();
    comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {memoria});

    prova::Pari abusivo;
    ASSERT_EQ(abusivo.comando("tieni " + NOME), "ok");

    auto server = ServerPipe::nuovo(NOME, AccessoPipe::solo_sistema());
    const auto inizio = std::chrono::steady_clock::now();
    auto negata = fondo.esegui(server.prossima_istanza());
    EXPECT_GE(std::chrono::steady_clock::now() - inizio, 100ms);
    ASSERT_FALSE(negata.has_value());
    EXPECT_EQ(negata.error().codice(), 5);
    EXPECT_EQ(negata.error().catena().front(),
              R"(creazione della prima istanza della pipe \\.\pipe\prova-ipc: ancora ACCESS_DENIED dopo un tentativo, )"
              "probabile pipe squatting da un altro processo");
    const auto eventi = memoria->eventi();
    ASSERT_EQ(std::count_if(eventi.begin(), eventi.end(), [](const auto& e) { return e.livello == comune::registro::Livello::Warn; }), 1);
    // The checks below read the first recorded event as the warning.
    EXPECT_EQ(eventi.front().target, "ipc_win::pipe");
    EXPECT_EQ(eventi.front().messaggio,
              "prima istanza negata da ACCESS_DENIED: istanza vecchia ancora aperta o pipe squatting, riprovo fra 100 ms");
    ASSERT_EQ(eventi.front().campi.size(), 1u);
    EXPECT_EQ(eventi.front().campi[0].nome, "pipe");
    EXPECT_EQ(std::get<std::string>(eventi.front().campi[0].valore), NOME);

    // The holder leaves: the next call claims the name as its first instance, and now the other
    // process is the one refused.
    abusivo.termina();
    auto presa = fondo.esegui(server.prossima_istanza());
    ASSERT_TRUE(presa.has_value()) << presa.error().testo();
    prova::Pari secondo;
    EXPECT_EQ(secondo.comando("tieni " + NOME).substr(0, 8), "errore 5");
    // Removes the memory layer so later tests do not log into it.
    comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {});
}

// A server can create a second instance after the first. Two clients that connect before any wait
// are each returned at once by one attendi_client, and since the clients run in this process the
// far end reports this pid.
TEST(Server, AltreIstanzeSenzaPrimaIstanzaEClientGiaArrivato) {
    prova::CartellaPipe cartella;
    prova::Fondo fondo;
    auto server = ServerPipe::nuovo(NOME, AccessoPipe::utenti_interattivi());
    auto prima = fondo.esegui(server.prossima_istanza());
    ASSERT_TRUE(prima.has_value()) << prima.error().testo();
    auto seconda = fondo.esegui(server.prossima_istanza());
    ASSERT_TRUE(seconda.has_value()) << seconda.error().testo();

    // Both clients connect before anyone waits; each wait returns one of them at once.
    auto a = fondo.esegui(pipe::connetti(NOME));
    auto b = fondo.esegui(pipe::connetti(NOME));
    ASSERT_TRUE(a.has_value() && b.has_value());
    auto pa = fondo.esegui(pipe::attendi_client(std::move(*prima)));
    auto pb = fondo.esegui(pipe::attendi_client(std::move(*seconda)));
    ASSERT_TRUE(pa.has_value() && pb.has_value());
    EXPECT_EQ(pa->altro_lato().pid, ::getpid());
}

// Every text grants SY generic all. A single user or interactive users (IU) get GRGW, the owner
// (OW) gets GA, and ServerPipe::nuovo exposes the same SDDL as the AccessoPipe it was given.
TEST(Accesso, TestiSddl) {
    EXPECT_EQ(AccessoPipe::solo_sistema().sddl(), "D:P(A;;GA;;;SY)");
    EXPECT_EQ(AccessoPipe::utente("S-1-22-1-1000").sddl(), "D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-22-1-1000)");
    EXPECT_EQ(AccessoPipe::utenti_interattivi().sddl(), "D:P(A;;GA;;;SY)(A;;GRGW;;;IU)");
    EXPECT_EQ(AccessoPipe::proprietario().sddl(), "D:P(A;;GA;;;SY)(A;;GA;;;OW)");
    EXPECT_EQ(ServerPipe::nuovo(NOME, AccessoPipe::utente("S-1-5-18")).sddl(), "D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-5-18)");
}

// Creating an instance with this SID fails with a two-part chain: "creazione della pipe", then a
// cause starting "SDDL della pipe: ".
TEST(Accesso, SddlCheIlSistemaNonEsprime) {
    prova::CartellaPipe cartella;
    prova::Fondo fondo;
    auto server = ServerPipe::nuovo(NOME, AccessoPipe::utente("S-1-5-21-1-2-3-1001"));
    auto r = fondo.esegui(server.prossima_istanza());
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().catena().size(), 2u);
    EXPECT_EQ(r.error().catena()[0], "creazione della pipe");
    EXPECT_TRUE(r.error().catena()[1].starts_with("SDDL della pipe: ")) << r.error().testo();
}

// Needs root so the peer can run as uid 65534. TOLVA_UTENTI_CON_SESSIONE lists the uids treated as
// holding a login session, so interactive users get in only when the peer's uid is listed. A
// refused connect answers "errore 5" and leaves the server's wait pending.
TEST(Accesso, SoloGliUtentiDellaListaSiCollegano) {
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per avviare il pari come un altro utente";
    const uid_t nessuno = 65534;
    struct Caso {
        const char* nome;
        AccessoPipe accesso;
        const char* con_sessione;  // the uids holding a login session
        bool entra;
    };
    // Interactive users are those holding a login session: a service account has none.
    const Caso casi[] = {
        {"solo sistema", AccessoPipe::solo_sistema(), "65534", false},
        {"un altro utente", AccessoPipe::utente(piattaforma::sicurezza::sid_di_uid(1000)), "65534", false},
        {"quell'utente", AccessoPipe::utente(piattaforma::sicurezza::sid_di_uid(nessuno)), "", true},
        {"utenti interattivi, con una sessione", AccessoPipe::utenti_interattivi(), "1000,65534", true},
        {"utenti interattivi, senza sessione", AccessoPipe::utenti_interattivi(), "1000", false},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        ::setenv("TOLVA_UTENTI_CON_SESSIONE", c.con_sessione, 1);
        prova::CartellaPipe cartella;
        prova::Fondo fondo;
        auto server = ServerPipe::nuovo(NOME, c.accesso);
        auto accettato = ascolta(fondo, server);
        prova::Pari estraneo(nessuno);
        const auto risposta = estraneo.comando("connetti " + NOME);
        if (!c.entra) {
            EXPECT_EQ(risposta.substr(0, 8), "errore 5") << risposta;
            // The 50 ms wait samples that no client was accepted.
            EXPECT_NE(accettato.wait_for(50ms), std::future_status::ready);
            continue;
        }
        ASSERT_EQ(risposta, "ok");
        auto p = fondo.attendi(accettato);
        ASSERT_TRUE(p.has_value()) << p.error().testo();
        // The far end reports the peer's uid.
        EXPECT_EQ(p->altro_lato().uid, nessuno);
    }
}

}  // namespace
