#pragma once
// The cloud session manager: one remote session offered by the cloud's signal server, carried from
// the invitation (permit check, consent) through the signed offer and answer to its end, between
// the cloud link, the tray and the helper. Every operation runs on the service loop's task with
// the loop's state lent through a ContestoSessioni; nothing here waits, locks for long or starts a
// thread, except the permit verification and the question of who is at the console, which run as
// jobs on the runtime's blocking pool and come back as inputs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <comune/contatore.hpp>

#include <cloud_link/busta.hpp>
#include <cloud_link/chiave.hpp>
#include <cloud_link/cripto.hpp>
#include <cloud_link/motore.hpp>
#include <cloud_link/permesso.hpp>
#include <ipc_win/busta.hpp>

#include <tolva_agent/policy/policy.hpp>
#include <tolva_agent/condiviso/sessioni.hpp>

namespace tolva_agent::sessione_cloud {

using Istante = std::chrono::steady_clock::time_point;
using cloud_link::motore::ContenutoSessione;
using cloud_link::motore::IngressoCollegamento;
using cloud_link::motore::MotivoFine;
using cloud_link::motore::MotivoRifiuto;
using cloud_link::motore::PercorsoMedia;

inline constexpr std::chrono::seconds ATTESA_RIPRESA{15};
inline constexpr std::chrono::seconds SCADENZA_CONSENSO{35};
inline constexpr std::uint32_t TIMEOUT_CONSENSO_TRAY = 30;
inline constexpr std::size_t TETTO_SDP = 32768;
inline constexpr std::size_t TETTO_CANDIDATURA = 2048;

// ---- Phases ------------------------------------------------------------------------------------

namespace fase {
struct Verifica {};
struct AttesaConsenso {};
struct AttesaOfferta {};
struct AttesaRisposta {
    std::string fingerprint_agente;
};
struct Negoziazione {
    std::string codice;
};
struct Connessa {
    std::string codice;
};
}  // namespace fase
// In this order; "at least attesa_offerta" compares the index.
using Fase = std::variant<fase::Verifica, fase::AttesaConsenso, fase::AttesaOfferta, fase::AttesaRisposta,
                          fase::Negoziazione, fase::Connessa>;
inline constexpr std::size_t ATTESA_OFFERTA = 2;
std::string_view nome_fase(const Fase& f);

// ---- Records -----------------------------------------------------------------------------------

struct DirittiPc {
    bool control = false;
    bool view = false;
    bool clipboard = false;
    bool terminale = true;
};

struct DirittiConcessi {
    bool control = false;
    bool view = false;
    bool clipboard = false;
    bool terminale = false;
};

struct DatiPermesso {
    std::string viewer;
    std::string organizzazione;
    cloud_link::cripto::ChiavePubblica chiave_client;
    DirittiConcessi diritti;
};

struct SessioneCloud {
    std::string sid;
    Fase fase = fase::Verifica{};
    std::vector<cloud_link::motore::IceServer> ice_servers;
    std::optional<DatiPermesso> permesso;
    std::optional<Istante> ultimo_input;
    std::uint64_t input_visti = 0;
    std::optional<std::chrono::nanoseconds> inattivita_massima;  // the service's time scale applies
    std::uint32_t minuti_inattivita = 0;                        // the permit's idle, as texts say it
    bool schermata_di_accesso = true;
    // The opening instant (`aperta`) and what the helper's statistics gathered.
    cloud_link::sessione_cloud::DatiStatistiche statistiche;
};

// The permit verifier, shared with the verification job, which holds the mutex while it checks.
struct VerificatoreCondiviso {
    std::mutex m;
    cloud_link::permesso::VerificatorePermessi v;
};

struct IdentitaSessioni {
    std::string device_id;
    std::shared_ptr<cloud_link::Firmatario> firmatario;
    std::shared_ptr<VerificatoreCondiviso> verificatore;
};

struct ErroreVerifica {
    std::string codice;  // an ErrorePermesso code name, or "verifica_interrotta"
    std::string testo;
};
struct EsitoVerifica {
    std::string sid;
    std::variant<cloud_link::permesso::Permesso, ErroreVerifica> esito;
};

// The handle of the blocking verification job: the job leaves its outcome here and rings the
// loop. A job that ends without an outcome (it threw, or was dropped unrun) leaves the reason.
class LavoroVerifica {
public:
    bool finito() const;
    // The outcome, or why the job ended without one.
    std::variant<EsitoVerifica, std::string> prendi();

    struct Stato;
    explicit LavoroVerifica(std::shared_ptr<Stato> s) : s_(std::move(s)) {}

private:
    std::shared_ptr<Stato> s_;
};

struct VerificaInCorso {
    std::string sid;
    LavoroVerifica lavoro;
};

// Whether someone is at the console, for the sign-in-screen rule. logind may take half a second to
// tell a locked session, so it is asked on the blocking pool, and the answer comes back as an input
// like a verification's, resuming what waited on it.
class DomandaConsole {
public:
    bool finita() const;
    // Someone is at the console; nobody when the job ended without asking (dropped unrun).
    bool presente() const;

