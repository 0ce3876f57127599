// The window under a real X server (xvfb-run): a page served on loopback stands for the web
// application, the agent's double answers on the pipe, and xdotool and xclip act as the user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <piattaforma/oggetti_nominati.hpp>

#include "banco.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Turns each "%XY" into its byte, so a recorded target compares as plain text: "/r?a=%22x%22"
// becomes "/r?a=\"x\"". A "%" with fewer than two characters after it is copied as it is.
std::string decodifica_url(std::string_view s) {
    std::string fuori;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            fuori += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else fuori += s[i];
    }
    return fuori;
}

// A small HTTP server on 127.0.0.1: fixed pages by path, and every request target recorded.
class ServerHttp {
public:
    // `in_ascolto` false: the port is only held. Nobody else can take it, and a connection to it is
    // refused, until `ascolta`.
    explicit ServerHttp(bool in_ascolto = true) {
        // With CLOEXEC, the tolva-connect processes this test starts do not inherit the socket.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed address asks for port 0, so the kernel picks a free port on loopback.
        // getsockname then reads back which one.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("il server di prova non parte");
        socklen_t l = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
        porta_ = ntohs(a.sin_port);
        ::pipe2(sveglia_, O_CLOEXEC);
        // The wake pipe exists before the thread starts, so the destructor can always stop the
        // thread.
        if (in_ascolto) ascolta();
    }
    void ascolta() {
        // A second call does nothing, so a test can call it after the constructor already
        // listened.
        if (filo_.joinable()) return;
        if (::listen(fd_, 16) != 0) throw std::runtime_error("il server di prova non ascolta");
        filo_ = std::thread([this] { servi(); });
    }
    // The byte written to the wake pipe makes the thread's poll return, so it leaves its loop
    // before the join. The sockets are closed only after that.
    ~ServerHttp() {
        (void)!::write(sveglia_[1], "x", 1);
        if (filo_.joinable()) filo_.join();
        ::close(fd_);
        ::close(sveglia_[0]);
        ::close(sveglia_[1]);
    }
    std::uint16_t porta() const { return porta_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(porta_); }
    // Replaces any page already at that path. A test changes "/passo" this way, and the next poll
    // of the page sees the new step.
    void pagina(const std::string& percorso, std::string html, unsigned stato = 200) {
        std::lock_guard l(m_);
        pagine_[percorso] = {stato, std::move(html), {}};
    }
    // A redirect (302) to another address.
    void rinvio(const std::string& percorso, std::string verso) {
        std::lock_guard l(m_);
        pagine_[percorso] = {302, "", std::move(verso)};
    }
    // Every request target received so far.
    std::deque<std::string> tutte() {
        std::lock_guard l(m_);
        return richieste_;
    }
    // The first recorded target that begins with the prefix, taken out of the record.
    std::optional<std::string> aspetta(std::string_view prefisso, std::chrono::milliseconds limite = 30s) {
        std::unique_lock l(m_);
        std::optional<std::string> trovata;
        // The predicate runs again on each notify from the server thread, until the time limit.
        // Taking the match out means repeated calls with one prefix walk through the reports in
        // arrival order. On timeout, `trovata` stays empty.
        cv_.wait_for(l, limite, [&] {
            for (auto it = richieste_.begin(); it != richieste_.end(); ++it)
                if (it->starts_with(prefisso)) {
                    trovata = *it;
                    richieste_.erase(it);
                    return true;
                }
            return false;
        });
        return trovata;
    }
    // Looks without waiting and without taking anything out, so it can show that a report never
    // came.
    bool ricevuta(std::string_view prefisso) {
        std::lock_guard l(m_);
        for (const auto& r : richieste_)
            if (r.starts_with(prefisso)) return true;
        return false;
    }

private:
    // Serves one connection at a time. It reads until the blank line that ends the headers, or
    // until 5 s of silence, or until the peer closes, and any request body is left unread. The
    // target is the text between the first two spaces: "GET /r?x=1 HTTP/1.1" gives "/r?x=1".
    void servi() {
        for (;;) {
            pollfd pf[2] = {{fd_, POLLIN, 0}, {sveglia_[0], POLLIN, 0}};
            // A poll interrupted by a signal is simply retried.
            if (::poll(pf, 2, -1) < 0) continue;
            // Stops as soon as the wake pipe is readable, even if a connection is also waiting.
            if (pf[1].revents) return;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string dati;
            char buf[4096];
            while (dati.find("\r\n\r\n") == std::string::npos) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 5000) <= 0) break;
                const auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                dati.append(buf, static_cast<std::size_t>(n));
            }
            const auto primo = dati.find(' '), secondo = dati.find(' ', primo + 1);
            // A request line with no space at all is recorded as an empty target.
            std::string obiettivo = primo == std::string::npos ? "" : dati.substr(primo + 1, secondo - primo - 1);
            Pagina p{200, "ok", {}};
            {
                std::lock_guard l(m_);
                richieste_.push_back(decodifica_url(obiettivo));
                // Pages are looked up by the raw path without its query. A path with no page still
                // answers 200 with "ok", which is all the report fetches need.
                const auto percorso = obiettivo.substr(0, obiettivo.find('?'));
                if (auto it = pagine_.find(percorso); it != pagine_.end()) p = it->second;
            }
            // Waiters are woken after the lock is released, so aspetta can take the mutex at once.
            cv_.notify_all();
            // no-store keeps the browser from answering a poll of "/passo" from its cache, where
            // it would miss the next step. The Location header is sent only for the pages made by
            // rinvio. Connection: close, followed by shutdown, ends each exchange.
            const auto risposta = "HTTP/1.1 " + std::to_string(p.stato) + " X\r\nContent-Type: text/html; charset=utf-8\r\n" +
                                  (p.verso.empty() ? std::string() : "Location: " + p.verso + "\r\n") +
                                  "Cache-Control: no-store\r\nContent-Length: " + std::to_string(p.corpo.size()) +
                                  "\r\nConnection: close\r\n\r\n" + p.corpo;
            (void)!::write(c, risposta.data(), risposta.size());
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }
    int fd_ = -1;
    // Read and write ends of the pipe the destructor uses to wake the server thread.
    int sveglia_[2]{-1, -1};
    std::uint16_t porta_ = 0;
    std::thread filo_;
    // Guards pagine_ and richieste_, which the server thread and the test thread both use.
    std::mutex m_;
    // Notified each time a target is recorded.
    std::condition_variable cv_;
    struct Pagina {
        unsigned stato;
        std::string corpo;
        std::string verso;
    };
    // The answer for each path: status, body and, for a redirect, the Location.
    std::map<std::string, Pagina> pagine_;
    // Decoded targets in arrival order. aspetta removes from it, tutte copies it.
    std::deque<std::string> richieste_;
};

