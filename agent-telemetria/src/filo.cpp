/*
 * Forwards the naming of a std::thread to the platform's own dai_nome.
 */
#include <agent_telemetria/filo.hpp>

#include <piattaforma/filo.hpp>

namespace agent_telemetria::filo {

void dai_nome(std::thread& t, std::string_view nome) { piattaforma::filo::dai_nome(t, nome); }

}  // namespace agent_telemetria::filo
