#pragma once
// Answer objects for the page and the command line: pure builders over the outcomes of the
// service requests. Every object lists its keys in ascending byte order (nlohmann's default map).
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tolva_darevuv/servizio.hpp>

namespace tolva_darevuv::ponte {

// Compact texts for the page.
std::string risposta(std::uint64_t id, const nlohmann::json& valore);
std::string rifiuto(std::uint64_t id, std::string_view testo);

nlohmann::json json_stato(const servizio::RapportoStato& rapporto);
nlohmann::json json_esito_arruolamento(const servizio::EsitoCollegamento& esito);

std::string json_esito_modo(std::uint64_t id, const tolva::internal::EsitoModo& esito);
std::string json_stato_assistenza(std::uint64_t id, const tolva::internal::StatoAssistenza& stato);
std::string json_esito_aggiorna(std::uint64_t id, const tolva::internal::EsitoAggiornaAdesso& esito);
std::string json_esito_scollega(std::uint64_t id, const tolva::internal::EsitoScollega& esito);

}  // namespace tolva_darevuv::ponte
