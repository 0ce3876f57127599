// A process that logs through the telemetry layer and then crashes as it is told, for the tests
// of crash folders. Usage:
//   tolva-telemetria-crash-prova <outbox> <panic|nativo|trabocco-in-un-filo|eccezione|eccezione-testo|altro>
//   tolva-telemetria-crash-prova <outbox> client <crash.sock> [<nome> [<dettagli JSON>]]
// In client mode it prints "pronto" once connected and crashes natively when stdin gets a line.
// The modes "nativo-tre-fili" and "client-tre-fili" (same arguments as "client") crash the same
// way with two more threads asleep, each with the mark "filo-in-piu-<n>" on its stack.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <comune/registro.hpp>
#include <piattaforma/minidump.hpp>

#include "agent_telemetria/crash.hpp"
#include "agent_telemetria/layer.hpp"
#include "agent_telemetria/outbox.hpp"
#include "agent_telemetria/panico.hpp"

namespace reg = comune::registro;
using namespace agent_telemetria;

// Recurses until the stack runs out; the volatile buffer keeps every frame.
int trabocca(int n) {
    volatile char riempitivo[512];
    riempitivo[0] = static_cast<char>(n);
    return trabocca(n + 1) + riempitivo[0];
}

// Two more threads, each with its mark on its own stack, asleep until the process ends.
void due_fili_in_piu() {
    static std::atomic<int> pronti{0};
    for (int i = 1; i <= 2; ++i)
        std::thread([i] {
            volatile char marca[32] = {};
            char testo[32];
            std::snprintf(testo, sizeof testo, "filo-in-piu-%d", i);
            for (std::size_t k = 0; k < sizeof testo && testo[k]; ++k) marca[k] = testo[k];
            ++pronti;
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            (void)marca[0];
        }).detach();
    while (pronti.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string modo = argv[2];
    if (modo == "client-tre-fili") {
        due_fili_in_piu();
        modo = "client";
    }
    if (modo == "client") {
        if (argc < 4) return 2;
        auto client = piattaforma::minidump::ClientMinidump::connetti(argv[3]);
        if (!client) {
            std::cerr << client.error().testo() << "\n";
            return 3;
        }
        if (argc > 4) (void)(*client)->manda_messaggio(0, argv[4]);
        if (argc > 5) (void)(*client)->manda_messaggio(1, argv[5]);
        if (auto r = (*client)->installa_come_gestore(); !r) return 4;
        (void)client->release();  // the handler needs it until the end
        std::cout << "pronto" << std::endl;
        std::string riga;
        std::getline(std::cin, riga);
        panico::crash_di_prova("nativo");
        return 0;
    }
    auto o = outbox::apri(argv[1]);
    if (!o) return 3;
    auto l = layer::nuovo_layer("servizio", *o, true);
    reg::installa(reg::Filtro::da_livello("info"), {l});
    panico::installa_gancio("servizio", *o);
    if (auto r = crash::installa_gestore("servizio", *o); !r) return 4;
    reg::info("tolva_agent::servizio", "servizio: prima del crash", {{"passo", 1}});
    reg::info("tolva_agent::servizio", "servizio: ancora prima del crash", {{"passo", 2}});
    if (modo == "trabocco-in-un-filo") {
        std::thread([] { (void)trabocca(0); }).join();
        return 0;
    }
    if (modo == "nativo-tre-fili") {
        due_fili_in_piu();
        modo = "nativo";
    }
    if (modo == "eccezione") throw 42;
    if (modo == "eccezione-testo") throw std::runtime_error("nessuno la prende");
    if (modo == "eccezione-non-utf8") throw std::runtime_error("testo rotto: \xff");
    panico::crash_di_prova(modo);
    return 0;
}
