/*
 * Gives each test a fresh temporary root, points TOLVA_PIATTAFORMA at its piattaforma subfolder
 * and names a dati subfolder without creating it. It also sends log events at debug and above into
 * an in-memory layer. TearDown restores an info filter with no layers and deletes the whole root.
 */
#pragma once
// A temporary folder for the layer's keys and the data folder, and the log kept in memory.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <comune/registro.hpp>

class ConCartelle : public ::testing::Test {
protected:
    void SetUp() override {
        char modello[] = "/tmp/identita-XXXXXX";
        radice_ = ::mkdtemp(modello);
        ::setenv("TOLVA_PIATTAFORMA", (radice_ / "piattaforma").c_str(), 1);
        dati_ = radice_ / "dati";
        log_ = std::make_shared<comune::registro::StratoMemoria>();
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("debug"), {log_});
    }
    void TearDown() override {
        comune::registro::installa_per_prove(comune::registro::Filtro::da_livello("info"), {});
        std::filesystem::remove_all(radice_);
    }

    std::filesystem::path radice_;
    std::filesystem::path dati_;
    std::shared_ptr<comune::registro::StratoMemoria> log_;
};
