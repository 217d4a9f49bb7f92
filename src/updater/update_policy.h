#pragma once
// What the machine says about updates outside the release feed (Windows; nothing elsewhere):
// - an administrator's policy that turns the self-update off: a DWORD value "DisableSelfUpdate",
//   non-zero, under HKLM\SOFTWARE\Policies\Corvantis or HKCU\Software\Policies\Corvantis;
// - what the Setup of a silent update left when the version it installed did not start and it put
//   the previous one back: HKCU\Software\Corvantis\Update, "RefusedVersion" (that version) and
//   "RevertNotice" (1 until the user has been told).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis {

// The environment variable through which a Setup that watches the new version's start names the
// event the client sets once it has started.
inline constexpr std::string_view UPDATE_STARTED_VARIABLE = "CORVANTIS_UPDATE_STARTED";

// What the page is told, once, after such a return to the previous version.
inline std::string revert_text(std::string_view version) {
  return "La mise à jour " + std::string(version) +
         " n’a pas pu démarrer : la version précédente a été rétablie";
}

// The managed policy read at start turned the self-update off (the Linux policy file; on Windows
// the release check reads the registry values itself).
void turn_self_update_off();
bool self_update_turned_off();

#ifdef _WIN32
// A number-valued policy under the machine's (or the user's) Policies\Corvantis key, in the
// forms administrators write: REG_DWORD, REG_QWORD, or REG_SZ of decimal digits ("reg add … /d 1"
// without /t). None when absent or of another form.
std::optional<std::uint64_t> policy_number(bool machine, const wchar_t* name);
bool self_update_disabled_by_policy();
// The main window is up and its opening page loaded: tells the Setup that watches this start, if
// one does. Once per process.
void signal_update_started();
std::optional<std::string> refused_update_version();
// The refused version while the user has not been told of it.
std::optional<std::string> untold_revert();
void mark_revert_told();
#else
// Linux packages are updated by the system's package manager, which has its own policies and its
// own way back.
bool self_update_disabled_by_policy();
inline void signal_update_started() {}
inline std::optional<std::string> refused_update_version() { return std::nullopt; }
inline std::optional<std::string> untold_revert() { return std::nullopt; }
inline void mark_revert_told() {}
#endif

}  // namespace corvantis
