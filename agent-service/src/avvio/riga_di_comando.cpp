/*
 * Parses the command line into Args and builds both help texts from one table of options.
 * analizza_riga walks the arguments once. Each long option is looked up in OPZIONI. Flags are
 * raised by alza. Valued options take their value after '=' or from the next argument, and assegna
 * checks and stores it. An unknown option, a stray argument, a missing or malformed value, or a
 * flag given a value ends the walk at once with an exit of code 2. Help is answered only after a
 * walk with no errors, and it comes before the check for conflicting options.
 */
#include <tolva_agent/avvio/riga_di_comando.hpp>

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace tolva_agent::main {

namespace {

// Only Bandiera changes the parsing: such an option refuses "=value" and never consumes the next
// argument. Values of the other kinds are stored by assegna, which dispatches on the option's
// name, not on its Tipo.
enum class Tipo { Bandiera, Testo, Percorso, IndirizzoIp, Secondi };

struct Opzione {
    std::string_view nome;    // without "--"
    std::string_view valore;  // the value's name in the help; empty for a flag
    Tipo tipo;
    // The one-line description, shown in both help forms; the long form adds a full stop before
    // in_piu.
    std::string_view breve;
    std::string_view in_piu = {};  // the paragraph that --help adds
};

// The name by which the help calls this parser.
constexpr std::string_view NOME_LETTORE = "il lettore della riga di comando";

// The order here is the order of both help listings. An option added here also needs a branch in
// alza or assegna, otherwise it is accepted and has no effect.
constexpr std::array<Opzione, 12> OPZIONI{{
    {"console", "", Tipo::Bandiera, "Esegue lo stesso ciclo in primo piano, per il debug"},
    {"imposta-telemetria", "", Tipo::Bandiera,
     "Scrive `telemetria.toml` con una DACL protetta ed esce. Lo chiama l'installatore"},
    {"endpoint", "URL", Tipo::Testo, "L'endpoint del backend della telemetria, con `--imposta-telemetria`"},
    {"token", "TOKEN", Tipo::Testo,
     "Il bearer del backend, con `--imposta-telemetria`. **Non finisce nel registro**: lo scrive solo dentro "
     "`telemetria.toml`, che resta chiuso a SYSTEM e agli amministratori",
     "Resta però visibile nella riga di comando di questo processo finché dura: preferire `--token-da-file`."},
    {"token-da-file", "FILE", Tipo::Percorso,
     "Come `--token`, ma il bearer si legge da questo file, che viene **cancellato** subito dopo. È la via che "
     "l'installatore deve usare: la riga di comando di un processo la legge qualunque utente locale, quella di "
     "`--token` compresa"},
    {"arruola", "", Tipo::Bandiera,
     "Arruola questo PC al cloud e esce: il token con `--token <t>` oppure `--token-da-file <f>`, il nome con "
     "`--nome <n>`. Serve sulla VM di prova e a chi installa senza l'MSI: di solito il token lo posa l'installatore "
     "nel registro e il servizio lo usa da solo al primo avvio (spec 2b.1 §9)",
     "Non sta insieme a `--imposta-telemetria`: sono due azioni diverse che vogliono due token diversi (uno è il "
     "bearer del backend dei registri, l'altro il token di arruolamento del cloud), e `--token` è uno solo. `main` "
     "eseguirebbe la prima e uscirebbe, buttando via la seconda senza dire niente, e con `--token-da-file` il file "
     "sarebbe già stato cancellato: meglio che il lettore della riga di comando si fermi subito."},
    {"nome", "NOME", Tipo::Testo,
     "Il nome da dare a questo PC nel cloud, con `--arruola`. In mancanza vale il nome della macchina. Un nome di "
     "soli spazi vale come assente"},
    {"crash-di-prova", "panic|nativo", Tipo::Testo, "Crolla apposta, per il criterio 10: `panic` oppure `nativo`"},
    {"signaling-su", "INDIRIZZO", Tipo::IndirizzoIp,
     "Su che indirizzo ascolta il signaling di laboratorio. La porta viene da `policy.toml`"},
    {"esci-dopo", "SECONDI", Tipo::Secondi,
     "Solo con `--console`: esce da solo dopo tanti secondi. Serve a rendere ripetibile da uno script la prova sul "
     "PC di sviluppo"},
    {"stato-aggiornamenti", "", Tipo::Bandiera,
     "Stampa lo stato dell'updater ed esce: versione, canale, ultimo giro, ultimo esito, cache. È la prima cosa da "
     "battere su un PC che «non si aggiorna» (spec del sotto-progetto 5 §6)"},
    {"aggiorna-adesso", "", Tipo::Bandiera,
     "Chiede al servizio un giro di aggiornamento subito, ed esce. Posa un file in "
     "`%ProgramData%\\Tolva Darevuv\\aggiornamenti\\adesso`, che il ciclo guarda una volta al minuto: niente porte "
     "in ascolto, e chi lo scrive deve già poter scrivere in quella cartella"},
}};

// Index 5 is "arruola". Moving that entry, or rewording its paragraph so it no longer contains
// NOME_LETTORE, stops the build.
static_assert(std::string_view(OPZIONI[5].in_piu).find(NOME_LETTORE) != std::string_view::npos);

// Each help form points to the other: the summary names --help, and the full text names -h.
constexpr std::string_view AIUTO_DI_AIUTO_BREVE = "Stampa l'aiuto (con --help, anche i dettagli)";
constexpr std::string_view AIUTO_DI_AIUTO_LUNGO = "Stampa l'aiuto (con -h, solo il riassunto)";

// For example, "esci-dopo" with "SECONDI" gives "--esci-dopo <SECONDI>", and the flag "console"
// gives "--console".
std::string forma(const Opzione& o) {
    return o.valore.empty() ? fmt::format("--{}", o.nome) : fmt::format("--{} <{}>", o.nome, o.valore);
}

// Exit code 2 with an empty help slot; the third text holds the message, the usage line and a
// pointer to --help.
UscitaSubito rifiuto(std::string messaggio) {
    return UscitaSubito{
        2, "",
        fmt::format("errore: {}\n\nUso: {} [OPZIONI]\n\nPer saperne di più, prova '--help'.\n", messaggio,
                    NOME_PROGRAMMA)};
}

// Exact match over the table, so prefixes are not recognised: "--cons" is reported as unknown.
const Opzione* trova(std::string_view nome) {
    for (const auto& o : OPZIONI)
        if (o.nome == nome) return &o;
    return nullptr;
}

// Only plain decimal digits pass, so a sign or a space is refused before from_chars. Leading zeros
// are accepted: "007" gives 7. "18446744073709551616" overflows from_chars, and the value is
// refused.
std::optional<std::uint64_t> secondi(std::string_view testo) {
    if (testo.empty()) return std::nullopt;
    for (const char c : testo)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto [fine, errore] = std::from_chars(testo.data(), testo.data() + testo.size(), v);
    if (errore != std::errc{} || fine != testo.data() + testo.size()) return std::nullopt;
    return v;
}

std::optional<boost::asio::ip::address> indirizzo_ip(std::string_view testo) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(testo), ec);
    if (ec) return std::nullopt;
    return a;
}

