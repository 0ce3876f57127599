/*
 * Turns the process arguments into a diagnosis command, runs it against the service and prints the
 * outcome as indented JSON on standard output, giving an exit code. leggi_argomenti parses the
 * whole line into a ComandoDiagnosi. esegui logs the command through descrizione, which hides the
 * token, then, for Stato and Arruola, builds a one-thread io_context with nuovo_runtime and drives
 * the request coroutine to its end with fino_in_fondo. When standard output cannot take the
 * result, it goes to standard error, then to a GTK message box, and a success code becomes
 * USCITA_NON_SCRITTA.
 */
#include <tolva_darevuv/comandi.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <gtk/gtk.h>

#include <comune/errore_os.hpp>
#include <comune/registro.hpp>
#include <comune/utf8.hpp>
#include <piattaforma/console.hpp>

#include <tolva_darevuv/main.hpp>
#include <tolva_darevuv/ponte.hpp>

namespace tolva_darevuv::comandi {

namespace {

constexpr std::string_view TARGET = "tolva_darevuv::comandi";

std::string tra_virgolette(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Every parse error leaves leggi_argomenti through here, so the message always ends up in the
// Storto alternative that esegui prints above the help text.
ComandoDiagnosi storto(std::string messaggio) { return {ComandoDiagnosi::Storto{std::move(messaggio)}}; }

}  // namespace

// Printed whole for Aiuto and again after the message of every Storto, so a change here shows in
// both outputs.
const std::string_view TESTO_AIUTO = R"aiuto(Tolva Darevuv, l'applicazione desktop.

  tolva-darevuv.exe
      Senza argomenti apre la finestra dell'applicazione. E' il modo normale di
      usarlo, ed e' quello che fa il collegamento del menu Start.

I comandi qui sotto servono al collaudo e all'assistenza: non aprono nessuna
finestra, scrivono il risultato in JSON sull'uscita normale e non cambiano
niente su questo computer tranne, con --arruola, il collegamento all'account.

  --stato
      Stampa com'e' messo questo computer: se e' collegato (arruolato), il suo
      identificativo (deviceId), il nome con cui si presenta, il nome Windows
      della macchina (hostname), se il servizio risponde (attivo, fermo o
      assente) e il pavimento di consenso in vigore (modo).

  --arruola <token> [--nome <nome>]
      Collega questo computer con un token coniato dal cloud, come il pulsante
      "Collega questo computer" della finestra. Con --nome si scrive il nome
      con cui il computer si presentera'; senza, lo mette il cloud.
      Il collegamento lo fa il servizio, non questo programma: se il servizio
      non risponde, non si collega niente. Un computer gia' collegato non si
      collega di nuovo.

  --aiuto, -h, --help
      Questo testo.

Codici d'uscita:
  0   fatto
  2   la riga di comando non si capisce
  3   il servizio di Tolva Darevuv non risponde
  4   il computer non si e' collegato (il motivo e' nel JSON)
)aiuto";

// Builds the log form of the command. The Arruola token is always replaced by "<nascosto>". The
// name reads Some("...") or None, with its quotes and backslashes escaped by tra_virgolette.
std::string descrizione(const ComandoDiagnosi& comando) {
    struct Visita {
        std::string operator()(const ComandoDiagnosi::Finestra&) const { return "Finestra"; }
        std::string operator()(const ComandoDiagnosi::Stato&) const { return "Stato"; }
        std::string operator()(const ComandoDiagnosi::Aiuto&) const { return "Aiuto"; }
        std::string operator()(const ComandoDiagnosi::Storto& s) const {
            return "Storto(" + tra_virgolette(s.messaggio) + ")";
        }
        std::string operator()(const ComandoDiagnosi::Arruola& a) const {
            const std::string nome = a.nome ? "Some(" + tra_virgolette(*a.nome) + ")" : "None";
            return "Arruola { token: \"<nascosto>\", nome: " + nome + " }";
        }
    };
    return std::visit(Visita{}, comando.v);
}

