/*
 * Tests the file replacement that first writes the new content to a temporary beside the
 * destination. The temporary is by default the name plus ".nuovo", or a path the caller chooses.
 * The tests check the final content, that no temporary is left behind, and that failures carry the
 * step they happened in as context.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <comune/file_atomico.hpp>

#include "cartella_prova.hpp"

namespace fs = std::filesystem;

namespace {

std::string leggi(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(FileAtomico, SostituisceEToglieIlTemporaneo) {
    CartellaProva dir;
    const auto dest = dir / "stato.json";
    ASSERT_TRUE(comune::sostituisci_file(dest, "primo"));
    ASSERT_TRUE(comune::sostituisci_file(dest, "secondo", dir / "stato.tmp"));
    EXPECT_EQ(leggi(dest), "secondo");
    EXPECT_FALSE(fs::exists(dir / "stato.json.nuovo"));
    EXPECT_FALSE(fs::exists(dir / "stato.tmp"));
}

// The write dies midway (the file-size limit stops it after 1 KiB): the old file must stay whole
// and no temporary may be left behind.
TEST(FileAtomico, UnaScritturaCheFallisceAMetaLasciaIntattoIlVecchio) {
    CartellaProva dir;
    const auto dest = dir / "policy.toml";
    ASSERT_TRUE(comune::sostituisci_file(dest, "mode = \"consent\"\n"));

    // The write runs in a forked child so that the file-size limit and the ignored signal never
    // touch the test process.
    const pid_t figlio = fork();
    ASSERT_GE(figlio, 0);
    if (figlio == 0) {
        // At the size limit SIGXFSZ would kill the child; ignoring it makes the write fail with an
        // error instead.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limite{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limite);
        const auto r = comune::sostituisci_file(dest, std::string(64 * 1024, 'x'));
        const bool contesto_giusto = !r && r.error().testo().starts_with("scrivo ");
        // _exit skips the framework's exit handlers in the forked copy; the exit status alone
        // tells the parent whether the failure carried the "scrivo" context.
        _exit(contesto_giusto ? 0 : 1);
    }
    int stato = 0;
    waitpid(figlio, &stato, 0);
    ASSERT_TRUE(WIFEXITED(stato));
    EXPECT_EQ(WEXITSTATUS(stato), 0) << "la scrittura doveva fallire con il contesto \"scrivo ...\"";
    EXPECT_EQ(leggi(dest), "mode = \"consent\"\n");
    EXPECT_FALSE(fs::exists(dir / "policy.toml.nuovo"));
}

TEST(FileAtomico, CartellaMancanteDaUnErroreConContesto) {
    // The directory is missing, so creating the temporary fails first; the message names the
    // ".nuovo" path and the text for code 2.
    const auto r = comune::sostituisci_file("/tmp/tolva-non-esiste-davvero/x.json", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().testo(),
              "creo /tmp/tolva-non-esiste-davvero/x.json.nuovo: Impossibile trovare il file specificato. (os error 2)");
}
