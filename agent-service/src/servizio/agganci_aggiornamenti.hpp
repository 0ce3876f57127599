#pragma once
// The update side of the service loop: its state, owned by the loop's task alone.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <cloud_link/http.hpp>
#include <piattaforma/cambi_cartella.hpp>
#include <tolva_agent/aggiornamenti/giro.hpp>

namespace tolva_agent::servizio {

struct StatoAggiornamenti {
    using Istante = std::chrono::steady_clock::time_point;
    std::shared_ptr<const aggiornamenti::ClientAggiornamenti> client;
    std::shared_ptr<cloud_link::http::ClientHttp> http;  // empty: no round in this run
    std::optional<Istante> completato_dal;
    Istante prossimo_tick{};
    std::optional<Istante> prossimo_giro;
    std::optional<std::shared_future<aggiornamenti::EsitoGiro>> giro_in_corso;
    std::optional<aggiornamenti::DaInstallare> installazione_pronta;
    std::optional<Istante> pronta_dal;
    std::optional<Istante> prossimo_tentativo;
    bool riapertura_da_fare = false;
    // The cause last said of an ultimo.json that does not read: the tick says it once.
    std::string ultimo_illeggibile;
    // The update folder's watch: what other programs leave there (the watchdog's outcome, the
    // command line's update-now marker) rings the loop, which then waits for nothing else but
    // deadlines. Without it the tick comes every period.
    std::unique_ptr<piattaforma::cambi_cartella::Osservatore> osservatore;
    std::shared_ptr<std::atomic<bool>> cartella_cambiata = std::make_shared<std::atomic<bool>>(false);
};

struct StatoCiclo;

// The waiting rule: the code to wait with ("sessione_in_corso", "consenso_in_attesa"), or nothing
// when the install may start now.
std::optional<std::string_view> codice_attesa(const StatoCiclo& s);

}  // namespace tolva_agent::servizio
