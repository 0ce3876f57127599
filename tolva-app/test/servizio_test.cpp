/*
 * Exercises the client side of the service pipe in two parts: pure conversions that turn service
 * replies into enrolment outcomes and status reports, and request coroutines run against a double
 * process that serves the pipe. fino_in_fondo drives one awaitable to its end on a private
 * io_context, so each request reads as a plain synchronous call. The fixture prepares the folders
 * before each test. Each test's local banco::Doppio decides whether anything is serving the pipe.
 * The failure tests pin the exact text each request returns when the pipe is missing, busy, slow,
 * silent or held by the wrong account.
 */
#include <tolva_darevuv/servizio.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "banco.hpp"

namespace {

using namespace tolva_darevuv::servizio;
namespace ti = tolva::internal;
using No = EsitoCollegamento::NonCollegato;
using Si = EsitoCollegamento::Collegato;

const std::string PIPE = R"(\\.\pipe\tolva-app)";

// Runs one awaitable to completion and returns its value. An exception from the coroutine is
// rethrown inside the completion handler, so it escapes io.run() and fails the test instead of
// leaving esito empty.
template <class T>
T fino_in_fondo(boost::asio::awaitable<T> operazione) {
    boost::asio::io_context io;
    std::optional<T> esito;
    boost::asio::co_spawn(io, std::move(operazione), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        esito = std::move(v);
    });
    io.run();
    return std::move(*esito);
}

TEST(EsitoArruolamento, RiduzioneDellaRisposta) {
    struct Caso {
        bool ok;
        const char* codice;
        const char* errore;
        std::variant<Si, No> atteso;
    };
    // A true ok ignores codice and errore. Known codes pass through unchanged. An unknown code, or
    // a known one in other case such as "TPM", becomes "altro". An empty errore is replaced by the
    // fixed "il servizio non ha detto perche'" text.
    const Caso casi[] = {
        {true, "altro", "ignorato", Si{"d-1", "Ufficio"}},
        {false, "tpm", "", No{"tpm", "il servizio non ha detto perche'"}},
        {false, "gia_arruolato", "gia'", No{"gia_arruolato", "gia'"}},
        {false, "servizio_fermo", "x", No{"servizio_fermo", "x"}},
        {false, "token_rifiutato", "x", No{"token_rifiutato", "x"}},
        {false, "TPM", "y", No{"altro", "y"}},
        {false, "nuovo_codice", "z", No{"altro", "z"}},
        {false, "", "", No{"altro", "il servizio non ha detto perche'"}},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.codice);
        ti::EsitoArruolamento r;
        r.set_ok(c.ok);
        r.set_device_id("d-1");
        r.set_nome("Ufficio");
        r.set_codice(c.codice);
        r.set_errore(c.errore);
        const auto esito = esito_arruolamento(r);
        if (const auto* si = std::get_if<Si>(&c.atteso)) {
            ASSERT_TRUE(std::holds_alternative<Si>(esito.v));
            EXPECT_EQ(std::get<Si>(esito.v).device_id, si->device_id);
            EXPECT_EQ(std::get<Si>(esito.v).nome, si->nome);
        } else {
            const auto& no = std::get<No>(c.atteso);
            ASSERT_TRUE(std::holds_alternative<No>(esito.v));
            EXPECT_EQ(std::get<No>(esito.v).codice, no.codice);
            EXPECT_EQ(std::get<No>(esito.v).errore, no.errore);
        }
    }
    // A successful reply with no name set still yields Collegato, with an empty nome rather than a
    // failure.
    ti::EsitoArruolamento senza_nome;
    senza_nome.set_ok(true);
    EXPECT_EQ(std::get<Si>(esito_arruolamento(senza_nome).v).nome, "");
}

TEST(Rapporto, DallaRispostaEDiRipiego) {
    // Only di_chi is set, so the report shows the defaults: servizio "attivo", modo "consent", and
    // no device_id or nome.
    ti::StatoComputer r;
    r.set_di_chi("Rossi");
    auto rapporto = rapporto_da_risposta(r, "PC-1");
    EXPECT_EQ(rapporto.servizio, "attivo");
    EXPECT_EQ(rapporto.modo, "consent");
    EXPECT_FALSE(rapporto.device_id);
    EXPECT_FALSE(rapporto.nome);
    EXPECT_EQ(rapporto.di_chi, "Rossi");
    EXPECT_FALSE(rapporto.sessione);
    // mutable_sessione creates the empty submessage, and its mere presence is what turns the
    // report's sessione on.
    r.mutable_sessione();
    EXPECT_TRUE(rapporto_da_risposta(r, "PC-1").sessione);

    // The fallback report takes the servizio word and hostname as given, and it is never enrolled.
    auto ripiego = rapporto_di_ripiego("assente", "PC-2");
    EXPECT_EQ(ripiego.servizio, "assente");
    EXPECT_EQ(ripiego.hostname, "PC-2");
    EXPECT_EQ(ripiego.modo, "consent");
    EXPECT_FALSE(ripiego.arruolato);
}

