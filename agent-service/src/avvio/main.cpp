#include <cstdio>
#include <cstdlib>

#include <piattaforma/memoria.hpp>
#include <tolva_agent/avvio/avvio.hpp>

int main(int argc, char** argv) {
    // A service idle most of its life, with a score of threads: two heap arenas are shared
    // instead of one per allocating thread, each with its own resident pages.
    piattaforma::memoria::limita_arene(2);
    const int codice = tolva_agent::main::principale(argc, argv);
    // The process ends as a Windows process does: threads still running (the enrolment thread,
    // the deposit threads) stop where they are, instead of meeting static objects being destroyed
    // under them. Everything that had to be written has been by now.
    std::fflush(nullptr);
    std::_Exit(codice);
}
