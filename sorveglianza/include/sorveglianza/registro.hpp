#pragma once
// The watchdog's own log, sorveglianza.log in the update folder: one UTC-stamped line per message,
// echoed to standard error, kept below about 1 MiB by dropping its older half. Never fails.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace sorveglia {

inline constexpr std::uintmax_t LIMITE_REGISTRO = 1'048'576;

class Registro {
public:
    // `orologio` gives milliseconds since the epoch (the system clock unless a test sets another).
    Registro(std::filesystem::path percorso, bool eco, std::function<std::uint64_t()> orologio = {});

    void scrivi(std::string_view messaggio) const;
    const std::filesystem::path& percorso() const { return percorso_; }

private:
    std::filesystem::path percorso_;
    bool eco_;
    std::function<std::uint64_t()> orologio_;
};

}  // namespace sorveglia