// A page of the application: its script reports to the server with fetch("/r?...").
std::string pagina(std::string_view script) {
    // riporta sends a value as JSON, URI-encoded in the query. Once the server has decoded it,
    // "/r?cosa=" is followed by plain JSON, which is why the tests cut off the prefix's length
    // before parsing.
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>App</title></head><body style=\"background:#fff\">"
           "<h1>Applicazione di prova</h1><script>function riporta(cosa, valore) {"
           " return fetch('/r?' + cosa + '=' + encodeURIComponent(JSON.stringify(valore))); }\n" +
           std::string(script) + "\n</script></body></html>";
}

std::string esegui(std::vector<std::string> argv, const banco::Cartelle& c) {
    // The counter is atomic, and each call gets its own numbered output file.
    static std::atomic<int> n{0};
    const auto uscita = c.uscite() / ("comando-" + std::to_string(++n) + ".txt");
    // Each tool is taken from /usr/bin by its bare name.
    const fs::path programma = fs::path("/usr/bin") / argv.front();
    argv.erase(argv.begin());
    piattaforma::processo::Comando comando{.programma = programma, .argomenti = argv, .uscita = uscita};
    auto fine = piattaforma::processo::esegui_e_aspetta(comando, 20s, 10ms);
    // A tool that cannot start, or does not finish within 20 s, yields an empty string, the same
    // as empty output.
    if (!fine || !*fine) return "";
    return banco::leggi(uscita);
}

