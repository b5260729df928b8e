/*
 * Collects the names of secret variables before unsetting them, and gives children a filtered copy
 * of what env::all() holds.
 */
#include "core/launch_environment.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace fennowl::app {

void takeSecretsOutOfProcessEnvironment() {
  std::vector<std::string> secret;
  for (const auto& [name, value] : env::all())  // takes the copy first
    if (env::is_secret(name, value)) secret.push_back(name);
  for (const auto& name : secret) ::unsetenv(name.c_str());
}

env::Vars childEnvironment() { return env::without_secrets(env::all()); }

}  // namespace fennowl::app
