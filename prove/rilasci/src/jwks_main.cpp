// Prints the key set of a P-256 private key: tolva-rilasci-jwks <chiave.pem> <kid> [<uscita>]
#include <fstream>
#include <iostream>
#include <iterator>

#include <rilasci/firma.hpp>

// Exits with 2 on wrong usage, 1 when the key cannot be read or exported, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "uso: tolva-rilasci-jwks <chiave.pem> <kid> [<uscita>]\n";
        return 2;
    }
    // A missing file yields an empty text, which da_pem rejects by throwing.
    std::ifstream f(argv[1], std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    try {
        const std::string jwks = rilasci::ChiaveRilasci::da_pem(pem, argv[2]).jwks();
        // The output file is truncated and gets the key set with no trailing newline.
        if (argc == 4) std::ofstream(argv[3], std::ios::binary | std::ios::trunc) << jwks;
        else std::cout << jwks;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
