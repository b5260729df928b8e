// The environment a test gives a child it starts with an environment of its
// own: nothing of the test's but the sanitizer run-time's variables (see
// test::sanitizer_variables), to which the test adds its own.
#pragma once

#include <QProcessEnvironment>
#include <QString>

#include "test_support.h"

namespace fennowl::test {

inline QProcessEnvironment childEnvironment() {
  QProcessEnvironment env;
  for (const auto& [k, v] : sanitizer_variables()) env.insert(QString::fromStdString(k), QString::fromStdString(v));
  return env;
}

}  // namespace fennowl::test