TEST(Rapporto, ProdottoInstallatoENomeDelComputer) {
    banco::Cartelle c;
    EXPECT_FALSE(prodotto_installato(c.cartella_dati()));
    EXPECT_FALSE(prodotto_installato(c.radice() / "non-c-e"));
    // Only the existence of policy.toml counts, so even a directory with that name makes the
    // product look installed.
    std::filesystem::create_directory(c.cartella_dati() / "policy.toml");
    EXPECT_TRUE(prodotto_installato(c.cartella_dati()));

    ::setenv("COMPUTERNAME", "UFFICIO-7", 1);
    // COMPUTERNAME is returned as-is, even when it is set but empty; only when it is unset does
    // the name come from elsewhere and turn out non-empty.
    EXPECT_EQ(nome_computer(), "UFFICIO-7");
    ::setenv("COMPUTERNAME", "", 1);
    EXPECT_EQ(nome_computer(), "");
    ::unsetenv("COMPUTERNAME");
    EXPECT_FALSE(nome_computer().empty());
}

// Requests against the agent's double, a real process on a real pipe.
class ControIlDoppio : public ::testing::Test {
protected:
    void SetUp() override { cartelle.applica(); }
    std::filesystem::path ricevute() const { return cartelle.uscite() / "ricevute.jsonl"; }
    // Appends the --ricevute option to any other arguments, so the double logs every request body
    // it receives to ricevute().
    std::vector<std::string> con_ricevute(std::vector<std::string> altri = {}) const {
        altri.insert(altri.end(), {"--ricevute", ricevute().string()});
        return altri;
    }
    banco::Cartelle cartelle;
    // Shortens only the pipe-open wait to 100 ms, so tests with no server or a busy pipe fail
    // fast. All other limits keep their defaults.
    Tempi rapidi{.apertura = {.durata = std::chrono::milliseconds(100)}};
};

TEST_F(ControIlDoppio, OgniRichiestaMandaIlSuoCorpoEPrendeLaSuaRisposta) {
    banco::Doppio doppio(cartelle, con_ricevute());

    auto stato = fino_in_fondo(chiedi_stato(PIPE));
    ASSERT_TRUE(stato);
    EXPECT_EQ(stato->device_id(), "d-0001");

    // The token is passed with its surrounding spaces; the body check below proves it reaches the
    // service untrimmed.
    auto arruolato = fino_in_fondo(arruola(PIPE, "  tok  ", "Ufficio", true));
    ASSERT_TRUE(std::holds_alternative<Si>(arruolato.v));
    EXPECT_EQ(std::get<Si>(arruolato.v).nome, "Ufficio");

    EXPECT_EQ(fino_in_fondo(assistenza(PIPE, {TipoAssistenza::Chiedi{}})).codice(), "123456");
    EXPECT_EQ(fino_in_fondo(assistenza(PIPE, {TipoAssistenza::Annulla{}})).stato(), "annullata");
    EXPECT_EQ(fino_in_fondo(assistenza(PIPE, {TipoAssistenza::Resta{false}})).stato(), "chiusa");
    EXPECT_TRUE(fino_in_fondo(scollega(PIPE)).ok());
    EXPECT_EQ(fino_in_fondo(aggiorna_adesso(PIPE, true)).avanzamento().fase(), "fermo");
    EXPECT_EQ(fino_in_fondo(imposta_modo(PIPE, true)).modo(), "unattended");

    const auto righe = banco::leggi(ricevute());
    const char* corpi[] = {
        R"("chiedi_stato":{})",
        R"("arruola":{"token":"  tok  ","nome":"Ufficio","senza_conferma":true})",
        R"("chiedi_assistenza":{})",
        R"("annulla_assistenza":{})",
        R"("risposta_resta":{"resta":false})",
        R"("scollega":{})",
        R"("aggiorna_adesso":{"solo_avanzamento":true})",
        R"("imposta_modo":{"senza_conferma":true})",
    };
    // da advances to the start of each match rather than past it, so the bodies must appear in
    // this order, and each lookup begins where the previous body starts.
    std::size_t da = 0;
    for (auto corpo : corpi) {
        const auto trovato = righe.find(corpo, da);
        ASSERT_NE(trovato, std::string::npos) << corpo << " in\n" << righe;
        da = trovato;
    }
    // No receipt may carry a zero ts_ms value.
    EXPECT_EQ(righe.find(R"("ts_ms":"0")"), std::string::npos);
}

