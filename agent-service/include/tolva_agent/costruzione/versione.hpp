#pragma once
// The agent's own version, fixed at build time (TOLVA_VERSIONE, "1.0.47" by default).
#include <string_view>

#include <tolva_agent/costruzione/costruzione.hpp>

namespace tolva_agent {

inline const std::string_view VERSIONE_AGENTE = costruzione::versione();

}  // namespace tolva_agent
