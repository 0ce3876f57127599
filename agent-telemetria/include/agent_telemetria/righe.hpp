#pragma once
// Captured log lines, the batches stored in the outbox and the body of POST /v1/logs.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <comune/errore.hpp>

#include <agent_telemetria/configurazione.hpp>

namespace agent_telemetria {

using Json = nlohmann::json;  // objects keep their keys in byte order

struct Riga {
    std::uint64_t ts_ms = 0;
    std::string level;   // "info", "warn", "error"
    std::string target;
    std::string msg;
    Json fields = Json::object();
};

struct LottoSuDisco {
    std::string process;
    std::vector<Riga> entries;
};

namespace layer {
// Milliseconds since the Unix epoch, truncated; 0 before it.
std::uint64_t ora_ms();
}  // namespace layer

namespace righe {

// "YYYY-MM-DDTHH:MM:SS.mmmZ", clamped at the last millisecond of 9999-12-31.
std::string ts_iso(std::uint64_t ms);

// The stored form: compact, "process" then "entries", each line ts_ms, level, target, msg, fields.
std::string testo_lotto(std::string_view process, std::span<const Riga> righe);
std::string testo_lotto(const LottoSuDisco& lotto);
// Any key order; unknown keys skipped; every declared key required once and of its type.
comune::Risultato<LottoSuDisco> leggi_lotto(std::string_view testo);

Json voci_per_backend(std::span<const Riga> righe);
Json corpo_logs(std::string_view process, std::span<const Riga> righe, const ConfigTelemetria& config);

}  // namespace righe
}  // namespace agent_telemetria
