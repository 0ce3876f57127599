// On-call assistance: the requests' wire format against a scripted transport, the phase rules,
// and the whole flow through the pipe against the API double (code, caller, session, stay
// connected, leave), with the faults a second task or a second answer could cause.
#include "app_prova.hpp"

#include <map>

#include <openssl/sha.h>

using namespace app_prova;
namespace as = tolva_agent::assistenza;
namespace iw = identita_win;
using cloud_link::http::RispostaHttp;

namespace {

// ---- Requests against a scripted transport ------------------------------------------------------

class TrasportoFinto : public cloud_link::http::TrasportoHttp {
public:
    std::vector<std::pair<std::string, std::string>> inviati;
    std::vector<comune::Risultato<RispostaHttp>> risposte;
    comune::Risultato<RispostaHttp> post_json(std::string_view url, std::string_view corpo) override {
        inviati.emplace_back(url, corpo);
        auto r = risposte.front();
        risposte.erase(risposte.begin());
        return r;
    }
};

RispostaHttp r(std::uint16_t stato, std::string corpo = "{}") { return RispostaHttp{std::move(corpo), std::nullopt, stato}; }

std::shared_ptr<const as::Effimera> effimera() { return *cloud_link::chiave::identita_effimera(); }

TEST(Richieste, MessaggioFirmatoEIndirizzo) {
    EXPECT_EQ(as::messaggio_firmato("attesa", "PEM", "123456", 0), "tolva-assistenza-v1attesaPEM1234560");
    EXPECT_EQ(as::indirizzo("https://x///", "/assistenza/codici"), "https://x/assistenza/codici");
    EXPECT_EQ(as::indirizzo("https://x", "/dispositivi/modo"), "https://x/dispositivi/modo");
    const std::string corpo = as::corpo_attesa("K", "C", 7, "F");
    EXPECT_EQ(corpo, R"({"codice":"C","publicKey":"K","signature":"F","timestamp":7})");
}

TEST(Richieste, Impronta) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    const std::string atteso = "tolva-impronta-v1|abc-def";
    SHA256(reinterpret_cast<const unsigned char*>(atteso.data()), atteso.size(), d);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_EQ(as::impronta_di("  ABC-Def \n"), std::string(hex, 64));
    EXPECT_FALSE(as::impronta_di(" \t "));
}

TEST(Richieste, CodiceFirmatoEVita) {
    auto eff = effimera();
    as::DatiMacchina dati{"PC", "Windows 11", "x86_64", "1.0.47", std::nullopt};
    TrasportoFinto t;
    t.risposte = {r(200, R"({"codice":"999","vitaSecondi":null})"), r(200, R"({"codice":"9","vitaSecondi":4294967296})"),
                  r(429), r(503), r(200, R"({"codice":""})"), r(200, R"({"codice":"1","codice":"2"})")};
    auto c = as::chiedi_codice(t, "http://x/", *eff, dati, 42);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->vita_secondi, 600u);
    const auto j = nlohmann::json::parse(t.inviati[0].second);
    EXPECT_EQ(j.size(), 7u);  // no fingerprint, no member for it
    EXPECT_TRUE(cloud_api::verifica_firma_p256(eff->pem_pubblica(),
                                               as::messaggio_firmato("codice", eff->pem_pubblica(), "", 42),
                                               j["signature"].get<std::string>()));
    EXPECT_NE(as::chiedi_codice(t, "http://x", *eff, dati, 1).error().testo().find("struct RispostaCodice"), std::string::npos);
    EXPECT_EQ(as::chiedi_codice(t, "http://x", *eff, dati, 1).error().testo(),
              "questo computer ha gia' chiesto assistenza troppe volte di fila: aspetta qualche minuto");
    EXPECT_EQ(as::chiedi_codice(t, "http://x", *eff, dati, 1).error().testo(),
              "il cloud non ha dato un codice di assistenza (risposta 503)");
    EXPECT_EQ(as::chiedi_codice(t, "http://x", *eff, dati, 1).error().testo(), "il cloud ha dato un codice vuoto");
    EXPECT_FALSE(as::chiedi_codice(t, "http://x", *eff, dati, 1));

    dati.impronta = "ab";
    t.risposte = {r(200, R"({"codice":"1"})")};
    ASSERT_TRUE(as::chiedi_codice(t, "http://x", *eff, dati, 1));
    EXPECT_EQ(nlohmann::json::parse(t.inviati.back().second)["impronta"], "ab");
}

