#pragma once
// The enrolment thread of the service's start-up: the installer's token, retried for as long as
// the service runs, one line for the outcome.
#include <filesystem>
#include <string>

namespace tolva_agent::main {

void arruolamento_all_avvio(std::filesystem::path cartella_dati, std::string api);

}  // namespace tolva_agent::main
