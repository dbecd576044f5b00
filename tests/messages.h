// What pixtab prints, byte for byte as the tests expect it, and the
// contents of an output file that a failed run must leave alone.

#ifndef PIXTAB_TESTS_MESSAGES_H
#define PIXTAB_TESTS_MESSAGES_H

#include <string>

namespace pixtab_test {

inline const std::string kUsage =
    "Pouziti: pixtab nazev-vstupniho-souboru.png [nazev-vystupniho-souboru.txt]\n"
    "Pokud neni specifikovan nazev vystupniho souboru, pouzije se 'vystup.txt'.\n";
inline const std::string kReadFailed = "chyba pri cteni obrazku\n";
inline const std::string kWriteFailed = "chyba pri zapisu tabulky\n";
inline const std::string kTooLarge = "obrazek je prilis velky\n";

inline std::string cannotOpen(const std::string &path)
{
    return "soubor '" + path + "' nelze otevrit\n";
}

inline std::string cannotWrite(const std::string &path)
{
    return "soubor '" + path + "' nelze zapsat\n";
}

// Everything on stderr when libpng stops the load with message.
inline std::string libpngError(const std::string &message)
{
    return "libpng error: " + message + "\n" + kReadFailed;
}

// An existing output file that a failed run must leave as it was.
inline const std::string kKept = "an existing table that must stay as it is\n";

}  // namespace pixtab_test

#endif