// The whole screen as a PNG, kept next to the programs so that a person can look at it.
fs::path schermata(const std::string& nome) {
    // gtk_init_check fails without a display, and the path then stays empty. The display is the
    // one SetUp pointed DISPLAY to, so only this test's screen is captured.
    if (!gtk_init_check(nullptr, nullptr)) return {};
    GdkWindow* radice = gdk_get_default_root_window();
    GdkPixbuf* immagine =
        gdk_pixbuf_get_from_window(radice, 0, 0, gdk_window_get_width(radice), gdk_window_get_height(radice));
    if (!immagine) return {};
    const auto cartella = banco::cartella_bin().parent_path() / "schermate";
    fs::create_directories(cartella);
    const auto file = cartella / (nome + ".png");
    gdk_pixbuf_save(immagine, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(immagine);
    return file;
}

// An X screen of the test's own: a window of another test running beside it never lies over ours,
// takes our clicks or owns our clipboard. Xvfb picks a free display and says which once it serves.
class SchermoProprio {
public:
    // "-displayfd 1" makes Xvfb write the number of the display it picked to its standard output,
    // which here is the output file. The loop rereads that file every 20 ms for up to 60 s.
    explicit SchermoProprio(const banco::Cartelle& c) {
        const auto uscita = c.uscite() / "xvfb.txt";
        piattaforma::processo::Comando comando{.programma = "/usr/bin/Xvfb",
                                              .argomenti = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
                                              .uscita = uscita};
        auto pid = piattaforma::processo::avvia(comando);
        // If Xvfb cannot be started, display_ stays empty, and SetUp's assertion reports the
        // output file.
        if (!pid) return;
        pid_ = *pid;
        const auto limite = std::chrono::steady_clock::now() + 60s;
        while (display_.empty() && std::chrono::steady_clock::now() < limite) {
            std::istringstream righe(banco::leggi(uscita));
            // A line is accepted only when a newline ends it (getline leaves eof unset). A number
            // still being written is never taken: "42\n" gives ":42", while "4" alone waits for
            // the next read.
            for (std::string riga; std::getline(righe, riga) && !righe.eof();)
                if (!riga.empty() && riga.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + riga;
            if (display_.empty()) std::this_thread::sleep_for(20ms);
        }
    }
    ~SchermoProprio() {
        // Asks Xvfb to end, then checks every 20 ms for up to 10 s. It stops at the first end or
        // error that esito reports.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            auto e = piattaforma::processo::esito(pid_);
            if (!e || *e) return;
            std::this_thread::sleep_for(20ms);
        }
    }
    SchermoProprio(const SchermoProprio&) = delete;
    SchermoProprio& operator=(const SchermoProprio&) = delete;

    // ":N", or empty when the server did not come up.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = 0;
    std::string display_;
};

class Finestra : public ::testing::Test {
protected:
    // Skips the test when there is no X at all. Otherwise it starts a screen of its own. The
    // script written as "xdg-open" appends each address it is given to browser.txt, so the tests
    // can read what the window handed to the system browser.
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "la finestra vuole uno schermo: eseguire sotto xvfb-run";
        schermo_.emplace(c_);
        ASSERT_FALSE(schermo_->display().empty()) << banco::leggi(c_.uscite() / "xvfb.txt");
        // The window, xdotool, xclip and the screenshots all go to this screen.
        ::setenv("DISPLAY", schermo_->display().c_str(), 1);
        fs::create_directories(bin());
        browser_ = c_.radice() / "browser.txt";
        banco::scrivi(bin() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browser_.string() + "'\n");
        // The owner bits make the script executable, which avvia needs when it finds the script
        // through PATH.
        fs::permissions(bin() / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
    void TearDown() override {
        // Kills the window only when its end was never observed. The screen is reset afterwards,
        // so the X server outlives its clients.
        if (pid_ > 0 && !fine_) {
            ::kill(pid_, SIGKILL);
            aspetta_fine(10s);
        }
        schermo_.reset();
    }

    fs::path bin() const { return c_.radice() / "bin"; }
    // LOCALAPPDATA points at "utente", so the log, finestra.json and the "Dal PC" folder of the
    // window all live under this folder.
    fs::path utente() const { return c_.radice() / "utente" / "Tolva Darevuv"; }
    std::string registro() const { return banco::leggi(utente() / "log" / "tolva-darevuv.log"); }

    // The URL goes between the quotes as it is, so the addresses the tests use hold no quote.
    void policy(const std::string& url) {
        banco::scrivi(c_.cartella_dati() / "policy.toml", "[app]\nurl = \"" + url + "\"\n");
    }

    // Puts bin first in PATH, so the xdg-open script shadows the system's one. It does not record
    // the pid, which lets a second launch run beside the one kept in pid_.
    pid_t avvia() {
        auto ambiente = c_.ambiente();
        ambiente.emplace_back("LOCALAPPDATA", (c_.radice() / "utente").string());
        ambiente.emplace_back("PATH", bin().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
        static std::atomic<int> n{0};
        piattaforma::processo::Comando comando{.programma = banco::cartella_bin() / "tolva-connect",
                                              .argomenti = {},
                                              .uscita = c_.uscite() / ("finestra-" + std::to_string(++n) + ".txt"),
                                              .ambiente_in_piu = ambiente};
        auto pid = piattaforma::processo::avvia(comando);
        if (!pid) throw std::runtime_error(pid.error().testo());
        return *pid;
    }
    void apri() {
        pid_ = avvia();
        // A new window has no known end yet, so TearDown will kill it unless aspetta_fine sees it
        // finish.
        fine_.reset();
    }
    // Checks every 20 ms and returns the exit code. The code is kept in fine_ only for the main
    // window. It returns nullopt when esito fails or time runs out.
    std::optional<std::uint32_t> aspetta_fine(std::chrono::milliseconds limite, pid_t pid = 0) {
        if (pid == 0) pid = pid_;
        const auto scadenza = std::chrono::steady_clock::now() + limite;
        while (std::chrono::steady_clock::now() < scadenza) {
            auto e = piattaforma::processo::esito(pid);
            if (!e) return std::nullopt;
            if (*e) {
                if (pid == pid_) fine_ = **e;
                return **e;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    // Rereads the whole log each time, so a line written before the call counts as well.
    bool aspetta_riga(std::string_view testo, std::chrono::milliseconds limite = 30s) {
        const auto scadenza = std::chrono::steady_clock::now() + limite;
        while (std::chrono::steady_clock::now() < scadenza) {
            if (registro().find(testo) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The X window of our process.
    std::string id_finestra() {
        // A deadline, not a count of tries: on a busy machine each xdotool run takes its time too.
        const auto limite = std::chrono::steady_clock::now() + 60s;
        // A process with no visible window yet gives empty output. The first line is the first
        // matching window's id.
        while (std::chrono::steady_clock::now() < limite) {
            auto uscita = esegui({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid_)}, c_);
            if (auto fine = uscita.find('\n'); fine != std::string::npos && fine > 0) return uscita.substr(0, fine);
            std::this_thread::sleep_for(50ms);
        }
        return "";
    }

    banco::Cartelle c_;
    std::optional<SchermoProprio> schermo_;
    fs::path browser_;
    pid_t pid_ = 0;
    // The main window's exit code, once it has been seen to end.
    std::optional<std::uint32_t> fine_;
};

TEST_F(Finestra, LaPaginaParlaColServizioEChiudendoSiSalvaLaMisura) {
    // The double answers the bridge's requests. Its fixed replies, and COMPUTERNAME from the
    // bench, are what the expected values below come from.
    banco::Doppio agente(c_, {});
    ServerHttp server;
    ServerHttp altro;  // another origin: same host, another port
    server.pagina("/app", pagina(R"JS(
        var esiti = [];
        tolva.stato()
          .then(function (r) { esiti.push(r); return tolva.impostaModo(true); })
          .then(function (r) { esiti.push(r); return tolva.assistenza(); })
          .then(function (r) { esiti.push(r); return riporta("esiti", esiti); })
          .then(function () {
            tolva.assistenzaAnnulla();
            // A frame of another origin can reach neither the bridge nor the top document.
            var f = document.createElement("iframe");
            f.src = ")JS" + altro.base() + R"JS(/cornice";
            document.body.appendChild(f);
            riporta("versione", tolva.versione);
          });
        window.addEventListener("message", function (e) {
          riporta("dalla-cornice", e.data);
          // Once the frame has spoken (a navigation of the window would stop its loading): other
          // origins go to the system's browser and the window stays where it is.
          // One at a time, as the test says: a navigation of the window cancels a window.open
          // still being decided.
          var fatti = {};
          (function giro() {
            fetch("/passo").then(function (r) { return r.text(); }).then(function (t) {
              // Opened in a bridge answer, which the browser counts as a user's gesture.
              if (t === "apri" && !fatti[t])
                tolva.stato().then(function () { window.open(")JS" + altro.base() + R"JS(/nuova"); });
              if (t === "vai" && !fatti[t]) {
                location.href = "https://esterno.esempio.invalid/percorso?a=1";
                // Sent again if the stopped navigation cut it short (a slow decision on a busy machine).
                setTimeout(function resta() {
                  riporta("ancora-qui", location.pathname).catch(function () { setTimeout(resta, 50); });
                }, 300);
              }
              if (t === "chiudi") window.close();
              fatti[t] = true;
              setTimeout(giro, 50);
            }, function () { setTimeout(giro, 50); });  // a fetch cut short by the stopped navigation
          })();
        });
    )JS"));
    // The frame tries the WebView2-style bridge on its parent, and also asks whether `tolva`
    // exists in its own window. It reports both through postMessage, because the other origin
    // cannot call the parent's functions.
    altro.pagina("/cornice", pagina(R"JS(
        var esito = "nessun ponte";
        try { window.parent.chrome.webview.postMessage({metodo: "scollega", id: 77}); esito = "passato"; }
        catch (e) { esito = "bloccato"; }
        window.parent.postMessage(esito + "/" + typeof window.tolva, "*");
    )JS"));
    policy(server.base() + "/app");
    apri();

    // The page runs three bridge calls in order and reports their answers together as one array.
    auto esiti = server.aspetta("/r?esiti=");
    ASSERT_TRUE(esiti) << registro();
    // Nine is the length of "/r?esiti=", so what is left is the JSON array.
    const auto valori = json::parse(esiti->substr(9));
    ASSERT_EQ(valori.size(), 3u);
    EXPECT_EQ(valori[0]["servizio"], "attivo");
    EXPECT_EQ(valori[0]["deviceId"], "d-0001");
    EXPECT_EQ(valori[0]["hostname"], "BANCO-01");
    EXPECT_EQ(valori[1], json({{"modo", "unattended"}, {"ok", true}}));
    EXPECT_EQ(valori[2]["codice"], "123456");
    EXPECT_EQ(server.aspetta("/r?versione="), "/r?versione=\"1.0.47\"");
    // The frame loaded inside the window, was kept off the bridge, and nothing went to the service.
    EXPECT_EQ(server.aspetta("/r?dalla-cornice="), "/r?dalla-cornice=\"bloccato/undefined\"");
    // The frame's id never shows up in the log, so its message did not reach the handling of
    // requests.
    EXPECT_EQ(registro().find("id: 77"), std::string::npos);

    // Rereads browser.txt every 50 ms, up to 600 times (30 s), until it matches. It returns the
    // last read, so a failure shows what was actually opened.
    auto aspetta_aperti = [&](const std::string& attesi) {
        std::string aperti;
        for (int i = 0; i < 600 && aperti != attesi; ++i) {
            std::this_thread::sleep_for(50ms);
            aperti = banco::leggi(browser_);
        }
        return aperti;
    };
    // The "apri" step calls window.open from inside a bridge answer. The other origin's page has
    // to end up in the system browser, and only there.
    server.pagina("/passo", "apri");
    const auto nuova = altro.base() + "/nuova\n";
    EXPECT_EQ(aspetta_aperti(nuova), nuova);
    server.pagina("/passo", "vai");
    // The page is still at "/app" after its navigation outside, so the window stayed where it was.
    // The browser file then holds both addresses, in order.
    EXPECT_EQ(server.aspetta("/r?ancora-qui="), "/r?ancora-qui=\"/app\"");
    const auto esterno = nuova + "https://esterno.esempio.invalid/percorso?a=1\n";
    EXPECT_EQ(aspetta_aperti(esterno), esterno);
    // The page's window.close ends the process like the close button, and the size is kept.
    server.pagina("/passo", "chiudi");
    // Closing from the page must end with code 0, and the saved size must be written by then.
    EXPECT_EQ(aspetta_fine(30s), 0u) << registro();
    const auto geometria = json::parse(banco::leggi(utente() / "finestra.json"));
    EXPECT_EQ(geometria["larghezza"], 1180);
    EXPECT_EQ(geometria["massimizzata"], false);
    const auto r = registro();
    EXPECT_NE(r.find("DEBUG misura della finestra salvata"), std::string::npos) << r;
    EXPECT_NE(r.find(" INFO tolva-connect: finestra chiusa"), std::string::npos) << r;
    EXPECT_NE(r.find(" INFO la pagina non aspetta piu'' un''assistenza"), std::string::npos) << r;
}

// The page does what the test asks, one step at a time: it polls "/passo" and runs each new step.
std::string pagina_a_passi(std::string_view passi) {
    // `passi` is a script object of functions keyed by step name. A step named by "/passo" runs
    // once. An empty or unknown answer, or a failed fetch, just waits 50 ms and asks again.
    // "pronta" tells the test that the script is running.
    return pagina(std::string(R"JS(
        var fatti = {};
        var passi = )JS") + std::string(passi) + R"JS(;
        (function giro() {
          fetch("/passo").then(function (r) { return r.text(); }).then(function (t) {
            if (t && passi[t] && !fatti[t]) { fatti[t] = true; passi[t](); }
            setTimeout(giro, 50);
          }, function () { setTimeout(giro, 50); });
        })();
        riporta("pronta", 1);
    )JS");
}

TEST_F(Finestra, UnAltroSitoNonRiceveNienteDallaFinestra) {
    ServerHttp server;
    ServerHttp altro;  // another origin: same host, another port
    const auto a = altro.base();
    // The redirect starts from the application's own origin. The first request is allowed, and
    // only the Location of the 302 leads away, so it is the redirect's target that must be opened.
    server.rinvio("/rinvio", a + "/dopo-il-rinvio");
    server.pagina("/app", pagina_a_passi(R"JS({
        get: function () { location.href = ")JS" + a + R"JS(/via?uno=1"; },
        post: function () {
          var f = document.createElement("form");
          f.method = "POST"; f.action = ")JS" + a + R"JS(/modulo";
          var i = document.createElement("input"); i.name = "segreto"; i.value = "42"; f.appendChild(i);
          document.body.appendChild(f); f.submit();
        },
        rinvio: function () { location.href = "/rinvio"; },
        posta: function () { location.href = "mailto:qualcuno@esempio.invalid"; },
        fine: function () { riporta("ancora-qui", location.pathname); }
      })JS"));
    policy(server.base() + "/app");
    apri();
    ASSERT_TRUE(server.aspetta("/r?pronta=")) << registro();

    // Each navigation away is handed to the system browser once, and the window stays.
    const std::pair<std::string, std::string> passi[] = {
        {"get", a + "/via?uno=1\n"}, {"post", a + "/modulo\n"}, {"rinvio", a + "/dopo-il-rinvio\n"}};
    // `attesi` grows with each step and the whole file is compared, so opening an address twice,
    // or in the wrong order, fails the step.
    std::string attesi;
    for (const auto& [passo, riga] : passi) {
        server.pagina("/passo", passo);
        attesi += riga;
        std::string aperti;
        for (int i = 0; i < 600 && aperti != attesi; ++i) {
            std::this_thread::sleep_for(50ms);
            aperti = banco::leggi(browser_);
        }
        EXPECT_EQ(aperti, attesi) << passo << "\n" << registro();
    }
    // A mail address is no place for a browser: dropped, with its line.
    server.pagina("/passo", "posta");
    EXPECT_TRUE(aspetta_riga("WARN navigazione fermata e non aperta altrove: non e' un indirizzo http o https"))
        << registro();
    EXPECT_NE(registro().find("indirizzo=\"mailto:qualcuno@esempio.invalid\""), std::string::npos) << registro();
    server.pagina("/passo", "fine");
    EXPECT_EQ(server.aspetta("/r?ancora-qui="), "/r?ancora-qui=\"/app\"") << registro();
    // The mail step added nothing to the browser file.
    EXPECT_EQ(banco::leggi(browser_), attesi);
    // Not a single request reached the other site from the window.
    EXPECT_TRUE(altro.tutte().empty()) << altro.tutte().front();
}

// A click handler that reads the clipboard and reports what it got to its own server.
constexpr std::string_view LEGGI_APPUNTI = R"JS(
    document.addEventListener("click", function () {
      navigator.clipboard.readText().then(function (t) { riporta("letto", t); },
                                          function (e) { riporta("negato", e.name); });
    });
    riporta("pronta", 1);
)JS";

// The frame sits at the top left, 400×300. A click at (100, 100) lands inside it, and one at (700,
// 500) lands on the application's page. The clipboard is filled before the window starts.
TEST_F(Finestra, GliAppuntiSiLeggonoSoloDallaPaginaDellApplicazione) {
    ServerHttp server;
    ServerHttp altro;  // another origin: same host, another port
    server.pagina("/app", pagina(std::string(LEGGI_APPUNTI) + R"JS(
        var f = document.createElement("iframe");
        f.src = ")JS" + altro.base() + R"JS(/cornice";
        f.style = "position:fixed;left:0;top:0;width:400px;height:300px;border:0";
        document.body.appendChild(f);
    )JS"));
    altro.pagina("/cornice", pagina(LEGGI_APPUNTI));
    policy(server.base() + "/app");
    const auto testo = c_.radice() / "appunti.txt";
    banco::scrivi(testo, "dagli appunti");
    esegui({"xclip", "-selection", "clipboard", "-t", "text/plain;charset=utf-8", "-i", testo.string()}, c_);
    apri();
    ASSERT_TRUE(server.aspetta("/r?pronta=")) << registro();
    ASSERT_TRUE(altro.aspetta("/r?pronta=")) << registro();
    const auto finestra = id_finestra();
    ASSERT_FALSE(finestra.empty());
    // Focus first, so the clicks below reach this window.
    esegui({"xdotool", "windowfocus", "--sync", finestra}, c_);

    // A click in the frame of another origin: that frame asks, and gets no clipboard.
    esegui({"xdotool", "mousemove", "--window", finestra, "100", "100", "click", "1"}, c_);
    // The frame's "pronta" was already taken out above, so the next report from it is the answer
    // to the click.
    EXPECT_EQ(altro.aspetta("/r?"), "/r?negato=\"NotAllowedError\"") << registro();
    // A click on the application's own page: granted without a prompt. (What it reads is the X
    // clipboard's business: under load xclip may not be serving it yet.)
    esegui({"xdotool", "mousemove", "--window", finestra, "700", "500", "click", "1"}, c_);
    // Likewise, the server's "pronta" is gone, so this is the click on the application's page.
    const auto letto = server.aspetta("/r?");
    ASSERT_TRUE(letto) << registro();
    EXPECT_TRUE(letto->starts_with("/r?letto=")) << *letto;
}

TEST_F(Finestra, UnErroreHttpDellApplicazioneMostraLaPaginaNostra) {
    ServerHttp server;
    // A 503 whose body has a script: the window must show its own page, and the body must never
    // run.
    server.pagina("/app", pagina("riporta('errore-mostrato', 1);"), 503);
    policy(server.base() + "/app");
    apri();
    ASSERT_TRUE(aspetta_riga("WARN l'applicazione web non risponde: mostro la pagina nostra")) << registro();
    // A response with an HTTP error is logged with the reason "UNKNOWN" and with the status in its
    // own field.
    EXPECT_NE(registro().find("motivo=\"errore di rete UNKNOWN\""), std::string::npos) << registro();
    EXPECT_NE(registro().find("stato_http=503"), std::string::npos) << registro();
    // The error document itself never ran.
    ASSERT_TRUE(server.aspetta("/app"));
    // One second with no report means the script of the error body never ran.
    EXPECT_FALSE(server.aspetta("/r?errore-mostrato=", 1s));
    EXPECT_EQ(registro().find("INFO l'applicazione web ha caricato"), std::string::npos) << registro();
}

TEST_F(Finestra, UnaPaginaCheNonCaricaLasciaIlPostoAllaPaginaNostra) {
    // A port held without listening: refused now, served later, and never anybody else's meanwhile.
    ServerHttp server(/*in_ascolto=*/false);
    // The query holds characters that need escaping, so it shows how the address travels into the
    // fallback page and then back into a reload.
    const auto indirizzo = server.base() + "/app?a=<b>";
    policy(indirizzo);
    apri();
    ASSERT_TRUE(aspetta_riga("WARN l'applicazione web non risponde: mostro la pagina nostra")) << registro();
    EXPECT_NE(registro().find("motivo=\"errore di rete CANNOT_CONNECT\""), std::string::npos) << registro();

    const auto finestra = id_finestra();
    ASSERT_FALSE(finestra.empty());
    // Gives the page time to draw before the screenshot.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(schermata("pagina-di-ripiego").empty());
    // The address and the reason are the page's selectable text (copied again until the page is
    // there to copy from).
    std::string copiato;
    // Up to 100 rounds of focus, select all, copy and read the clipboard. The loop stops as soon
    // as the reason appears.
    for (int i = 0; i < 100 && copiato.find("CANNOT_CONNECT") == std::string::npos; ++i) {
        esegui({"xdotool", "windowfocus", "--sync", finestra}, c_);
        esegui({"xdotool", "key", "--clearmodifiers", "ctrl+a", "ctrl+c"}, c_);
        std::this_thread::sleep_for(50ms);
        copiato = esegui({"xclip", "-o", "-selection", "clipboard"}, c_);
    }
    EXPECT_NE(copiato.find(indirizzo), std::string::npos) << copiato;
    EXPECT_NE(copiato.find("errore di rete CANNOT_CONNECT"), std::string::npos) << copiato;
    // The word "Riprova" is not part of the copied text.
    EXPECT_EQ(copiato.find("Riprova"), std::string::npos) << copiato;

    // Its second button, with the page's key, opens the logs folder and nothing else.
    esegui({"xdotool", "key", "--clearmodifiers", "Tab", "Return"}, c_);
    std::string aperto;
    for (int i = 0; i < 600 && aperto.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        aperto = banco::leggi(browser_);
    }
    EXPECT_EQ(aperto, (utente() / "log").string() + "\n") << registro();

    // F5 on the fallback page retries the real address, which now answers.
    server.pagina("/app", pagina("riporta('caricata', location.search);"));
    // The held port starts listening only now, so the reload below is the first load that can
    // succeed.
    server.ascolta();
    esegui({"xdotool", "key", "--clearmodifiers", "F5"}, c_);
    // location.search already comes from the browser as "?a=%3Cb%3E". riporta encodes it once more
    // and the server decodes it once, so the browser's own escaping of "<" and ">" is what
    // remains.
    EXPECT_EQ(server.aspetta("/r?caricata="), "/r?caricata=\"?a=%3Cb%3E\"") << registro();
    EXPECT_TRUE(aspetta_riga("INFO l'applicazione web ha caricato"));
}

TEST_F(Finestra, LEventoDelServizioChiudeLaFinestra) {
    ::setenv("TOLVA_PIPE_DIR", c_.pipe().c_str(), 1);
    // The test's process makes the event, in this test's pipe folder, readable by others and owned
    // by the current user. The window finds the event there and waits on it.
    auto evento = piattaforma::oggetti_nominati::Evento::crea(
        R"(Global\TolvaDarevuv-ChiudiApp)", {.proprietario = ::geteuid(), .altri_leggono = true});
    ASSERT_TRUE(evento) << evento.error().testo();
    ServerHttp server;
    server.pagina("/app", pagina("riporta('pronta', 1);"));
    policy(server.base() + "/app");
    apri();
    ASSERT_TRUE(server.aspetta("/r?pronta=")) << registro();
    // Setting the event closes the window with code 0, and finestra.json is saved as on a normal
    // close.
    ASSERT_TRUE(evento->imposta());
    EXPECT_EQ(aspetta_fine(30s), 0u) << registro();
    const auto r = registro();
    EXPECT_NE(r.find("il servizio installa un aggiornamento: chiudo la finestra"), std::string::npos) << r;
    EXPECT_TRUE(fs::exists(utente() / "finestra.json"));
}

TEST_F(Finestra, ITastiCatturatiArrivanoAllaPaginaConIlCodiceDiScansione) {
    ServerHttp server;
    // The callback gets a scancode, an extended flag and a down flag for each event. After four
    // events the page moves to "/dopo". The focus watcher numbers each change of
    // document.hasFocus.
    server.pagina("/app", pagina(R"JS(
        window.addEventListener("keydown", function (e) { riporta("dom", e.code); });
        var visti = 0;
        tolva.catturaTastiera(true, function (scancode, esteso, giu) {
          riporta("tasto", [scancode, esteso, giu]);
          if (++visti === 4) setTimeout(function () { location.href = "/dopo"; }, 200);
        });
        var fuoco = null, cambi = 0;
        (function guarda() {
          if (document.hasFocus() !== fuoco) { fuoco = document.hasFocus(); riporta("fuoco", [++cambi, fuoco]); }
          setTimeout(guarda, 20);
        })();
        riporta("pronta", 1);
    )JS"));
    server.pagina("/dopo", pagina(R"JS(
        window.addEventListener("keydown", function (e) { riporta("dom-dopo", e.code); });
        riporta("dopo", 1);
    )JS"));
    policy(server.base() + "/app");
    apri();
    ASSERT_TRUE(server.aspetta("/r?pronta=")) << registro();
    const auto finestra = id_finestra();
    ASSERT_FALSE(finestra.empty());
    esegui({"xdotool", "windowfocus", "--sync", finestra}, c_);
    // A key is captured once the window has taken the page's request and knows itself active; it
    // hands the focus to the page only after that.
    ASSERT_TRUE(aspetta_riga("richiesta=\"Tastiera { cattura: true }\"", 60s)) << registro();
    // Takes the focus report with the highest number, because reports can arrive out of order. If
    // [2,true] arrives before [1,false], the answer is still true.
    const auto attiva = [&] {
        // The page numbers its reports: they may reach the server out of order.
        int ultimo = 0;
        bool fuoco = false;
        for (const auto& r : server.tutte())
            if (r.starts_with("/r?fuoco=")) {
                // The parse throws no exception on bad input. A bad report parses to a value that
                // is not an array and is skipped.
                const auto v = json::parse(r.substr(9), nullptr, false);
                if (v.is_array() && v.size() == 2 && v[0].is_number_integer() && v[0].get<int>() > ultimo) {
                    ultimo = v[0].get<int>();
                    fuoco = v[1] == true;
                }
            }
        return fuoco;
    };
    for (const auto fine = std::chrono::steady_clock::now() + 60s; !attiva() && std::chrono::steady_clock::now() < fine;)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(attiva()) << registro();
    // Two keys give four events: down and up for each. The first key's pair is not extended and
    // the second's is, which is what the expected list pins.
    esegui({"xdotool", "key", "a", "Right"}, c_);
    const std::string attesi[] = {"[30,false,true]", "[30,false,false]", "[77,true,true]", "[77,true,false]"};
    for (const auto& atteso : attesi) EXPECT_EQ(server.aspetta("/r?tasto="), "/r?tasto=" + atteso) << registro();
    // Swallowed before the page's own handling.
    std::this_thread::sleep_for(300ms);
    // After 300 ms, no keydown has reached the page's own listener: captured keys are swallowed.
    EXPECT_FALSE(server.ricevuta("/r?dom="));

    // Leaving the page that asked for capture gives the keyboard back.
    ASSERT_TRUE(server.aspetta("/r?dopo=")) << registro();
    EXPECT_TRUE(aspetta_riga("tastiera: la pagina che la catturava non c'e' piu', la lascio"));
    esegui({"xdotool", "windowfocus", "--sync", finestra}, c_);
    esegui({"xdotool", "key", "b"}, c_);
    EXPECT_EQ(server.aspetta("/r?dom-dopo="), "/r?dom-dopo=\"KeyB\"");
    // The four "tasto" reports were taken out by aspetta above, so any one found now would be new.
    EXPECT_FALSE(server.ricevuta("/r?tasto="));
}

TEST_F(Finestra, UnLottoDiFileFinisceSulDiscoENegliAppunti) {
    ServerHttp server;
    std::string tutti;
    // The same 256 values the page builds. btoa encodes each character below 256 as one byte, so
    // dati.bin must hold exactly these bytes, split into chunks of 100 and 156.
    for (int i = 0; i < 256; ++i) tutti += static_cast<char>(i);
    server.pagina("/app", pagina(R"JS(
        var tutti = ""; for (var i = 0; i < 256; i++) tutti += String.fromCharCode(i);
        tolva.fileDalPc({azione: "lotto", lotto: 3, cartelle: ["cartella/sotto"], radici: ["dati.bin", "cartella"]});
        tolva.fileDalPc({azione: "inizio", lotto: 3, percorso: "dati.bin"});
        tolva.fileDalPc({azione: "parte", lotto: 3, dati: btoa(tutti.slice(0, 100))});
        tolva.fileDalPc({azione: "parte", lotto: 3, dati: btoa(tutti.slice(100))});
        tolva.fileDalPc({azione: "fine", lotto: 3});
        tolva.fileDalPc({azione: "inizio", lotto: 3, percorso: "cartella/sotto/testo.txt"});
        tolva.fileDalPc({azione: "parte", lotto: 3, dati: btoa("ciao")});
        tolva.fileDalPc({azione: "fine", lotto: 3});
        tolva.fileDalPc({azione: "chiudi", lotto: 3}).then(function (r) { riporta("chiuso", r); });
        tolva.fileDalPc({azione: "chiudi", lotto: 99}).catch(function (e) { riporta("sconosciuto", e.message); });
    )JS"));
    policy(server.base() + "/app");
    apri();
    auto chiuso = server.aspetta("/r?chiuso=");
    ASSERT_TRUE(chiuso) << registro();
    // Ten is the length of "/r?chiuso=".
    const auto risposta = json::parse(chiuso->substr(10));
    EXPECT_EQ(risposta["appunti"], true);
    const fs::path cartella = risposta["cartella"].get<std::string>();
    // Each batch gets its own folder under "Dal PC".
    EXPECT_EQ(cartella.parent_path(), utente() / "Dal PC");
    EXPECT_EQ(banco::leggi(cartella / "dati.bin"), tutti);
    EXPECT_EQ(banco::leggi(cartella / "cartella" / "sotto" / "testo.txt"), "ciao");
    EXPECT_EQ(server.aspetta("/r?sconosciuto="), "/r?sconosciuto=\"lotto sconosciuto\"");

    // g_filename_to_uri escapes the path the same way the clipboard lists are expected to.
    auto uri = [](const fs::path& p) {
        gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        std::string t = u;
        g_free(u);
        return t;
    };
    const auto elenco = esegui({"xclip", "-o", "-selection", "clipboard", "-t", "text/uri-list"}, c_);
    // The clipboard lists only the top-level entries, not the files inside "cartella", as
    // CRLF-separated URIs.
    EXPECT_EQ(elenco, uri(cartella / "dati.bin") + "\r\n" + uri(cartella / "cartella") + "\r\n");
    const auto copiati = esegui({"xclip", "-o", "-selection", "clipboard", "-t", "x-special/gnome-copied-files"}, c_);
    EXPECT_TRUE(copiati.starts_with("copy\nfile://")) << copiati;
}

TEST_F(Finestra, LaFinestraSiRiapreDoveEraStata) {
    ServerHttp server;
    // The page closes the window once the test says so.
    server.pagina("/app", pagina(R"JS(
        riporta("pronta", 1);
        (function giro() {
          fetch("/chiudi").then(function (r) { return r.text(); }).then(function (t) {
            if (t === "si") window.close(); else setTimeout(giro, 100);
          });
        })();
    )JS"));
    policy(server.base() + "/app");
    fs::create_directories(utente());
    // Too small: raised to the smallest size, at the saved place.
    banco::scrivi(utente() / "finestra.json", R"({"x": 100, "y": 50, "larghezza": 500, "altezza": 300})");
    apri();
    ASSERT_TRUE(server.aspetta("/r?pronta=")) << registro();
    // The log line shows the geometry actually applied: the position as saved, the size raised.
    EXPECT_NE(registro().find("misura=\"Geometria { x: 100, y: 50, larghezza: 860, altezza: 580, massimizzata: false }\""),
              std::string::npos)
        << registro();
    const auto info = esegui({"xwininfo", "-id", id_finestra()}, c_);
    // xwininfo puts two spaces after this label, and the window manager kept the saved position.
    EXPECT_NE(info.find("Absolute upper-left X:  100"), std::string::npos) << info;
    EXPECT_NE(info.find("Width: 860"), std::string::npos) << info;
    server.pagina("/chiudi", "si");
    EXPECT_EQ(aspetta_fine(30s), 0u) << registro();
    // On close the file is rewritten with two-space indentation and with the maximised flag, which
    // was absent from the file the test wrote.
    EXPECT_EQ(banco::leggi(utente() / "finestra.json"),
              "{\n  \"x\": 100,\n  \"y\": 50,\n  \"larghezza\": 860,\n  \"altezza\": 580,\n  \"massimizzata\": false\n}");
}

// A command-line run with neither standard output nor standard error: the result is shown in a
// message box titled as the product, and closing it ends the run with the code of an output that
// was not written.
TEST_F(Finestra, SenzaUscitaNeErroriIlRisultatoVaInUnaFinestrella) {
    // The double answers `--stato`. Standard output and error are closed in the child, so the
    // result has to go to a message box. pid_ lets TearDown kill it if the box never closes.
    banco::Doppio doppio(c_, {});
    posix_spawn_file_actions_t azioni;
    posix_spawn_file_actions_init(&azioni);
    posix_spawn_file_actions_addclose(&azioni, 1);
    posix_spawn_file_actions_addclose(&azioni, 2);
    pid_ = banco::avvia_stato_con(c_, azioni);
    posix_spawn_file_actions_destroy(&azioni);

    const auto finestra = id_finestra();
    ASSERT_FALSE(finestra.empty()) << "no message box";
    EXPECT_EQ(esegui({"xdotool", "getwindowname", finestra}, c_), "Tolva Darevuv\n");
    esegui({"xdotool", "windowfocus", "--sync", finestra}, c_);
    esegui({"xdotool", "key", "--clearmodifiers", "Escape"}, c_);
    // Escape closes the box, and the run ends with code 1.
    EXPECT_EQ(aspetta_fine(20s), 1u);
}

TEST_F(Finestra, UnSecondoAvvioPortaAvantiLaPrimaFinestraEdEsce) {
    ServerHttp server;
    server.pagina("/app", pagina("riporta('pronta', 1);"));
    policy(server.base() + "/app");
    apri();
    ASSERT_TRUE(server.aspetta("/r?pronta=")) << registro();
    const auto finestra = id_finestra();
    ASSERT_FALSE(finestra.empty());
    // Hiding the first window means a second launch has to bring it back for it to become viewable
    // again.
    esegui({"xdotool", "windowunmap", "--sync", finestra}, c_);
    ASSERT_NE(esegui({"xwininfo", "-id", finestra}, c_).find("IsUnMapped"), std::string::npos);

    // The second launch uses the same folders and log. It must find the first window, bring it
    // forward and end with code 0, while pid_ still names the first launch.
    const pid_t secondo = avvia();
    EXPECT_EQ(aspetta_fine(20s, secondo), 0u);
    EXPECT_NE(registro().find("Tolva Darevuv era gia' aperto: porto avanti quella finestra ed esco"), std::string::npos)
        << registro();
    std::string stato;
    // Checks every 50 ms, for up to 30 s, until xwininfo reports the window as viewable.
    for (int i = 0; i < 600 && stato.find("IsViewable") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        stato = esegui({"xwininfo", "-id", finestra}, c_);
    }
    EXPECT_NE(stato.find("IsViewable"), std::string::npos) << stato;
    // The first one goes on.
    EXPECT_FALSE(piattaforma::processo::esito(pid_).value());
}

}  // namespace