TEST(Richieste, EsitiDellAttesa) {
    auto eff = effimera();
    struct Caso {
        RispostaHttp risposta;
        std::string atteso;  // variant name or error text
    };
    const std::vector<Caso> casi = {
        {r(200, R"({"stato":"in_attesa"})"), "InAttesa"},
        {r(200, R"({"stato":"scaduto"})"), "Finita"},
        {r(200, R"({"stato":"annullato"})"), "Finita"},
        {r(404, "non json"), "Finita"},
        {r(200, R"({"stato":"gia_collegato","nomeStudio":"S"})"), "GiaCollegato S"},
        {r(200, R"({"stato":"usato","deviceId":"d","attestation":"a"})"), "Chiamato d  "},
        {r(200, R"({"stato":"usato","deviceId":"d","attestation":"a","jwks":{"keys":[]},"nomeStudio":"S"})"),
         R"(Chiamato d {"keys":[]} S)"},
        {r(200, R"({"stato":"usato","deviceId":"d","attestation":""})"),
         "il cloud dice che qualcuno ha chiamato ma non manda l'identita'"},
        {r(200, R"({"stato":"USATO"})"), "il cloud ha risposto uno stato che non conosco: USATO"},
        {r(500), "il cloud ha risposto 500"},
    };
    for (const auto& c : casi) {
        TrasportoFinto t;
        t.risposte = {c.risposta};
        auto e = as::chiedi_attesa(t, "http://x", *eff, "123", 5);
        std::string visto;
        if (!e) visto = e.error().testo();
        else if (std::holds_alternative<as::esito::InAttesa>(*e)) visto = "InAttesa";
        else if (std::holds_alternative<as::esito::Finita>(*e)) visto = "Finita";
        else if (auto* g = std::get_if<as::esito::GiaCollegato>(&*e)) visto = "GiaCollegato " + g->nomeStudio;
        else {
            auto& k = std::get<as::esito::Chiamato>(*e);
            visto = "Chiamato " + k.deviceId + " " + k.jwks + " " + k.nomeStudio;
        }
        EXPECT_EQ(visto, c.atteso) << c.risposta.corpo;
    }
    // The cancellation is signed as the wait and succeeds whatever the answer.
    TrasportoFinto t;
    t.risposte = {r(500), comune::Risultato<RispostaHttp>(std::unexpected(comune::Errore("giu'")))};
    EXPECT_TRUE(as::annulla(t, "http://x", *eff, "123", 5));
    EXPECT_EQ(t.inviati[0].first, "http://x/assistenza/annulla");
    EXPECT_EQ(as::annulla(t, "http://x", *eff, "123", 5).error().testo(), "giu'");
}

TEST(Fase, Regole) {
    as::AssistenzaCondivisa r;
    EXPECT_EQ(as::testo_fase(as::fase(r, 0)), "inattiva");
    r.attesa.emplace();
    r.attesa->codice = "1";
    r.attesa->scadenza = 1000;
    auto f = as::fase(r, 400);
    EXPECT_EQ(std::get<as::fasi::InAttesa>(f).secondi_rimasti, 600u);
    EXPECT_EQ(as::testo_fase(as::fase(r, 1000)), "finita");
    r.attesa->chiamato = true;
    r.attesa->in_sessione = true;
    EXPECT_EQ(as::testo_fase(as::fase(r, 0)), "chiamato");
    r.attesa->resta_prenotato = true;
    EXPECT_EQ(as::testo_fase(as::fase(r, 0)), "prenotato");
    r.attesa->finita = true;
    r.attesa->domanda_resta = true;
    r.attesa->resta_prenotato = false;
    EXPECT_EQ(as::testo_fase(as::fase(r, 0)), "domanda_resta");
    r.errore = "x";
    EXPECT_EQ(as::testo_fase(as::fase(r, 0)), "errore");
    auto s = app::stato_assistenza(as::fasi::Restato{"S"});
    EXPECT_EQ(s.stato(), "restato");
    EXPECT_EQ(s.nome_studio(), "S");
    EXPECT_TRUE(s.codice().empty());
}

