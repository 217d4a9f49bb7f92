#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "app/managed_policy.h"

namespace corvantis {

std::expected<ManagedPolicy, std::string> read_managed_policy() {
  std::string path(POLICY_FILE);
#ifdef CORVANTIS_DEVELOPMENT_BUILD
  // Development builds may be pointed at another file; what ships reads only the system's.
  if (const char* other = std::getenv("CORVANTIS_POLICY_FILE")) path = other;
#endif
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return ManagedPolicy{};
  if (error) return std::unexpected(path + ": " + error.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": the file cannot be read");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto policy = parse_policy_file(text);
  if (!policy) return std::unexpected(path + ": " + policy.error());
  return policy;
}

}  // namespace corvantis
