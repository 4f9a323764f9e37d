#pragma once
// Small FLV files built in memory for the joiner's tests, and a reader for what it writes.

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace flvtest {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

inline void putU24(Bytes& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v >> 16));
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}

inline void putU32(Bytes& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v >> 24));
    putU24(b, v);
}

inline std::uint32_t getU24(const std::uint8_t* p) {
    return p[0] << 16 | p[1] << 8 | p[2];
}
inline std::uint32_t getU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | getU24(p + 1);
}

inline Bytes fromHex(const std::string& hex) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// File header plus PreviousTagSize0; `extra` bytes of padding sit between header and tags.
inline Bytes fileHeader(std::uint8_t flags = 0x05, std::uint8_t version = 1,
                        std::size_t extra = 0) {
    Bytes b{'F', 'L', 'V', version, flags};
    putU32(b, std::uint32_t(9 + extra));
    b.insert(b.end(), extra, 0xEE);
    putU32(b, 0);
    return b;
}

// A whole tag: header, data and trailing PreviousTagSize.
inline Bytes tag(std::uint8_t type, std::uint32_t timestamp, const Bytes& data) {
    Bytes b{type};
    putU24(b, std::uint32_t(data.size()));
    putU24(b, timestamp & 0xFFFFFF);
    b.push_back(std::uint8_t(timestamp >> 24));
    putU24(b, 0);
    b.insert(b.end(), data.begin(), data.end());
    putU32(b, std::uint32_t(11 + data.size()));
    return b;
}

// Payload whose bytes depend on a seed, so every tag is distinguishable.
inline Bytes payload(std::uint8_t first, std::size_t size, std::uint32_t seed) {
    Bytes b{first};
    b.reserve(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 1; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b.push_back(std::uint8_t(x));
    }
    return b;
}

inline Bytes avcSequenceHeader(const Bytes& sps) {
    Bytes b{0x17, 0x00, 0, 0, 0, 0x01, sps.at(1), sps.at(2), sps.at(3), 0xFF, 0xE1};
    b.push_back(std::uint8_t(sps.size() >> 8));
    b.push_back(std::uint8_t(sps.size()));
    b.insert(b.end(), sps.begin(), sps.end());
    b.push_back(0);  // no PPS
    return b;
}

// An "onMetaData" tag of the kind a source brings along (ECMA array with one number).
inline Bytes sourceMetaDataTag() {
    Bytes d{0x02, 0x00, 10};
    for (char c : std::string("onMetaData")) d.push_back(std::uint8_t(c));
    d.insert(d.end(), {0x08, 0, 0, 0, 1, 0, 8});
    for (char c : std::string("duration")) d.push_back(std::uint8_t(c));
    d.insert(d.end(), {0x00, 0x40, 0x24, 0, 0, 0, 0, 0, 0, 0, 0, 0x09});
    return tag(18, 0, d);
}

struct ParsedTag {
    std::uint8_t type = 0;
    std::uint32_t timestamp = 0;
    Bytes data;
    Bytes raw;  // header, data and PreviousTagSize as stored
};

struct ParsedFlv {
    Bytes header;  // the 9 header bytes and PreviousTagSize0
    std::vector<ParsedTag> tags;
    std::size_t trailing = 0;  // bytes after the last complete tag
};

inline ParsedFlv parseFlv(const Bytes& b) {
    ParsedFlv f;
    if (b.size() < 9) throw std::runtime_error("no FLV header");
    const std::size_t first = getU32(&b[5]) + 4;
    f.header.assign(b.begin(), b.begin() + long(std::min<std::size_t>(13, b.size())));
    std::size_t pos = first;
    while (pos + 11 <= b.size()) {
        const std::size_t size = getU24(&b[pos + 1]);
        if (pos + 11 + size + 4 > b.size()) break;
        ParsedTag t;
        t.type = b[pos] & 0x1F;
        t.timestamp = getU24(&b[pos + 4]) | std::uint32_t(b[pos + 7]) << 24;
        t.data.assign(b.begin() + long(pos + 11), b.begin() + long(pos + 11 + size));
        t.raw.assign(b.begin() + long(pos), b.begin() + long(pos + 11 + size + 4));
        f.tags.push_back(std::move(t));
        pos += 11 + size + 4;
    }
    f.trailing = b.size() > pos ? b.size() - pos : 0;
    return f;
}

