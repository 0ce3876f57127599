#pragma once
// Whether this PC takes a verified manifest's version, and the pruning of stale bookkeeping.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <aggiornamenti_core/record.hpp>
#include <tolva_agent/aggiornamenti/manifest.hpp>

namespace tolva_agent::aggiornamenti {

struct RifiutoManifest {
    std::string tipo;
    std::string dettaglio;
    std::string testo() const { return tipo + ": " + dettaglio; }
};

// The rollout bucket of a key: the first four bytes of its SHA-256, big-endian, modulo 100.
std::uint32_t secchio_rollout(std::string_view chiave);

// Pure. Nothing on acceptance.
std::optional<RifiutoManifest> decidi(const Manifest& m, std::string_view versione, const VersioneWindows& windows,
                                      std::string_view chiave_rollout,
                                      const std::optional<std::pair<std::string, std::uint64_t>>& visto);

// Drops the stale versions from the four maps and deletes their downloaded packages (except the
// one pendente.json names); returns them, sorted. While pendente.json does not read, nothing is
// dropped or deleted (said in the log).
std::vector<std::string> pota(const std::filesystem::path& dati, aggiornamenti_core::Stato& stato, std::string_view versione,
                              std::optional<std::string_view> offerta);

}  // namespace tolva_agent::aggiornamenti
