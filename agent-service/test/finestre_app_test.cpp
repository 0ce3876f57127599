// Closing and reopening the desktop application: the record, the process list, the event, the
// reopening in the recorded sessions, the pending-rename probe.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <aggiornamenti_core/tempo.hpp>
#include <piattaforma/oggetti_nominati.hpp>
#include <piattaforma/processo.hpp>
#include <piattaforma/registro_win.hpp>
#include <piattaforma/sistema.hpp>
#include <tolva_agent/aggiornamenti/consegna.hpp>
#include <tolva_agent/aggiornamenti/finestre_app.hpp>

#include "aggiornamenti_prova.hpp"

namespace {

using namespace tolva_agent::aggiornamenti;
namespace fa = tolva_agent::aggiornamenti::finestre_app;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DaRiaprire, FormeAccettateERifiutate) {
    EXPECT_EQ(fa::testo_da_riaprire({{3, 7}, 1700}), R"({"sessioni":[3,7],"alle":1700})");
    const struct {
        const char* testo;
        bool buono;
    } casi[] = {
        {R"({"sessioni":[3,7],"alle":1700})", true},
        {R"({"alle":1700,"altro":1,"sessioni":[3,7]})", true},
        {R"([[3,7],1700])", true},
        {R"({"sessioni":[3,7]})", false},
        {R"({"sessioni":[3],"sessioni":[7],"alle":1})", false},
        {R"({"sessioni":[-1],"alle":1})", false},
        {R"({"sessioni":[4294967296],"alle":1})", false},
        {"non json", false},
    };
    for (const auto& c : casi) {
        const auto d = fa::leggi_da_riaprire(c.testo);
        EXPECT_EQ(d.has_value(), c.buono) << c.testo;
        if (d) EXPECT_EQ(d->sessioni, (std::vector<std::uint32_t>{3, 7}));
    }
}

