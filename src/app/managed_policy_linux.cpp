#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/managed_policy.h"

namespace corvantis {

std::expected<ManagedPolicy, std::string> read_managed_policy() {
  std::string path(POLICY_FILE);
#ifdef CORVANTIS_DEVELOPMENT_BUILD
  // Development builds may be pointed at another file; what ships reads only the system's.
  if (const char* other = std::getenv("CORVANTIS_POLICY_FILE")) path = other;
#endif
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return ManagedPolicy{};
    return std::unexpected(path + ": " + std::strerror(errno));
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto policy = parse_policy_file(text);
  if (!policy) return std::unexpected(path + ": " + policy.error());
  return policy;
}

}  // namespace corvantis
