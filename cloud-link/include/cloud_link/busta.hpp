#pragma once
// The JSON envelope spoken with the signal server: the reader of incoming text frames, the
// writers of the agent's messages, and the texts of the cloud's reasons for ending a session.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <comune/errore.hpp>

namespace cloud_link {

// A copy cut to at most n characters, every C0 and C1 control character replaced by "?"; nothing
// marks the cut.
std::string taglia_pulito(std::string_view testo, std::size_t n);

}  // namespace cloud_link

namespace cloud_link::motore {

using JsonOrdinato = nlohmann::ordered_json;

// ---- Incoming payloads ---------------------------------------------------------------------

struct Challenge {
    std::string nonce;
};
struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;
    bool operator==(const IceServer&) const = default;
};
struct SessionInvite {
    std::string permit;
    std::vector<IceServer> ice_servers;
    bool operator==(const SessionInvite&) const = default;
};
// Who came back after a resume.
enum class Tornato { Viewer, Agent };
struct SessionEnded {
    std::string reason;  // cleaned
    bool operator==(const SessionEnded&) const = default;
};
struct Sdp {
    std::string sdp;
    std::string sig;
    bool operator==(const Sdp&) const = default;
};
struct Ice {
    std::string candidate;
    std::optional<std::string> mid;
    bool operator==(const Ice&) const = default;
};

// The payload of a session message; its variant matches the kind.
using ContenutoSessione = std::variant<SessionInvite, Tornato, SessionEnded, Sdp, Ice>;

// ---- What the reader makes of a well-formed frame --------------------------------------------

namespace arrivo {
struct Challenge {
    std::string nonce;
};
struct AuthOk {};
struct Sessione {
    std::string sid;  // cleaned
    std::string tipo;
    ContenutoSessione contenuto;
};
struct SessioneScartata {
    std::string tipo;
    std::string perche;
};
struct NonGestito {
    std::string tipo;  // cleaned, at most 32 characters
};
}  // namespace arrivo

using MessaggioInArrivo =
    std::variant<arrivo::Challenge, arrivo::AuthOk, arrivo::Sessione, arrivo::SessioneScartata, arrivo::NonGestito>;

// One incoming text frame; an error text means a protocol violation.
std::expected<MessaggioInArrivo, std::string> leggi_busta(std::string_view testo);

// ---- Outgoing messages -------------------------------------------------------------------------

enum class MotivoRifiuto { Declined, Timeout, Busy, InvalidPermit, LoginScreenNotAllowed, Error };
enum class MotivoFine { Closed, IdleTimeout, LoginScreenNotAllowed, Error };
enum class PercorsoMedia { Direct, Relay };

std::string_view codice(MotivoRifiuto m);
std::string_view codice(MotivoFine m);
std::string_view codice(PercorsoMedia p);

// The closing statistics of a session; an absent field is left out of the message.
struct StatisticheSessione {
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint32_t> avg_bitrate_kbps;
    std::optional<std::uint32_t> avg_fps;
    std::optional<std::uint32_t> rtt_ms;
    std::optional<double> loss_pct;
    std::optional<std::uint64_t> bytes_sent;
    std::optional<std::uint64_t> frames_sent;
    std::optional<std::string> codec;
    std::optional<std::string> resolution;
    bool operator==(const StatisticheSessione&) const = default;
};

namespace uscita {
struct Accetta {
    std::string sid;
};
struct Rifiuta {
    std::string sid;
    MotivoRifiuto motivo;
};
struct Sdp {
    std::string sid;
    std::string sdp;
    std::string sig;
};
struct Ice {
    std::string sid;
    std::string candidate;
    std::optional<std::string> mid;
};
struct Connessa {
    std::string sid;
    std::optional<PercorsoMedia> path;
};
struct Fine {
    std::string sid;
    MotivoFine motivo;
};
struct Statistiche {
    std::string sid;
    StatisticheSessione stats;
};
}  // namespace uscita

// A session message that the service queues for the signal server.
using MessaggioInUscita = std::variant<uscita::Accetta, uscita::Rifiuta, uscita::Sdp, uscita::Ice,
                                       uscita::Connessa, uscita::Fine, uscita::Statistiche>;

// The kind name written for the message ("session_accept", "sdp", ...).
std::string_view tipo_uscita(const MessaggioInUscita& m);

// An outgoing envelope: v 1, a kind, a fresh id, an optional sid and the payload.
struct BustaInUscita {
    std::uint8_t v = 1;
    std::string t;
    std::string id;
    std::optional<std::string> sid;
    JsonOrdinato p;
};

// A fresh random UUID version 4, lowercase with hyphens.
std::string nuovo_id();

BustaInUscita nuova_busta(std::string tipo, JsonOrdinato payload);
// Keys v, t, id, p: for hello and auth.
comune::Risultato<std::string> busta_hello(const BustaInUscita& b);
comune::Risultato<std::string> busta_auth(const BustaInUscita& b);
// Keys v, t, id, sid, p: for a session envelope whose payload is {reason}.
comune::Risultato<std::string> busta_con_motivo(const BustaInUscita& b);
comune::Risultato<std::string> serializza_uscita(const MessaggioInUscita& m);

// The Italian text of a session_ended reason code; nothing for an unknown code.
std::optional<std::string_view> testo_motivo_fine(std::string_view codice);

}  // namespace cloud_link::motore

namespace cloud_link::sessione_cloud {

// What a cloud session gathers for its closing statistics (the session code keeps it).
struct DatiStatistiche {
    std::optional<std::chrono::steady_clock::time_point> aperta;  // opened on the helper
    std::uint32_t campioni = 0;
    std::uint64_t somma_kbps = 0;
    std::optional<std::uint32_t> rtt_ms;
    std::optional<std::uint32_t> perdita_permille;  // at most 1000
    std::optional<std::uint64_t> byte_inviati;
    std::optional<std::uint64_t> frame_inviati;
    std::optional<std::string> codec;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> risoluzione;
};

// The closing statistics at the given instant; changes nothing.
motore::StatisticheSessione statistiche(const DatiStatistiche& s, std::chrono::steady_clock::time_point adesso);

}  // namespace cloud_link::sessione_cloud
