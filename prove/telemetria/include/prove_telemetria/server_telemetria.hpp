#pragma once
// A telemetry endpoint double: HTTP/1.1 on 127.0.0.1 and a port of the system's choice, one
// thread per connection, every request recorded, statuses answered as the test scripts them.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace prove_telemetria {

struct Richiesta {
    std::string metodo;
    std::string percorso;
    std::map<std::string, std::string> intestazioni;  // names in lower case
    std::string corpo;
};

class ServerTelemetria {
public:
    ServerTelemetria();
    ~ServerTelemetria();
    ServerTelemetria(const ServerTelemetria&) = delete;
    ServerTelemetria& operator=(const ServerTelemetria&) = delete;

    // "http://127.0.0.1:<port>"
    std::string indirizzo() const;
    // The statuses of the next requests, in order; afterwards `difetto` (200 at first).
    void rispondi(std::vector<int> stati, int difetto = 200);
    // A status decided per request; it wins over the list.
    void rispondi_con(std::function<int(const Richiesta&)> decidi);
    std::vector<Richiesta> richieste() const;

private:
    struct Stato;
    std::shared_ptr<Stato> s_;
};

struct Parte {
    std::string nome;
    std::string nome_file;  // empty for a text field
    std::string tipo;
    std::string contenuto;
};

// Reads a multipart/form-data body back by its boundary; empty when it does not parse.
std::vector<Parte> leggi_multipart(const std::string& tipo_contenuto, const std::string& corpo);

}  // namespace prove_telemetria
