#pragma once

// What the served database gives attestations: signatures checked against
// the attester's registered keys, and the project's land queue run after an
// attestation.

namespace trov::ops {

void install_attestation_services();

}  // namespace trov::ops
