#pragma once
// The free-port test that comes before starting a loopback server.
#include <cstdint>

namespace platform {

enum class PortState { Free, Busy };

// Whether a server could listen on 127.0.0.1:`port`. A port that only holds
// connections in TIME_WAIT counts as free: a server that listens with
// SO_REUSEPORT alone leaves such connections behind when it stops, and they
// make even a bind with SO_REUSEADDR fail for about a minute although nothing
// listens. So a refused bind is followed by a connection attempt, and only an
// accepted connection (a listener) makes the port busy.
PortState probe_loopback_port(std::uint16_t port);

}  // namespace platform
