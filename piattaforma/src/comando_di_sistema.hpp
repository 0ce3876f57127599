#pragma once
// A system tool of this platform (systemctl, loginctl) run to its end with its standard output.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <comune/errore.hpp>

namespace piattaforma::comando_di_sistema {

struct Uscita {
    std::uint32_t codice = 1;
    std::string testo;
};

// Runs `programma` with `argomenti` and reads what it wrote. An error when it cannot start or has
// not ended within `limite` (it is then left to end on its own, never killed).
comune::Risultato<Uscita> esegui(std::string programma, std::vector<std::string> argomenti, std::chrono::milliseconds limite);

}  // namespace piattaforma::comando_di_sistema
