// "Someone at the console" from the stand-in variable: an active session, unlocked, with a user.
#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <piattaforma/sessioni.hpp>

namespace {

namespace ss = piattaforma::sessioni;

TEST(Sessioni, QualcunoAllaConsoleSoloSeAttivaSbloccataEConUnUtente) {
    const struct {
        const char* valore;
        bool qualcuno;
        bool bloccata;
    } casi[] = {
        {"3:1000", true, false},
        {"3:1000:bloccata", false, true},
        {"3:0:bloccata", false, true},
        {"3:", false, false},  // the sign-in screen
        {"nessuna", false, false},
    };
    const char* prima = ::getenv("TOLVA_SESSIONE_CONSOLE");
    const std::optional<std::string> vecchio = prima ? std::optional<std::string>(prima) : std::nullopt;
    for (const auto& c : casi) {
        ::setenv("TOLVA_SESSIONE_CONSOLE", c.valore, 1);
        EXPECT_EQ(ss::qualcuno_alla_console(), c.qualcuno) << c.valore;
        EXPECT_EQ(ss::bloccata(3), c.bloccata) << c.valore;
    }
    // The lock belongs to the console session only.
    ::setenv("TOLVA_SESSIONE_CONSOLE", "3:1000:bloccata", 1);
    EXPECT_FALSE(ss::bloccata(4));
    EXPECT_EQ(ss::sessione_console(), 3u);
    EXPECT_EQ(*ss::utente_della_sessione(3), 1000u);
    if (vecchio) ::setenv("TOLVA_SESSIONE_CONSOLE", vecchio->c_str(), 1);
    else ::unsetenv("TOLVA_SESSIONE_CONSOLE");
}

}  // namespace
