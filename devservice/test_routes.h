#pragma once
// Routes for the HTTPS client's own tests: echo, encodings, broken bodies, statuses, redirects.
#include <httplib.h>

#include <string>

namespace devservice {

void install_test_routes(httplib::Server& server);

// The plain text of GET /gzip (sent gzip-encoded).
std::string gzip_sample();

}  // namespace devservice
