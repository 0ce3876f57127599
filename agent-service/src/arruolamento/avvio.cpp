/*
 * Runs one enrolment attempt when the service starts and turns its outcome into log lines. It
 * builds the start-up context, calls arruola with the data folder and the cloud api, then logs
 * each result variant at info or error level.
 */
#include <tolva_agent/arruolamento/avvio.hpp>

#include <comune/registro.hpp>
#include <tolva_agent/arruolamento/arruolamento.hpp>

namespace tolva_agent::main {

namespace registro = comune::registro;
using namespace arruolamento::risultato;

namespace {

constexpr std::string_view TARGET = "tolva_agent";

}  // namespace

void arruolamento_all_avvio(std::filesystem::path cartella_dati, std::string api) {
    auto preparato = arruolamento::prepara_all_avvio();
    // If the context cannot be built, for example when the HTTP client fails, the attempt is
    // logged with cause Altro and ends without enrolling.
    if (!preparato) {
        registro::error(TARGET, "servizio: arruolamento non riuscito",
                        {{"motivo", preparato.error().testo()},
                         {"causa", std::string(arruolamento::nome_causa(arruolamento::CausaArruolamento::Altro))}});
        return;
    }
    // The context lives inside the Preparato, so preparato must stay alive for the whole arruola
    // call.
    const auto esito = arruolamento::arruola(cartella_dati, api, (*preparato)->contesto);
    if (const auto* g = std::get_if<GiaArruolato>(&esito)) {
        registro::info(TARGET, "servizio: PC già arruolato", {{"deviceId", g->device_id}});
    } else if (const auto* a = std::get_if<Arruolato>(&esito)) {
        registro::info(TARGET, "servizio: PC arruolato adesso", {{"deviceId", a->device_id}, {"keyBacking", a->custodia}});
    } else if (std::holds_alternative<SenzaToken>(esito)) {
        registro::info(TARGET, "servizio: questo PC non è arruolato e non ha un token: lavora in locale");
    } else if (const auto* n = std::get_if<NonRiuscito>(&esito)) {
        registro::error(TARGET, "servizio: arruolamento non riuscito",
                        {{"motivo", n->motivo}, {"causa", std::string(arruolamento::nome_causa(n->causa))}});
    }
    // SenzaCloud: nothing to say.
}

}  // namespace tolva_agent::main
