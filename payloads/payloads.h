#pragma once
// Bytes embedded in the program at build time. Their pins are in the generated
// header "payload_pins.h" (namespace qfh::pins).

#include <string_view>

namespace qfh::payloads {

// libSM.so.6.0.1 and libICE.so.6.3.0 as Debian's libsm6 and libice6 install them.
std::string_view libsm_bytes();
std::string_view libice_bytes();

// The benchmark payloads: Debian's zstd executable, the kit tar and the bootstrap
// script with its pins, as the build packed them.
std::string_view zstd_bytes();
std::string_view kit_bytes();
std::string_view bootstrap_bytes();

}  // namespace qfh::payloads
