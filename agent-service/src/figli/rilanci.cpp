// The helper's command line, what a launch outcome does to the slot, the relaunch back-off and
// the lines that explain how a child ended.
#include <tolva_agent/figli/figli.hpp>

#include <fmt/format.h>

#include <comune/registro.hpp>
#include <tolva_agent/condiviso/tempi.hpp>

#include "interno.hpp"

namespace tolva_agent::servizio {

namespace registro = comune::registro;

// For example, with an encoder x and no test crash, the arguments are --telemetria-dir <dir>
// --encoder x.
comune::Risultato<processi_win::Processo> avvia_processo_helper(const std::filesystem::path& programma, std::uint32_t sessione,
                                                                const std::filesystem::path& cartella_telemetria,
                                                                const std::optional<std::string>& crash_di_prova,
                                                                const std::optional<std::string>& encoder,
                                                                const std::optional<std::filesystem::path>& registro_figlio) {
    std::vector<std::string> argomenti{"--telemetria-dir", cartella_telemetria.string()};
    if (crash_di_prova) argomenti.insert(argomenti.end(), {"--crash-di-prova", *crash_di_prova});
    if (encoder) argomenti.insert(argomenti.end(), {"--encoder", *encoder});
    return processi_win::avvia_nella_sessione(programma, argomenti, sessione, registro_figlio);
}

// Pronto replaces the slot with the new child. Any other outcome empties the slot, and only
// Fallito schedules a relaunch.
void esito_lancio_helper(EsitoLancio esito, StatoFigli& figli) {
    if (auto* pronto = std::get_if<EsitoLancio::Pronto>(&esito.esito)) {
        // The old child is destroyed first, which closes its pipe, before the new one is stored.
        figli.helper.reset();
        figli.helper.emplace(std::move(pronto->figlio));
        return;
    }
    figli.helper.reset();
    if (std::holds_alternative<EsitoLancio::Fallito>(esito.esito)) ritardo_rilancio(figli.morti_helper, figli.rilancio_helper, "helper");
}

// Deaths older than one scaled minute are dropped, then this one is recorded. The delay is 1, 2
// and 4 s for the first three deaths in the window, and 30 s from the fourth on.
void ritardo_rilancio(MortiRecenti& morti, std::optional<Istante>& rilancio, std::string_view nome) {
    const auto adesso = std::chrono::steady_clock::now();
    const auto minuto = tempi::reale(std::chrono::seconds(60));
    while (!morti.empty() && adesso - morti.front() > minuto) morti.pop_front();
    morti.push_back(adesso);
    const auto n = morti.size();
    int secondi = 30;
    if (n <= 3) {
        // The count is at least 1 after the push, so the shift is valid: n = 3 gives 1 << 2 = 4 s.
        secondi = 1 << (n - 1);
        registro::info(TARGET_SERVIZIO, fmt::format("servizio: {} morto {} volte nell'ultimo minuto, lo rilancio fra {} s", nome, n, secondi));
    } else {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: {} morto {} volte nell'ultimo minuto: riprovo con calma, fra {} s (il desktop "
                                                    "puo' essere bloccato o lo schermo spento)",
                                                    nome, n, secondi));
    }
    // The delay is scaled like other times, so tests wait less.
    rilancio = adesso + tempi::reale(std::chrono::seconds(secondi));
}

// Logs each of the three exit outcomes: an exit code, a failed wait, or a failed wait job.
void registra_uscita_figlio(std::string_view nome, std::uint32_t pid, const EsitoAttesa& esito) {
    if (auto* codice = std::get_if<std::uint32_t>(&esito)) {
        spiega_codice_uscita(nome, pid, *codice);
    } else if (auto* errore = std::get_if<comune::Errore>(&esito)) {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: {} uscito (pid {}) ma non so con che codice: {}", nome, pid, errore->testo()));
    } else {
        registro::warn(TARGET_SERVIZIO, fmt::format("servizio: {}: il compito che ne aspettava l'uscita (pid {}) è finito male: {}", nome, pid,
                                                    std::get<LavoroFallito>(esito).testo));
    }
}

namespace {

const char* spiegazione(std::uint32_t codice) {
    switch (codice) {
        case 2:
            return "il figlio non ha accettato un argomento della sua riga di comando: è un difetto del prodotto, non della macchina";
        case processi_win::CODICE_CONGEDO: return "terminato dal servizio dopo che il congedo gentile non è bastato";
        case 0xC0000005: return "STATUS_ACCESS_VIOLATION: crollo nativo, il minidump è nell'outbox";
        case 0xC0000135:
            return "STATUS_DLL_NOT_FOUND: manca una DLL accanto all'eseguibile (di regola quelle di FFmpeg, che l'MSI installa nella stessa "
                   "cartella). Il processo muore prima di scrivere qualunque riga di registro: questo codice è il solo segnale";
        case 0xC0000139: return "STATUS_ENTRYPOINT_NOT_FOUND: una DLL accanto è della versione sbagliata";
        case 0xC0000409:
            return "STATUS_STACK_BUFFER_OVERRUN: un crollo nativo, oppure l'interruzione immediata che il figlio fa dopo un suo errore "
                   "interno fatale";
        // Unknown codes give null, so the caller logs them without a name.
        default: return nullptr;
    }
}

}  // namespace

// Code 0 is logged as info; a known code is logged as an error with its explanation; any other
// code is an error shown in decimal and hex, for example 1 (0x00000001).
void spiega_codice_uscita(std::string_view nome, std::uint32_t pid, std::uint32_t codice) {
    if (codice == 0) {
        registro::info(TARGET_SERVIZIO, fmt::format("servizio: {} uscito (pid {}) con codice 0", nome, pid));
    } else if (const char* testo = spiegazione(codice)) {
        registro::error(TARGET_SERVIZIO, fmt::format("servizio: {} uscito (pid {}) con codice {} (0x{:08X}): {}", nome, pid, codice, codice, testo));
    } else {
        registro::error(TARGET_SERVIZIO,
                        fmt::format("servizio: {} uscito (pid {}) con codice {} (0x{:08X}), che non sappiamo nominare", nome, pid, codice, codice));
    }
}

}  // namespace tolva_agent::servizio
