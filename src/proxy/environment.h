// The environment as the proxy reads it: a copy of the process environment
// taken on first use, plus the variables the proxy sets itself (the pairs of
// the app-support .env file). Nothing here writes the real environment:
// setenv while request tasks run on other threads is not safe.
//
// Every reader of a variable that the .env file may provide (the all-local
// switch, the API keys, the classifier's model locations) goes through
// `get`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "provider.h"

namespace fennowl::proxy::environment {

// The variable as the proxy sees it: the value the proxy set, else the
// process environment's. Safe from any thread.
std::optional<std::string> get(std::string_view name);

// True when the variable is set, to the empty text included.
bool contains(std::string_view name);

// Sets `name` to `value` unless it is already set. True when it was set.
// Safe from any thread.
bool set_if_absent(const std::string& name, const std::string& value);

// `get` in the form the provider functions take.
const provider::EnvLookup& lookup();

// Forgets every value the proxy set, and sets or hides one for the tests.
void clear_for_testing();
void set_for_testing(const std::string& name, std::optional<std::string> value);

}  // namespace fennowl::proxy::environment
