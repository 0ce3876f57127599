#pragma once
// The signed release manifest: semantic versions, the verified payload, and its check.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <aggiornamenti_core/errore_manifest.hpp>
#include <aggiornamenti_core/versione.hpp>
#include <tolva_agent/aggiornamenti/client.hpp>

namespace tolva_agent::aggiornamenti {

using aggiornamenti_core::ErroreManifest;

using aggiornamenti_core::VersioneSemantica;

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
