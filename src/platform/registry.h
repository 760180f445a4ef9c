// Read-only registry values. The current user's values live in a small text file:
// $FERLO_REGISTRY when set (tests), else $XDG_CONFIG_HOME/ferlo/registry
// (~/.config/ferlo/registry). Its form:
//   [\Software\Morvane Works\Ferlo v2\]
//   SiteClasses=/home/me/ferlo/classes
// Keys and value names compare without regard to case, as in the registry.
// The machine-wide root has no counterpart here and holds nothing.
#pragma once
#include <optional>
#include <string>

namespace ferlo::platform {

enum class RegistryRoot { CurrentUser, LocalMachine };

std::optional<std::string> ReadRegistryString(RegistryRoot root, const std::string& key, const std::string& value);
// Where the current user's values are read from.
std::string RegistryFileName();

}  // namespace ferlo::platform
