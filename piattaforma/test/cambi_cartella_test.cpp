/*
 * Tests a watcher that runs on an asio io_context and calls a callback when named entries directly
 * inside a folder change. The fixture creates the folder and runs io_.run on its own thread, kept
 * alive by a work guard, and the callback counts into an atomic. TearDown drops the guard so run
 * returns and the thread can be joined. Each test makes a change and then waits for the count to
 * reach an exact value, pausing a little longer so an extra report shows.
 */
#include <piattaforma/cambi_cartella.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cartella_prova.hpp>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace cc = piattaforma::cambi_cartella;
using namespace std::chrono_literals;

class CambiCartella : public ::testing::Test {
protected:
    void SetUp() override {
        cartella_ = radice() / "osservata";
        fs::create_directories(cartella_);
        filo_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // Releasing the guard lets run() return once pending work is done; without this the join
        // would wait for ever.
        lavoro_.reset();
        filo_.join();
    }
    const fs::path& radice() const { return radice_.percorso(); }

    std::unique_ptr<cc::Osservatore> osserva(std::vector<std::string> nomi) {
        // The callback runs on the io thread while the test thread reads the count, hence the
        // atomic.
        auto o = cc::Osservatore::avvia(io_.get_executor(), cartella_, std::move(nomi), [this] { ++cambi_; });
        EXPECT_TRUE(o) << o.error().testo();
        // On failure the EXPECT records the error text and a null watcher is returned.
        return o ? std::move(*o) : nullptr;
    }

    // Waits for the count to reach `n`; then a moment more, so that a report too many shows.
    bool cambi_diventano(int n) {
        const auto fine = std::chrono::steady_clock::now() + 10s;
        while (cambi_ < n && std::chrono::steady_clock::now() < fine) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
        return cambi_ == n;
    }

    void scrivi(const fs::path& p) { std::ofstream(p) << "x"; }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> lavoro_ = asio::make_work_guard(io_);
    std::thread filo_;
    CartellaProva radice_;
    fs::path cartella_;
    std::atomic<int> cambi_ = 0;
};

TEST_F(CambiCartella, OgniModoDiCambiareUnFileNominatoVieneRiportato) {
    auto o = osserva({"identita.json", "adesso"});
    // Created outside the watched folder so a later rename can bring it in.
    scrivi(radice() / "fuori");
    struct Caso {
        const char* come;
        std::function<void()> fai;
    };
    const Caso casi[] = {
        {"scritto e chiuso", [&] { scrivi(cartella_ / "adesso"); }},
        {"rinominato dentro", [&] {
             scrivi(cartella_ / "identita.json.nuovo");
             fs::rename(cartella_ / "identita.json.nuovo", cartella_ / "identita.json");
         }},
        {"diritti cambiati", [&] { fs::permissions(cartella_ / "identita.json", fs::perms::owner_read); }},
        {"spostato fuori", [&] { fs::rename(cartella_ / "identita.json", radice() / "via"); }},
        {"portato dentro da fuori", [&] { fs::rename(radice() / "fuori", cartella_ / "identita.json"); }},
        {"tolto", [&] { fs::remove(cartella_ / "adesso"); }},
    };
    int attesi = 0;
    for (const auto& c : casi) {
        c.fai();
        EXPECT_TRUE(cambi_diventano(++attesi)) << c.come << ": " << cambi_;
        // Takes the actual count, so an extra report fails only its own case and not every case
        // that follows.
        attesi = cambi_;
    }
    EXPECT_TRUE(o->attivo());
}

TEST_F(CambiCartella, GliAltriNomiNonSveglianoNessuno) {
    auto o = osserva({"adesso"});
    // None of these is "adesso" directly in the folder: one has another name, one adds a suffix,
    // one sits in a subfolder.
    scrivi(cartella_ / "stato.json");
    scrivi(cartella_ / "adesso.tmp");
    fs::create_directories(cartella_ / "scaricati");
    scrivi(cartella_ / "scaricati" / "adesso");
    EXPECT_TRUE(cambi_diventano(0)) << cambi_;
    // Without names every entry counts.
    auto tutti = osserva({});
    scrivi(cartella_ / "stato.json");
    // Both watchers share the counter, but the first ignores stato.json, so the single report
    // comes from tutti.
    EXPECT_TRUE(cambi_diventano(1)) << cambi_;
}

TEST_F(CambiCartella, UnaCartellaToltaVieneDettaUnaVoltaEPoiNienteDiPiu) {
    auto o = osserva({"adesso"});
    fs::remove_all(cartella_);
    // Removing the folder is reported once and leaves the watcher inactive. A folder recreated at
    // the same path is not watched again.
    EXPECT_TRUE(cambi_diventano(1)) << cambi_;
    EXPECT_FALSE(o->attivo());
    fs::create_directories(cartella_);
    scrivi(cartella_ / "adesso");
    EXPECT_TRUE(cambi_diventano(1)) << cambi_;
}

TEST_F(CambiCartella, DopoLaFineNessunCambioArrivaEUnaCartellaCheNonCeEUnErrore) {
    auto o = osserva({"adesso"});
    // Once the watcher is destroyed, no callback arrives.
    o.reset();
    scrivi(cartella_ / "adesso");
    EXPECT_TRUE(cambi_diventano(0)) << cambi_;
    // Starting on a missing folder fails, and the error text names the folder.
    auto mancante = cc::Osservatore::avvia(io_.get_executor(), radice() / "manca", {}, [] {});
    ASSERT_FALSE(mancante);
    EXPECT_NE(mancante.error().testo().find("manca"), std::string::npos) << mancante.error().testo();
}

}  // namespace