TEST_F(ControIlDoppio, RisposteDiAltroTipoSiSaltano) {
    // The double first sends a reply of another kind; the client must skip it and still accept the
    // matching reply that follows.
    banco::Doppio doppio(cartelle, {"--prima-altro-tipo"});
    EXPECT_TRUE(fino_in_fondo(chiedi_stato(PIPE)));
    EXPECT_TRUE(fino_in_fondo(scollega(PIPE)).ok());
}

TEST_F(ControIlDoppio, UnaBustaSenzaCorpoChiudeLoScambio) {
    // The double's first envelope has no body. The exchange ends there, and each request reports
    // the same "busta vuota dal servizio" text in its own shape.
    banco::Doppio doppio(cartelle, {"--prima-vuota"});
    auto stato = fino_in_fondo(chiedi_stato(PIPE));
    ASSERT_FALSE(stato);
    ASSERT_TRUE(std::holds_alternative<ErroreStato::SenzaRisposta>(stato.error().v));
    EXPECT_EQ(std::get<ErroreStato::SenzaRisposta>(stato.error().v).testo, "busta vuota dal servizio");

    auto arruolato = fino_in_fondo(arruola(PIPE, "t", std::nullopt, false));
    EXPECT_EQ(std::get<No>(arruolato.v).codice, "altro");
    EXPECT_EQ(std::get<No>(arruolato.v).errore, "il servizio non ha risposto: busta vuota dal servizio");
    EXPECT_EQ(fino_in_fondo(imposta_modo(PIPE, false)).errore(), "il servizio non ha risposto: busta vuota dal servizio");
}

TEST_F(ControIlDoppio, UnaRispostaInRitardoDaIlTestoDelLimite) {
    banco::Doppio doppio(cartelle, {"--ritardo-ms", "400"});
    // scala_limiti multiplies the nominal limits of 10 s, 90 s and 30 s, for example 10 s × 0.002
    // = 20 ms. All of them fall below the double's 400 ms delay, yet the error texts still quote
    // the nominal seconds.
    const Tempi stretti{.scala_limiti = 0.002};  // 20 ms, 180 ms and 60 ms

    auto stato = fino_in_fondo(chiedi_stato(PIPE, stretti));
    ASSERT_FALSE(stato);
    ASSERT_TRUE(std::holds_alternative<ErroreStato::SenzaRisposta>(stato.error().v));
    EXPECT_EQ(std::get<ErroreStato::SenzaRisposta>(stato.error().v).testo, "il servizio non ha risposto in 10 s");

    auto arruolato = fino_in_fondo(arruola(PIPE, "t", std::nullopt, false, stretti));
    EXPECT_EQ(std::get<No>(arruolato.v).codice, "altro");
    EXPECT_EQ(std::get<No>(arruolato.v).errore,
              "il servizio non ha finito in 90 s: guarda i registri, il collegamento potrebbe essere andato a buon "
              "fine comunque");

    auto assistito = fino_in_fondo(assistenza(PIPE, {TipoAssistenza::Chiedi{}}, stretti));
    EXPECT_EQ(assistito.stato(), "errore");
    EXPECT_EQ(assistito.errore(), "il servizio non ha risposto in 30 s");
    EXPECT_EQ(assistito.codice(), "");

    auto aggiornato = fino_in_fondo(aggiorna_adesso(PIPE, false, stretti));
    EXPECT_FALSE(aggiornato.ok());
    EXPECT_FALSE(aggiornato.has_avanzamento());
    EXPECT_EQ(aggiornato.errore(), "il servizio non ha risposto in 30 s");

    // Within its limit the same slow service answers.
    EXPECT_TRUE(fino_in_fondo(chiedi_stato(PIPE)));
}

