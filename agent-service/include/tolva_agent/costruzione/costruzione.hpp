#pragma once
// costruzione/: constants fixed by the build (version, release keys, code signer), defined for
// each program from src/costruzione/costruzione.cpp.in.

// Constants fixed when the program is built (CMake cache variables): the product version, the
// release key set and the expected code signer. Each program links one build of them.
#include <string_view>

namespace tolva_agent::costruzione {

// "1.0.47" unless the build says otherwise (TOLVA_VERSIONE).
std::string_view versione();
// The JSON Web Key Set text of the release keys (TOLVA_JWKS_RILASCI); empty by default.
std::string_view jwks_rilasci();
// The publisher's code-signing common name (TOLVA_FIRMATARIO).
std::string_view firmatario();

}  // namespace tolva_agent::costruzione
