#pragma once
// The agent's own version, fixed at build time.
#include <string_view>

#include <identita_win/identita.hpp>

namespace tolva_agent {

inline constexpr std::string_view VERSIONE_AGENTE = "1.0.47";
static_assert(VERSIONE_AGENTE == identita_win::VERSIONE_AGENTE, "one version for the whole agent");

}  // namespace tolva_agent
