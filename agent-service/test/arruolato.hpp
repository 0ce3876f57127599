#pragma once
// An enrolled PC for tests: a machine key in the platform's key storage (under a temporary
// TOLVA_PIATTAFORMA) and identita.json naming it, with the cloud's key set the test chooses.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include <identita_win/chiave.hpp>
#include <identita_win/identita.hpp>

namespace prova {

struct PcArruolato {
    std::string device_id;
    std::string pem_pubblica;  // the machine key's public half
};

// `piattaforma` becomes the platform layer's root for this process.
inline PcArruolato arruola_pc(const std::filesystem::path& piattaforma, const std::filesystem::path& dati,
                              const std::string& jwks, std::string device_id = "0123456789abcdef01234567") {
    ::setenv("TOLVA_PIATTAFORMA", piattaforma.c_str(), 1);
    namespace iw = identita_win;
    auto custodita = iw::chiave::custodisci(iw::NOME_CHIAVE_DISPOSITIVO, iw::CUSTODI);
    if (!custodita) throw std::runtime_error(custodita.error().testo());
    auto chiave = iw::chiave::apri(iw::NOME_CHIAVE_DISPOSITIVO, iw::CUSTODI[1]);
    if (!chiave) throw std::runtime_error(chiave.error().testo());
    auto pem = iw::chiave_pubblica::pem_pubblica(*chiave);
    if (!pem) throw std::runtime_error(pem.error().testo());
    iw::Identita id;
    id.deviceId = device_id;
    id.tenantId = "t-1";
    id.attestation = "a.b.c";
    id.keyBacking = iw::Custodia::Software;
    id.chiave = {std::string(iw::PROVIDER_SOFTWARE), std::string(iw::NOME_CHIAVE_DISPOSITIVO)};
    id.jwksCloud = nlohmann::json::parse(jwks);
    id.arruolatoIl = "2026-01-01T00:00:00Z";
    std::filesystem::create_directories(dati);
    std::ofstream(iw::identita::percorso_identita(dati), std::ios::binary) << iw::identita::testo_identita(id);
    return {std::move(device_id), std::move(*pem)};
}

}  // namespace prova
