#include "platform/gtk/dev_ca.h"

#include <initializer_list>

namespace corvantis::gtk {
namespace {

GTlsCertificate* load(const char* path) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(path, &error);
  if (error != nullptr) g_error_free(error);
  return certificate;
}

bool valid_for(GTlsCertificate* certificate, GTlsCertificate* ca, const char* host) {
  GSocketConnectable* identity = g_network_address_new(host, 443);
  const bool valid = g_tls_certificate_verify(certificate, identity, ca) == 0;
  g_object_unref(identity);
  return valid;
}

}  // namespace

bool signed_by_dev_ca(GTlsCertificate* certificate, const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  GTlsCertificate* ca = load(CORVANTIS_DEV_CA_FILE);
  const bool valid = ca != nullptr && g_uri_get_host(parsed) != nullptr &&
                     valid_for(certificate, ca, g_uri_get_host(parsed));
  if (ca != nullptr) g_object_unref(ca);
  g_uri_unref(parsed);
  return valid;
}

void allow_dev_certificate(WebKitWebContext* context) {
  GTlsCertificate* ca = load(CORVANTIS_DEV_CA_FILE);
  GTlsCertificate* leaf = load(CORVANTIS_DEV_LEAF_FILE);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    if (ca != nullptr && leaf != nullptr && valid_for(leaf, ca, host)) {
      webkit_web_context_allow_tls_certificate_for_host(context, leaf, host);
    }
  }
  if (leaf != nullptr) g_object_unref(leaf);
  if (ca != nullptr) g_object_unref(ca);
}

}  // namespace corvantis::gtk
