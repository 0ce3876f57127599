#include <agent_telemetria/panico.hpp>

#include <exception>
#include <mutex>
#include <string>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include <comune/fatale.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/minidump.hpp>

#include <agent_telemetria/layer.hpp>

namespace agent_telemetria::panico {

namespace {

struct Gancio {
    const char* processo = nullptr;
    std::shared_ptr<outbox::Outbox> outbox;
    std::terminate_handler terminate_precedente = nullptr;
    comune::GancioFatale fatale_precedente;
};
Gancio* gancio = nullptr;
std::once_flag installazione;

std::string messaggio_eccezione(std::exception_ptr e) {
    if (!e) return "panic senza messaggio";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? s : "panic senza messaggio";
    } catch (...) {
        return "panic senza messaggio";
    }
}

[[noreturn]] void su_terminate() {
    registra_panic(messaggio_eccezione(std::current_exception()), "sconosciuto:0:0");
    if (gancio && gancio->terminate_precedente) gancio->terminate_precedente();
    std::abort();
}

}  // namespace

std::string luogo(const std::source_location& dove) {
    return fmt::format("{}:{}:{}", dove.file_name(), dove.line(), dove.column());
}

void registra_panic(std::string_view messaggio, std::string_view dove) {
    if (!gancio) return;
    layer::svuota_per_nome(gancio->processo);
    SchedaCrash s;
    s.ts_ms = layer::ora_ms();
    s.process = gancio->processo;
    s.kind = "panic";
    // The record is JSON: bytes that are not UTF-8 are replaced rather than lose the record.
    s.meta = Json{{"message", comune::utf8::ripulito(messaggio)},
                  {"location", comune::utf8::ripulito(dove)},
                  {"backtrace", comune::utf8::ripulito(boost::stacktrace::to_string(boost::stacktrace::stacktrace()))}};
    // The abort that follows is this same failure: no dump of it, unless the record was not written.
    if (outbox::scrivi_crash(*gancio->outbox, s)) piattaforma::minidump::salta_prossimo_abort();
}

void installa_gancio(const char* processo, std::shared_ptr<outbox::Outbox> o) {
    std::call_once(installazione, [&] {
        gancio = new Gancio{processo, std::move(o), nullptr, comune::gancio_fatale()};  // lives until the process ends
        comune::imposta_gancio_fatale([](std::string_view messaggio, const std::source_location& dove) {
            registra_panic(messaggio, luogo(dove));
            if (gancio->fatale_precedente) gancio->fatale_precedente(messaggio, dove);
        });
        gancio->terminate_precedente = std::set_terminate(&su_terminate);
    });
}

// The write through null is the crash asked for: the undefined-behaviour checker must let it happen.
__attribute__((no_sanitize("undefined"))) void crash_di_prova(std::string_view modo) {
    if (modo == "panic") comune::errore_fatale("crash di prova");
    if (modo == "nativo") {
        volatile char* volatile indirizzo = nullptr;
        *indirizzo = 1;
        return;
    }
    comune::errore_fatale(fmt::format("modo di crash sconosciuto: {}", modo));
}

}  // namespace agent_telemetria::panico
