#pragma once
// arruolamento/: enrolment of this PC: the signed /enroll request, what an enrolment receives
// (token, machine key, protected identity writer), the start-up thread.

// Enrolment of this PC to the cloud: no identity yet, a token, the machine key, a signed request
// with bounded attempts and a doubling wait, then identita.json written and the token forgotten.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <tolva_agent/arruolamento/contesto.hpp>

namespace tolva_agent::arruolamento {

// Why an enrolment did not happen. The desktop application shows them as "tpm",
// "token_rifiutato" and "altro".
enum class CausaArruolamento : std::uint8_t { Chiave, TokenRifiutato, Altro };
std::string_view nome_causa(CausaArruolamento c);  // "Chiave", "TokenRifiutato", "Altro"

namespace risultato {
struct GiaArruolato {
    std::string device_id;
};
struct Arruolato {
    std::string device_id;
    std::string custodia;  // "tpm" or "software"
};
struct SenzaToken {};
struct SenzaCloud {};
struct NonRiuscito {
    std::string motivo;
    CausaArruolamento causa;
};
}  // namespace risultato

using RisultatoArruolamento = std::variant<risultato::GiaArruolato, risultato::Arruolato, risultato::SenzaToken,
                                           risultato::SenzaCloud, risultato::NonRiuscito>;

// Blocks for the exchanges and the waits; never fails with an error value.
RisultatoArruolamento arruola(const std::filesystem::path& cartella_dati, std::string_view api,
                              ContestoArruolamento& contesto);

// COMPUTERNAME, or "PC" when there is none.
std::string nome_computer();
// "Windows 11 Pro 23H2 (build 22631)" from the registry's CurrentVersion values.
std::string versione_windows();
// The tenantId of the attestation's payload (its signature is not checked here); empty when none.
std::string tenant_da_attestazione(std::string_view attestazione);

// The extra wait added to `attesa`: a pseudo-random quarter of it at most.
Durata sovrappiu(Durata attesa);

}  // namespace tolva_agent::arruolamento