// The desktop application's processes are counted machine-wide, as the install job counts them:
// the tests that start or count them take turns, across every build tree on this machine.
class TurnoMacchina {
public:
    TurnoMacchina() : fd_(::open("/tmp/tolva-prova-finestre-app.blocco", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~TurnoMacchina() {
        if (fd_ >= 0) ::close(fd_);
    }
    TurnoMacchina(const TurnoMacchina&) = delete;
    TurnoMacchina& operator=(const TurnoMacchina&) = delete;

private:
    int fd_;
};

class FinestreApp : public prova_agg::Macchina {
protected:
    // Held until the fixture is gone, after TearDown has ended its processes.
    TurnoMacchina turno;
    fs::path programmi = cartella.percorso() / "programmi";
    std::vector<pid_t> figli;

    void TearDown() override {
        for (pid_t p : figli) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        fa::togli_evento_chiusura();
        Macchina::TearDown();
    }
    // A process whose image is the desktop application's, in a session; it ignores the event.
    pid_t finta_app(std::uint32_t sessione, const std::string& nome = "tolva-darevuv") {
        const fs::path p = cartella.percorso() / ("s" + std::to_string(sessione)) / nome;
        if (!fs::exists(p)) {
            fs::create_directories(p.parent_path());
            fs::copy_file("/bin/sleep", p);
        }
        piattaforma::processo::Comando c{p, {"60"}};
        c.ambiente_in_piu.emplace_back("XDG_SESSION_ID", std::to_string(sessione));
        const pid_t pid = *piattaforma::processo::avvia(c);
        figli.push_back(pid);
        EXPECT_TRUE(elencato(pid, sessione, nome + ".exe")) << "pid " << pid << " non elencato nella sessione " << sessione;
        return pid;
    }
    // Whether the process list shows `pid` with its image in its session, waited for: right after
    // the exec the program's file shows a moment before its environment does, and the list takes
    // the session from the environment.
    static bool elencato(pid_t pid, std::uint32_t sessione, const std::string& immagine) {
        return aspetta(
            [&] {
                if (const auto tutti = piattaforma::sistema::processi())
                    for (const auto& p : *tutti)
                        if (p.pid == static_cast<std::uint32_t>(pid) && p.sessione == sessione && p.immagine == immagine) return true;
                return false;
            },
            60s, 10ms);
    }
    // Waits, with a generous bound, until `fatto` holds.
    static bool aspetta(const std::function<bool()>& fatto, std::chrono::seconds limite = 60s, std::chrono::milliseconds passo = 50ms) {
        for (const auto fine = std::chrono::steady_clock::now() + limite;; std::this_thread::sleep_for(passo)) {
            if (fatto()) return true;
            if (std::chrono::steady_clock::now() >= fine) return false;
        }
    }
    // The list is machine-wide: each test looks only at its own block of session numbers.
    static std::vector<std::uint32_t> del_blocco(const std::vector<std::uint32_t>& sessioni, std::uint32_t inizio) {
        std::vector<std::uint32_t> s;
        for (auto x : sessioni)
            if (x >= inizio && x < inizio + 100) s.push_back(x);
        return s;
    }
};

TEST_F(FinestreApp, ElencoPerSessioneENomeEsatto) {
    finta_app(9001);
    finta_app(9002);
    finta_app(9001);
    finta_app(9003, "tolva-darevuv2");
    finta_app(9004, "TOLVA-DAREVUV");
    EXPECT_EQ(del_blocco(fa::processi_app(), 9000), (std::vector<std::uint32_t>{9001, 9002, 9004}));
}

TEST_F(FinestreApp, SenzaEventoSiInstallaConLaFinestraAperta) {
    finta_app(9101);
    const auto c = fa::chiudi_finestre(100ms);
    EXPECT_EQ(del_blocco(c.avevano, 9100), std::vector<std::uint32_t>{9101});
    EXPECT_EQ(del_blocco(c.rimaste, 9100), std::vector<std::uint32_t>{9101});
    EXPECT_TRUE(log->contiene("aggiornamenti: l'evento per le finestre non c'e', installo con la finestra aperta"));
}

TEST_F(FinestreApp, LEventoSiAlzaDuranteLaChiusuraESiRiabbassa) {
    const auto creato = fa::crea_evento_chiusura();
    ASSERT_TRUE(creato) << creato.error().testo();
    auto evento = piattaforma::oggetti_nominati::Evento::apri(fa::NOME_EVENTO);
    ASSERT_TRUE(evento);
    const pid_t pid = finta_app(9201);
    // Ends when it sees the event, as the application does.
    std::thread app([&] {
        if (evento->attendi(120s) == piattaforma::oggetti_nominati::Evento::Fine::Segnalato) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    });
    // The close ends as soon as the application has gone: a generous bound costs nothing.
    const auto c = fa::chiudi_finestre(60s);
    app.join();
    EXPECT_NE(std::find(c.avevano.begin(), c.avevano.end(), 9201u), c.avevano.end());
    EXPECT_EQ(std::find(c.rimaste.begin(), c.rimaste.end(), 9201u), c.rimaste.end());
    EXPECT_FALSE(evento->impostato()) << "reset after the close";
}

TEST_F(FinestreApp, RiaperturaNelleSessioniRegistrate) {
    finta_app(9302);
    std::vector<std::uint32_t> avviate;
    const fa::AvviaInSessione avvia = [&](const fs::path& programma, std::uint32_t s) -> comune::Risultato<std::uint32_t> {
        EXPECT_EQ(programma, programmi / "tolva-darevuv");
        if (s == 9303) return comune::fallisce("WTSQueryUserToken sulla sessione 9303: nessuno");
        avviate.push_back(s);
        return 1u;
    };
    fa::scrivi_da_riaprire(dati, {9301, 9302, 9303});
    fa::riapri_finestre(dati, programmi, avvia);
    EXPECT_EQ(avviate, std::vector<std::uint32_t>{9301}) << "9302 runs already, 9303 has nobody";
    EXPECT_TRUE(log->contiene("aggiornamenti: la finestra non si riapre (WTSQueryUserToken sulla sessione 9303: nessuno)"));
    EXPECT_FALSE(fs::exists(fa::file_da_riaprire(dati)));

    avviate.clear();
    fa::riapri_finestre(dati, programmi, avvia);
    EXPECT_TRUE(avviate.empty()) << "one record is acted on once";
    prova_agg::scrivi(fa::file_da_riaprire(dati), fmt::format(R"({{"alle":{},"sessioni":[9301]}})", adesso() - 1801));
    fa::riapri_finestre(dati, programmi, avvia);
    EXPECT_TRUE(avviate.empty());
    EXPECT_TRUE(log->contiene("aggiornamenti: le finestre chiuse 1801 s fa non si riaprono: e' passato troppo"));
    prova_agg::scrivi(fa::file_da_riaprire(dati), "rotto");
    fa::riapri_finestre(dati, programmi, avvia);
    EXPECT_FALSE(fs::exists(fa::file_da_riaprire(dati))) << "a malformed record is deleted too";
}

TEST_F(FinestreApp, RinomineInSospesoSottoLaCartellaDeiProgrammi) {
    namespace r = piattaforma::registro;
    EXPECT_FALSE(fa::rinomine_in_sospeso("/opt/Tolva"));
    auto k = r::Chiave::crea(r::Radice::HKLM, R"(SYSTEM\CurrentControlSet\Control\Session Manager)", r::KEY_ALL_ACCESS);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->scrivi("PendingFileRenameOperations",
                          r::Valore{r::Tipo::MultiSz, std::vector<std::string>{"/OPT/TOLVA/tolva-agent.nuovo", "/opt/tolva/tolva-agent"}}));
    EXPECT_TRUE(fa::rinomine_in_sospeso("/opt/Tolva"));
    EXPECT_TRUE(fa::rinomine_in_sospeso("/opt/Tolva/"));
    EXPECT_FALSE(fa::rinomine_in_sospeso("/opt/Tolv"));
    EXPECT_FALSE(fa::rinomine_in_sospeso("/opt/Tolva2"));
    EXPECT_FALSE(fa::rinomine_in_sospeso(""));
}

// The value that cannot be read (a FIFO, a gigabyte at the key's values): said once in a WARN, and
// no renames pending. A value that is merely missing says nothing.
TEST_F(FinestreApp, RinomineCheNonSiLegganoSonoNessunaEDetteUnaVolta) {
    namespace r = piattaforma::registro;
    ASSERT_TRUE(r::Chiave::crea(r::Radice::HKLM, R"(SYSTEM\CurrentControlSet\Control\Session Manager)", r::KEY_ALL_ACCESS));
    const fs::path valori = cartella.percorso() / "registro" / "HKLM" / "SYSTEM" / "CurrentControlSet" / "Control" / "Session Manager" / "valori.json";
    const auto avvisi = [&] {
        std::vector<std::string> righe;
        for (const auto& e : log->eventi())
            if (e.livello == comune::registro::Livello::Warn && e.messaggio.find("PendingFileRenameOperations") != std::string::npos)
                righe.push_back(e.messaggio);
        return righe;
    };
    EXPECT_FALSE(fa::rinomine_in_sospeso("/opt/Tolva"));
    EXPECT_TRUE(avvisi().empty()) << "a missing value is no error";

    const struct {
        const char* nome;
        bool fifo;
        const char* causa;
    } casi[] = {{"fifo", true, "non è un file regolare"}, {"enorme", false, "è più grande di"}};
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        fs::remove(valori);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(valori.c_str(), 0600), 0);
        } else {
            prova_agg::scrivi(valori, "");
            fs::resize_file(valori, std::uintmax_t{1} << 30);
        }
        const std::size_t prima = avvisi().size();
        EXPECT_FALSE(fa::rinomine_in_sospeso("/opt/Tolva"));
        const auto righe = avvisi();
        ASSERT_EQ(righe.size(), prima + 1) << "said once";
        EXPECT_TRUE(righe.back().starts_with("aggiornamenti: PendingFileRenameOperations non si legge (")) << righe.back();
        EXPECT_NE(righe.back().find(valori.string()), std::string::npos) << righe.back();
        EXPECT_NE(righe.back().find(c.causa), std::string::npos) << righe.back();
    }
}

}  // namespace

