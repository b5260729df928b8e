// Texts of menu items and buttons: Qt reads an "&" in them as the mark of a
// keyboard mnemonic (it underlines the next letter and drops the "&"), so a
// text that holds a real "&" (a fixed title, a folder's name) is written with
// every "&" doubled.
#pragma once

#include <QString>

namespace fennowl::app {

inline QString literalActionText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

}  // namespace fennowl::app
