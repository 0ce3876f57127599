#pragma once
// Thread names: Linux keeps 15 bytes of them, so longer names are cut for the system only.
#include <string_view>
#include <thread>

namespace agent_telemetria::filo {

void dai_nome(std::thread& t, std::string_view nome);

}  // namespace agent_telemetria::filo
