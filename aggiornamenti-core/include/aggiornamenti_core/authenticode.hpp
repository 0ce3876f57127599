#pragma once
// The Authenticode check of a downloaded installer package and the comparison of its signer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <piattaforma/authenticode.hpp>

namespace aggiornamenti_core::authenticode {

struct EsitoAuthenticode {
    std::string testo;                     // one line: status, signer, and the count from two signers on
    std::optional<std::string> cn;         // the signer's common name, trimmed
    std::optional<std::string> soggetto;   // the signer's subject, trimmed
    std::uint32_t firme = 0;               // the larger of the two signer counts
    bool valida = false;                   // the trust provider said 0
};

// Never fails: every problem is described in the result.
EsitoAuthenticode verifica_file(const std::filesystem::path& file);

// The certificate's name of that type, trimmed; nothing when empty.
std::optional<std::string> cn_firmatario(const piattaforma::authenticode::Certificato& certificato, std::uint32_t tipo,
                                         const piattaforma::authenticode::ParametroNome& parametro);

// A complaint, or nothing when the signer is accepted.
std::optional<std::string> confronta_firmatario(const EsitoAuthenticode& esito, std::string_view atteso);

}  // namespace aggiornamenti_core::authenticode