TEST_F(ControIlDoppio, SenzaServizioNessunaRichiestaApreLaPipe) {
    // No double is started, so the pipe does not exist. The open fails with the system's "file not
    // found" text, here quoted verbatim.
    auto stato = fino_in_fondo(chiedi_stato(PIPE, rapidi));
    ASSERT_FALSE(stato);
    ASSERT_TRUE(std::holds_alternative<ErroreStato::Irraggiungibile>(stato.error().v));
    EXPECT_EQ(std::get<ErroreStato::Irraggiungibile>(stato.error().v).testo,
              R"(apertura della pipe \\.\pipe\tolva-app: Impossibile trovare il file specificato. (os error 2))");

    // When the pipe cannot be opened, enrolment reports servizio_fermo with its own longer
    // explanation. The other requests share the shorter non_risponde text.
    auto arruolato = fino_in_fondo(arruola(PIPE, "t", std::nullopt, false, rapidi));
    EXPECT_EQ(std::get<No>(arruolato.v).codice, "servizio_fermo");
    EXPECT_EQ(std::get<No>(arruolato.v).errore,
              R"(il servizio di Tolva Darevuv non risponde, quindi non c'e' nessuno che possa collegare questo computer (apertura della pipe \\.\pipe\tolva-app))");

    const std::string non_risponde = R"(il servizio di Tolva Darevuv non risponde (apertura della pipe \\.\pipe\tolva-app))";
    auto assistito = fino_in_fondo(assistenza(PIPE, {TipoAssistenza::Annulla{}}, rapidi));
    EXPECT_EQ(assistito.stato(), "errore");
    EXPECT_EQ(assistito.errore(), non_risponde);
    EXPECT_EQ(fino_in_fondo(scollega(PIPE, rapidi)).errore(), non_risponde);
    EXPECT_EQ(fino_in_fondo(aggiorna_adesso(PIPE, true, rapidi)).errore(), non_risponde);
    auto modo = fino_in_fondo(imposta_modo(PIPE, true, rapidi));
    EXPECT_FALSE(modo.ok());
    EXPECT_EQ(modo.errore(), non_risponde);
    EXPECT_EQ(modo.modo(), "");
}

TEST_F(ControIlDoppio, PipeOccupataDaUnAltroClient) {
    {
        // The double keeps the only pipe instance busy for 5000 ms, far beyond rapidi's 100 ms
        // open wait, so the open fails as "all instances busy".
        banco::Doppio doppio(cartelle, {"--occupata-ms", "5000"});
        auto stato = fino_in_fondo(chiedi_stato(PIPE, rapidi));
        ASSERT_FALSE(stato);
        ASSERT_TRUE(std::holds_alternative<ErroreStato::Irraggiungibile>(stato.error().v));
        EXPECT_EQ(std::get<ErroreStato::Irraggiungibile>(stato.error().v).testo,
                  R"(apertura della pipe \\.\pipe\tolva-app: Tutte le istanze di pipe sono occupate. (os error 231))");
    }
    // A client that leaves within the open's two seconds lets the request through.
    banco::Doppio doppio(cartelle, {"--occupata-ms", "300"});
    EXPECT_TRUE(fino_in_fondo(chiedi_stato(PIPE)));
}

TEST_F(ControIlDoppio, UnServerCheNonELocalSystemNonSenteNiente) {
    // The double runs under another uid, so the client must refuse the server before writing any
    // request.
    banco::Doppio impostore(cartelle, con_ricevute(), uid_t{65534});

    auto stato = fino_in_fondo(chiedi_stato(PIPE, rapidi));
    ASSERT_FALSE(stato);
    ASSERT_TRUE(std::holds_alternative<ErroreStato::Irraggiungibile>(stato.error().v));
    // rfind with position 0 works as a prefix check, because the text ends with a process id that
    // changes from run to run.
    EXPECT_EQ(std::get<ErroreStato::Irraggiungibile>(stato.error().v).testo.rfind(R"(apertura della pipe \\.\pipe\tolva-app: la pipe la tiene un processo che non gira come LocalSystem (S-1-22-1-65534, processo )", 0), 0u)
        << std::get<ErroreStato::Irraggiungibile>(stato.error().v).testo;

    auto arruolato = fino_in_fondo(arruola(PIPE, "segreto", std::nullopt, false, rapidi));
    EXPECT_EQ(std::get<No>(arruolato.v).codice, "servizio_fermo");
    EXPECT_EQ(fino_in_fondo(scollega(PIPE, rapidi)).errore(),
              R"(il servizio di Tolva Darevuv non risponde (apertura della pipe \\.\pipe\tolva-app))");

    // Empty receipts prove that neither the token "segreto" nor any other request reached the
    // impostor.
    EXPECT_EQ(banco::leggi(ricevute()), "");
}

}  // namespace
