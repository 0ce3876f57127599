// The file layer: replacement through an exclusive temporary, modes whatever the umask, links
// never followed where the path is protected, owner-only lock files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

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

// A lock file is its owner's only: made 0600 when found wider, refused when another user owns it.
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
    ASSERT_TRUE(file::blocca(dir / "largo.blocco"));
    EXPECT_EQ(modo(dir / "largo.blocco"), 0600u);

    if (::geteuid() != 0) GTEST_SKIP() << "serve root per dare il file a un altro utente";
    std::ofstream(dir / "altrui.blocco") << "";
    ASSERT_EQ(::chown((dir / "altrui.blocco").c_str(), 4321, 4321), 0);
    auto altrui = file::blocca(dir / "altrui.blocco");
    ASSERT_FALSE(altrui);
    EXPECT_EQ(altrui.error().codice(), 5);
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
