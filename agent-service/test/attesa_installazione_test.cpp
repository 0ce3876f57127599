// The rule that holds a ready install back while someone uses this PC or is being asked to.
#include <gtest/gtest.h>

#include "../src/servizio/agganci_aggiornamenti.hpp"
#include "../src/servizio/stato_ciclo.hpp"

namespace {

using namespace tolva_agent::servizio;

// Each case sets the loop's occupation and, if asked, a consent deadline, then reads the waiting
// code. A running session outranks a consent in flight: a cloud session with a consent pending
// still gives "sessione_in_corso". A free PC with no consent gives no code at all.
TEST(AttesaInstallazione, SessioniEConsensiInCorsoFannoAspettare) {
    // A deadline still ahead of now is what these cases use to mark a consent as in flight.
    const auto dopo = std::chrono::steady_clock::now() + ATTESA_CONSENSO;
    struct Caso {
        const char* nome;
        decltype(Occupazione::stato) occupazione;
        bool consenso_in_volo;
        std::optional<std::string_view> codice;
    } casi[] = {
        {"libera", Occupazione::Nessuna{}, false, std::nullopt},
        {"sessione di laboratorio", Occupazione::Laboratorio{}, false, "sessione_in_corso"},
        {"sessione cloud", Occupazione::Cloud{}, false, "sessione_in_corso"},
        {"consenso chiesto per il viewer", Occupazione::ConsensoLaboratorio{}, true, "consenso_in_attesa"},
        {"consenso in volo senza sessione", Occupazione::Nessuna{}, true, "consenso_in_attesa"},
        {"sessione cloud con un consenso in volo", Occupazione::Cloud{}, true, "sessione_in_corso"},
    };
    for (const auto& c : casi) {
        // Each case gets a fresh loop state, so no occupation or deadline carries over from the
        // case before.
        StatoCiclo s{IngressiCiclo{}};
        s.sessione_in_corso.stato = c.occupazione;
        if (c.consenso_in_volo) s.consenso.scadenza = dopo;
        EXPECT_EQ(codice_attesa(s), c.codice) << c.nome;
    }
}

}  // namespace