// ---- The flow through the pipe ----------------------------------------------------------------------

class Assistenza : public BancoApp {
protected:
    void SetUp() override {
        BancoApp::SetUp();
        avvia_server();
    }
    // A stay-connected that worked declares the mode from the blocking pool: the test ends only
    // after that job, so that it never runs on while the process winds down.
    void TearDown() override {
        if (log_->contiene("servizio: il cliente resta collegato"))
            EXPECT_TRUE(aspetta([&] {
                return log_->contiene("servizio: modalita' dichiarata al cloud dopo il") ||
                       log_->contiene("servizio: la modalita' non si e' dichiarata al cloud");
            }));
        BancoApp::TearDown();
    }
    void chiamata() {
        auto s = assistenza(0);
        ASSERT_EQ(s.stato(), "in_attesa");
        cloud_.chiama("a1b2c3a1b2c3a1b2c3a1b2c3", "Studio Bianchi");
        ASSERT_TRUE(aspetta([&] { return fase() == "chiamato"; }));
    }
    std::size_t resta_ricevute() { return cloud_.ricevute("/assistenza/resta").size(); }
};

TEST_F(Assistenza, CodiceChiamataSessioneERestaSi) {
    cloud_.prossimo_codice("482913", 600);
    auto s = assistenza(0);
    EXPECT_EQ(s.stato(), "in_attesa");
    EXPECT_EQ(s.codice(), "482913");
    EXPECT_LE(s.secondi_rimasti(), 600u);
    EXPECT_GE(s.secondi_rimasti(), 599u);
    // A second request asks the cloud nothing.
    EXPECT_EQ(assistenza(0).codice(), "482913");
    EXPECT_EQ(cloud_.ricevute("/assistenza/codici").size(), 1u);

    cloud_.chiama("a1b2c3a1b2c3a1b2c3a1b2c3", "Studio Bianchi");
    ASSERT_TRUE(aspetta([&] { return fase() == "chiamato"; }));
    ASSERT_TRUE(aspetta([&] { return conta_comandi(2) == 1; }));
    auto raccolta = std::get<app::AssistenzaRaccolta>(comandi()[0]);
    EXPECT_EQ(raccolta.device_id, "a1b2c3a1b2c3a1b2c3a1b2c3");
    EXPECT_EQ(raccolta.jwks, R"({"keys":[]})");
    EXPECT_EQ(cloud_.firme_sbagliate(), 0);

    as::sessione_cominciata(contesto_);
    as::sessione_finita(contesto_);
    auto d = assistenza(0);
    EXPECT_EQ(d.stato(), "domanda_resta");
    EXPECT_EQ(d.nome_studio(), "Studio Bianchi");

    auto si = assistenza(2, true);
    EXPECT_EQ(si.stato(), "restato") << si.errore();
    EXPECT_EQ(si.nome_studio(), "Studio Bianchi");
    auto id = iw::identita::leggi_identita(dati_);
    ASSERT_TRUE(id && *id);
    EXPECT_EQ((*id)->deviceId, cloud_api::AssistenzaFinta::DEVICE_RESTA);
    EXPECT_EQ((*id)->di_chi, iw::DiChi::Cliente);
    EXPECT_EQ((*id)->studio, "Studio Bianchi");
    EXPECT_EQ(conta_comandi(0), 1);
    EXPECT_EQ(stato().di_chi(), "cliente");
    // The mode follows the stay-connected, signed with the new machine key.
    ASSERT_TRUE(aspetta([&] { return cloud_.ricevute("/dispositivi/modo").size() == 1; }));

    // Leaving the studio: the identity goes, the loop is told.
    auto via = scollega();
    EXPECT_TRUE(via.ok()) << via.errore();
    EXPECT_FALSE(fs::exists(dati_ / "identita.json"));
    EXPECT_EQ(conta_comandi(0), 2);
    EXPECT_EQ(fase(), "inattiva");
    EXPECT_TRUE(log_->contiene("servizio: questo computer non è più collegato a quello studio"));
    EXPECT_EQ(cloud_.firme_sbagliate(), 0);
    // A second leave has nothing to leave.
    EXPECT_EQ(scollega().errore(), "questo computer non e' collegato a nessuno");
}

