#ifndef IPV4ADDR_H
#define IPV4ADDR_H

// The peer's address as the programs accept it: exactly four groups of one
// to three decimal digits (0-9), each 0-255, separated by single dots, nothing
// else. Leading zeros are decimal ("010" is 10). The resolver's own readings
// of other forms (octal or hexadecimal groups, fewer groups as in "1.2.3",
// host names) are never taken, so a text reaches only the address it shows.
// Header-only: the device program and the desktop program take it alike.

#include <stdint.h>

#include <string>

enum class Ipv4Error {
    NONE,
    EMPTY,           // nothing given
    BAD_CHARACTER,   // something other than a digit or a dot
    GROUP_COUNT,     // not exactly four groups
    EMPTY_GROUP,     // a dot at the start or end, or two dots in a row
    LONG_GROUP,      // a group of more than three digits
    GROUP_RANGE,     // a group above 255
    NOT_A_PEER,      // well formed, but no single host: 0.0.0.0, 255.255.255.255, 224.0.0.0/4
};

struct SIpv4Address {
    uint8_t octets[4];

    // The canonical dotted form: decimal groups without leading zeros.
    std::string Text() const
    {
        std::string s;
        for (int i = 0; i < 4; ++i) {
            if (i)
                s += '.';
            s += std::to_string(octets[i]);
        }
        return s;
    }
};

// Reads text into address; on failure returns the first fault found (from
// left to right) and leaves address unchanged. A null text counts as empty.
inline Ipv4Error ParseIpv4(const char* text, SIpv4Address& address)
{
    if (!text || !*text)
        return Ipv4Error::EMPTY;
    int groups = 1;
    for (const char* p = text; *p; ++p) {
        if (*p == '.')
            ++groups;
        else if (*p < '0' || *p > '9')
            return Ipv4Error::BAD_CHARACTER;
    }
    if (groups != 4)
        return Ipv4Error::GROUP_COUNT;
    SIpv4Address parsed;
    const char* p = text;
    for (int g = 0; g < 4; ++g) {
        int digits = 0;
        int value = 0;
        for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
            if (digits == 3)
                return Ipv4Error::LONG_GROUP;
            value = value * 10 + (*p - '0');
        }
        if (digits == 0)
            return Ipv4Error::EMPTY_GROUP;
        if (value > 255)
            return Ipv4Error::GROUP_RANGE;
        parsed.octets[g] = static_cast<uint8_t>(value);
        if (*p == '.')
            ++p;
    }
    address = parsed;
    return Ipv4Error::NONE;
}

// ParseIpv4 for the address of a peer: also refuses what no single other
// host can answer at (the unspecified address, which reaches this host
// itself, the limited broadcast and the multicast groups).
inline Ipv4Error ParsePeerIpv4(const char* text, SIpv4Address& address)
{
    SIpv4Address parsed;
    const Ipv4Error error = ParseIpv4(text, parsed);
    if (error != Ipv4Error::NONE)
        return error;
    const uint8_t* o = parsed.octets;
    const bool unspecified = (o[0] | o[1] | o[2] | o[3]) == 0;
    const bool broadcast = (o[0] & o[1] & o[2] & o[3]) == 255;
    const bool multicast = (o[0] & 0xf0) == 224;
    if (unspecified || broadcast || multicast)
        return Ipv4Error::NOT_A_PEER;
    address = parsed;
    return Ipv4Error::NONE;
}

// Why a text was refused, in Czech without diacritics (for a device's
// console); empty for NONE.
inline const char* Ipv4ErrorText(Ipv4Error error)
{
    switch (error) {
    case Ipv4Error::NONE:
        return "";
    case Ipv4Error::EMPTY:
        return "adresa je prazdna";
    case Ipv4Error::BAD_CHARACTER:
        return "smi obsahovat jen cislice 0-9 a tecky";
    case Ipv4Error::GROUP_COUNT:
        return "musi mit prave ctyri skupiny cislic oddelene teckami";
    case Ipv4Error::EMPTY_GROUP:
        return "tecka na zacatku, na konci nebo dve tecky za sebou";
    case Ipv4Error::LONG_GROUP:
        return "skupina ma vic nez tri cislice";
    case Ipv4Error::GROUP_RANGE:
        return "skupina je vetsi nez 255";
    case Ipv4Error::NOT_A_PEER:
        return "neni adresa jednoho pocitace (0.0.0.0, 255.255.255.255 a 224.0.0.0 az 239.255.255.255 nelze)";
    }
    return "";
}

#endif