// Puts the value into its field; a refusal's text otherwise.
std::optional<std::string> assegna(Args& a, const Opzione& o, std::string_view valore) {
    // Options not matched below leave Args untouched and report success. A repeated option
    // overwrites the earlier one: "--nome a --nome b" keeps "b".
    const std::string v(valore);
    if (o.nome == "endpoint") a.endpoint = v;
    else if (o.nome == "token") a.token = v;
    else if (o.nome == "token-da-file") a.token_da_file = std::filesystem::path(v);
    else if (o.nome == "nome") a.nome = v;
    else if (o.nome == "crash-di-prova") a.crash_di_prova = v;
    else if (o.nome == "signaling-su") {
        auto ip = indirizzo_ip(valore);
        if (!ip)
            return fmt::format("valore '{}' non valido per '{}': serve un indirizzo IP (v4 o v6) scritto per intero, "
                               "senza parentesi e senza porta",
                               valore, forma(o));
        a.signaling_su = *ip;
    } else if (o.nome == "esci-dopo") {
        // The range in the message is the full uint64 range; the hundred-year cap is applied only
        // when the console run builds its inputs.
        auto s = secondi(valore);
        if (!s)
            return fmt::format("valore '{}' non valido per '{}': serve un numero intero di secondi da 0 a {}", valore,
                               forma(o), std::numeric_limits<std::uint64_t>::max());
        a.esci_dopo = *s;
    }
    return std::nullopt;
}

