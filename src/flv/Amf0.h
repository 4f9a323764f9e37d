#pragma once
// Writing AMF0 values, as far as script data tags need them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flv/FlvFormat.h"

namespace flv {

// One named value of a script object: a number, a boolean or a string.
struct Amf0Entry {
    enum class Kind { Number, Boolean, String };

    std::string key;
    Kind kind = Kind::Number;
    double number = 0;
    bool boolean = false;
    std::string text;

    static Amf0Entry makeNumber(std::string key, double value);
    static Amf0Entry makeBoolean(std::string key, bool value);
    static Amf0Entry makeString(std::string key, std::string value);

    bool operator==(const Amf0Entry&) const = default;
};

void appendAmf0Number(Bytes& out, double value);
void appendAmf0Boolean(Bytes& out, bool value);
// Short string marker with a 16-bit length; longer texts take the long string marker.
void appendAmf0String(Bytes& out, std::string_view value);
// ECMA array: marker, 32-bit count, key/value pairs, then the object end marker.
void appendAmf0EcmaArray(Bytes& out, const std::vector<Amf0Entry>& entries);

// Data of a script tag: the name as an AMF0 string followed by the entries as an ECMA array.
Bytes scriptData(std::string_view name, const std::vector<Amf0Entry>& entries);

}  // namespace flv
