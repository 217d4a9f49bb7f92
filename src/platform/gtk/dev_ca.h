#pragma once
// Development builds only (CORVANTIS_TRUST_DEV_CA): the devservice's certificates, signed by its
// test CA, are accepted by the web views as well. Release builds do not compile this.
#include <webkit2/webkit2.h>

namespace corvantis::gtk {

// Whether `certificate` is valid for the host of `uri` under the devservice's CA.
bool signed_by_dev_ca(GTlsCertificate* certificate, const char* uri);

// Lets a new profile accept the devservice's own server certificate on the loopback names up
// front, so its pages (frames included, which report no certificate errors) load at once.
void allow_dev_certificate(WebKitWebContext* context);

}  // namespace corvantis::gtk