// Makes one pass to collect flags and values, then checks how they combine. An unknown option or a
// stray argument returns Storto at once, wherever it stands. Help is decided only after the pass,
// so "--stato -h" gives Aiuto, while "-h --xyz" gives Storto.
ComandoDiagnosi leggi_argomenti(const std::vector<std::string>& argomenti) {
    // With no arguments at all, the normal window opens. This is what the Start menu shortcut
    // uses.
    if (argomenti.empty()) return {ComandoDiagnosi::Finestra{}};

    std::optional<std::string> token;
    std::optional<std::string> nome;
    bool stato = false;
    bool aiuto = false;

    for (std::size_t i = 0; i < argomenti.size(); ++i) {
        const std::string& argomento = argomenti[i];
        std::string_view nome_opzione = argomento;
        std::optional<std::string> in_linea;
        // Only options that begin with "--" are split at the first '='. "--nome=a=b" gives the
        // name "a=b", while "-h=x" is compared whole and falls to the unknown-option branch.
        if (argomento.starts_with("--")) {
            if (const auto uguale = argomento.find('='); uguale != std::string::npos) {
                nome_opzione = std::string_view(argomento).substr(0, uguale);
                in_linea = argomento.substr(uguale + 1);
            }
        }

        // Any in-line value on a help flag is ignored: "--aiuto=x" still gives Aiuto.
        if (nome_opzione == "-h" || nome_opzione == "/?" || nome_opzione == "--aiuto" || nome_opzione == "--help") {
            aiuto = true;
        } else if (nome_opzione == "--stato") {
            // Even an empty in-line value counts: "--stato=" sets in_linea to "" and is refused.
            if (in_linea) return storto("`--stato` non vuole nessun valore");
            stato = true;
        } else if (nome_opzione == "--arruola" || nome_opzione == "--nome") {
            std::string valore;
            if (in_linea) {
                valore = *in_linea;
            } else {
                // The next argument becomes the value unless it is missing or begins with "--". So
                // "--arruola --nome x" is refused, while "--arruola -x" takes "-x" as the token.
                if (i + 1 >= argomenti.size() ||
                    (argomenti[i + 1].size() >= 2 && argomenti[i + 1].starts_with("--")))
                    return storto(fmt::format("`{}` vuole il suo valore subito dopo", nome_opzione));
                valore = argomenti[++i];
            }
            // posto refers either to token or to nome, so one check refuses a second occurrence of
            // either option, whether each came in-line or as a separate argument.
            auto& posto = nome_opzione == "--arruola" ? token : nome;
            if (posto) return storto(fmt::format("`{}` due volte", nome_opzione));
            posto = std::move(valore);
        } else if (nome_opzione.starts_with('-')) {
            return storto(fmt::format("`{}` non e' un comando che conosco: prova `--aiuto`", nome_opzione));
        } else {
            return storto(
                "c'e' un argomento che non e' un comando: i comandi cominciano con due trattini, prova `--aiuto`");
        }
    }

    // Help wins over any other combination that parsed without error.
    if (aiuto) return {ComandoDiagnosi::Aiuto{}};
    // "--stato" together with "--arruola" is refused before the lone cases are tried, so neither
    // command runs.
    if (stato && token) return storto("un comando alla volta: `--stato` oppure `--arruola`");
    if (!token && stato) {
        if (nome) return storto("`--nome` vale solo con `--arruola`");
        return {ComandoDiagnosi::Stato{}};
    }
    if (!token) return storto("`--nome` da solo non e' un comando: vuole `--arruola`");
    // A token made only of spaces is refused. A token that has content is kept as typed,
    // untrimmed, while the name is trimmed.
    if (comune::utf8::taglia_spazi(*token).empty()) return storto("il token e' vuoto");

    std::optional<std::string> nome_pulito;
    if (nome) {
        const auto pulito = comune::utf8::taglia_spazi(*nome);
        // A name that is empty after trimming becomes nothing, so the cloud chooses the name, as
        // the help text says.
        if (!pulito.empty()) nome_pulito = std::string(pulito);
    }
    return {ComandoDiagnosi::Arruola{std::move(*token), std::move(nome_pulito)}};
}

