// The file layer: replacement through an exclusive temporary, modes whatever the umask, links
// never followed where the path is protected, owner-only lock files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <piattaforma/file.hpp>

#include "cartella_prova.hpp"

namespace fs = std::filesystem;
namespace file = piattaforma::file;

namespace {

std::string leggi(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> voci(const fs::path& cartella) {
    std::vector<std::string> out;
    for (const auto& v : fs::directory_iterator(cartella)) out.push_back(v.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

unsigned modo(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the umask for one scope.
struct Umask {
    explicit Umask(mode_t m) : prima(::umask(m)) {}
    ~Umask() { ::umask(prima); }
    mode_t prima;
};

}  // namespace

TEST(File, SostituisceEToglieIlTemporaneo) {
    CartellaProva dir;
    const auto dest = dir / "stato.json";
    ASSERT_TRUE(file::sostituisci(dest, "primo"));
    // A fixed temporary name: a leftover is replaced, never written through.
    std::ofstream(dir / "stato.tmp") << "avanzo";
    ASSERT_TRUE(file::sostituisci(dest, "secondo", {.temporaneo = dir / "stato.tmp"}));
    EXPECT_EQ(leggi(dest), "secondo");
    EXPECT_EQ(voci(dir.percorso()), std::vector<std::string>{"stato.json"});
}

// The write dies midway (the file-size limit stops it after 1 KiB): the old file must stay whole
// and no temporary may be left behind.
TEST(File, UnaScritturaCheFallisceAMetaLasciaIntattoIlVecchio) {
    CartellaProva dir;
    const auto dest = dir / "policy.toml";
    ASSERT_TRUE(file::sostituisci(dest, "mode = \"consent\"\n"));

    const pid_t figlio = fork();
    ASSERT_GE(figlio, 0);
    if (figlio == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limite{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limite);
        const auto r = file::sostituisci(dest, std::string(64 * 1024, 'x'));
        const bool contesto_giusto = !r && r.error().testo().starts_with("scrivo ");
        _exit(contesto_giusto ? 0 : 1);
    }
    int stato = 0;
    waitpid(figlio, &stato, 0);
    ASSERT_TRUE(WIFEXITED(stato));
    EXPECT_EQ(WEXITSTATUS(stato), 0) << "la scrittura doveva fallire con il contesto \"scrivo ...\"";
    EXPECT_EQ(leggi(dest), "mode = \"consent\"\n");
    EXPECT_EQ(voci(dir.percorso()), std::vector<std::string>{"policy.toml"});
}

TEST(File, CartellaMancanteDaUnErroreConContesto) {
    const auto r = file::sostituisci("/tmp/tolva-non-esiste-davvero/x.json", "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().testo().starts_with("scrivo /tmp/tolva-non-esiste-davvero/")) << r.error().testo();
    EXPECT_TRUE(r.error().testo().ends_with(": Impossibile trovare il file specificato. (os error 2)")) << r.error().testo();
}

// Files and folders get the mode asked for, whatever the umask, and new files are never created
// through a link.
TEST(File, ModiConQualunqueUmaskENienteCollegamenti) {
    CartellaProva dir;
    {
        const Umask zero(0);
        ASSERT_TRUE(file::crea_cartelle(dir / "a" / "b", 0755));
        ASSERT_TRUE(file::sostituisci(dir / "a" / "f", "x", {.modo = 0600}));
    }
    {
        const Umask stretta(077);
        ASSERT_TRUE(file::crea_cartelle(dir / "c", 0755));
        ASSERT_TRUE(file::crea_nuovo(dir / "c" / "g", 0644));
    }
    EXPECT_EQ(modo(dir / "a"), 0755u);
    EXPECT_EQ(modo(dir / "a" / "b"), 0755u);
    EXPECT_EQ(modo(dir / "a" / "f"), 0600u);
    EXPECT_EQ(modo(dir / "c"), 0755u);
    EXPECT_EQ(modo(dir / "c" / "g"), 0644u);

    std::ofstream(dir / "bersaglio") << "suo";
    fs::create_symlink(dir / "bersaglio", dir / "link");
    EXPECT_FALSE(file::crea_nuovo(dir / "link", 0600));
    EXPECT_FALSE(file::scrivi_file(dir / "link", "mio"));
    EXPECT_FALSE(file::apri_senza_collegamenti(dir / "link"));
    EXPECT_FALSE(file::crea_cartelle(dir / "link", 0755));
    EXPECT_EQ(leggi(dir / "bersaglio"), "suo");
}

// A lock file is its owner's only: one found wider or owned by another user is replaced by a new
// owner-only file before it is locked.
TEST(File, IFileDiBloccoSonoSoloDelProprietario) {
    CartellaProva dir;
    {
        const Umask zero(0);
        auto b = file::blocca(dir / "uno.blocco");
        ASSERT_TRUE(b) << b.error().testo();
        EXPECT_EQ(modo(dir / "uno.blocco"), 0600u);
        // Held: a second holder in this process (another open) finds it taken.
        auto due = file::prova_a_bloccare(dir / "uno.blocco");
        ASSERT_TRUE(due);
        EXPECT_FALSE(*due);
    }
    std::ofstream(dir / "largo.blocco") << "";
    ::chmod((dir / "largo.blocco").c_str(), 0666);
    // A descriptor opened through the wide file earlier: the file is replaced, not narrowed in place.
    const int vecchio = ::open((dir / "largo.blocco").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(vecchio, 0);
    ASSERT_TRUE(file::blocca(dir / "largo.blocco"));
    EXPECT_EQ(modo(dir / "largo.blocco"), 0600u);
    struct stat st_vecchio {};
    ASSERT_EQ(::fstat(vecchio, &st_vecchio), 0);
    EXPECT_EQ(st_vecchio.st_nlink, 0u) << "narrowed in place instead of replaced";
    ::close(vecchio);

    if (::geteuid() != 0) GTEST_SKIP() << "serve root per dare il file a un altro utente";
    for (const unsigned m : {0600u, 0644u}) {
        std::ofstream(dir / "altrui.blocco") << "";
        ASSERT_EQ(::chown((dir / "altrui.blocco").c_str(), 4321, 4321), 0);
        ASSERT_EQ(::chmod((dir / "altrui.blocco").c_str(), m), 0);
        auto altrui = file::blocca(dir / "altrui.blocco");
        ASSERT_TRUE(altrui) << altrui.error().testo();
        struct stat st {};
        ASSERT_EQ(::stat((dir / "altrui.blocco").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // A link in place of the lock file is never followed nor replaced.
    std::ofstream(dir / "bersaglio") << "";
    fs::create_symlink(dir / "bersaglio", dir / "collegato.blocco");
    EXPECT_FALSE(file::blocca(dir / "collegato.blocco"));
    EXPECT_EQ(fs::symlink_status(dir / "collegato.blocco").type(), fs::file_type::symlink);
}

// An older version left the lock file readable by everyone and another user holds a shared lock
// through a descriptor opened back then: the writer replaces the file and is not held up.
TEST(File, UnBloccoTenutoDaUnAltroUtenteSulVecchioFileNonFermaLoScrittore) {
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per avviare il figlio come un altro utente";
    CartellaProva dir;
    ASSERT_EQ(::chmod(dir.percorso().c_str(), 0755), 0);
    const auto blocco = dir / "identita.json.blocco";
    std::ofstream(blocco) << "";
    ASSERT_EQ(::chmod(blocco.c_str(), 0644), 0);

    int pronto[2];
    ASSERT_EQ(::pipe(pronto), 0);
    const pid_t figlio = ::fork();
    ASSERT_GE(figlio, 0);
    if (figlio == 0) {
        ::close(pronto[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::open(blocco.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(3);
        (void)!::write(pronto[1], "x", 1);
        for (;;) ::pause();
    }
    ::close(pronto[1]);
    char c = 0;
    ASSERT_EQ(::read(pronto[0], &c, 1), 1) << "il figlio non ha preso il blocco";
    ::close(pronto[0]);

    auto preso = file::prova_a_bloccare(blocco);
    ASSERT_TRUE(preso) << preso.error().testo();
    EXPECT_TRUE(*preso) << "the old descriptor still holds the writer";
    EXPECT_EQ(modo(blocco), 0600u);
    preso = std::optional<file::Blocco>{};
    auto b = file::blocca(blocco);
    EXPECT_TRUE(b) << b.error().testo();
    ::kill(figlio, SIGKILL);
    ::waitpid(figlio, nullptr, 0);
}

// A writer waits for a held lock only so long, then gives up with a clear error.
TEST(File, LAttesaDelBloccoHaUnLimite) {
    CartellaProva dir;
    auto primo = file::blocca(dir / "x.blocco");
    ASSERT_TRUE(primo);
    auto secondo = file::blocca(dir / "x.blocco", std::chrono::milliseconds(200));
    ASSERT_FALSE(secondo);
    EXPECT_EQ(secondo.error().codice(), 33);
    EXPECT_EQ(secondo.error().testo(), (dir / "x.blocco").string() + " è tenuto da un altro processo: ho aspettato 0.2 "
                                                                      "secondi e rinuncio");
    primo = std::unexpected(comune::Errore("lasciato"));
    EXPECT_TRUE(file::blocca(dir / "x.blocco", std::chrono::milliseconds(200)));
}

// Temporaries under unique names whose writer was killed go at the next write of the same file;
// a live writer's, another file's and names of another shape stay.
TEST(File, UnoScrittoreTogliGliAvanziDegliScrittoriMorti) {
    CartellaProva dir;
    const pid_t morto = ::fork();
    ASSERT_GE(morto, 0);
    if (morto == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(morto, nullptr, 0), morto);
    const auto vivo = static_cast<long>(::getpid());
    const auto nome = [](const char* forma, long pid) { return fmt::format(fmt::runtime(forma), pid); };
    const std::vector<std::string> via = {nome(".stato.json.{}-3-0badcafe.tmp", morto),
                                          nome("policy.toml.nuovo-{}-0-12345678", morto)};
    const std::vector<std::string> restano = {nome(".stato.json.{}-4-0badcafe.tmp", vivo),
                                              nome(".altro.json.{}-0-0badcafe.tmp", morto),
                                              nome(".stato.json.{}-0-0BADCAFE.tmp", morto),
                                              nome(".stato.json.{}-0-0badcafe.tmp.vecchio", morto),
                                              nome("policy.toml.nuovo-{}-0-123", morto)};
    for (const auto& n : via) std::ofstream(dir / n) << "avanzo";
    for (const auto& n : restano) std::ofstream(dir / n) << "avanzo";

    ASSERT_TRUE(file::sostituisci(dir / "stato.json", "{}"));
    ASSERT_TRUE(file::sostituisci(dir / "policy.toml", "mode = \"consent\"\n", {.prefisso = dir / "policy.toml.nuovo"}));
    for (const auto& n : via) EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const auto& n : restano) EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_EQ(file::processo_del_temporaneo(via[0], "stato.json"), static_cast<std::uint64_t>(morto));
    EXPECT_EQ(file::processo_del_temporaneo(via[1], "policy.toml", "policy.toml.nuovo"), static_cast<std::uint64_t>(morto));
}

// Once the new file is renamed in place, a folder that cannot be flushed (a writer that may write
// but not read the folder) is no failure: the caller learns that the content is in place and that
// its survival of a power cut is not confirmed.
TEST(File, UnaCartellaCheNonSiSvuotaNonFaFallireUnaSostituzioneAvvenuta) {
    if (::geteuid() != 0) GTEST_SKIP() << "serve root per avviare il figlio come un altro utente";
    CartellaProva dir;
    ASSERT_EQ(::chmod(dir.percorso().c_str(), 0755), 0);
    fs::create_directories(dir / "dati");
    ASSERT_EQ(::chmod((dir / "dati").c_str(), 0333), 0);
    const auto dest = dir / "dati" / "stato.json";
    std::ofstream(dest) << "vecchio";
    ASSERT_EQ(::chmod(dest.c_str(), 0666), 0);

    int uscita[2];
    ASSERT_EQ(::pipe(uscita), 0);
    const pid_t figlio = ::fork();
    ASSERT_GE(figlio, 0);
    if (figlio == 0) {
        ::close(uscita[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const auto r = file::sostituisci_con_esito(dest, "nuovo");
        const std::string detto = !r ? "fallita: " + r.error().testo()
                                  : r->non_confermato ? r->non_confermato->testo()
                                                      : "confermata";
        (void)!::write(uscita[1], detto.data(), detto.size());
        const bool semplice = file::sostituisci(dest, "nuovo").has_value();
        ::_exit(semplice ? 0 : 1);
    }
    ::close(uscita[1]);
    std::string detto;
    char buf[512];
    for (ssize_t n; (n = ::read(uscita[0], buf, sizeof buf)) > 0;) detto.append(buf, static_cast<std::size_t>(n));
    ::close(uscita[0]);
    int stato = 0;
    ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
    EXPECT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0) << "the plain replacement reported a failure";
    EXPECT_EQ(detto, dest.string() + " sostituito, ma non confermato su disco: apro la cartella " +
                         (dir / "dati").string() + ": Accesso negato. (os error 5)");
    EXPECT_EQ(leggi(dest), "nuovo");
}

// A walk goes through the open folder: a subfolder swapped for a link after the folder was opened
// is not entered, and the link is what gets removed.
TEST(File, UnaCartellaScambiataConUnCollegamentoNonVieneAttraversata) {
    CartellaProva dir;
    fs::create_directories(dir / "dati" / "sotto");
    fs::create_directories(dir / "altrove");
    std::ofstream(dir / "altrove" / "prezioso") << "x";
    auto dati = file::Cartella::apri(dir / "dati");
    ASSERT_TRUE(dati);
    fs::remove(dir / "dati" / "sotto");
    fs::create_directory_symlink(dir / "altrove", dir / "dati" / "sotto");
    EXPECT_FALSE(dati->apri_figlia("sotto"));
    auto voci = dati->voci();
    ASSERT_TRUE(voci);
    ASSERT_EQ(voci->size(), 1u);
    EXPECT_EQ(voci->front().info.tipo, file::Tipo::Collegamento);
    ASSERT_TRUE(dati->togli("sotto", false));
    EXPECT_TRUE(fs::exists(dir / "altrove" / "prezioso"));
    EXPECT_FALSE(file::Cartella::apri(dir / "link-inesistente"));
}

// Whatever lies at a product file's name, the one reader answers at once, with an error, and
// without taking more memory than the limit allows.
TEST(File, IlLettoreRifiutaCioCheNonEUnFilePiccoloERegolare) {
    CartellaProva dir;
    const fs::path cartella = dir / "cartella";
    fs::create_directory(cartella);
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path presa = dir / "presa";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un indirizzo{};
    indirizzo.sun_family = AF_UNIX;
    std::snprintf(indirizzo.sun_path, sizeof indirizzo.sun_path, "%s", presa.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&indirizzo), sizeof indirizzo), 0);
    const fs::path anello = dir / "anello";
    fs::create_symlink(anello, anello);
    const fs::path enorme = dir / "enorme";
    {
        // 8 GB that take no disk: the reader must not reserve or read them.
        const int fd = ::open(enorme.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(::ftruncate(fd, 8LL << 30), 0);
        ::close(fd);
    }
    const fs::path collegamento = dir / "collegamento";
    std::ofstream(dir / "bersaglio") << "x";
    fs::create_symlink(dir / "bersaglio", collegamento);

    struct Caso {
        std::string nome;
        std::function<comune::Risultato<std::string>()> leggi;
        std::optional<int> codice;
        std::string testo;
    };
    const std::vector<Caso> casi = {
        {"una cartella", [&] { return file::leggi(cartella, 1024); }, comune::ERRORE_E_UNA_CARTELLA, ""},
        {"una FIFO senza scrittore", [&] { return file::leggi(fifo, 1024); }, comune::ERRORE_PARAMETRO, "non è un file regolare"},
        {"una presa", [&] { return file::leggi(presa, 1024); }, comune::ERRORE_PARAMETRO, "non è un file regolare"},
        {"un dispositivo", [&] { return file::leggi("/dev/zero", 1024); }, comune::ERRORE_PARAMETRO, "non è un file regolare"},
        {"un anello di collegamenti", [&] { return file::leggi(anello, 1024); }, comune::ERRORE_NOME_IRRISOLVIBILE, ""},
        {"oltre il limite", [&] { return file::leggi(enorme, 1024 * 1024); }, comune::ERRORE_PARAMETRO, "è più grande di 1048576 byte"},
        {"un collegamento dove non si seguono", [&] { return file::leggi(collegamento, 1024, file::Collegamenti::Rifiuta); },
         comune::ERRORE_NOME_IRRISOLVIBILE, ""},
        // The kernel refuses to read this one at offset 0: a failed read is an error, not a short file.
        {"una lettura che fallisce", [&] { return file::leggi("/proc/self/mem", 1024); }, std::nullopt, "EIO"},
        {"una lettura di sistema che fallisce", [&] { return file::leggi_di_sistema("/proc/self/mem", 1024); }, std::nullopt, "EIO"},
        {"una FIFO nella coda", [&] { return file::leggi_coda(fifo, 400); }, comune::ERRORE_PARAMETRO, "non è un file regolare"},
        // Writing has the same rule: a FIFO nobody reads would hold the writer for ever.
        {"una FIFO da scrivere", [&]() -> comune::Risultato<std::string> {
             auto d = file::apri_per_scrivere(fifo, 0600, file::Apertura::Accoda);
             if (!d) return std::unexpected(d.error());
             return std::string();
         }, comune::ERRORE_PARAMETRO, "non è un file regolare"},
    };
    rusage prima{};
    ::getrusage(RUSAGE_SELF, &prima);
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        auto esito = std::async(std::launch::async, caso.leggi);
        // A wait here is the fault itself; the bound only keeps the suite from hanging on it.
        ASSERT_EQ(esito.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto letto = esito.get();
        ASSERT_FALSE(letto.has_value());
        if (caso.codice) {
            EXPECT_EQ(letto.error().codice(), caso.codice) << letto.error().testo();
        }
        EXPECT_NE(letto.error().testo().find(caso.testo), std::string::npos) << letto.error().testo();
    }
    rusage dopo{};
    ::getrusage(RUSAGE_SELF, &dopo);
    EXPECT_LT(dopo.ru_maxrss - prima.ru_maxrss, 64 * 1024) << "kB in più";
    ::close(s);
    // The link is followed where the caller allows it, and a file at the limit is read whole.
    EXPECT_EQ(file::leggi(collegamento, 1).value_or("?"), "x");
}

TEST(File, LaCodaSiLeggeDallaFine) {
    CartellaProva dir;
    const fs::path registro = dir / "registro";
    {
        const int fd = ::open(registro.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
        ASSERT_EQ(::pwrite(fd, "fine", 4, (1LL << 30) - 4), 4);
        ::close(fd);
    }
    rusage prima{};
    ::getrusage(RUSAGE_SELF, &prima);
    const auto coda = file::leggi_coda(registro, 10);
    ASSERT_TRUE(coda) << coda.error().testo();
    EXPECT_EQ(*coda, std::string(6, '\0') + "fine");
    rusage dopo{};
    ::getrusage(RUSAGE_SELF, &dopo);
    EXPECT_LT(dopo.ru_maxrss - prima.ru_maxrss, 64 * 1024) << "kB in più";
    // A file shorter than the tail asked is read whole.
    std::ofstream(dir / "corto") << "abc";
    EXPECT_EQ(file::leggi_coda(dir / "corto", 400).value_or("?"), "abc");
    // And a process file, which has no size, through its own reader.
    const auto stato = file::leggi_di_sistema("/proc/self/status", 1 << 20);
    ASSERT_TRUE(stato) << stato.error().testo();
    EXPECT_NE(stato->find("Pid:"), std::string::npos);
}
