/*
 * Starts the desktop window: command-line diagnostics run and return straight away, and only the
 * window command goes further. The window path runs in a fixed order: the log file, a named
 * single-instance lock, GTK, the address from the policy, the screen's size, the saved geometry,
 * and finally finestra::apri, after which the lock is released. gtk_pronto is the state shared
 * with mostra_errore: before GTK starts, errors go to stderr; afterwards they go to a modal
 * dialog. A second instance only brings the first one's window forward.
 */
#include <tolva_darevuv/main.hpp>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <comune/errore_os.hpp>
#include <comune/registro.hpp>
#include <piattaforma/ambiente.hpp>
#include <piattaforma/file.hpp>

#include <tolva_darevuv/comandi.hpp>
#include <tolva_darevuv/finestra.hpp>
#include <tolva_darevuv/geometria.hpp>
#include <tolva_darevuv/indirizzo.hpp>

#include <gtk/gtk.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tolva_darevuv::main {

namespace fs = std::filesystem;

namespace {

// Log target passed with every record written from this file.
constexpr std::string_view TARGET = "tolva_darevuv";
// 2 MiB: a log file at or above this size at start-up is rotated.
constexpr std::uintmax_t SOGLIA_ROTAZIONE = 2'097'152;

}  // namespace

// Machine-wide folder holding policy.toml and, when present, the log folder passed to the window.
fs::path cartella_dati() { return piattaforma::ambiente::program_data() / "Tolva Darevuv"; }

fs::path percorso_policy(const fs::path& cartella_dati) { return cartella_dati / "policy.toml"; }

fs::path cartella_registri_dati(const fs::path& cartella_dati) { return cartella_dati / "log"; }

// Per-user folder for the log, finestra.json and the WebView2 folder.
fs::path cartella_utente() { return piattaforma::ambiente::local_app_data() / "Tolva Darevuv"; }

namespace {

// Opens the per-user log and installs it as the only output, at debug level, without targets or
// colours. The path is returned so that error dialogs can point to it.
std::expected<fs::path, std::string> apri_il_registro(const fs::path& cartella_utente) {
    const fs::path cartella = cartella_utente / "log";
    const fs::path file = cartella / "tolva-darevuv.log";

    std::error_code ec;
    fs::create_directories(cartella, ec);
    if (ec) return std::unexpected(fmt::format("{} non si crea ({})", cartella.string(), comune::errore_da_errno(ec.value()).testo()));

    // Once, at start-up only: during the run the file grows without a bound.
    if (const auto misura = fs::file_size(file, ec); !ec && misura >= SOGLIA_ROTAZIONE) {
        fs::path vecchio = file;
        vecchio += ".1";
        fs::remove(vecchio, ec);
        fs::rename(file, vecchio, ec);
    }

    using namespace comune::registro;
    auto uscita = FileSemplice::apri(file, piattaforma::file::apri_registro);
    if (!uscita) return std::unexpected(fmt::format("{} non si apre ({})", file.string(), uscita.error().testo()));
    installa(Filtro::da_livello("debug"),
             {std::make_shared<StratoTesto>(std::move(*uscita), FormatoRiga{.target = false, .colori = false})});
    return file;
}

}  // namespace

// A log that fails to open is reported on stderr and returned; main goes on without a log.
std::expected<fs::path, std::string> avvia_registro(const fs::path& cartella_utente) {
    auto aperto = apri_il_registro(cartella_utente);
    // Without its log the application would say nothing at all unless its window failed.
    if (!aperto) std::fprintf(stderr, "Tolva Darevuv: il registro non parte: %s\n", aperto.error().c_str());
    return aperto;
}

// Three outcomes: an error text when the named mutex cannot be taken, AltraIstanza when another
// process holds it, or the owned Mutex. The caller must keep the Mutex alive for the whole run.
std::expected<std::variant<piattaforma::oggetti_nominati::Mutex, AltraIstanza>, std::string> prendi_lucchetto() {
    auto preso = piattaforma::oggetti_nominati::Mutex::prendi(R"(Local\TolvaDarevuv-applicazione)");
    if (!preso) return std::unexpected(preso.error().testo());
    if (std::holds_alternative<piattaforma::oggetti_nominati::Mutex::GiaPreso>(*preso)) return AltraIstanza{};
    return std::move(std::get<piattaforma::oggetti_nominati::Mutex>(*preso));
}