TEST_F(Assistenza, NoChiudeIlCollegamentoDellAssistenza) {
    chiamata();
    as::sessione_cominciata(contesto_);
    // "No" during the session is booked; the question is still asked at its end.
    EXPECT_EQ(assistenza(2, false).stato(), "chiamato");
    as::sessione_finita(contesto_);
    EXPECT_EQ(fase(), "domanda_resta");
    EXPECT_EQ(assistenza(2, false).stato(), "inattiva");
    EXPECT_FALSE(fs::exists(dati_ / "identita.json"));
    // The studio keeps no live path to a PC that declined.
    EXPECT_EQ(conta_comandi(0), 1);
    EXPECT_EQ(resta_ricevute(), 0u);
}

TEST_F(Assistenza, NessunaSessioneEntroIlTempo) {
    chiamata();
    ASSERT_TRUE(aspetta([&] { return fase() == "finita"; }));
    EXPECT_TRUE(log_->contiene("servizio: assistenza, nessuna sessione e' cominciata entro 180 s: l'attesa si chiude"));
    ASSERT_TRUE(aspetta([&] { return conta_comandi(0) == 1; }));
    // Cancelling afterwards tells the cloud and the loop.
    EXPECT_EQ(assistenza(1).stato(), "inattiva");
    EXPECT_EQ(cloud_.ricevute("/assistenza/annulla").size(), 1u);
}

TEST_F(Assistenza, AnnullaEScadenze) {
    cloud_.prossimo_codice("111111", 600);
    ASSERT_EQ(assistenza(0).stato(), "in_attesa");
    EXPECT_EQ(assistenza(1).stato(), "inattiva");
    EXPECT_EQ(cloud_.ricevute("/assistenza/annulla").size(), 1u);
    EXPECT_EQ(conta_comandi(0), 0);  // nobody had called
    // Cancelling an idle record sends nothing.
    EXPECT_EQ(assistenza(1).stato(), "inattiva");
    EXPECT_EQ(cloud_.ricevute("/assistenza/annulla").size(), 1u);

    // A lifetime of 0 is stored and reads "finita"; the cloud then says the code is over.
    cloud_.prossimo_codice("222222", 0);
    EXPECT_EQ(assistenza(0).stato(), "finita");
    cloud_.attesa_risponde("scaduto");
    ASSERT_TRUE(aspetta([&] { return fase() == "inattiva"; }));
    EXPECT_TRUE(log_->contiene("servizio: assistenza finita senza che nessuno chiamasse"));

    // Nobody calls within the task's limit (6.6 s at this scale).
    cloud_.prossimo_codice("333333", 5000);
    EXPECT_EQ(assistenza(0).stato(), "in_attesa");
    ASSERT_TRUE(aspetta([&] { return fase() == "inattiva"; }, 20s));
    EXPECT_TRUE(log_->contiene("servizio: assistenza, nessuno ha chiamato entro il tempo"));

    // A refusal stays until cancelled.
    cloud_.codici_rispondono(429);
    auto e = assistenza(0);
    EXPECT_EQ(e.stato(), "errore");
    EXPECT_EQ(assistenza(0).errore(), e.errore());
    EXPECT_EQ(assistenza(1).stato(), "inattiva");
}