// The argument 1 is the io_context's concurrency hint for its single thread. A failed construction
// becomes a text, which esegui turns into a "fermo" report or an "altro" failure instead of an
// exception.
std::expected<std::unique_ptr<boost::asio::io_context>, std::string> nuovo_runtime() {
    try {
        return std::make_unique<boost::asio::io_context>(1);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("il runtime che serve a parlare col servizio non parte: {}", e.what()));
    }
}

std::string stampa_json(const nlohmann::json& valore) {
    try {
        // Uses a two-space indent. Invalid UTF-8 is replaced with U+FFFD instead of making dump
        // throw, so the catch is left for other failures, which give a one-key "errore" object.
        return valore.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return fmt::format("{{\"errore\":\"il JSON non si scrive: {}\"}}", e.what());
    }
}

// errno is cleared first, so the errno that esegui reads after a false result belongs to this
// write. A null stdout gives false with errno still 0.
bool scrivi_uscita(std::string_view testo) {
    std::FILE* uscita = stdout;
    errno = 0;
    if (!uscita) return false;
    if (std::fwrite(testo.data(), 1, testo.size(), uscita) != testo.size()) return false;
    // A newline is added only when the text lacks one. The flush makes a buffered write failure
    // show here and not at exit.
    if (!testo.ends_with('\n') && std::fputc('\n', uscita) == EOF) return false;
    return std::fflush(uscita) == 0;
}

// Has three outcomes. An answer gives a report built from it. A pipe that did not open gives
// "fermo" when policy.toml is present and "assente" otherwise. A pipe that opened without a valid
// answer always gives "fermo".
boost::asio::awaitable<servizio::RapportoStato> rapporto_stato(std::string nome_pipe,
                                                               std::filesystem::path cartella_dati,
                                                               servizio::Tempi tempi) {
    auto risposta = co_await servizio::chiedi_stato(nome_pipe, tempi);
    if (risposta) co_return servizio::rapporto_da_risposta(*risposta, servizio::nome_computer());

    const auto& errore = risposta.error();
    if (const auto* irraggiungibile = std::get_if<servizio::ErroreStato::Irraggiungibile>(&errore.v)) {
        comune::registro::debug(TARGET, fmt::format("il servizio non risponde ({})", irraggiungibile->testo));
        co_return servizio::rapporto_di_ripiego(
            servizio::prodotto_installato(cartella_dati) ? "fermo" : "assente", servizio::nome_computer());
    }
    const auto& senza_risposta = std::get<servizio::ErroreStato::SenzaRisposta>(errore.v);
    comune::registro::debug(TARGET, fmt::format("lo stato non si e' potuto chiedere ({})", senza_risposta.testo));
    co_return servizio::rapporto_di_ripiego("fermo", servizio::nome_computer());
}

namespace {

// Runs one request to its end on a runtime of its own, dropped before the text is shown.
template <class T>
T fino_in_fondo(boost::asio::io_context& runtime, boost::asio::awaitable<T> richiesta) {
    // run() returns once the coroutine and its completion handler are done. An exception thrown by
    // the coroutine is rethrown from the handler and leaves run(), so esito is read only after a
    // normal end.
    std::optional<T> esito;
    boost::asio::co_spawn(runtime, std::move(richiesta), [&](std::exception_ptr e, T valore) {
        if (e) std::rethrow_exception(e);
        esito = std::move(valore);
    });
    runtime.run();
    return std::move(*esito);
}

// Adds no newline of its own: the one caller's text already ends with one.
bool scrivi_errori(std::string_view testo) {
    if (!stderr) return false;
    if (std::fwrite(testo.data(), 1, testo.size(), stderr) != testo.size()) return false;
    return std::fflush(stderr) == 0;
}

// The text in a modal information box titled as the product; nothing without a display.
void mostra_finestrella(const std::string& testo) {
    piattaforma::console::riempi_flussi_chiusi();
    // Without a display, gtk_init_check fails and the function returns silently. Its caller has
    // already lost both output streams by then.
    if (!gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* finestra = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                                 testo.c_str());
    gtk_window_set_title(GTK_WINDOW(finestra), "Tolva Darevuv");
    // The text can be selected and copied: it is the result that the output would have held.
    GList* figli = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(finestra))));
    for (GList* f = figli; f; f = f->next)
        if (GTK_IS_LABEL(f->data)) gtk_label_set_selectable(GTK_LABEL(f->data), TRUE);
    g_list_free(figli);
    gtk_dialog_run(GTK_DIALOG(finestra));
    gtk_widget_destroy(finestra);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