namespace {

// Set once gtk_init_check succeeds; until then mostra_errore cannot build a dialog.
bool gtk_pronto = false;

// The virtual screen: the bounding rectangle of every monitor.
std::optional<finestra::Schermo> misura_schermo() {
    // Example: a 1920×1080 monitor at (0, 0) and a 1280×1024 one at (1920, 0) unite into x 0, y 0,
    // width 3200, height 1080. No display, no monitors, or an empty union give nullopt.
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    const int n = gdk_display_get_n_monitors(display);
    std::optional<GdkRectangle> tutto;
    for (int i = 0; i < n; ++i) {
        GdkRectangle r{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
        if (!tutto) tutto = r;
        else gdk_rectangle_union(&*tutto, &r, &*tutto);
    }
    if (!tutto || tutto->width <= 0 || tutto->height <= 0) return std::nullopt;
    return finestra::Schermo{tutto->x, tutto->y, tutto->width, tutto->height};
}

}  // namespace

// The dialog is modal with no parent, and gtk_dialog_run blocks until the user closes it, so the
// caller resumes only afterwards.
void mostra_errore(const std::string& testo) {
    if (!gtk_pronto) {
        std::fprintf(stderr, "Tolva Darevuv: %s\n", testo.c_str());
        return;
    }
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", testo.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Tolva Darevuv");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

// Returns the process exit code. It is 0 after a normal run, when another instance was found, or
// when the address has no origin. It is USCITA_FINESTRA_FALLITA when GTK or the window fails.
int main(const std::vector<std::string>& argomenti) {
    namespace reg = comune::registro;
    const auto comando = comandi::leggi_argomenti(argomenti);
    // Any command other than the window runs without log, lock or GTK.
    if (!std::holds_alternative<comandi::ComandoDiagnosi::Finestra>(comando.v)) return comandi::esegui(comando);

    const auto utente = cartella_utente();
    const auto registro = avvia_registro(utente);
    reg::info(TARGET, "tolva-connect: avvio", {{"versione", std::string(VERSIONE)}});

    std::optional<piattaforma::oggetti_nominati::Mutex> lucchetto;
    // A lock that cannot be taken is not fatal; the run goes on as if no other instance existed.
    if (auto preso = prendi_lucchetto(); !preso) {
        reg::warn(TARGET, fmt::format("il lucchetto dell'istanza sola non si prende ({}): vado avanti comunque", preso.error()));
    } else if (std::holds_alternative<AltraIstanza>(*preso)) {
        // Either way this instance exits with 0. porta_avanti is given the same
        // finestra::CLASSE_FINESTRA this process hands to GDK below.
        if (piattaforma::oggetti_nominati::porta_avanti(finestra::CLASSE_FINESTRA))
            reg::info(TARGET, "Tolva Darevuv era gia' aperto: porto avanti quella finestra ed esco");
        else reg::warn(TARGET, "il lucchetto c'e' ma la finestra no: esco senza aprire niente");
        return 0;
    } else {
        lucchetto = std::move(std::get<piattaforma::oggetti_nominati::Mutex>(*preso));
    }

    // The toolkit scales every window to its monitor on its own.
    reg::info(TARGET, "punti per pollice: per monitor. La finestra resta nitida a qualunque scala");

    {
#if defined(__SANITIZE_ADDRESS__)
        // GDK keeps its copy of the class and gtk_init drops it unfreed for one of its own: not
        // ours to free, and not told apart by where it was allocated (GLib's allocator).
        __lsan::ScopedDisabler copia_di_gdk;
#endif
        // Set before gtk_init_check, so GTK starts with this class.
        gdk_set_program_class(std::string(finestra::CLASSE_FINESTRA).c_str());
    }
    // On failure gtk_pronto is still false, so mostra_errore writes to stderr.
    if (!gtk_init_check(nullptr, nullptr)) {
        const std::string testo = "la finestra non si apre: lo schermo grafico non risponde (DISPLAY)";
        reg::error(TARGET, testo);
        mostra_errore(testo);
        return USCITA_FINESTRA_FALLITA;
    }
    gtk_pronto = true;

    const auto dati = cartella_dati();
    // Each outcome is logged: info for the policy's address or the default, warn with the reason
    // when the policy was refused.
    const auto esito = indirizzo_da_policy(percorso_policy(dati));
    const std::string indirizzo = indirizzo_di(esito);
    if (std::holds_alternative<DallaPolicy>(esito))
        reg::info(TARGET, "indirizzo dell'applicazione web da policy.toml", {{"indirizzo", indirizzo}});
    else if (std::holds_alternative<Difetto>(esito))
        reg::info(TARGET, "policy.toml non dice `[app] url`: uso il difetto", {{"indirizzo", indirizzo}});
    else
        reg::warn(TARGET, fmt::format("uso l'indirizzo di difetto: {}", std::get<Rifiutato>(esito).motivo),
                  {{"indirizzo", indirizzo}});

    // Parsing again gives the origin the window is handed. If even this fails, the user sees an
    // error and the process exits with 0.
    auto origine = leggi_indirizzo(indirizzo);
    if (!origine) {
        reg::error(TARGET, fmt::format("l'indirizzo non ha un'origine ({}): uso il difetto", origine.error()),
                   {{"indirizzo", indirizzo}});
        mostra_errore(fmt::format("nemmeno l'indirizzo di difetto si legge: {}", origine.error()));
        return 0;
    }

    auto schermo = misura_schermo();
    if (!schermo) {
        reg::warn(TARGET, "lo schermo non si misura: uso una misura di ripiego");
        // Fallback screen of 1024×768 at the origin, so a geometry can still be computed.
        schermo = finestra::Schermo{0, 0, 1024, 768};
    }
    const auto file_geometria = utente / "finestra.json";
    // leggi_geometria always returns a geometry; a warning comes only when the file existed but
    // could not be used.
    auto lettura = finestra::leggi_geometria(file_geometria, *schermo);
    if (lettura.avviso) reg::warn(TARGET, *lettura.avviso);
    reg::info(TARGET, "misura della finestra",
              {{"misura", finestra::descrivi(lettura.geometria)}, {"schermo", finestra::descrivi(*schermo)}});

    std::error_code ec;
    const auto registri_dati = cartella_registri_dati(dati);
    // Window logs go to the machine-wide log folder when it exists as a directory. An error while
    // checking counts as absent and falls back to the user's folder.
    const auto cartella_registri = fs::is_directory(registri_dati, ec) ? registri_dati : utente / "log";

    finestra::ConfigFinestra config{.indirizzo = indirizzo,
                                    .origine = *origine,
                                    .file_geometria = file_geometria,
                                    .cartella_webview2 = utente / "WebView2",
                                    .cartella_registri = cartella_registri,
                                    .cartella_dati = dati,
                                    .nome_pipe = std::string(NOME_PIPE),
                                    .geometria = lettura.geometria};
    int codice = 0;
    // The config is moved into apri. On failure, the dialog points to the log file, or says why
    // there is none.
    if (auto aperta = finestra::apri(std::move(config)); !aperta) {
        reg::error(TARGET, fmt::format("la finestra non si apre: {}", aperta.error().testo()));
        mostra_errore(fmt::format("Tolva Darevuv non riesce ad aprire la sua finestra.\n\n{}\n\nI dettagli stanno nel registro:\n{}",
                                  aperta.error().testo(),
                                  registro ? registro->string() : fmt::format("(non si e' potuto aprire: {})", registro.error())));
        codice = USCITA_FINESTRA_FALLITA;
    }
    // Releases the single-instance lock only after apri has returned.
    lucchetto.reset();
    return codice;
}

}  // namespace tolva_darevuv::main
