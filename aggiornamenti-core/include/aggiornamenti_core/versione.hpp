#pragma once
// Semantic versions as the update client reads and orders them; shared so that the update decision
// and the pruning of the update records agree on what a version is.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace aggiornamenti_core {

// A Semantic Versioning 2.0.0 version, ordered by precedence (build metadata last).
struct VersioneSemantica {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;

    // The parser's message on failure.
    static std::expected<VersioneSemantica, std::string> leggi(std::string_view testo);
    std::string testo() const;
    std::strong_ordering operator<=>(const VersioneSemantica& altra) const;
    bool operator==(const VersioneSemantica& altra) const { return (*this <=> altra) == 0; }
};

}  // namespace aggiornamenti_core
