// The cloud session manager in process: invitations with permits signed by a test cloud key, the
// envelopes it queues for the helper and the tray, the messages it hands to the link's channel.
#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <arruolato.hpp>
#include <cartella_prova.hpp>
#include <cloud_api/server.hpp>
#include <cloud_signal/viewer.hpp>
#include <comune/registro.hpp>
#include <tolva_agent/cloud/sessione.hpp>

namespace {

namespace sc = tolva_agent::sessione_cloud;
namespace srv = tolva_agent::servizio;
using Occ = srv::Occupazione;
namespace cs = cloud_signal;
namespace mot = cloud_link::motore;
using namespace std::chrono_literals;
using ipc_win::Busta;

constexpr const char* DEVICE = "device-di-prova";

// The loop's side of the calls: its slot, consent record, counters, queues and the link's channel.
class Banco : public ::testing::Test {
public:
    Banco() {
        registro_ = std::make_shared<comune::registro::StratoMemoria>();
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("debug"), {registro_});
        policy.modo = tolva_agent::policy::Modo::Approval;
        policy.diritti = {true, true, true, true};
        policy.cloud_api = "http://127.0.0.1:9/";
        s = sc::nuove_sessioni(cartella.percorso(), policy, "CA-PROPRIA", pool.get_executor());
        s.adesso = [this] { return ora; };
        auto [tx, rx] = comune::canale::limitato<mot::IngressoCollegamento>(ioc.get_executor(), 32);
        link = std::move(tx);
        dal_link = std::move(rx);
        std::tie(verso_helper, coda_helper) = comune::canale::limitato<Busta>(ioc.get_executor(), 64);
        std::tie(verso_tray, coda_tray) = comune::canale::limitato<Busta>(ioc.get_executor(), 64);
    }
    ~Banco() override {
        pool.join();
        if (HasFailure())
            for (const auto& e : registro_->eventi()) std::cerr << "  log: " << e.messaggio << "\n";
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {});
    }

    // The assistance identity: an ephemeral key and the test cloud's key set.
    void con_identita(const std::string& jwks) {
        chiave = *cloud_link::chiave::identita_effimera();
        sc::identita_assistenza(s, DEVICE, std::make_shared<cloud_link::chiave::FirmatarioEffimero>(chiave), jwks);
    }
    void con_identita() { con_identita(cloud.jwks()); }

    srv::ContestoSessioni contesto() {
        raccogli();
        return srv::ContestoSessioni{helper.has_value(), helper,      occupazione, consenso, contatori, verso_helper, verso_tray,
                                     tray,              senza_link ? nullptr : &link, &istantanea};
    }
    // Moves what the manager queued for the children into al_helper and al_tray.
    void raccogli() {
        for (;;) {
            auto r = coda_helper.prova_a_ricevere();
            auto* b = std::get_if<Busta>(&r);
            if (!b) break;
            al_helper.push_back(std::move(*b));
        }
        for (;;) {
            auto r = coda_tray.prova_a_ricevere();
            auto* b = std::get_if<Busta>(&r);
            if (!b) break;
            al_tray.push_back(std::move(*b));
        }
    }

    std::string permesso(const std::string& sid, const std::string& modo = "approval",
                         std::vector<std::string> diritti = {"control", "view"}, nlohmann::json extra = {}) {
        auto claim = cs::claim_permesso(DEVICE, sid, viewer.spki_base64(), modo, std::move(diritti));
        if (extra.is_object()) claim.update(extra);
        return cloud.firma(claim);
    }

    void invita(const std::string& sid, const std::string& permit) {
        auto c = contesto();
        sc::dal_cloud(s, c, sid, mot::SessionInvite{permit, {mot::IceServer{{"stun:127.0.0.1:3478"}, {}, {}}}});
        raccogli();
    }
    // Waits for the blocking job and hands its outcome over, as the loop does.
    void esito() {
        for (const auto fine = std::chrono::steady_clock::now() + 60s;
             s.verifica_in_corso && !s.verifica_in_corso->lavoro.finito() && std::chrono::steady_clock::now() < fine;)
            std::this_thread::sleep_for(5ms);
        auto e = sc::prendi_verifica_finita(s);
        ASSERT_TRUE(e.has_value());
        auto c = contesto();
        sc::esito_permesso(s, c, std::move(*e));
        raccogli();
    }
    // Waits for the console's question and hands its answer over, as the loop does.
    void console() {
        for (const auto fine = std::chrono::steady_clock::now() + 60s;
             s.console_in_corso && !s.console_in_corso->domanda.finita() && std::chrono::steady_clock::now() < fine;)
            std::this_thread::sleep_for(5ms);
        auto r = sc::prendi_console_risposta(s);
        ASSERT_TRUE(r.has_value());
        auto c = contesto();
        sc::risposta_console(s, c, std::move(*r));
        raccogli();
    }
    void dal_cloud(const std::string& sid, mot::ContenutoSessione m) {
        auto c = contesto();
        sc::dal_cloud(s, c, sid, std::move(m));
        raccogli();
    }
    bool dall_helper(Busta b) {
        auto c = contesto();
        const bool preso = sc::dall_helper(s, c, b);
        raccogli();
        return preso;
    }
    bool dal_tray(Busta b) {
        auto c = contesto();
        const bool preso = sc::dal_tray(s, c, b);
        raccogli();
        return preso;
    }
    template <class F>
    void chiama(F f) {
        auto c = contesto();
        f(s, c);
        raccogli();
    }

    // What reached the link's channel, by kind.
    std::vector<mot::MessaggioInUscita> al_cloud() {
        std::vector<mot::MessaggioInUscita> out;
        for (auto r = dal_link.prova_a_ricevere(); auto* i = std::get_if<mot::IngressoCollegamento>(&r); r = dal_link.prova_a_ricevere())
            if (auto* invia = std::get_if<mot::ingresso::Invia>(i)) out.push_back(invia->messaggio);
        return out;
    }
    static std::vector<std::string> tipi(const std::vector<mot::MessaggioInUscita>& m) {
        std::vector<std::string> t;
        for (const auto& x : m) t.emplace_back(mot::tipo_uscita(x));
        return t;
    }
    static std::vector<std::string> tipi(const std::vector<Busta>& b) {
        std::vector<std::string> t;
        for (const auto& x : b) t.emplace_back(ipc_win::servizio::nome_del_corpo(x).value_or("?"));
        return t;
    }

    // The helper's offer with a canonical fingerprint.
    static Busta offerta(const std::string& fingerprint) {
        Busta b;
        b.mutable_signaling_out()->set_payload("v=0\r\na=fingerprint:sha-256 " + fingerprint + "\r\n");
        b.mutable_signaling_out()->set_dtls_fingerprint(fingerprint);
        return b;
    }
    // The viewer's answer, signed by `chi` over its own fingerprint.
    mot::Sdp risposta(const std::string& sid, const std::string& fp, const cs::ChiaveP256& chi) {
        return mot::Sdp{"v=0\r\na=fingerprint:sha-256 " + fp + "\r\n",
                        cs::base64(chi.firma(cs::messaggio_legame(sid, "viewer", fp)))};
    }
    static Busta stato_helper(const std::string& stato, const std::string& percorso = "") {
        Busta b;
        b.mutable_session_state()->set_state(stato);
        b.mutable_session_state()->set_path(percorso);
        return b;
    }
    static Busta risposta_consenso(std::uint64_t id, bool si, const std::string& motivo = "") {
        Busta b;
        auto* r = b.mutable_consent_reply();
        r->set_id(id);
        r->set_accepted(si);
        r->set_reason(motivo);
        return b;
    }

    // Invitation, permit, opening: the session waits for the helper's offer.
    void aperta(const std::string& sid) {
        invita(sid, permesso(sid));
        esito();
        ASSERT_NE(sc::sessione_di(occupazione), nullptr);
        ASSERT_EQ(sc::nome_fase(sc::sessione_di(occupazione)->fase), "attesa_offerta");
    }
    // ... and on to negoziazione with a verified answer; returns the security code.
    std::string negoziata(const std::string& sid) {
        aperta(sid);
        fp_agente = cs::fingerprint_casuale();
        EXPECT_TRUE(dall_helper(offerta(fp_agente)));
        fp_viewer = cs::fingerprint_casuale();
        dal_cloud(sid, risposta(sid, fp_viewer, viewer));
        EXPECT_EQ(sc::nome_fase(sc::sessione_di(occupazione)->fase), "negoziazione");
        return cs::codice_di_sicurezza(fp_agente, fp_viewer);
    }
    void connessa(const std::string& sid) {
        negoziata(sid);
        dall_helper(stato_helper("active", "direct"));
        ASSERT_EQ(sc::nome_fase(sc::sessione_di(occupazione)->fase), "connessa");
    }
    void svuota() {
        raccogli();
        al_helper.clear();
        al_tray.clear();
        al_cloud();
    }
    bool nel_registro(std::string_view parte) const { return registro_->contiene(parte); }

    CartellaProva cartella;
    tolva_agent::policy::Policy policy;
    boost::asio::thread_pool pool{1};
    boost::asio::io_context ioc;
    sc::SessioniCloud s;
    sc::Istante ora = std::chrono::steady_clock::now();
    cs::EmittentePermessi cloud;
    cs::ChiaveP256 viewer;
    std::shared_ptr<cloud_link::chiave::IdentitaEffimera> chiave;
    std::string fp_agente, fp_viewer;

    std::optional<std::uint32_t> helper = 1;
    bool tray = true;
    bool senza_link = false;
    srv::Occupazione occupazione;
    srv::RichiestaConsenso consenso;
    srv::ContatoriCiclo contatori;
    srv::MittenteBuste verso_helper, verso_tray;
    srv::RicevitoreBuste coda_helper, coda_tray;
    srv::InstantaneaSessione istantanea;
    std::vector<Busta> al_helper, al_tray;
    cloud_link::Mittente<mot::IngressoCollegamento> link;
    cloud_link::Ricevitore<mot::IngressoCollegamento> dal_link;
    std::shared_ptr<comune::registro::StratoMemoria> registro_;
};

