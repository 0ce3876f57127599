#pragma once
// A rate-limited event counter: decides when a repeated event is due a log line again and gives
// the two numbers that line carries. Owned by one user, or kept under its owner's lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace signaling_dev {

class Contatore {
public:
    using Istante = std::chrono::steady_clock::time_point;

    explicit Contatore(std::chrono::nanoseconds intervallo) : intervallo_(intervallo) {}

    // Counts `n` events at `adesso`. When a line is due (the first call, or a whole interval since
    // the last line) returns (events since the previous line including these, total).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> conta(std::uint64_t n, Istante adesso);

private:
    std::optional<Istante> ultimo_;
    std::uint64_t totale_ = 0;
    std::uint64_t dall_ultimo_ = 0;
    std::chrono::nanoseconds intervallo_;
};

}  // namespace signaling_dev
