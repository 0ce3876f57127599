#pragma once
// Test support of the update client: a temporary machine (data folder, layer, registry, system
// folder), the captured log, a release key and the HTTPS release double, and a client built for them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <aggiornamenti_core/tempo.hpp>
#include <cartella_prova.hpp>
#include <cloud_link/http.hpp>
#include <comune/registro.hpp>
#include <rilasci/firma.hpp>
#include <rilasci/server.hpp>
#include <tolva_agent/aggiornamenti/client.hpp>

namespace prova_agg {

namespace fs = std::filesystem;

inline std::string leggi(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void scrivi(const fs::path& p, std::string_view testo) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << testo;
}

// Everything a machine-level test of the update client needs, in one temporary folder.
class Macchina : public ::testing::Test {
protected:
    CartellaProva cartella;
    fs::path dati = cartella.percorso() / "ProgramData" / "Tolva Darevuv";
    std::shared_ptr<comune::registro::StratoMemoria> log = std::make_shared<comune::registro::StratoMemoria>();
    rilasci::ChiaveRilasci chiave{"rilasci-prova-1"};

    void SetUp() override {
        ::setenv("ProgramData", (cartella.percorso() / "ProgramData").c_str(), 1);
        ::setenv("TOLVA_PIATTAFORMA", (cartella.percorso() / "piattaforma").c_str(), 1);
        ::setenv("TOLVA_REGISTRO", (cartella.percorso() / "registro").c_str(), 1);
        ::setenv("SystemRoot", (cartella.percorso() / "Windows").c_str(), 1);
        ::setenv("TOLVA_PIPE_DIR", (cartella.percorso() / "pipe").c_str(), 1);
        fs::create_directories(dati);
        fs::create_directories(cartella.percorso() / "pipe");
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("debug"), {log});
    }
    void TearDown() override { comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {}); }

    // A client as costruisci_client would build it, with this test's release key.
    tolva_agent::aggiornamenti::ClientAggiornamenti client(const std::string& api) {
        tolva_agent::aggiornamenti::ClientAggiornamenti c;
        c.cartella_dati = dati;
        c.api = api;
        c.versione = "1.0.47";
        c.firmatario_atteso = "Tolva Darevuv Prova";
        c.chiave_rollout = "pc-di-prova";
        c.chiavi = tolva_agent::aggiornamenti::chiavi_da_testo(chiave.jwks());
        c.windows = {10, 0, 19045};
        return c;
    }

    std::uint64_t adesso() const { return aggiornamenti_core::ora_s(); }
};

// The update client's HTTPS client, trusting the double's authority.
inline std::shared_ptr<cloud_link::http::ClientHttp> http_per(const rilasci::RilasciFinti& doppio) {
    auto c = cloud_link::http::radici_tls(doppio.ca_pem());
    EXPECT_TRUE(c) << c.error().testo();
    return *c;
}

}  // namespace prova_agg
