/*
 * Exercises the signal-link state machine. inizio and passo take a Protocollo and an input (socket
 * opened or failed, a text frame, a timer, a close, a stop or a send request), update
 * Protocollo::stato and return actions for the caller to carry out. Banco fixes the clock, the
 * random value and the signer, so every action list can be compared as strings made by descrivi.
 * The tests walk the hello, challenge, auth, auth_ok handshake, the keep-alive timers, the 4400
 * close on protocol violations, the mapping of close codes to reasons, the retry back-off and
 * stopping. The last two tests check caso and siphash13_vuoto.
 */
#include <cloud_link/protocollo.hpp>

#include <cmath>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace cloud_link::motore {
namespace {

using namespace std::chrono_literals;

// The RFC 6979 test key: a real signer with a known public half.
const cripto::Byte32 SCALARE = {0xC9, 0xAF, 0xA9, 0xD8, 0x45, 0xBA, 0x75, 0x16, 0x6B, 0x5C, 0x21,
                                0x57, 0x67, 0xB1, 0xD6, 0x93, 0x4E, 0x50, 0xC3, 0xDB, 0x36, 0xE8,
                                0x9B, 0x12, 0x7B, 0x8A, 0x62, 0x2B, 0x12, 0x0F, 0x67, 0x21};

// Records what it is asked to sign; fails when told to.
class FirmatarioRegistrato : public Firmatario {
public:
    // visto must outlive the signer; each message to sign is copied into it.
    explicit FirmatarioRegistrato(std::vector<cripto::Byte>* visto, bool fallisce = false) : visto_(visto), fallisce_(fallisce) {}
    // The message is copied before the failure check, so even a refused signature leaves what was
    // asked in visto_. A successful signature comes from the fixed scalar, and the handshake test
    // recomputes it and expects the same bytes.
    comune::Risultato<cripto::Firma64> firma(std::span<const cripto::Byte> m) override {
        *visto_ = {m.begin(), m.end()};
        // The error carries a context, which later appears in the detail as "firma con la chiave:
        // chiave chiusa".
        if (fallisce_) return std::unexpected(comune::Errore("chiave chiusa").contesto("firma con la chiave"));
        return chiave::IdentitaEffimera::da_scalare(SCALARE)->firma(m);
    }

private:
    std::vector<cripto::Byte>* visto_;
    bool fallisce_;
};

// Renders a duration as seconds in fmt's shortest double form: 750 ms prints as 0.75s, 25 s as
// 25s.
std::string secondi(Durata d) { return fmt::format("{}s", std::chrono::duration<double>(d).count()); }

// Names each action kind so whole action lists compare as strings; Congedo shows its close code
// and reason, ArmaTimer its timer id and duration.
std::string descrivi(const AzioneCollegamento& a) {
    struct V {
        std::string operator()(const azione::ApriSocket&) { return "ApriSocket"; }
        std::string operator()(const azione::InviaTesto&) { return "InviaTesto"; }
        std::string operator()(const azione::InviaPing&) { return "InviaPing"; }
        std::string operator()(const azione::Congedo& c) { return fmt::format("Congedo({} {})", c.codice, c.motivo); }
        std::string operator()(const azione::ButtaSocket&) { return "ButtaSocket"; }
        std::string operator()(const azione::ArmaTimer& t) { return fmt::format("Arma({},{})", t.id, secondi(t.durata)); }
        std::string operator()(const azione::AnnullaTimer& t) { return fmt::format("Annulla({})", t.id); }
        std::string operator()(const azione::Finito&) { return "Finito"; }
        std::string operator()(const azione::Emetti& e) {
            return std::visit(
                [](const auto& ev) -> std::string {
                    using T = std::decay_t<decltype(ev)>;
                    // Scollegato shows the reason code, the close code or '-' when absent, the
                    // retry delay and the detail; any event kind not listed falls to the last
                    // branch.
                    if constexpr (std::is_same_v<T, evento::Scollegato>)
                        return fmt::format("Scollegato({} {} {} {})", codice(ev.motivo), ev.codice ? std::to_string(*ev.codice) : "-",
                                           secondi(ev.ritardo), ev.dettaglio);
                    else if constexpr (std::is_same_v<T, evento::Connesso>) return "Connesso";
                    else if constexpr (std::is_same_v<T, evento::InvioFallito>) return "InvioFallito(" + ev.tipo + ": " + ev.dettaglio + ")";
                    else if constexpr (std::is_same_v<T, evento::Sessione>) return "Sessione(" + ev.tipo + " " + ev.sid + ")";
                    else if constexpr (std::is_same_v<T, evento::SessioneScartata>) return "Scartata(" + ev.tipo + ": " + ev.perche + ")";
                    else if constexpr (std::is_same_v<T, evento::NonGestito>) return "NonGestito(" + ev.tipo + ")";
                    else return "AttesaIdentita";
                },
                e.evento);
        }
    };
    return std::visit(V{}, a);
}

// Keeps the order of the actions, which every test compares exactly.
std::vector<std::string> descrivi(const Azioni& azioni) {
    std::vector<std::string> v;
    for (const auto& a : azioni) v.push_back(descrivi(a));
    return v;
}

using Righe = std::vector<std::string>;

// 32 zero bytes, the nonce length the agent accepts; a 31-byte nonce is refused in the violation
// cases.
std::string nonce_zero() { return cripto::base64(std::vector<cripto::Byte>(32, 0)); }
// A server challenge frame; the nonce is passed already encoded, so tests can send bad base64.
std::string challenge(const std::string& nonce) {
    return R"({"v":1,"t":"challenge","id":"c","p":{"nonce":")" + nonce + R"("}})";
}
const std::string AUTH_OK = R"({"v":1,"t":"auth_ok","id":"o","p":{}})";

// Test bench around one Protocollo. The caso lambda captures this, so a Banco must stay where it
// was built; a copy or move would leave the lambda reading the old object.
struct Banco {
    std::vector<cripto::Byte> firmato;
    // Random value handed to the protocol; 0.5 gives the 0.75 s first delay seen in most expected
    // lists.
    double caso = 0.5;
    Protocollo p;
    explicit Banco(bool firma_fallisce = false) {
        p.id_dispositivo = "abc";
        p.versione_agent = "1.0.47";
        p.firmatario = std::make_unique<FirmatarioRegistrato>(&firmato, firma_fallisce);
        // Fixed milliseconds; these 13 digits are signed as text and sent as the auth timestamp.
        p.orologio = [] { return std::uint64_t{1'700'000'000'000}; };
        p.caso = [this] { return caso; };
    }
    Righe passa(IngressoCollegamento i) { return descrivi(passo(p, std::move(i))); }
    // Runs start, socket open, a zero-nonce challenge and auth_ok, and returns the actions of the
    // last step.
    Azioni autentica() {
        inizio(p);
        passo(p, ingresso::SocketAperto{});
        passo(p, ingresso::Testo{challenge(nonce_zero())});
        return passo(p, ingresso::Testo{AUTH_OK});
    }
    // A violation while authenticated: the agent has sent 4400 and waits.
    void in_chiusura() {
        autentica();
        passo(p, ingresso::Testo{challenge(nonce_zero())});
    }
};

// The timers cancelled when a link drops. coda appends the Scollegato event and the arming of
// timer 3 with the retry delay, the tail of every drop.
const Righe CODA_CANCELLAZIONI = {"Annulla(0)", "Annulla(1)", "Annulla(2)", "Annulla(4)"};
Righe coda(std::string scollegato, std::string ritardo) {
    Righe r = CODA_CANCELLAZIONI;
    r.push_back(std::move(scollegato));
    r.push_back("Arma(3," + ritardo + ")");
    return r;
}

// With caso 0.5 the first retry waits 0.75 s of a 1 s wait, and the wait doubles to 2 s for the
// next failure; when the retry timer fires, a new socket is opened.
TEST(Passo, InizioEConnessioneFallita) {
    Banco b;
    EXPECT_EQ(descrivi(inizio(b.p)), Righe{"ApriSocket"});
    EXPECT_TRUE(std::holds_alternative<stato::Connessione>(b.p.stato));
    EXPECT_EQ(b.passa(ingresso::ConnessioneFallita{"rifiutata"}), coda("Scollegato(caduta - 0.75s rifiutata)", "0.75s"));
    EXPECT_EQ(b.p.attesa_riprova, 2s);
    EXPECT_EQ(b.passa(ingresso::Timer{TIMER_RIPROVA}), Righe{"ApriSocket"});
}

TEST(Passo, HelloChallengeAuthEAuthOk) {
    Banco b;
    inizio(b.p);
    auto hello = passo(b.p, ingresso::SocketAperto{});
    // The hello carries the device id and agent version, and timer 0 starts a 25 s wait for the
    // server's reply.
    ASSERT_EQ(descrivi(hello), (Righe{"InviaTesto", "Arma(0,25s)"}));
    EXPECT_NE(std::get<azione::InviaTesto>(hello[0]).testo.find(R"("t":"hello")"), std::string::npos);
    EXPECT_NE(std::get<azione::InviaTesto>(hello[0]).testo.find(R"("p":{"deviceId":"abc","agentVersion":"1.0.47"})"),
              std::string::npos);

    // The challenge reply is signed over label, nonce, device id and clock text concatenated with
    // no separators.
    auto auth = passo(b.p, ingresso::Testo{challenge(nonce_zero())});
    ASSERT_EQ(descrivi(auth), (Righe{"InviaTesto", "Arma(0,25s)"}));
    // Label, 32 nonce bytes, the device id, the 13 digits of the clock: 67 bytes.
    std::string atteso = "tolva-agent-auth-v1" + std::string(32, '\0') + "abc" + "1700000000000";
    EXPECT_EQ(b.firmato, std::vector<cripto::Byte>(atteso.begin(), atteso.end()));
    const auto firma = chiave::IdentitaEffimera::da_scalare(SCALARE)->firma(cripto::byte_di(atteso));
    auto letto = nlohmann::json::parse(std::get<azione::InviaTesto>(auth[0]).testo);
    EXPECT_EQ(letto["t"], "auth");
    // auth carries no sid; its payload holds the timestamp as a string and the signature in
    // base64.
    EXPECT_FALSE(letto.contains("sid"));
    EXPECT_EQ(letto["p"], (nlohmann::json{{"timestamp", "1700000000000"}, {"signature", cripto::base64(firma)}}));

    // auth_ok cancels the reply timer, starts the 20 s ping timer and the 45 s liveness timer, and
    // reports Connesso.
    EXPECT_EQ(b.passa(ingresso::Testo{AUTH_OK}), (Righe{"Annulla(0)", "Arma(1,20s)", "Arma(2,45s)", "Connesso"}));
    EXPECT_EQ(b.passa(ingresso::Timer{TIMER_PING}), (Righe{"InviaPing", "Arma(1,20s)"}));
    // A pong only rearms liveness; so does every frame, even one of an unknown type, before it is
    // reported.
    EXPECT_EQ(b.passa(ingresso::Pong{}), Righe{"Arma(2,45s)"});
    EXPECT_EQ(b.passa(ingresso::Testo{R"({"v":1,"t":"nuovo","id":"x","p":1})"}), (Righe{"Arma(2,45s)", "NonGestito(nuovo)"}));
    // A frame with a sid is passed on as a session event.
    EXPECT_EQ(b.passa(ingresso::Testo{R"({"v":1,"t":"ice","id":"x","sid":"s","p":{"candidate":"c"}})"}),
              (Righe{"Arma(2,45s)", "Sessione(ice s)"}));
    // When 45 s pass with no sign of life, the socket is dropped before the usual tail, and there
    // is no close code.
    EXPECT_EQ(b.passa(ingresso::Timer{TIMER_VITA}),
              [] {
                  Righe r{"ButtaSocket"};
                  for (auto& x : coda("Scollegato(silenzio - 0.75s 45 secondi senza segni di vita)", "0.75s")) r.push_back(x);
                  return r;
              }());
}

// Each case brings the link to some state and sends a frame that breaks the protocol there. Every
// case must end with the same cancellations, a 4400 invalid_message close, and timer 4 armed for 5
// s to wait for the server's answer.
TEST(Passo, ViolazioniChiudonoCon4400) {
    struct Caso {
        std::string nome;
        std::function<void(Banco&)> prepara;
        std::string frame;
        std::string testo_salvato;
    } casi[] = {
        {"nonce non base64", [](Banco& b) { inizio(b.p), passo(b.p, ingresso::SocketAperto{}); }, challenge("AAA"),
         "frame non valido: nonce non in base64: lunghezza 3 non multipla di 4"},
        {"nonce corto", [](Banco& b) { inizio(b.p), passo(b.p, ingresso::SocketAperto{}); },
         challenge(cripto::base64(std::vector<cripto::Byte>(31, 0))), "frame non valido: nonce di 31 byte"},
        {"auth_ok prima del challenge", [](Banco& b) { inizio(b.p), passo(b.p, ingresso::SocketAperto{}); }, AUTH_OK,
         "frame non valido: messaggio fuori sequenza: auth_ok"},
        {"challenge da autenticato", [](Banco& b) { b.autentica(); }, challenge(nonce_zero()),
         "frame non valido: messaggio fuori sequenza: challenge"},
        {"sessione prima di auth_ok",
         [](Banco& b) { inizio(b.p), passo(b.p, ingresso::SocketAperto{}), passo(b.p, ingresso::Testo{challenge(nonce_zero())}); },
         R"({"v":1,"t":"sdp","id":"x","p":{}})", "frame non valido: messaggio fuori sequenza: sdp"},
        {"frame illeggibile", [](Banco& b) { b.autentica(); }, "{", "frame non valido: busta non valida: "},
    };
    for (auto& c : casi) {
        Banco b;
        c.prepara(b);
        EXPECT_EQ(b.passa(ingresso::Testo{c.frame}),
                  (Righe{"Annulla(0)", "Annulla(1)", "Annulla(2)", "Congedo(4400 invalid_message)", "Arma(4,5s)"}))
            << c.nome;
        // The reason is kept in the Chiusura state and reported when the link finally drops; only
        // its start is compared because the JSON parser's own message follows.
        const auto* ch = std::get_if<stato::Chiusura>(&b.p.stato);
        ASSERT_TRUE(ch) << c.nome;
        EXPECT_TRUE(ch->testo.starts_with(c.testo_salvato)) << ch->testo;
        // Frames are ignored while closing.
        EXPECT_TRUE(b.passa(ingresso::Testo{AUTH_OK}).empty());
        EXPECT_TRUE(b.passa(ingresso::Pong{}).empty());
    }
}

// Each close code is checked twice. Table a applies when the close arrives while authenticated;
// table b applies after the agent itself sent 4400, and there the saved violation text is joined
// to the server's reason. Some codes change meaning in table b: 4400, 4411 and unknown codes
// become signal_non_valido.
TEST(Passo, ChiusureDelServerNelleDueTabelle) {
    struct Caso {
        std::optional<std::uint16_t> codice;
        std::string tabella_a;
        std::string tabella_b;
        bool al_massimo;  // the back-off jumps to 60 s after this close
    } casi[] = {
        {std::nullopt, "caduta", "signal_non_valido", false},
        {1000, "caduta", "signal_non_valido", false},
        {1002, "messaggio_rifiutato", "messaggio_rifiutato", true},
        {1007, "messaggio_rifiutato", "messaggio_rifiutato", true},
        {1009, "messaggio_rifiutato", "messaggio_rifiutato", true},
        {4400, "messaggio_rifiutato", "signal_non_valido", true},  // the agent's own code echoed
        {4401, "identita_rifiutata", "identita_rifiutata", true},
        {4402, "orologio_sfasato", "orologio_sfasato", true},
        {4409, "sostituito", "sostituito", true},
        {4410, "revocato", "revocato", true},
        {4411, "rimosso", "signal_non_valido", false},
        {4429, "troppe_richieste", "troppe_richieste", true},
        {4999, "caduta", "signal_non_valido", false},
    };
    for (const auto& c : casi) {
        const std::string codice = c.codice ? std::to_string(*c.codice) : "-";
        Banco a;
        a.autentica();
        // With caso 0 the delay is half the wait: 0.5 s of 1 s, or 30 s of the 60 s wait a hard
        // close jumps to.
        a.caso = 0;
        // Written out rather than asked of the code, so that a reason taken off the list shows.
        const bool al_massimo = c.al_massimo;
        EXPECT_EQ(riprova_al_massimo(motivo_chiusura_viva(c.codice)), al_massimo) << codice;
        const std::string ritardo = al_massimo ? "30s" : "0.5s";
        EXPECT_EQ(a.passa(ingresso::Chiuso{c.codice, "bye"}),
                  coda(fmt::format("Scollegato({} {} {} bye)", c.tabella_a, codice, ritardo), ritardo));
        EXPECT_EQ(a.p.attesa_riprova, al_massimo ? 60s : 2s) << codice;

        Banco b;
        b.in_chiusura();
        b.caso = 0;
        auto righe = b.passa(ingresso::Chiuso{c.codice, "bye"});
        // The coda layout, with Scollegato at index 4 and the retry timer after it.
        ASSERT_EQ(righe.size(), 6u);
        EXPECT_TRUE(righe[4].starts_with(fmt::format("Scollegato({} {} ", c.tabella_b, codice))) << righe[4];
        EXPECT_TRUE(righe[4].ends_with("frame non valido: messaggio fuori sequenza: challenge; chiusura: bye)")) << righe[4];
    }
}

TEST(Passo, RitardiCrescentiETornanoAUnSecondoConAuthOk) {
    for (double caso : {0.0, 0.999999, 7.0}) {
        Banco b;
        b.caso = caso;
        inizio(b.p);
        std::vector<std::string> ritardi;
        for (int i = 0; i < 9; ++i) {
            auto azioni = passo(b.p, ingresso::ConnessioneFallita{"no"});
            // The retry timer is the last action of each failure.
            ritardi.push_back(secondi(std::get<azione::ArmaTimer>(azioni.back()).durata));
            passo(b.p, ingresso::Timer{TIMER_RIPROVA});
        }
        if (caso == 0.0)
            EXPECT_EQ(ritardi, (Righe{"0.5s", "1s", "2s", "4s", "8s", "16s", "30s", "30s", "30s"}));
        else if (caso > 1)  // clamped to 1
            EXPECT_EQ(ritardi, (Righe{"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s", "60s"}));
        else
            EXPECT_EQ(ritardi.back(), "59.99997s");
    }
    // After a 4401 close the wait stays at 60 s through the next handshake; it drops to 1 s only
    // on auth_ok.
    Banco b;
    b.autentica();
    b.passa(ingresso::Chiuso{4401, ""});
    EXPECT_EQ(b.p.attesa_riprova, 60s);
    b.passa(ingresso::Timer{TIMER_RIPROVA});
    b.passa(ingresso::SocketAperto{});
    b.passa(ingresso::Testo{challenge(nonce_zero())});
    EXPECT_EQ(b.p.attesa_riprova, 60s);
    b.passa(ingresso::Testo{AUTH_OK});
    EXPECT_EQ(b.p.attesa_riprova, 1s);
}

// If the server never answers the 4400 close, the close timer drops the socket and the link falls
// with signal_non_valido, the saved violation text following its own note.
TEST(Passo, CongedoMaiArrivatoDopoUnaViolazione) {
    Banco b;
    b.in_chiusura();
    auto righe = b.passa(ingresso::Timer{TIMER_CONGEDO});
    // ButtaSocket, the four cancellations, Scollegato and the retry timer.
    ASSERT_EQ(righe.size(), 7u);
    EXPECT_EQ(righe[0], "ButtaSocket");
    EXPECT_EQ(righe[5], "Scollegato(signal_non_valido - 0.75s congedo mai arrivato: frame non valido: messaggio fuori sequenza: challenge)");
}

// Stop depends on the state. When authenticated, it sends a 1000 service_stop close and waits up
// to 5 s, and either the server's close or that timer ends with Finito. While waiting to retry, or
// right after inizio, it cancels timer 3 and finishes at once. While already closing after a
// violation, it adds nothing now but later finishes instead of retrying.
TEST(Passo, FermaInOgniStato) {
    {
        Banco b;
        b.autentica();
        EXPECT_EQ(b.passa(ingresso::Ferma{}),
                  (Righe{"Annulla(0)", "Annulla(1)", "Annulla(2)", "Congedo(1000 service_stop)", "Arma(4,5s)"}));
        EXPECT_EQ(b.passa(ingresso::Chiuso{1000, ""}), (Righe{"Annulla(4)", "Finito"}));
        // After Finito every input is ignored.
        EXPECT_TRUE(b.passa(ingresso::Timer{TIMER_RIPROVA}).empty());
        EXPECT_TRUE(b.passa(ingresso::SocketAperto{}).empty());
    }
    {
        Banco b;
        b.autentica();
        b.passa(ingresso::Ferma{});
        EXPECT_EQ(b.passa(ingresso::Timer{TIMER_CONGEDO}), (Righe{"ButtaSocket", "Finito"}));
    }
    {
        Banco b;
        inizio(b.p);
        b.passa(ingresso::ConnessioneFallita{"x"});
        EXPECT_EQ(b.passa(ingresso::Ferma{}), (Righe{"Annulla(3)", "Finito"}));
    }
    {
        Banco b;
        inizio(b.p);
        EXPECT_EQ(b.passa(ingresso::Ferma{}), (Righe{"Annulla(3)", "Finito"}));
    }
    {
        Banco b;
        b.in_chiusura();
        EXPECT_TRUE(b.passa(ingresso::Ferma{}).empty());
        // The pending close is kept, now as AttesaCongedo, so its timer ends the link with Finito
        // rather than a retry.
        EXPECT_TRUE(std::holds_alternative<stato::AttesaCongedo>(b.p.stato));
        EXPECT_EQ(b.passa(ingresso::Timer{TIMER_CONGEDO}), (Righe{"ButtaSocket", "Finito"}));
    }
}

// Before auth_ok a send request fails as an event instead of going out, and ping timers, liveness
// timers and server pings have no effect. The 25 s reply timer firing drops the link as
// signal_muto.
TEST(Passo, InviiSoloDaAutenticatoETimerFuoriStatoIgnorati) {
    Banco b;
    inizio(b.p);
    b.passa(ingresso::SocketAperto{});
    EXPECT_EQ(b.passa(ingresso::Invia{uscita::Accetta{"s"}}),
              Righe{"InvioFallito(session_accept: il collegamento al signal non e' autenticato)"});
    EXPECT_TRUE(b.passa(ingresso::Timer{TIMER_PING}).empty());
    EXPECT_TRUE(b.passa(ingresso::Timer{TIMER_VITA}).empty());
    EXPECT_TRUE(b.passa(ingresso::Ping{}).empty());
    auto righe = b.passa(ingresso::Timer{TIMER_RISPOSTA});
    EXPECT_EQ(righe[0], "ButtaSocket");
    EXPECT_EQ(righe[5], "Scollegato(signal_muto - 0.75s nessuna risposta a hello)");

    Banco c;
    c.autentica();
    // Once authenticated, the session end goes out with its reason as "closed".
    auto inviato = passo(c.p, ingresso::Invia{uscita::Fine{"s", MotivoFine::Closed}});
    ASSERT_EQ(descrivi(inviato), Righe{"InviaTesto"});
    EXPECT_NE(std::get<azione::InviaTesto>(inviato[0]).testo.find(R"("p":{"reason":"closed"})"), std::string::npos);
    // A lone 0xff byte is not valid UTF-8, so serialization fails and is reported as InvioFallito;
    // only the prefix is compared because the serializer's message follows.
    EXPECT_EQ(c.passa(ingresso::Invia{uscita::Ice{"s", "\xff", std::nullopt}})[0].substr(0, 35),
              "InvioFallito(ice: non serializzabil");
}

// A signer error while answering the challenge drops the socket and the link falls with caduta,
// keeping the signer's context chain in the detail.
TEST(Passo, UnaChiaveCheNonFirmaFaCadereIlCollegamento) {
    Banco b(true);
    inizio(b.p);
    b.passa(ingresso::SocketAperto{});
    auto righe = b.passa(ingresso::Testo{challenge(nonce_zero())});
    EXPECT_EQ(righe[0], "ButtaSocket");
    EXPECT_EQ(righe[5], "Scollegato(caduta - 0.75s la chiave non firma: firma con la chiave: chiave chiusa)");
}

TEST(Caso, SipHash13DelMessaggioVuoto) {
    // Digests of the empty message from an independent SipHash-1-3 implementation.
    EXPECT_EQ(siphash13_vuoto(0, 0), 0xd1fba762150c532cULL);
    // The two keys differ only in the lowest bit of the first word, yet the digests are unrelated.
    EXPECT_EQ(siphash13_vuoto(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL), 0xabac0158050fc4dcULL);
    EXPECT_EQ(siphash13_vuoto(0x0706050403020101ULL, 0x0f0e0d0c0b0a0908ULL), 0x99fb6babb52f3684ULL);
}

// caso yields values in [0, 0.999999] on a grid of millionths; more than 990 distinct values out
// of 1000 draws shows it does not repeat itself.
TEST(Caso, DaZeroAMenoDiUnoAlMilionesimo) {
    std::set<double> visti;
    for (int i = 0; i < 1000; ++i) {
        const double r = caso();
        EXPECT_GE(r, 0.0);
        EXPECT_LE(r, 0.999999);
        // Rounding to six decimals must leave each value unchanged.
        EXPECT_EQ(std::round(r * 1e6) / 1e6, r);
        visti.insert(r);
    }
    EXPECT_GT(visti.size(), 990u);
}

}  // namespace
}  // namespace cloud_link::motore
