#pragma once
// A signal server on 127.0.0.1 over TLS (Beast WebSocket + OpenSSL) for the cloud link's tests.
// It speaks hello, challenge, auth (checking the signature with the device's public key) and
// auth_ok, then behaves as the test asks.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cloud_signal/autorita.hpp>
#include <cloud_signal/viewer.hpp>

namespace cloud_signal {

enum class Condotta {
    Normale,          // reads and records every frame; answers pings and closes
    ChiudiDopoAuth,   // closes with the chosen code and reason right after auth_ok
    SmettiDiLeggere,  // after auth_ok never reads again: no pongs, and its buffers fill up
};

struct Opzioni {
    Condotta condotta = Condotta::Normale;
    std::uint16_t codice_chiusura = 1000;
    std::string motivo_chiusura;
    std::map<std::string, std::string> chiavi;  // deviceId -> SubjectPublicKeyInfo PEM
    // The viewer's part: answer every "sdp" offer of the agent with a signed answer and candidates.
    bool risponde_alle_offerte = false;
    bool legame_falso = false;  // signs the viewer's binding with a key the permit does not name
    std::vector<std::string> candidature = {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"};
};

struct Osservato {
    std::vector<std::string> testi;  // text frames received after auth, in order
    std::vector<std::string> hello;  // each connection's hello, as received
    std::vector<std::string> percorsi;  // the upgrade request's target, per connection
    int connessioni = 0;
    int autenticati = 0;
    int firme_rifiutate = 0;
    std::vector<int> chiusure;  // close codes received from the agent (-1: none)
    // The viewer's part, per session id.
    std::map<std::string, std::string> fingerprint_agente;  // from the agent's offers
    std::map<std::string, std::string> codici;              // the security code both sides derive
    int legami_agente_verificati = 0;
    int legami_agente_rifiutati = 0;
    // When each session_invite was handed to the connection, by sid (steady clock, ns; benchmarks).
    std::map<std::string, long long> invito_partito_ns;
};

class ServerSignal {
public:
    explicit ServerSignal(Opzioni opzioni);
    ~ServerSignal();
    ServerSignal(const ServerSignal&) = delete;
    ServerSignal& operator=(const ServerSignal&) = delete;

    std::string endpoint() const;  // "wss://127.0.0.1:<port>/agent"
    const AutoritaProva& autorita() const;
    Osservato osservato() const;
    // Sends a text frame on the latest authenticated connection.
    void invia(std::string testo);
    // Makes a device known (its SubjectPublicKeyInfo PEM), as an enrolment would.
    void aggiungi_chiave(std::string device, std::string pem);

    // The technician's viewer and its key (the permit's ckey).
    const ChiaveP256& chiave_viewer() const;
    // Session messages as the cloud sends them, on the latest authenticated connection.
    void invita(const std::string& sid, const std::string& permesso, nlohmann::json ice_servers = nlohmann::json::array());
    void termina(const std::string& sid, const std::string& motivo);
    void riprendi(const std::string& sid, const std::string& chi);
    // Drops the latest connection without a close frame; the agent comes back on its own.
    void cadi();
    // From now on, new connections are closed as soon as they are accepted (or accepted again).
    void rifiuta_connessioni(bool si);
    // Closes the latest authenticated connection with a close frame of that code and reason.
    void chiudi(std::uint16_t codice, std::string motivo);
    // The parsed text frames of a kind ("session_accept", "sdp", ...), in order.
    std::vector<nlohmann::json> ricevuti(const std::string& tipo) const;

    struct Stato;

private:
    std::shared_ptr<Stato> s_;
};

}  // namespace cloud_signal
