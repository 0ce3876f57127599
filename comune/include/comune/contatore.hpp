#pragma once
// A counter for events that can repeat many times a second: a line is due for the first event and
// then at most once per interval, with the events since the last line and since the start.
// Shared by the service and the lab server.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace comune {

struct Contatore {
    using Istante = std::chrono::steady_clock::time_point;

    std::optional<Istante> ultimo;  // when the last line was due
    std::uint64_t totale = 0;
    std::uint64_t dall_ultimo = 0;
    std::chrono::nanoseconds intervallo = std::chrono::seconds(5);

    Contatore() = default;
    explicit Contatore(std::chrono::nanoseconds i) : intervallo(i) {}

    // (events since the last line, this call's included; events since the start) when a line is due.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> conta(std::uint64_t n, Istante adesso) {
        totale += n;
        dall_ultimo += n;
        if (ultimo) {
            // A clock read earlier than the last line counts as no time passed.
            const auto trascorso = adesso > *ultimo ? adesso - *ultimo : Istante::duration::zero();
            if (trascorso < intervallo) return std::nullopt;
        }
        ultimo = adesso;
        const std::pair coppia{dall_ultimo, totale};
        dall_ultimo = 0;
        return coppia;
    }
};

}  // namespace comune