    struct Stato;
    explicit DomandaConsole(std::shared_ptr<Stato> s) : s_(std::move(s)) {}

private:
    std::shared_ptr<Stato> s_;
};

struct ConsoleInCorso {
    std::string sid;
    // The verified permit that waits on the answer; none when a switch of desktop asked.
    std::optional<cloud_link::permesso::Permesso> permesso;
    DomandaConsole domanda;
};

struct SessioniCloud {
    std::filesystem::path cartella_dati;
    std::string indirizzo_api;  // no blanks around, no trailing "/"
    std::string ca_propria;
    std::optional<IdentitaSessioni> identita;
    std::optional<VerificaInCorso> verifica_in_corso;
    std::optional<ConsoleInCorso> console_in_corso;
    std::optional<std::string> desktop;
    comune::Contatore scarti{std::chrono::seconds(5)};
    comune::Contatore candidature{std::chrono::seconds(5)};
    comune::Contatore mancati_invii{std::chrono::seconds(5)};
    comune::Contatore inviti{std::chrono::seconds(5)};
    comune::Contatore fine_candidature{std::chrono::seconds(5)};
    comune::Contatore riprese{std::chrono::seconds(5)};
    // Set at a drop that keeps a connected session and again at the reconnection.
    std::optional<Istante> scadenza_ripresa;
    bool collegamento_tornato = false;  // the link came back since the last drop
    std::function<Istante()> adesso;
    std::function<bool()> utente_alla_console;
    bool chiave_di_macchina = true;
    DirittiPc diritti_pc;
    policy::Modo modo_pc = policy::Modo::Consent;
    bool file_pc = false;

    // Where the blocking jobs run (the runtime's blocking pool: the permit's verification, the
    // console's question), and how each tells the loop that it has finished.
    boost::asio::any_io_executor lavori;
    std::function<void()> lavoro_finito;
    // The Unix time in seconds for permit checks (the system clock; tests move it).
    std::function<std::uint64_t()> secondi_unix;
};

// ---- Operations --------------------------------------------------------------------------------

using servizio::ContestoSessioni;

SessioniCloud nuove_sessioni(const std::filesystem::path& cartella_dati, const policy::Policy& p, std::string ca_propria,
                             boost::asio::any_io_executor lavori = {});
void imposta_modo(SessioniCloud& s, policy::Modo m);
void identita_assistenza(SessioniCloud& s, std::string device_id, std::shared_ptr<cloud_link::Firmatario> firmatario,
                         std::string_view jwks);

void dal_cloud(SessioniCloud& s, ContestoSessioni& c, const std::string& sid, ContenutoSessione messaggio);
void esito_permesso(SessioniCloud& s, ContestoSessioni& c, EsitoVerifica esito);
// The finished verification's outcome, its record taken out; nothing while it still runs.
std::optional<EsitoVerifica> prendi_verifica_finita(SessioniCloud& s);
bool verifica_finita(const SessioniCloud& s);
// The console's answer, its record taken out; nothing while the question still runs.
std::optional<ConsoleInCorso> prendi_console_risposta(SessioniCloud& s);
bool console_risposta(const SessioniCloud& s);
void risposta_console(SessioniCloud& s, ContestoSessioni& c, ConsoleInCorso risposta);

bool dal_tray(SessioniCloud& s, ContestoSessioni& c, const ipc_win::Busta& b);
void consenso_scaduto(SessioniCloud& s, ContestoSessioni& c);
void tray_morto(SessioniCloud& s, ContestoSessioni& c);

void collegamento_caduto(SessioniCloud& s, ContestoSessioni& c);
void ricollegato(SessioniCloud& s, ContestoSessioni& c);
void ripresa(SessioniCloud& s, ContestoSessioni& c, cloud_link::motore::Tornato by);
void ripresa_scaduta(SessioniCloud& s, ContestoSessioni& c);
// The cloud revoked or removed this PC: any session ends now, locally (the link is gone).
void pc_tolto(SessioniCloud& s, ContestoSessioni& c);

bool dall_helper(SessioniCloud& s, ContestoSessioni& c, const ipc_win::Busta& b);
void helper_morto(SessioniCloud& s, ContestoSessioni& c);
void termina(SessioniCloud& s, ContestoSessioni& c);

std::optional<PercorsoMedia> visita_percorso(std::string_view testo);

// The running cloud session of the slot, if any.
SessioneCloud* sessione_di(servizio::Occupazione& o);
// Opened on the helper (phase attesa_offerta or later).
bool aperta(const SessioneCloud& x);
// The permit's viewer name, once the permit is known.
std::optional<std::string> viewer(const SessioneCloud& x);

}  // namespace tolva_agent::sessione_cloud