namespace {

// The real desktop application under the virtual display: the install job closes it through the
// event, the install start fails (no msiexec.exe), and the job opens it again in its session.
TEST_F(FinestreApp, LaFinestraVeraSiChiudeESiRiapreQuandoLInstallazioneNonParte) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "serve un display (xvfb-run)";
    const std::uint32_t sessione = 9401;
    ::setenv("LOCALAPPDATA", (cartella.percorso() / "utente").c_str(), 1);
    ::setenv("TOLVA_SESSIONE_CONSOLE", fmt::format("{}:{}", sessione, ::geteuid()).c_str(), 1);
    prova_agg::scrivi(dati / "policy.toml", "[app]\nurl = \"http://127.0.0.1:9/app\"\n");
    fs::create_directories(programmi);
    const fs::path bin = std::getenv("TOLVA_BIN") ? std::getenv("TOLVA_BIN") : "bin";
    fs::copy_file(bin / "tolva-darevuv", programmi / "tolva-darevuv");
    prova_agg::scrivi(programmi / "tolva-sorveglianza", "il sorvegliante");
    ASSERT_TRUE(fa::crea_evento_chiusura());

    piattaforma::processo::Comando c{programmi / "tolva-darevuv", {}, cartella.percorso() / "app.txt"};
    c.ambiente_in_piu.emplace_back("XDG_SESSION_ID", std::to_string(sessione));
    const pid_t app = *piattaforma::processo::avvia(c);
    figli.push_back(app);
    const auto in_sessione = [&] {
        const auto s = fa::processi_app();
        return std::find(s.begin(), s.end(), sessione) != s.end();
    };
    // Listed in its session once its environment shows, a moment after it runs.
    ASSERT_TRUE(aspetta(in_sessione));
    // Its window is shown and its thread that waits on the event started once it loads the web
    // application, which it logs.
    const fs::path log_app = cartella.percorso() / "utente" / "Tolva Darevuv" / "log" / "tolva-darevuv.log";
    ASSERT_TRUE(aspetta([&] { return prova_agg::leggi(log_app).find("carico l'applicazione web") != std::string::npos; }))
        << prova_agg::leggi(log_app);

