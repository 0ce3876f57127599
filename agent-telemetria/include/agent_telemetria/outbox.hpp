#pragma once
// The telemetry outbox: batch files ("lotto-...json", written as ".parziale" first) and crash
// folders ("crash-...", finished when they hold "pronto"), named by time, process id and sequence.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <comune/errore.hpp>

#include <agent_telemetria/righe.hpp>

namespace agent_telemetria {

// A crash record, stored as meta.json.
struct SchedaCrash {
    std::uint64_t ts_ms = 0;
    std::string process;
    std::string kind;  // "panic", "minidump", "minidump-fallito", or what another process sends
    Json meta = Json::object();
};

namespace outbox {

using comune::Risultato;

class Outbox {
public:
    explicit Outbox(std::filesystem::path cartella);

    const std::filesystem::path& cartella() const { return cartella_; }
    // The folder as a C string, for the crash handler that may not allocate.
    const char* cartella_c() const { return cartella_c_.c_str(); }

    // The next sequence number; every naming attempt takes one.
    std::atomic<std::uint64_t> contatore{0};
    // Milliseconds since the epoch; replaceable in tests. Called without allocating.
    std::uint64_t (*orologio)() = nullptr;
    std::uint64_t ora() const;

private:
    std::filesystem::path cartella_;
    std::string cartella_c_;
};

struct VoceOutbox {
    enum class Tipo { Lotto, Crash } tipo;
    std::filesystem::path percorso;
};

inline constexpr int TENTATIVI_NOME = 64;
inline constexpr std::uint64_t ETA_RESTI_MS = 3'600'000;

Risultato<std::shared_ptr<Outbox>> apri(const std::filesystem::path& cartella);

// "lotto-" / "crash-", 13-digit milliseconds, 10-digit process id, 6-digit sequence.
std::string nome_elemento(std::string_view prefisso, std::uint64_t ms, std::uint64_t pid, std::uint64_t sequenza);

Risultato<std::filesystem::path> scrivi_lotto(Outbox& o, std::string_view byte);
Risultato<std::filesystem::path> deposita_lotto(Outbox& o, std::string_view processo, std::span<const Riga> righe);
Risultato<std::filesystem::path> deposita_lotto_grezzo(Outbox& o, std::string_view processo, std::string_view testo);
Risultato<std::filesystem::path> nuova_cartella_crash(Outbox& o);
Risultato<void> chiudi_crash(const std::filesystem::path& cartella, const Json& scheda);
Json scheda_json(const SchedaCrash& s);
Risultato<std::filesystem::path> scrivi_crash(Outbox& o, const SchedaCrash& s, std::optional<std::string_view> dump = {});
Risultato<std::filesystem::path> deposita_crash_grezzo(Outbox& o, std::string_view processo, std::string_view testo);

// Finished items, oldest first; never fails.
std::vector<VoceOutbox> pendenti(const Outbox& o);
std::uint64_t misura(const std::filesystem::path& p);
Risultato<void> togli(const std::filesystem::path& p);
// Leftovers older than an hour, then batch files oldest first while over the cap; when no batch
// is left, the oldest crash folders. Returns how many items went.
std::uint64_t pulisci(const Outbox& o, std::uint64_t tetto);

// For the crash handler: a new crash folder made without allocating. Writes its path (NUL
// terminated) into `percorso` and returns its length, or -1.
int nuova_cartella_crash_grezza(Outbox& o, char* percorso, std::size_t capienza) noexcept;

}  // namespace outbox
}  // namespace agent_telemetria
