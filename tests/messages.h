// What pixtab prints, byte for byte as the tests expect it, and the
// contents of an output file that a failed run must leave alone.  The
// messages are written with "\n"; textMode gives each the line ends of this
// platform's text streams.

#ifndef PIXTAB_TESTS_MESSAGES_H
#define PIXTAB_TESTS_MESSAGES_H

#include "support.h"

#include <string>

namespace pixtab_test {

inline const std::string kUsage = textMode(
    "Pouziti: pixtab nazev-vstupniho-souboru.png [nazev-vystupniho-souboru.txt]\n"
    "Pokud neni specifikovan nazev vystupniho souboru, pouzije se 'vystup.txt'.\n");
inline const std::string kReadFailed = textMode("chyba pri cteni obrazku\n");
inline const std::string kWriteFailed = textMode("chyba pri zapisu tabulky\n");
inline const std::string kTooLarge = textMode("obrazek je prilis velky\n");

inline std::string cannotOpen(const std::string &path)
{
    return textMode("soubor '" + path + "' nelze otevrit\n");
}

inline std::string cannotWrite(const std::string &path)
{
    return textMode("soubor '" + path + "' nelze zapsat\n");
}

// What libpng prints for a warning, after which the load goes on.
inline std::string libpngWarning(const std::string &message)
{
    return textMode("libpng warning: " + message + "\n");
}

// Everything on stderr when libpng stops the load with message.
inline std::string libpngError(const std::string &message)
{
    return textMode("libpng error: " + message + "\n") + kReadFailed;
}

// An existing output file that a failed run must leave as it was.  The
// tests write it themselves, byte for byte, so it has no platform's line
// ends.
inline const std::string kKept = "an existing table that must stay as it is\n";

}  // namespace pixtab_test

#endif
