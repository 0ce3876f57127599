// The service queries and start as the watchdog uses them, on a service registered with the layer.
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include <piattaforma/servizi.hpp>

#include "pacchetti_prova.hpp"

namespace {

namespace srv = piattaforma::servizi;

TEST(Servizi, RegistratoFermoAvviatoEFinito) {
    prova::RadiceProva radice;
    if (!std::filesystem::is_directory("/run/systemd/system")) {
        EXPECT_EQ(srv::interroga("tolva-agent").error().codice(), srv::ERROR_SERVICE_DOES_NOT_EXIST);
        EXPECT_EQ(srv::avvia("tolva-agent").error().codice(), srv::ERROR_SERVICE_DOES_NOT_EXIST);
    }
    ASSERT_TRUE(srv::registra("tolva-agent", "/bin/sleep", {"60"}));
    auto stato = srv::interroga("tolva-agent");
    ASSERT_TRUE(stato);
    EXPECT_EQ(stato->stato, srv::SERVICE_STOPPED);
    EXPECT_EQ(stato->pid, 0u);

    ASSERT_TRUE(srv::avvia("tolva-agent"));
    stato = srv::interroga("tolva-agent");
    ASSERT_TRUE(stato);
    EXPECT_EQ(stato->stato, srv::SERVICE_RUNNING);
    ASSERT_NE(stato->pid, 0u);
    EXPECT_EQ(srv::avvia("tolva-agent").error().codice(), srv::ERROR_SERVICE_ALREADY_RUNNING);

    // A service whose process ended (and was reaped or not) reads as stopped.
    const pid_t pid = static_cast<pid_t>(stato->pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    stato = srv::interroga("tolva-agent");
    ASSERT_TRUE(stato);
    EXPECT_EQ(stato->stato, srv::SERVICE_STOPPED);
}

// A stop waits until the process is gone; one that ignores the request outlives the limit.
TEST(Servizi, FermaEAspetta) {
    prova::RadiceProva radice;
    ASSERT_TRUE(srv::registra("prova-ferma", "/bin/sleep", {"60"}));
    EXPECT_EQ(srv::ferma("prova-ferma", std::chrono::seconds(5)).error().codice(), srv::ERROR_SERVICE_NOT_ACTIVE);
    ASSERT_TRUE(srv::avvia("prova-ferma"));
    ASSERT_TRUE(srv::ferma("prova-ferma", std::chrono::seconds(30)));
    EXPECT_EQ(srv::interroga("prova-ferma")->stato, srv::SERVICE_STOPPED);

    // An ignored SIGTERM is inherited through exec: the program never stops on request.
    const auto pronto = radice.percorso() / "pronto";
    ASSERT_TRUE(srv::registra("prova-ferma", "/bin/sh", {"-c", "trap '' TERM; : > '" + pronto.string() + "'; exec sleep 60"}));
    ASSERT_TRUE(srv::avvia("prova-ferma"));
    const auto pid = static_cast<pid_t>(srv::interroga("prova-ferma")->pid);
    for (int i = 0; i < 3000 && !std::filesystem::exists(pronto); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(srv::ferma("prova-ferma", std::chrono::milliseconds(300)).error().codice(), srv::ERROR_SERVICE_REQUEST_TIMEOUT);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
