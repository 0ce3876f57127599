// tolva-connect whose log cannot be opened (a FIFO, a folder, a link at its name): it says so on
// standard error, does not wait on it, and leaves a link's target untouched.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "banco.hpp"

namespace {

namespace fs = std::filesystem;

// Each case puts something at the log path that cannot be opened as a regular file, runs the real
// binary, and expects a message on its output within the time limit.
TEST(RegistroApp, UnRegistroCheNonSiApreLoDiceSuStandardError) {
    // Each preparer gets the log path and an outside file. Only the link case uses the second, by
    // pointing the log name at it.
    const std::vector<std::pair<const char*, void (*)(const fs::path&, const fs::path&)>> casi = {
        {"FIFO", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
        {"cartella", [](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
        {"collegamento", [](const fs::path& log, const fs::path& fuori) { fs::create_symlink(fuori, log); }},
    };
    for (const auto& [nome, prepara] : casi) {
        // Labels every assertion failure in this iteration with the case name.
        SCOPED_TRACE(nome);
        banco::Cartelle cartelle;
        const auto utente = cartelle.radice() / "utente";
        // The expected message names this exact path. It must therefore match where the program
        // looks, given LOCALAPPDATA set to utente.
        const auto log = utente / "Tolva Darevuv" / "log" / "tolva-darevuv.log";
        const auto fuori = cartelle.radice() / "fuori.txt";
        // This content is read back at the end to show that a link's target was not written to.
        banco::scrivi(fuori, "di un altro\n");
        fs::create_directories(log.parent_path());
        prepara(log, fuori);
        const auto uscita = cartelle.radice() / "uscita.txt";
        // DISPLAY and WAYLAND_DISPLAY are emptied and GDK_BACKEND is forced to x11, so the child
        // has no graphical session to reach. Its standard output and error go to uscita.
        piattaforma::processo::Comando comando{.programma = banco::cartella_bin() / "tolva-connect",
                                              .argomenti = {},
                                              .uscita = uscita,
                                              .ambiente_in_piu = {{"LOCALAPPDATA", utente.string()},
                                                                  {"XDG_RUNTIME_DIR", cartelle.runtime().string()},
                                                                  {"DISPLAY", ""},
                                                                  {"WAYLAND_DISPLAY", ""},
                                                                  {"GDK_BACKEND", "x11"}},
                                              .utente = std::nullopt,
                                              .nuovo_gruppo = false};
        // The 60 s limit bounds a child that would otherwise stay blocked, for example on the
        // FIFO.
        auto fine = piattaforma::processo::esegui_e_aspetta(comando, std::chrono::seconds(60), std::chrono::milliseconds(10));
        // fine must hold a value, and that value must be true. An empty result is reported as not
        // finishing in time.
        ASSERT_TRUE(fine && *fine) << "non è finito in tempo";
        const auto detto = banco::leggi(uscita);
        // Only the text up to the opening parenthesis is fixed. What follows it varies by case and
        // is not checked.
        EXPECT_NE(detto.find("Tolva Darevuv: il registro non parte: " + log.string() + " non si apre ("), std::string::npos)
            << detto;
        EXPECT_EQ(banco::leggi(fuori), "di un altro\n");
    }
}

}  // namespace