// Names other than these five are ignored.
void alza(Args& a, std::string_view nome) {
    if (nome == "console") a.console = true;
    else if (nome == "imposta-telemetria") a.imposta_telemetria = true;
    else if (nome == "arruola") a.arruola = true;
    else if (nome == "stato-aggiornamenti") a.stato_aggiornamenti = true;
    else if (nome == "aggiorna-adesso") a.aggiorna_adesso = true;
}

}  // namespace

// The long form puts each option on its own line with an indented description. The summary pads
// each option's form to 31 characters. The help line pads 27 blanks after "  -h, --help", which is
// 12 characters, so its text starts at column 39, the same as 6 + 31 + 2 for the options.
std::string aiuto(bool lungo) {
    std::string t = fmt::format("{}\n\nUso: {} [OPZIONI]\n\nOpzioni:\n", TESTO_INFORMATIVO, NOME_PROGRAMMA);
    if (lungo) {
        for (const auto& o : OPZIONI) {
            t += fmt::format("      {}\n          {}", forma(o), o.breve);
            if (!o.in_piu.empty()) t += fmt::format(".\n\n          {}", o.in_piu);
            t += "\n\n";
        }
        t += fmt::format("  -h, --help\n          {}\n", AIUTO_DI_AIUTO_LUNGO);
    } else {
        for (const auto& o : OPZIONI) t += fmt::format("      {:<31}  {}\n", forma(o), o.breve);
        t += fmt::format("  -h, --help{:<27}{}\n", "", AIUTO_DI_AIUTO_BREVE);
    }
    return t;
}

EsitoRiga analizza_riga(std::span<const std::string> argomenti) {
    Args a;
    // Empty: no help asked; false: only -h seen; true: --help seen at least once.
    std::optional<bool> aiuto_chiesto;  // true: --help
    for (std::size_t i = 0; i < argomenti.size(); ++i) {
        const std::string_view arg = argomenti[i];
        if (arg == "-h" || arg == "--help") {
            // Once true, the value stays true: both "-h --help" and "--help -h" give the long
            // help.
            aiuto_chiesto = aiuto_chiesto.value_or(false) || arg == "--help";
            continue;
        }
        // "-x" is reported as an unknown option. "-", "--" and words without dashes are reported
        // as unexpected arguments.
        if (!arg.starts_with("--") || arg == "--") {
            if (arg.starts_with('-') && arg.size() > 1 && arg != "--")
                return rifiuto(fmt::format("l'opzione '{}' non esiste", arg));
            return rifiuto(fmt::format("argomento inatteso '{}'", arg));
        }
        const std::string_view corpo = arg.substr(2);
        // For "--token=abc", the name is "token" and the value is "abc". "--nome=" gives an empty
        // value, which is stored as is; "--esci-dopo=" is refused by secondi.
        const auto uguale = corpo.find('=');
        const std::string_view nome = corpo.substr(0, uguale);
        const Opzione* o = trova(nome);
        if (!o) return rifiuto(fmt::format("l'opzione '--{}' non esiste", nome));
        // Even "--console=" is refused, because any '=' counts as a value.
        if (o->tipo == Tipo::Bandiera) {
            if (uguale != std::string_view::npos)
                return rifiuto(fmt::format("l'opzione '{}' non prende valori", forma(*o)));
            alza(a, o->nome);
            continue;
        }
        std::string_view valore;
        if (uguale != std::string_view::npos) {
            valore = corpo.substr(uguale + 1);
        } else {
            // What looks like an option is never taken as a value: "--token --console" is refused.
            if (i + 1 >= argomenti.size() || (argomenti[i + 1].starts_with('-') && argomenti[i + 1].size() > 1))
                return rifiuto(fmt::format("all'opzione '{}' manca il valore", forma(*o)));
            // A lone "-" passes the look-ahead check and is taken as a value. The increment
            // consumes that argument so the loop does not parse it again.
            valore = argomenti[++i];
        }
        if (auto no = assegna(a, *o, valore)) return rifiuto(std::move(*no));
    }
    // Help wins over the conflict check below, but not over errors found during the walk.
    if (aiuto_chiesto) return UscitaSubito{0, aiuto(*aiuto_chiesto), ""};
    // The check runs after the walk, so the order of the two flags does not matter.
    if (a.arruola && a.imposta_telemetria)
        return rifiuto("l'opzione '--arruola' non può stare insieme a '--imposta-telemetria'");
    return a;
}

}  // namespace tolva_agent::main