    const std::string pacchetto = "pacchetto";
    prova_agg::scrivi(dati / "aggiornamenti" / "scaricati" / "1.0.48.msi", pacchetto);
    tolva_agent::servizio::LavoroInstallazione lavoro{
        dati, {"1.0.47", "1.0.48", dati / "aggiornamenti" / "scaricati" / "1.0.48.msi", rilasci::sha256_esadecimale(pacchetto), "x", false}, programmi};
    const auto r = tolva_agent::servizio::chiudi_finestre_app(lavoro);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().testo().starts_with("CreateProcessW su ")) << r.error().testo();
    // Its threads may still be ending after the process left the list: its end is awaited, briefly.
    bool finita = false;
    for (int i = 0; i < 3000 && !finita; ++i) {
        finita = piattaforma::processo::esito(app).value_or(std::nullopt).has_value();
        if (!finita) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(finita) << "the first window ended through the event";
    EXPECT_TRUE(log->contiene("servizio: le finestre dell'applicazione si sono chiuse per l'aggiornamento")) << prova_agg::leggi(log_app);
    EXPECT_TRUE(log->contiene("aggiornamenti: riapro la finestra che l'aggiornamento aveva chiuso"));
    EXPECT_FALSE(fs::exists(fa::file_da_riaprire(dati)));
    // A new application runs in the same session.
    EXPECT_TRUE(aspetta(in_sessione));
    if (auto tutti = piattaforma::sistema::processi())
        for (const auto& p : *tutti)
            if (p.sessione == sessione && p.immagine == "tolva-darevuv.exe") figli.push_back(static_cast<pid_t>(p.pid));
}

}  // namespace
