#pragma once
// The update side of the service loop: its state, owned by the loop's task alone.
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <cloud_link/http.hpp>
#include <tolva_agent/aggiornamenti_giro.hpp>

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
};

}  // namespace tolva_agent::servizio
