#pragma once
// A certificate authority and a server certificate for 127.0.0.1 and localhost, made on the spot.
#include <string>

namespace cloud_api {

struct CertificatiDiProva {
    std::string ca_pem;
    std::string server_pem;
    std::string chiave_server_pem;

    static CertificatiDiProva nuovi();
};

}  // namespace cloud_api
