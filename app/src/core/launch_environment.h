#pragma once
// The environment the app was started with. env::all() keeps the copy taken
// at start, secrets included, in memory; the secret variables (the shared
// rule, env::is_secret) leave the process's own environment early in main,
// so that nothing the app starts (the model servers, the proxy, the web
// engine's helper processes) inherits them: those processes'
// /proc/PID/environ is readable by the user's other programs.

#include "base/env.h"

namespace fennowl::app {

// Takes the copy of the environment (env::all), then removes the secret
// variables from the process's own. Once, in main, before any thread exists.
void takeSecretsOutOfProcessEnvironment();

// The variables a child of the app starts from: the app's environment
// without its secrets.
env::Vars childEnvironment();

}  // namespace fennowl::app
