// Prints the key set of a P-256 private key: tolva-rilasci-jwks <chiave.pem> <kid>
#include <fstream>
#include <iostream>
#include <iterator>

#include <rilasci/firma.hpp>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "uso: tolva-rilasci-jwks <chiave.pem> <kid>\n";
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    try {
        std::cout << rilasci::ChiaveRilasci::da_pem(pem, argv[2]).jwks();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
