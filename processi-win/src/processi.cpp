/*
 * Starts, waits for and ends child processes, and answers identity questions, under Windows names
 * but on top of piattaforma::processo, sessioni and sicurezza. riga_di_comando builds a command
 * line. The start functions split it back with argomenti_da_riga, so the child gets its arguments
 * as Windows parsing would produce them. avvia_nella_sessione and avvia_come_utente each build a
 * Token and go through crea_processo_come_utente. The Processo it returns holds the shared handle
 * that aspetta_uscita and termina then use.
 */
#include <processi_win/processi.hpp>

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include <comune/registro.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/processo.hpp>
#include <piattaforma/sessioni.hpp>
#include <piattaforma/sicurezza.hpp>

namespace processi_win {

namespace fs = std::filesystem;
namespace registro = comune::registro;
namespace processo = piattaforma::processo;

namespace {

// Tag for this file's log warnings.
constexpr std::string_view TARGET = "processi_win";

// Whether an argument can go bare: not empty, no blank, no quote.
bool va_bene_nudo(std::string_view a) {
    // An empty argument is quoted too, so it reaches the child as "" and is not lost.
    return !a.empty() && a.find_first_of(" \t\n\v\"") == std::string_view::npos;
}

void aggiungi_tra_virgolette(std::string& riga, std::string_view a) {
    riga += '"';
    // Each pass counts a run of backslashes, then handles what follows the run: the end, a quote
    // or another character.
    for (std::size_t i = 0;; ++i) {
        std::size_t barre = 0;
        while (i < a.size() && a[i] == '\\') ++barre, ++i;
        if (i == a.size()) {
            // Before the closing quote every backslash is doubled.
            riga.append(barre * 2, '\\');
            break;
        }
        if (a[i] == '"') {
            // 2n+1 backslashes: 2n give the n literal ones and the last escapes the quote.
            riga.append(barre * 2 + 1, '\\');
            riga += '"';
        } else {
            // Backslashes not followed by a quote are literal and copied unchanged.
            riga.append(barre, '\\');
            riga += a[i];
        }
    }
    riga += '"';
}

// The log file opened for appending, its folder made first; the error carries the Part's context.
comune::Risultato<void> prepara_registro(const fs::path& file) {
    std::error_code ec;
    // Folder creation errors are returned with context, so the caller only warns about them.
    fs::create_directories(file.parent_path(), ec);
    if (ec)
        return std::unexpected(comune::Errore(ec.message()).contesto(
            fmt::format("creo la cartella del registro {}", file.parent_path().string())));
    // Append mode creates a missing file without truncating it. The stream only checks the file
    // opens and is closed on return.
    std::ofstream prova(file, std::ios::app | std::ios::binary);
    if (!prova)
        return std::unexpected(comune::Errore("il file non si apre in aggiunta")
                                   .contesto(fmt::format("apro il registro del figlio {}", file.string())));
    return {};
}

}  // namespace

std::string riga_di_comando(const fs::path& programma, const std::vector<std::string>& argomenti) {
    // The program is always quoted, after comune::utf8::ripulito.
    std::string riga = "\"" + comune::utf8::ripulito(programma.string()) + "\"";
    for (const auto& a : argomenti) {
        riga += ' ';
        if (va_bene_nudo(a)) riga += a;
        else aggiungi_tra_virgolette(riga, a);
    }
    return riga;
}

Risultato<Processo> crea_processo_come_utente(const Token& token, const fs::path& programma, const std::string& riga,
                                              const std::optional<fs::path>& registro_figlio) {
    processo::Comando c;
    c.programma = programma;
    // The child sees its command line through the Windows splitting rules, as it would there.
    auto argv = processo::argomenti_da_riga(riga);
    // The first element is the program and is dropped. An empty split gives no arguments.
    c.argomenti.assign(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    c.ambiente_proprio = piattaforma::sessioni::ambiente_dell_utente(token.utente);
    if (token.sessione) {
        // Only with a session: TOLVA_SESSIONE plus the session's variables, on top of the user's
        // environment.
        c.ambiente_in_piu.emplace_back("TOLVA_SESSIONE", std::to_string(*token.sessione));
        for (auto& v : piattaforma::sessioni::ambiente_della_sessione(*token.sessione)) c.ambiente_in_piu.push_back(std::move(v));
    }
    // The user is set only when it differs from ours, so starting as SYSTEM in a session does not
    // switch users.
    if (token.utente != piattaforma::sessioni::utente_del_processo()) c.utente = token.utente;
    // The children are the service's to dismiss, in order: a Ctrl-C at the service's terminal is not theirs.
    c.nuovo_gruppo = true;
    if (registro_figlio) {
        // A log that cannot be prepared only costs the child's output: the child still starts,
        // with no output file set.
        if (auto pronto = prepara_registro(*registro_figlio); !pronto)
            registro::warn(TARGET, fmt::format("processi: il registro del figlio {} non si apre ({}): il suo stderr si perde, il resto funziona",
                                               registro_figlio->string(), pronto.error().testo()));
        else
            c.uscita = *registro_figlio;
    }
    auto maniglia = processo::avvia_con_maniglia(c);
    if (!maniglia) return std::unexpected(std::move(maniglia.error()).contesto(fmt::format("CreateProcessAsUserW su {}", programma.string())));
    // The pid is read from the handle, which the Processo shares.
    return Processo{*maniglia, static_cast<std::uint32_t>((*maniglia)->pid())};
}

Risultato<Processo> avvia_nella_sessione(const fs::path& programma, const std::vector<std::string>& argomenti,
                                         std::uint32_t sessione, const std::optional<fs::path>& registro_figlio) {
    // Our own uid, moved to the given session.
    const Token token{static_cast<std::uint32_t>(piattaforma::sessioni::utente_del_processo()), sessione};
    return crea_processo_come_utente(token, programma, riga_di_comando(programma, argomenti), registro_figlio);
}

Risultato<Processo> avvia_come_utente(const fs::path& programma, const std::vector<std::string>& argomenti,
                                      std::uint32_t sessione, const std::optional<fs::path>& registro_figlio) {
    // Fails, with context, when the layer finds no user for the session.
    auto utente = piattaforma::sessioni::utente_della_sessione(sessione);
    if (!utente) return std::unexpected(std::move(utente.error()).contesto(fmt::format("WTSQueryUserToken sulla sessione {}", sessione)));
    const Token token{static_cast<std::uint32_t>(*utente), sessione};
    return crea_processo_come_utente(token, programma, riga_di_comando(programma, argomenti), registro_figlio);
}

Risultato<std::uint32_t> avvia_processo(const fs::path& programma, const std::vector<std::string>& argomenti) {
    processo::Comando c;
    c.programma = programma;
    // The same command-line round trip, but with no environment, user or log set, started
    // detached.
    auto argv = processo::argomenti_da_riga(riga_di_comando(programma, argomenti));
    c.argomenti.assign(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    auto pid = processo::avvia_staccato(c);
    if (!pid) return std::unexpected(std::move(pid.error()).contesto(fmt::format("CreateProcessW su {}", programma.string())));
    return static_cast<std::uint32_t>(*pid);
}

Risultato<std::uint32_t> aspetta_uscita(const Processo& p) {
    // Blocks until the child ends.
    auto codice = p.maniglia->aspetta();
    if (!codice)
        return std::unexpected(comune::Errore(fmt::format("WaitForSingleObject sul pid {} ha detto WAIT_EVENT({})", p.pid,
                                                          codice.error().codice().value_or(-1))));
    // A handle still running after the wait has no exit code to give.
    if (p.maniglia->in_esecuzione()) return comune::fallisce(fmt::format("il pid {} è uscito ma non ha un codice", p.pid));
    return *codice;
}

void termina(const Processo& p) {
    // A null handle or a child already ended needs nothing. A failed termination is only logged.
    if (!p.maniglia || !p.maniglia->in_esecuzione()) return;
    if (auto r = p.maniglia->termina(); !r)
        registro::warn(TARGET, fmt::format("processi: TerminateProcess sul pid {} non è riuscita: {}", p.pid, r.error().testo()));
}

std::optional<std::uint32_t> sessione_console() { return piattaforma::sessioni::sessione_console(); }

Risultato<std::string> sid_del_token(const Token& token) {
    return piattaforma::sicurezza::sid_di_uid(static_cast<uid_t>(token.utente));
}

bool sono_system() {
    // Our uid's SID compared with SID_SYSTEM. If it cannot be computed, we are taken not to be
    // SYSTEM.
    auto sid = sid_del_token(Token{static_cast<std::uint32_t>(piattaforma::sessioni::utente_del_processo()), std::nullopt});
    if (!sid) {
        registro::warn(TARGET, fmt::format("processi: non riesco a leggere il mio SID ({}), assumo di non essere SYSTEM", sid.error().testo()));
        return false;
    }
    return *sid == SID_SYSTEM;
}

Risultato<std::string> sid_utente_della_sessione(std::uint32_t sessione) {
    auto utente = piattaforma::sessioni::utente_della_sessione(sessione);
    if (!utente) return std::unexpected(std::move(utente.error()).contesto(fmt::format("WTSQueryUserToken sulla sessione {}", sessione)));
    // The session is passed along, but the SID depends on the uid only.
    return sid_del_token(Token{static_cast<std::uint32_t>(*utente), sessione});
}

}  // namespace processi_win
