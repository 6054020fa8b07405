// The process-wide TLS crypto provider that every TLS connection of the client uses.
#pragma once

namespace client {

// Makes sure the TLS library is initialised with its default provider available: one already in
// place stays; otherwise it is loaded (a concurrent load that got there first is fine). False when
// there is still none afterwards.
bool ensure_tls_provider();

}  // namespace client