std::optional<mot::MotivoRifiuto> rifiuto(const std::vector<mot::MessaggioInUscita>& m) {
    for (const auto& x : m)
        if (auto* r = std::get_if<mot::uscita::Rifiuta>(&x)) return r->motivo;
    return std::nullopt;
}

// ---- The whole road in process ---------------------------------------------------------------------

TEST_F(Banco, UnaSessioneApprovataVaDallInvitoAllaChiusuraInOrdine) {
    con_identita();
    policy.diritti.files = false;
    s.file_pc = false;
    invita("s1", permesso("s1", "approval", {"control", "view"}));
    esito();
    // Opened at once: accept, OpenSession with the permit's rights, SessionStarted without a code.
    EXPECT_EQ(tipi(al_cloud()), (std::vector<std::string>{"session_accept"}));
    ASSERT_EQ(tipi(al_helper), (std::vector<std::string>{"OpenSession"}));
    const auto& o = al_helper[0].open_session();
    EXPECT_EQ(o.sid(), "1");
    EXPECT_TRUE(o.rights().control());
    EXPECT_TRUE(o.rights().view());
    EXPECT_FALSE(o.rights().clipboard());
    EXPECT_FALSE(o.rights().files());
    EXPECT_EQ(o.viewer_name(), "Tecnico di Prova");
    EXPECT_EQ(o.tls_ca_pem(), "CA-PROPRIA");
    ASSERT_EQ(o.ice_servers_size(), 1);
    EXPECT_EQ(o.ice_servers(0).urls(0), "stun:127.0.0.1:3478");
    ASSERT_EQ(tipi(al_tray), (std::vector<std::string>{"SessionStarted"}));
    EXPECT_EQ(al_tray[0].session_started().security_code(), "");
    EXPECT_EQ(al_tray[0].session_started().org_name(), "Studio di Prova");
    svuota();

    // The helper's offer goes out signed by the PC's key, then the end of candidates.
    const std::string fp = cs::fingerprint_casuale();
    EXPECT_TRUE(dall_helper(offerta(fp)));
    auto m = al_cloud();
    ASSERT_EQ(tipi(m), (std::vector<std::string>{"sdp", "ice"}));
    const auto& sdp = std::get<mot::uscita::Sdp>(m[0]);
    EXPECT_TRUE(cs::verifica_p256(chiave->pem_pubblica(), cs::messaggio_legame("s1", "agent", fp), sdp.sig));
    EXPECT_EQ(std::get<mot::uscita::Ice>(m[1]).candidate, "");

    // The viewer's answer reaches the helper; the tray gets the code both sides derive.
    const std::string fpv = cs::fingerprint_casuale();
    auto r = risposta("s1", fpv, viewer);
    const std::string testo_risposta = r.sdp;
    dal_cloud("s1", r);
    ASSERT_EQ(tipi(al_helper), (std::vector<std::string>{"SignalingIn"}));
    EXPECT_EQ(al_helper[0].signaling_in().payload(), testo_risposta);
    ASSERT_EQ(tipi(al_tray), (std::vector<std::string>{"SessionStarted"}));
    EXPECT_EQ(al_tray[0].session_started().security_code(), cs::codice_di_sicurezza(fp, fpv));
    svuota();

    // Candidates: passed on (mid empty when absent), the end only logged.
    dal_cloud("s1", mot::Ice{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", std::nullopt});
    dal_cloud("s1", mot::Ice{"", std::nullopt});
    ASSERT_EQ(tipi(al_helper), (std::vector<std::string>{"IceCandidate"}));
    EXPECT_EQ(al_helper[0].ice_candidate().mid(), "");
    svuota();

    // Connected once, even when the helper says it twice.
    dall_helper(stato_helper("active", "relay"));
    dall_helper(stato_helper("active", "relay"));
    m = al_cloud();
    ASSERT_EQ(tipi(m), (std::vector<std::string>{"session_connected"}));
    EXPECT_EQ(std::get<mot::uscita::Connessa>(m[0]).path, mot::PercorsoMedia::Relay);

    // Statistics, then the tray disconnects: CloseSession, SessionEnded, session_end, session_stats.
    Busta st;
    auto* h = st.mutable_helper_stats();
    h->set_kbps_wire(2000);
    h->set_codec("VP8");
    h->set_loss_permille(1500);
    h->set_width(1920);
    h->set_height(0);
    dall_helper(st);
    ora += 2s;
    Busta d;
    d.mutable_disconnect();
    EXPECT_TRUE(dal_tray(d));
    EXPECT_EQ(tipi(al_helper), (std::vector<std::string>{"CloseSession"}));
    EXPECT_EQ(tipi(al_tray), (std::vector<std::string>{"SessionEnded"}));
    EXPECT_EQ(al_tray[0].session_ended().reason(), "l'utente della macchina controllata ha chiuso la sessione");
    m = al_cloud();
    ASSERT_EQ(tipi(m), (std::vector<std::string>{"session_end", "session_stats"}));
    EXPECT_EQ(std::get<mot::uscita::Fine>(m[0]).motivo, mot::MotivoFine::Closed);
    const auto& stats = std::get<mot::uscita::Statistiche>(m[1]).stats;
    EXPECT_EQ(stats.duration_ms, 2000u);
    EXPECT_EQ(stats.avg_bitrate_kbps, 2000u);
    EXPECT_EQ(stats.codec, std::nullopt);       // "VP8" is not kept
    EXPECT_EQ(stats.resolution, std::nullopt);  // a zero height is not kept
    EXPECT_EQ(stats.loss_pct, 100.0);           // capped at 1000 permille
    EXPECT_TRUE(occupazione.libera());
}

TEST_F(Banco, IlConsensoDelTrayDecideConIlSuoIdEConLeScadenze) {
    con_identita();
    policy.modo = tolva_agent::policy::Modo::Consent;
    sc::imposta_modo(s, tolva_agent::policy::Modo::Consent);
    struct Caso {
        std::function<void(Banco&)> azione;
        std::optional<mot::MotivoRifiuto> atteso;
    };
    const std::vector<Caso> casi = {
        {[](Banco& b) { b.dal_tray(risposta_consenso(b.consenso.id, true)); }, std::nullopt},
        {[](Banco& b) { b.dal_tray(risposta_consenso(b.consenso.id, false, "no grazie")); }, mot::MotivoRifiuto::Declined},
        {[](Banco& b) { b.dal_tray(risposta_consenso(b.consenso.id, false, "")); }, mot::MotivoRifiuto::Declined},
        {[](Banco& b) { b.dal_tray(risposta_consenso(b.consenso.id, false, "scadenza")); }, mot::MotivoRifiuto::Timeout},
        {[](Banco& b) {
             b.consenso.scadenza.reset();
             b.chiama(sc::consenso_scaduto);
         },
         mot::MotivoRifiuto::Timeout},
        {[](Banco& b) {
             b.consenso.scadenza.reset();
             b.chiama(sc::tray_morto);
         },
         mot::MotivoRifiuto::Error},
    };
    std::uint64_t id_atteso = 0;
    for (std::size_t i = 0; i < casi.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string sid = "c" + std::to_string(i);
        occupazione.stato = Occ::Nessuna{};
        svuota();
        invita(sid, permesso(sid, "approval"));  // approval on a consent PC asks
        esito();
        ASSERT_EQ(tipi(al_tray), (std::vector<std::string>{"ConsentRequest"}));
        const auto& rq = al_tray[0].consent_request();
        EXPECT_EQ(rq.id(), ++id_atteso);
        EXPECT_EQ(rq.timeout_s(), 30u);
        EXPECT_EQ(rq.viewer_name(), "Tecnico di Prova");
        ASSERT_TRUE(consenso.scadenza.has_value());
        // A reply with another id is taken and thrown away.
        EXPECT_TRUE(dal_tray(risposta_consenso(rq.id() + 100, true)));
        EXPECT_TRUE(al_helper.empty());
        al_tray.clear();
        casi[i].azione(*this);
        auto m = al_cloud();
        if (casi[i].atteso) {
            EXPECT_EQ(rifiuto(m), casi[i].atteso);
            EXPECT_TRUE(al_helper.empty());
            EXPECT_TRUE(occupazione.libera());
        } else {
            EXPECT_EQ(tipi(m), (std::vector<std::string>{"session_accept"}));
            EXPECT_EQ(tipi(al_helper), (std::vector<std::string>{"OpenSession"}));
        }
    }
    // Without a tray nobody can consent.
    occupazione.stato = Occ::Nessuna{};
    svuota();
    tray = false;
    invita("senza-tray", permesso("senza-tray"));
    esito();
    EXPECT_EQ(rifiuto(al_cloud()), mot::MotivoRifiuto::Error);
    EXPECT_TRUE(al_tray.empty());
}

TEST_F(Banco, GliInvitiSiRifiutanoQuandoIlPcNonPuo) {
    // No identity file: "error", and again at the next invitation.
    invita("a", permesso("a"));
    EXPECT_EQ(rifiuto(al_cloud()), mot::MotivoRifiuto::Error);
    EXPECT_TRUE(nel_registro("identita.json non c'e': il PC non risulta arruolato"));
    con_identita();
    // No helper: "error" before anything else.
    helper.reset();
    invita("b", permesso("b"));
    EXPECT_EQ(rifiuto(al_cloud()), mot::MotivoRifiuto::Error);
    helper = 1;
    // Busy: a verification running, a lab session, a cloud session even with the same sid.
    invita("c", permesso("c"));
    invita("c", permesso("c"));
    EXPECT_EQ(rifiuto(al_cloud()), mot::MotivoRifiuto::Busy);
    esito();
    invita("d", permesso("d"));
    EXPECT_EQ(rifiuto(al_cloud()), mot::MotivoRifiuto::Busy);
    occupazione.stato = Occ::Laboratorio{};
    invita("e", permesso("e"));
    EXPECT_EQ(rifiuto(al_cloud()), mot::MotivoRifiuto::Busy);
}

TEST_F(Banco, UnPermessoRifiutatoDalVerificatoreDaInvalidPermit) {
    con_identita();
    policy.diritti.control = false;
    s.diritti_pc.control = false;
    sc::imposta_modo(s, tolva_agent::policy::Modo::Approval);
    cs::EmittentePermessi altro("chiave-sconosciuta");
    struct Caso {
        std::string nome;
        std::function<std::string(Banco&, const std::string&)> permesso;
    };
    const std::vector<Caso> casi = {
        {"destinatario_diverso", [](Banco& b, const std::string& sid) { return b.permesso(sid, "approval", {"view"}, {{"aud", "altro"}}); }},
        {"scaduto", [](Banco& b, const std::string& sid) { return b.permesso(sid, "approval", {"view"}, {{"exp", 1000}}); }},
        {"modo_diverso", [](Banco& b, const std::string& sid) { return b.permesso(sid, "unattended", {"view"}); }},
        {"diritto_non_concesso", [](Banco& b, const std::string& sid) { return b.permesso(sid, "approval", {"control"}); }},
        {"firma_non_valida", [](Banco& b, const std::string& sid) { return b.permesso(sid) + "x"; }},
        {"kid_sconosciuto", [&](Banco&, const std::string& sid) {
             return altro.firma(cs::claim_permesso(DEVICE, sid, viewer.spki_base64(), "approval", {"view"}));
         }},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        const std::string sid = "p-" + caso.nome;
        invita(sid, caso.permesso(*this, sid));
        esito();
        EXPECT_EQ(rifiuto(al_cloud()), mot::MotivoRifiuto::InvalidPermit);
        EXPECT_TRUE(nel_registro("servizio: permesso_non_valido:" + caso.nome));
        EXPECT_TRUE(al_helper.empty());
        EXPECT_TRUE(al_tray.empty());
        EXPECT_TRUE(occupazione.libera());
    }
    // terminale is granted on every PC.
    invita("t", permesso("t", "approval", {"terminale"}));
    esito();
    EXPECT_EQ(tipi(al_cloud()), (std::vector<std::string>{"session_accept"}));
    EXPECT_TRUE(al_helper.back().open_session().rights().terminale());
}

TEST_F(Banco, LIdentitaDelPcSiCaricaAlPrimoInvitoEFirmaConLaChiaveDiMacchina) {
    CartellaProva piattaforma;
    const auto pc = prova::arruola_pc(piattaforma.percorso(), cartella.percorso(), cloud.jwks());
    const std::string sid = "pc";
    auto claim = cs::claim_permesso(pc.device_id, sid, viewer.spki_base64(), "approval", {"view"});
    invita(sid, cloud.firma(claim));
    esito();
    EXPECT_EQ(tipi(al_cloud()), (std::vector<std::string>{"session_accept"}));
    EXPECT_TRUE(nel_registro("servizio: identita' del PC pronta per le sessioni del cloud"));
    const std::string fp = cs::fingerprint_casuale();
    dall_helper(offerta(fp));
    auto m = al_cloud();
    ASSERT_FALSE(m.empty());
    EXPECT_TRUE(cs::verifica_p256(pc.pem_pubblica, cs::messaggio_legame(sid, "agent", fp), std::get<mot::uscita::Sdp>(m[0]).sig));
}

TEST_F(Banco, UnaChiaveNuovaSiPrendeDalJwksDellApi) {
    cloud_api::CloudApiFinta api;
    cs::EmittentePermessi nuova("chiave-ruotata");
    api.gestisci("GET", "/jwks", [&](const cloud_api::Richiesta&) { return cloud_api::Risposta::json(200, nuova.jwks()); });
    policy.cloud_api = api.indirizzo() + "///";
    s = sc::nuove_sessioni(cartella.percorso(), policy, "", pool.get_executor());
    s.adesso = [this] { return ora; };
    con_identita(R"({"keys": []})");
    const std::string sid = "ruotata";
    invita(sid, nuova.firma(cs::claim_permesso(DEVICE, sid, viewer.spki_base64(), "approval", {"view"})));
    esito();
    EXPECT_EQ(tipi(al_cloud()), (std::vector<std::string>{"session_accept"}));
    ASSERT_EQ(api.richieste().size(), 1u);
    EXPECT_EQ(api.richieste()[0].percorso, "/jwks");
}

// The key set decides which permits pass: in clear it is taken from this machine only, and never
// through a redirect to plain http. A key served any other way signs no permit.
TEST_F(Banco, UnaChiaveDaUnaFonteInChiaroNonFirmaPermessi) {
    cloud_api::CloudApiFinta api;
    cs::EmittentePermessi in_chiaro("chiave-in-chiaro");
    api.gestisci("GET", "/jwks", [&](const cloud_api::Richiesta&) { return cloud_api::Risposta::json(200, in_chiaro.jwks()); });
    // 0.0.0.0 reaches this machine's double, but the client cannot know that: another host.
    const std::string altro_host = "http://0.0.0.0" + api.indirizzo().substr(api.indirizzo().rfind(':'));
    api.gestisci("GET", "/rimanda/jwks", [&](const cloud_api::Richiesta&) {
        return cloud_api::Risposta{302, "", {{"Location", altro_host + "/jwks"}}, {}, {}};
    });
    const struct {
        const char* nome;
        std::string api;
    } casi[] = {
        {"http verso un altro host", altro_host},
        {"redirezione verso http", api.indirizzo() + "/rimanda"},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        svuota();
        occupazione = srv::Occupazione{};  // each case on a free PC, whatever the one before did
        policy.cloud_api = caso.api;
        s = sc::nuove_sessioni(cartella.percorso(), policy, "", pool.get_executor());
        s.adesso = [this] { return ora; };
        con_identita(R"({"keys": []})");
        const std::string sid = std::string("in-chiaro-") + caso.nome;
        invita(sid, in_chiaro.firma(cs::claim_permesso(DEVICE, sid, viewer.spki_base64(), "approval", {"view"})));
        esito();
        EXPECT_EQ(rifiuto(al_cloud()), mot::MotivoRifiuto::InvalidPermit);
        EXPECT_TRUE(nel_registro("servizio: permesso_non_valido:kid_sconosciuto"));
        EXPECT_TRUE(al_helper.empty());
    }
    // Nothing was ever served as a key set.
    for (const auto& r : api.richieste()) EXPECT_NE(r.percorso, "/jwks");
}

TEST_F(Banco, LaSchermataDiAccessoSenzaPermessoFermaLaSessione) {
    con_identita();
    // Who is at the console is asked off the loop (logind can take half a second to answer).
    std::atomic<bool> presente = false;
    std::mutex m;
    std::set<std::thread::id> chiesto_da;
    s.utente_alla_console = [&] {
        std::lock_guard l(m);
        chiesto_da.insert(std::this_thread::get_id());
        return presente.load();
    };
    Busta pronto;
    pronto.mutable_ready()->set_desktop("WinLogon");
    EXPECT_FALSE(dall_helper(pronto));
    // At the invitation: refused once the answer is back.
    invita("w", permesso("w", "approval", {"view"}, {{"loginScreen", false}}));
    esito();
    EXPECT_TRUE(al_cloud().empty());
    console();
    EXPECT_EQ(rifiuto(al_cloud()), mot::MotivoRifiuto::LoginScreenNotAllowed);
    // With a user at the console the same desktop is no sign-in screen.
    presente = true;
    invita("w2", permesso("w2", "approval", {"view"}, {{"loginScreen", false}}));
    esito();
    console();
    EXPECT_EQ(tipi(al_cloud()), (std::vector<std::string>{"session_accept"}));
    // During the session: a switch to the sign-in screen closes it once nobody is at the console.
    presente = false;
    Busta cambio;
    cambio.mutable_desktop_changed()->set_to("winlogon");
    svuota();
    dall_helper(cambio);
    EXPECT_TRUE(al_helper.empty());
    console();
    EXPECT_EQ(tipi(al_helper), (std::vector<std::string>{"CloseSession"}));
    auto messaggi = al_cloud();
    ASSERT_FALSE(messaggi.empty());
    EXPECT_EQ(std::get<mot::uscita::Fine>(messaggi[0]).motivo, mot::MotivoFine::LoginScreenNotAllowed);
    std::lock_guard l(m);
    EXPECT_FALSE(chiesto_da.empty());
    EXPECT_FALSE(chiesto_da.contains(std::this_thread::get_id())) << "asked on the loop's thread";
}

// An answer that comes back after its session ended, or after the desktop left the sign-in screen,
// changes nothing.
TEST_F(Banco, UnaRispostaDellaConsoleArrivataTardiNonToccaNiente) {
    con_identita();
    s.utente_alla_console = [] { return false; };
    Busta pronto;
    pronto.mutable_ready()->set_desktop("winlogon");
    dall_helper(pronto);
    invita("t", permesso("t", "approval", {"view"}, {{"loginScreen", false}}));
    esito();
    Busta altro;
    altro.mutable_desktop_changed()->set_to("Default");
    dall_helper(altro);
    console();
    EXPECT_EQ(tipi(al_cloud()), (std::vector<std::string>{"session_accept"}));
    Busta cambio;
    cambio.mutable_desktop_changed()->set_to("winlogon");
    dall_helper(cambio);
    dal_cloud("t", mot::SessionEnded{"viewer_left"});
    svuota();
    console();
    EXPECT_TRUE(al_helper.empty());
    EXPECT_TRUE(al_cloud().empty());
}

TEST_F(Banco, UnLegameDelViewerFalsoChiudeLaSessioneSenzaToccareLHelper) {
    con_identita();
    aperta("f");
    const std::string fp = cs::fingerprint_casuale();
    dall_helper(offerta(fp));
    svuota();
    cs::ChiaveP256 falsario;
    dal_cloud("f", risposta("f", cs::fingerprint_casuale(), falsario));
    EXPECT_EQ(tipi(al_helper), (std::vector<std::string>{"CloseSession"}));
    auto m = al_cloud();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(std::get<mot::uscita::Fine>(m[0]).motivo, mot::MotivoFine::Error);
    EXPECT_TRUE(nel_registro("legame_dtls_non_valido:firma_non_valida"));
    EXPECT_TRUE(occupazione.libera());
}

TEST_F(Banco, IlCollegamentoCadutoTieneSoloUnaSessioneConnessaEAspettaLaRipresa) {
    con_identita();
    connessa("r");
    svuota();
    chiama(sc::collegamento_caduto);
    ASSERT_NE(sc::sessione_di(occupazione), nullptr);
    chiama(sc::ricollegato);
    ASSERT_EQ(s.scadenza_ripresa, ora + 15s);
    // The agent's own reconnection: nothing to redo.
    dal_cloud("r", mot::Tornato::Agent);
    EXPECT_FALSE(s.scadenza_ripresa.has_value());
    // The viewer came back: a new offer.
    dal_cloud("r", mot::Tornato::Viewer);
    EXPECT_EQ(tipi(al_helper), (std::vector<std::string>{"OpenSession"}));
    EXPECT_EQ(tipi(al_tray), (std::vector<std::string>{"SessionStarted"}));
    EXPECT_EQ(sc::nome_fase(sc::sessione_di(occupazione)->fase), "attesa_offerta");
    svuota();
    // No resumption within 15 s after reconnecting: closed here, the cloud hears nothing.
    chiama(sc::ricollegato);
    ora += 14s;
    chiama(sc::ripresa_scaduta);
    ASSERT_NE(sc::sessione_di(occupazione), nullptr);
    ora += 1s;
    chiama(sc::ripresa_scaduta);
    EXPECT_TRUE(occupazione.libera());
    EXPECT_EQ(tipi(al_helper), (std::vector<std::string>{"CloseSession"}));
    EXPECT_EQ(al_tray.back().session_ended().reason(), "ricollegati al cloud, ma per lui questa sessione non esiste piu'");
    EXPECT_TRUE(al_cloud().empty());
    EXPECT_TRUE(nel_registro("nessun session_resumed entro 15s dalla riconnessione"));
    // A session still negotiating is closed at the drop.
    negoziata("n");
    svuota();
    chiama(sc::collegamento_caduto);
    EXPECT_TRUE(occupazione.libera());
    EXPECT_TRUE(al_cloud().empty());
}

TEST_F(Banco, UnCollegamentoCheNonTornaChiudeLaSessioneConnessaDopo15s) {
    con_identita();
    connessa("d");
    svuota();
    chiama(sc::collegamento_caduto);
    ASSERT_EQ(s.scadenza_ripresa, ora + 15s);
    // Each failed attempt to reconnect is another drop: the wait still counts from the first.
    ora += 10s;
    chiama(sc::collegamento_caduto);
    ora += 4s;
    chiama(sc::ripresa_scaduta);
    ASSERT_NE(sc::sessione_di(occupazione), nullptr);
    ora += 1s;
    chiama(sc::ripresa_scaduta);
    EXPECT_TRUE(occupazione.libera());
    EXPECT_EQ(tipi(al_helper), (std::vector<std::string>{"CloseSession"}));
    EXPECT_EQ(al_tray.back().session_ended().reason(), "il collegamento al cloud e' caduto e non e' tornato");
    EXPECT_TRUE(al_cloud().empty());
    EXPECT_TRUE(nel_registro("non tornato entro 15s dalla caduta"));
}

TEST_F(Banco, UnPcRevocatoChiudeSubitoQualunqueSessione) {
    con_identita();
    // Connected, and even while waiting for the resumption after a drop.
    connessa("v");
    chiama(sc::collegamento_caduto);
    svuota();
    chiama(sc::pc_tolto);
    EXPECT_TRUE(occupazione.libera());
    EXPECT_FALSE(s.scadenza_ripresa.has_value());
    EXPECT_EQ(tipi(al_helper), (std::vector<std::string>{"CloseSession"}));
    EXPECT_EQ(tipi(al_tray), (std::vector<std::string>{"SessionEnded"}));
    EXPECT_TRUE(al_cloud().empty());
    // Before the opening, only the slot is freed (the helper never heard of it).
    invita("w", permesso("w"));
    ASSERT_NE(sc::sessione_di(occupazione), nullptr);
    svuota();
    chiama(sc::pc_tolto);
    EXPECT_TRUE(occupazione.libera());
    EXPECT_TRUE(al_helper.empty());
    esito();
}

TEST_F(Banco, LaFineDallHelperDalCloudEAlloStop) {
    con_identita();
    // The cloud ends it: statistics go back, no session_end.
    negoziata("x");
    svuota();
    dal_cloud("x", mot::SessionEnded{"closed_by_viewer"});
    EXPECT_EQ(tipi(al_cloud()), (std::vector<std::string>{"session_stats"}));
    EXPECT_EQ(al_tray.back().session_ended().reason(), "il cloud ha chiuso la sessione: chiusa da chi guardava (closed_by_viewer)");
    // The helper dies while connected: no CloseSession to it, "error" to the cloud.
    connessa("y");
    svuota();
    chiama(sc::helper_morto);
    EXPECT_TRUE(al_helper.empty());
    EXPECT_EQ(tipi(al_cloud()), (std::vector<std::string>{"session_end", "session_stats"}));
    // Stop while negotiating: session_end "closed" and the statistics, the slot left alone.
    negoziata("z");
    svuota();
    chiama(sc::termina);
    auto m = al_cloud();
    ASSERT_EQ(tipi(m), (std::vector<std::string>{"session_end", "session_stats"}));
    EXPECT_EQ(std::get<mot::uscita::Fine>(m[0]).motivo, mot::MotivoFine::Closed);
    // Stop while the tray asks: a reject "error", no ConsentCancel.
    occupazione.stato = Occ::Nessuna{};
    sc::imposta_modo(s, tolva_agent::policy::Modo::Consent);
    invita("q", permesso("q"));
    esito();
    svuota();
    chiama(sc::termina);
    EXPECT_EQ(rifiuto(al_cloud()), mot::MotivoRifiuto::Error);
    EXPECT_TRUE(al_tray.empty());
}

TEST_F(Banco, IlLimiteDiInattivitaDelPermessoCorreDallUltimoInputVisto) {
    con_identita();
    invita("i", permesso("i", "approval", {"view"}, {{"idle", 5}}));
    esito();
    svuota();
    Busta st;
    st.mutable_helper_stats()->set_last_input_ms(0);
    ora += 4min;
    dall_helper(st);
    st.mutable_helper_stats()->set_last_input_ms(7);  // input seen: the limit starts again
    ora += 1min;
    dall_helper(st);
    ora += 5min - 1s;
    dall_helper(st);
    ASSERT_NE(sc::sessione_di(occupazione), nullptr);
    ora += 1s;
    dall_helper(st);
    EXPECT_EQ(tipi(al_helper), (std::vector<std::string>{"CloseSession"}));
    EXPECT_EQ(al_tray.back().session_ended().reason(), "la sessione e' rimasta 5 minuti senza input dal viewer");
    auto m = al_cloud();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(std::get<mot::uscita::Fine>(m[0]).motivo, mot::MotivoFine::IdleTimeout);
}

TEST_F(Banco, UnaVerificaFinitaSenzaEsitoRifiutaConErrore) {
    con_identita();
    std::optional<boost::asio::io_context> mai_eseguito(std::in_place);
    s.lavori = mai_eseguito->get_executor();
    invita("v", permesso("v"));
    mai_eseguito.reset();  // the job is dropped unrun
    esito();
    EXPECT_EQ(rifiuto(al_cloud()), mot::MotivoRifiuto::Error);
    EXPECT_TRUE(nel_registro("servizio: permesso_non_valido:verifica_interrotta ("));
    EXPECT_TRUE(occupazione.libera());
}

// ---- Faults ------------------------------------------------------------------------------------------

TEST_F(Banco, UnOffertaSenzaUnaSessioneDelSuoTipoNonArrivaAlViewerDiLaboratorio) {
    con_identita();
    Busta o = offerta(cs::fingerprint_casuale());
    // No session, or a lab viewer still waiting for consent: taken and dropped with a line.
    EXPECT_TRUE(dall_helper(o));
    occupazione.stato = Occ::ConsensoLaboratorio{};
    EXPECT_TRUE(dall_helper(o));
    EXPECT_TRUE(nel_registro("offerta dell'helper senza una sessione aperta"));
    // An open lab session: the loop's lab path takes it.
    occupazione.stato = Occ::Laboratorio{};
    EXPECT_FALSE(dall_helper(o));
    // After a cloud session closed, a late offer does not go to the lab path either.
    occupazione.stato = Occ::Nessuna{};
    negoziata("tardi");
    chiama(sc::helper_morto);
    svuota();
    EXPECT_TRUE(dall_helper(o));
    EXPECT_TRUE(al_cloud().empty());
    EXPECT_TRUE(al_helper.empty());
}

TEST_F(Banco, LIstantaneaDimenticaLaSessioneAncheSeIlTrayNonPrendeSessionEnded) {
    con_identita();
    negoziata("piena");
    // The loop has passed the SessionStarted on: the desktop application sees the session.
    for (const auto& b : al_tray) srv::aggiorna_sessione_condivisa(istantanea, b, 1000);
    ASSERT_TRUE(istantanea.sessione.has_value());
    // The tray's queue is full: the SessionEnded of the closing does not get in.
    for (int i = 0; i < 64; ++i) {
        Busta b;
        b.mutable_heartbeat();
        ASSERT_EQ(verso_tray.prova_invio(std::move(b)), comune::canale::EsitoInvio::Inviato);
    }
    auto c = contesto();
    sc::dall_helper(s, c, stato_helper("failed"));
    EXPECT_TRUE(occupazione.libera());
    EXPECT_FALSE(istantanea.sessione.has_value());
    EXPECT_FALSE(istantanea.diritti_in_attesa.has_value());
}

TEST_F(Banco, SenzaCollegamentoIMessaggiPerIlCloudSiContanoESiButtano) {
    con_identita();
    senza_link = true;
    invita("l", permesso("l"));
    esito();
    EXPECT_TRUE(nel_registro("servizio: session_accept per il cloud non mandato: il collegamento e' spento (1 negli ultimi 5 s, 1 dall'avvio)"));
    EXPECT_EQ(tipi(al_helper), (std::vector<std::string>{"OpenSession"}));
}

}  // namespace
