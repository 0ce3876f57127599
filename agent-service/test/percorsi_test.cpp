/*
 * Checks that the data folder comes from the ProgramData environment variable, with a fixed folder
 * name appended, and falls back to /var/lib when the variable is unset. It also checks that each
 * policy, telemetry, outbox, socket, marker and log path is a fixed name under the folder passed
 * in.
 */
#include <tolva_agent/policy/percorsi.hpp>

#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace tolva_agent;

TEST(Percorsi, CartellaDatiENomiDelleVoci) {
    ::setenv("ProgramData", "/tmp/dati di prova", 1);
    const fs::path d = percorsi::cartella_dati();
    EXPECT_EQ(d, fs::path("/tmp/dati di prova/Tolva Darevuv"));
    EXPECT_EQ(percorsi::policy(d), d / "policy.toml");
    EXPECT_EQ(percorsi::telemetria_toml(d), d / "telemetria.toml");
    EXPECT_EQ(percorsi::telemetria(d), d / "telemetria");
    EXPECT_EQ(percorsi::outbox(d), d / "telemetria" / "outbox");
    EXPECT_EQ(percorsi::crash_sock(d), d / "telemetria" / "crash.sock");
    EXPECT_EQ(percorsi::verifica_fatta(d), d / "verifica-fatta");
    EXPECT_EQ(percorsi::log(d), d / "log");
}

// C:\ProgramData stands for /var/lib here.
TEST(Percorsi, SenzaProgramDataValeLaCartellaDelSistema) {
    ::unsetenv("ProgramData");
    EXPECT_EQ(percorsi::cartella_dati(), fs::path("/var/lib/Tolva Darevuv"));
}

}  // namespace