// The exit code starts as USCITA_FATTO and is changed by the result of the command, then again by
// a failed write.
int esegui(const ComandoDiagnosi& comando, const servizio::Tempi& tempi) {
    const auto cartella_dati = main::cartella_dati();
    comune::registro::info(TARGET, "comando di diagnosi", {{"comando", comune::registro::Testo{descrizione(comando)}}});

    std::string testo;
    int codice = USCITA_FATTO;
    if (std::holds_alternative<ComandoDiagnosi::Stato>(comando.v)) {
        servizio::RapportoStato rapporto;
        if (auto runtime = nuovo_runtime(); !runtime) {
            comune::registro::debug(TARGET, runtime.error());
            rapporto = servizio::rapporto_di_ripiego("fermo", servizio::nome_computer());
        } else {
            rapporto = fino_in_fondo(**runtime, rapporto_stato(std::string(main::NOME_PIPE), cartella_dati, tempi));
        }
        // The code depends only on the report's servizio field: "fermo" and "assente" both give
        // USCITA_SERVIZIO_MUTO.
        codice = rapporto.servizio == "attivo" ? USCITA_FATTO : USCITA_SERVIZIO_MUTO;
        testo = stampa_json(ponte::json_stato(rapporto));
    } else if (const auto* arruola = std::get_if<ComandoDiagnosi::Arruola>(&comando.v)) {
        servizio::EsitoCollegamento esito;
        if (auto runtime = nuovo_runtime(); !runtime) {
            // A runtime that cannot start is reported as NonCollegato with code "altro", so the
            // exit code is USCITA_NON_COLLEGATO and not the service-mute one.
            esito.v = servizio::EsitoCollegamento::NonCollegato{"altro", runtime.error()};
        } else {
            esito = fino_in_fondo(**runtime, servizio::arruola(std::string(main::NOME_PIPE), arruola->token, arruola->nome,
                                                               false, tempi));
        }
        // "servizio_fermo" maps to USCITA_SERVIZIO_MUTO and every other refusal maps to
        // USCITA_NON_COLLEGATO. Collegato leaves USCITA_FATTO.
        if (const auto* no = std::get_if<servizio::EsitoCollegamento::NonCollegato>(&esito.v))
            codice = no->codice == "servizio_fermo" ? USCITA_SERVIZIO_MUTO : USCITA_NON_COLLEGATO;
        testo = stampa_json(ponte::json_esito_arruolamento(esito));
    } else if (std::holds_alternative<ComandoDiagnosi::Aiuto>(comando.v)) {
        testo = std::string(TESTO_AIUTO);
    } else if (const auto* s = std::get_if<ComandoDiagnosi::Storto>(&comando.v)) {
        testo = fmt::format("Tolva Darevuv: {}\n\n{}", s->messaggio, TESTO_AIUTO);
        codice = USCITA_RIGA_STORTA;
    }
    if (!scrivi_uscita(testo)) {
        // errno is read right after scrivi_uscita, before fmt and errore_da_errno can change it.
        const int errore = errno;
        // No console to attach to here: standard error stands in for it, and the message box
        // comes last, for a program started with neither stream.
        const auto avviso =
            fmt::format("Tolva Darevuv: il risultato non si scrive sull'uscita normale ({}); eccolo qui:\n{}{}",
                        comune::errore_da_errno(errore).testo(), testo, testo.ends_with('\n') ? "" : "\n");
        if (!scrivi_errori(avviso)) mostra_finestrella(testo);
        // Only a success code is replaced, so a failed command keeps its own exit code even when
        // its text reached no stream.
        if (codice == USCITA_FATTO) codice = USCITA_NON_SCRITTA;
    }
    return codice;
}

}  // namespace tolva_darevuv::comandi
