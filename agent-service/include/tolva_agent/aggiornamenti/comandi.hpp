#pragma once
// What the command line asks of the update client: the update-now marker and the status text
// (`aggiornamenti::chiedi_giro_adesso`, `aggiornamenti::stampa_stato`).
#include <tolva_agent/aggiornamenti/manutenzione.hpp>