// A raw tag with another timestamp, the way the joiner should have written it.
inline Bytes withTimestamp(Bytes raw, std::uint32_t timestamp) {
    raw[4] = std::uint8_t(timestamp >> 16);
    raw[5] = std::uint8_t(timestamp >> 8);
    raw[6] = std::uint8_t(timestamp);
    raw[7] = std::uint8_t(timestamp >> 24);
    return raw;
}

struct MetaValue {
    char kind = 0;  // 'n' number, 'b' boolean, 's' string
    double number = 0;
    bool boolean = false;
    std::string text;
};

// Reads the data of an "onMetaData" script tag written as an ECMA array or an object.
inline std::map<std::string, MetaValue> readMetaData(const Bytes& d, std::string* name = nullptr) {
    std::size_t p = 0;
    auto need = [&](std::size_t n) {
        if (p + n > d.size()) throw std::runtime_error("AMF0 data cut short");
    };
    auto u16 = [&] {
        need(2);
        const std::size_t v = d[p] << 8 | d[p + 1];
        p += 2;
        return v;
    };
    auto str = [&] {
        const std::size_t n = u16();
        need(n);
        std::string s(d.begin() + long(p), d.begin() + long(p + n));
        p += n;
        return s;
    };
    need(1);
    if (d[p++] != 0x02) throw std::runtime_error("name is not a string");
    const std::string n = str();
    if (name) *name = n;
    need(1);
    const std::uint8_t container = d[p++];
    if (container == 0x08) {
        need(4);
        p += 4;
    } else if (container != 0x03) {
        throw std::runtime_error("no ECMA array or object");
    }
    std::map<std::string, MetaValue> out;
    for (;;) {
        const std::string key = str();
        need(1);
        const std::uint8_t marker = d[p++];
        if (key.empty() && marker == 0x09) break;
        MetaValue v;
        if (marker == 0x00) {
            need(8);
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = bits << 8 | d[p++];
            v.kind = 'n';
            v.number = std::bit_cast<double>(bits);
        } else if (marker == 0x01) {
            need(1);
            v.kind = 'b';
            v.boolean = d[p++] != 0;
        } else if (marker == 0x02) {
            v.kind = 's';
            v.text = str();
        } else {
            throw std::runtime_error("unexpected AMF0 marker");
        }
        if (!out.emplace(key, v).second) throw std::runtime_error("duplicate key " + key);
    }
    if (p != d.size()) throw std::runtime_error("bytes after the object end");
    return out;
}

inline Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // In one piece: byte by byte, the joins of several megabytes took seconds.
    Bytes bytes(std::size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

inline void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

class TempDir {
public:
    explicit TempDir(const fs::path& parent = fs::temp_directory_path()) {
        std::string pattern = (parent / "flvtest-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Audio and video tags every `step` ms from 0 to `last` inclusive, video first at each instant;
// AAC-like audio (sound format 10) and AVC-like video (codec 7) payloads of varying size.
inline Bytes avStream(std::uint32_t last, std::uint32_t step, std::uint32_t seed) {
    Bytes b;
    for (std::uint32_t ts = 0; ts <= last; ts += step) {
        const Bytes v = tag(9, ts, payload(0x27, 40 + (ts / step) % 23, seed + ts));
        const Bytes a = tag(8, ts, payload(0xAF, 10 + (ts / step) % 7, seed + ts + 1));
        b.insert(b.end(), v.begin(), v.end());
        b.insert(b.end(), a.begin(), a.end());
    }
    return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

}  // namespace flvtest
