/*
 * Serializes script data by appending to a caller's byte vector, with all multi-byte values
 * big-endian. scriptData writes a name, then the ECMA array writer walks the entries in order and
 * hands each value to the writer for its kind. Those value writers put a type marker ahead of the
 * payload.
 */
#include "flv/Amf0.h"

#include <bit>

namespace flv {

namespace {

constexpr std::uint8_t kMarkerNumber = 0x00;
constexpr std::uint8_t kMarkerBoolean = 0x01;
constexpr std::uint8_t kMarkerString = 0x02;
constexpr std::uint8_t kMarkerEcmaArray = 0x08;
constexpr std::uint8_t kMarkerObjectEnd = 0x09;
constexpr std::uint8_t kMarkerLongString = 0x0C;

void appendU16(Bytes& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

void appendU32(Bytes& out, std::uint32_t v) {
    std::uint8_t b[4];
    writeU32(b, v);
    out.insert(out.end(), b, b + 4);
}

// Keys carry no marker; they are limited to the 16-bit length.
void appendKey(Bytes& out, std::string_view key) {
    // Cutting the key keeps the cast below exact: a 65536-byte key would otherwise go out with
    // length 0 and all its bytes after it, and a reader would lose its place.
    if (key.size() > 0xFFFF) key = key.substr(0, 0xFFFF);
    appendU16(out, std::uint16_t(key.size()));
    out.insert(out.end(), key.begin(), key.end());
}

}  // namespace

Amf0Entry Amf0Entry::makeNumber(std::string key, double value) {
    Amf0Entry e;
    e.key = std::move(key);
    e.kind = Kind::Number;
    e.number = value;
    return e;
}

Amf0Entry Amf0Entry::makeBoolean(std::string key, bool value) {
    Amf0Entry e;
    e.key = std::move(key);
    e.kind = Kind::Boolean;
    e.boolean = value;
    return e;
}

Amf0Entry Amf0Entry::makeString(std::string key, std::string value) {
    Amf0Entry e;
    e.key = std::move(key);
    e.kind = Kind::String;
    e.text = std::move(value);
    return e;
}

void appendAmf0Number(Bytes& out, double value) {
    out.push_back(kMarkerNumber);
    // Shifting the bit pattern as an integer makes the output independent of the host's byte
    // order: 1.0 is 0x3FF0000000000000, so 3F F0 goes out first, then six zero bytes.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(bits >> shift));
}

void appendAmf0Boolean(Bytes& out, bool value) {
    out.push_back(kMarkerBoolean);
    out.push_back(value ? 1 : 0);
}

void appendAmf0String(Bytes& out, std::string_view value) {
    if (value.size() <= 0xFFFF) {
        out.push_back(kMarkerString);
        appendU16(out, std::uint16_t(value.size()));
    } else {
        out.push_back(kMarkerLongString);
        appendU32(out, std::uint32_t(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
}

void appendAmf0EcmaArray(Bytes& out, const std::vector<Amf0Entry>& entries) {
    out.push_back(kMarkerEcmaArray);
    // Duplicate keys are neither merged nor rejected, so the count matches the pairs that follow.
    appendU32(out, std::uint32_t(entries.size()));
    for (const Amf0Entry& e : entries) {
        appendKey(out, e.key);
        switch (e.kind) {
            case Amf0Entry::Kind::Number:
                appendAmf0Number(out, e.number);
                break;
            case Amf0Entry::Kind::Boolean:
                appendAmf0Boolean(out, e.boolean);
                break;
            case Amf0Entry::Kind::String:
                appendAmf0String(out, e.text);
                break;
        }
    }
    // An empty key ahead of the end marker closes the array: 00 00 09.
    appendU16(out, 0);
    out.push_back(kMarkerObjectEnd);
}

Bytes scriptData(std::string_view name, const std::vector<Amf0Entry>& entries) {
    Bytes out;
    appendAmf0String(out, name);
    appendAmf0EcmaArray(out, entries);
    return out;
}

}  // namespace flv
