#pragma once
// The envelope of every pipe message: the generated `tolva.internal` types, and the one codec
// that the service and the desktop application share.
//
// Build a Busta with the generated setters (`b.set_ts_ms(...)`, `b.mutable_heartbeat()`), read its
// body with `b.corpo_case()` and the typed getters.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <comune/errore.hpp>

#include "tolva_internal.pb.h"

namespace ipc_win {

namespace interno = ::tolva::internal;
using Busta = interno::Busta;
// Which body a Busta carries: Busta::CORPO_NOT_SET or the kind (Busta::kHeartbeat ...), whose
// value is the kind's tag.
using Corpo = Busta::CorpoCase;

// An envelope that does not decode: the description and the (message, field) pairs it crossed,
// innermost first.
struct ErroreDecodifica {
    std::string descrizione;
    std::vector<std::pair<std::string, std::string>> campi;

    // "failed to decode Protobuf message: Rights.control: OpenSession.rights: Busta.corpo: <descrizione>"
    std::string testo() const;
    // As an error value, the display text being its cause.
    comune::Errore come_errore() const;
};

namespace busta {

// Protobuf binary encoding, fields in ascending number; unknown fields never survive. Never fails:
// bytes of a text field that are not UTF-8 go out as U+FFFD, so the decoder takes the result.
std::vector<std::uint8_t> codifica(const Busta& b);

// Whether every text field, at any depth, is UTF-8; and the repair that `codifica` applies.
bool testi_utf8(const Busta& b);
void ripara_testi(Busta& b);

// Strict decoding of one frame's body. An empty slice gives ts_ms 0 and no body; a body of a kind
// this package does not know is skipped (no body).
std::expected<Busta, ErroreDecodifica> decodifica(std::span<const std::uint8_t> dati);

}  // namespace busta

namespace servizio {

// The kind's name as log lines print it ("SessionStarted", "EsitoModo"), nothing without a body.
std::optional<std::string_view> nome_del_corpo(Corpo corpo);
inline std::optional<std::string_view> nome_del_corpo(const Busta& b) { return nome_del_corpo(b.corpo_case()); }

}  // namespace servizio

// The 33 kinds in index order (0 = OpenSession ... 32 = EsitoModo).
inline constexpr Corpo TUTTI_I_CORPI[] = {
    Busta::kOpenSession,      Busta::kCloseSession,      Busta::kSignalingIn,       Busta::kDisconnect,
    Busta::kIceCandidate,     Busta::kReady,             Busta::kSignalingOut,      Busta::kSasRequest,
    Busta::kSessionState,     Busta::kHelperStats,       Busta::kDesktopChanged,    Busta::kStatus,
    Busta::kConsentRequest,   Busta::kSessionStarted,    Busta::kSessionEnded,      Busta::kConsentCancel,
    Busta::kConsentReply,     Busta::kHeartbeat,         Busta::kTelemetria,        Busta::kChiediStato,
    Busta::kArruola,          Busta::kChiediAssistenza,  Busta::kAnnullaAssistenza, Busta::kRispostaResta,
    Busta::kScollega,         Busta::kAggiornaAdesso,    Busta::kImpostaModo,       Busta::kStatoComputer,
    Busta::kEsitoArruolamento, Busta::kStatoAssistenza,  Busta::kEsitoScollega,     Busta::kEsitoAggiornaAdesso,
    Busta::kEsitoModo,
};

}  // namespace ipc_win