// A wait request in flight when its code is withdrawn and replaced never writes into the new one.
TEST_F(Assistenza, UnaAttesaVecchiaNonToccaLaNuova) {
    // The next assistance gets a new code, or the same code again with that assistance's new key.
    for (const char* nuovo : {"555555", "444444"}) {
        SCOPED_TRACE(nuovo);
        cloud_.prossimo_codice("444444", 600);
        ASSERT_EQ(assistenza(0).stato(), "in_attesa");
        auto cancello = std::make_shared<cloud_api::Cancello>();
        cloud_.trattieni(cancello);
        cloud_.attesa_risponde("scaduto");
        const auto prima = cloud_.ricevute("/assistenza/attesa").size();
        ASSERT_TRUE(aspetta([&] { return cloud_.ricevute("/assistenza/attesa").size() > prima; }));
        // The old request is out and will answer "scaduto"; meanwhile a new assistance takes its place.
        cloud_.trattieni(nullptr);
        EXPECT_EQ(assistenza(1).stato(), "inattiva");
        cloud_.prossimo_codice(nuovo, 600);
        EXPECT_EQ(assistenza(0).codice(), nuovo);
        cancello->aperto = true;
        ASSERT_TRUE(aspetta([&] { return cancello->passate > 0; }));
        std::this_thread::sleep_for(300ms);  // the old answer reaches the service
        EXPECT_EQ(fase(), "in_attesa");
        EXPECT_FALSE(log_->contiene("servizio: assistenza finita senza che nessuno chiamasse"));
        EXPECT_EQ(assistenza(1).stato(), "inattiva");
    }
}

// A PC its organisation enrolled is left only by whoever administers it: nothing goes out, the
// identity stays, even when the cloud would take the request.
TEST_F(Assistenza, UnPcDiUnOrganizzazioneNonSiScollegaDaQui) {
    metti_identita(iw::DiChi::Proprio);
    cloud_.dismetti_risponde(404);
    const auto e = scollega();
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.errore(), "questo computer e' di un'organizzazione che lo amministra: lo scollega chi lo amministra");
    EXPECT_TRUE(cloud_.ricevute("/assistenza/dismetti").empty());
    const auto id = iw::identita::leggi_identita(dati_);
    ASSERT_TRUE(id && *id);
    EXPECT_EQ((*id)->di_chi, iw::DiChi::Proprio);
}

TEST_F(Assistenza, UnRestaRiuscitoCancellaLErroreDiPrima) {
    chiamata();
    as::sessione_cominciata(contesto_);
    as::sessione_finita(contesto_);
    cloud_.resta_risponde(500);
    auto e = assistenza(2, true);
    EXPECT_EQ(e.stato(), "errore");
    EXPECT_EQ(e.errore(), "il cloud ha risposto 500");
    cloud_.resta_risponde(200);
    EXPECT_EQ(assistenza(2, true).stato(), "restato");
    EXPECT_EQ(fase(), "restato");
}

// The booked stay-connected and a yes from the application at the same time: one job.
TEST_F(Assistenza, DueRestaInsiemeUnSoloLavoro) {
    chiamata();
    as::sessione_cominciata(contesto_);
    EXPECT_EQ(assistenza(2, true).stato(), "prenotato");
    cloud_.ritardo(500ms);
    as::sessione_finita(contesto_);
    ASSERT_TRUE(aspetta([&] { return resta_ricevute() == 1; }));
    EXPECT_EQ(assistenza(2, true).stato(), "prenotato");
    cloud_.ritardo(0ms);
    ASSERT_TRUE(aspetta([&] { return fase() == "restato"; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(resta_ricevute(), 1u);
    EXPECT_EQ(conta_comandi(0), 1);
}

// An identity written by another writer while the cloud answers is kept: the stay-connected
// re-reads and writes under the identity file's writers' lock.
TEST_F(Assistenza, RestaSottoIlBloccoDegliScrittori) {
    chiamata();
    as::sessione_cominciata(contesto_);
    as::sessione_finita(contesto_);
    std::optional<ti::StatoAssistenza> risposta;
    {
        auto blocco = iw::identita::blocca(dati_);
        ASSERT_TRUE(blocco);
        std::thread si([&] { risposta = assistenza(2, true); });
        ASSERT_TRUE(aspetta([&] { return resta_ricevute() == 1; }));
        std::this_thread::sleep_for(100ms);  // the job is now waiting for the lock
        metti_identita(iw::DiChi::Proprio, "", "99999999999999999999999f");
        blocco = std::unexpected(comune::Errore("lasciato"));
        si.join();
    }
    ASSERT_TRUE(risposta);
    EXPECT_EQ(risposta->stato(), "errore");
    EXPECT_NE(risposta->errore().find("mentre aspettavo il cloud (dispositivo 99999999999999999999999f)"), std::string::npos);
    EXPECT_EQ((*iw::identita::leggi_identita(dati_))->deviceId, "99999999999999999999999f");
}

}  // namespace
