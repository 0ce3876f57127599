/*
 * Handles a SendSAS request only by logging it at info level, with the flag shown as TRUE or
 * FALSE.
 */
#include <piattaforma/sas.hpp>

#include <fmt/format.h>

#include <comune/registro.hpp>

namespace piattaforma::sas {

void manda_sas(bool come_utente) {
    comune::registro::info("piattaforma::sas",
                           fmt::format("SendSAS({}): qui non c'è una sequenza di attenzione sicura, la richiesta finisce in questa riga",
                                       come_utente ? "TRUE" : "FALSE"));
}

}  // namespace piattaforma::sas
