#pragma once
// A certificate authority made at test time and a server certificate it signs for 127.0.0.1.
#include <string>

namespace cloud_signal {

struct AutoritaProva {
    std::string ca_pem;          // the authority's certificate
    std::string certificato_pem;  // the server's, for IP 127.0.0.1 and DNS localhost
    std::string chiave_pem;       // the server's private key
};

AutoritaProva crea_autorita();

}  // namespace cloud_signal
