#pragma once
// The signed release manifest: semantic versions, the verified payload, and its check.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <aggiornamenti_core/errore_manifest.hpp>
#include <tolva_agent/aggiornamenti_client.hpp>

namespace tolva_agent::aggiornamenti {

using aggiornamenti_core::ErroreManifest;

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

struct VoceFile {
    std::string name;
    std::string url;
    std::string sha256;  // lower case
    std::uint64_t size = 0;
};

struct Manifest {
    std::string channel;
    std::string version;
    std::string minOs;
    std::vector<VoceFile> files;
    std::string notes;
    std::string publishedAt;
    std::uint64_t iat = 0;
    std::uint32_t rolloutPercent = 0;
};

// The first n characters (Unicode scalar values), followed by U+2026 only when something was cut.
std::string accorcia(std::string_view testo, std::size_t n);

// Pure: checks the envelope, the signature, the issuer, the issue time, the channel and the payload.
std::expected<Manifest, ErroreManifest> verifica_manifest(std::string_view token, const std::vector<ChiaveRilascio>& chiavi,
                                                          std::string_view canale, std::uint64_t adesso);

}  // namespace tolva_agent::aggiornamenti
