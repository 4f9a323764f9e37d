#pragma once
// Sinks that take an item's body instead of a file. The caller owns the stream.

#include <cstddef>
#include <mutex>
#include <string>

#include "engine/DownloadTypes.h"

namespace kdl {

// An in-memory body larger than this (stated in its answer's headers or received) fails its item:
// an answer is taken into memory only as it arrives, never sized up front from what a server
// claims, and nothing the program reads into memory comes near this size.
constexpr int64 kMaxInMemoryBody = int64{64} << 20;

class DataStream {
public:
    virtual ~DataStream() = default;
    virtual int64 size() const = 0;
    // Drops the content and makes the stream `size` zero bytes long (before a fresh transfer).
    virtual bool reset(int64 size) = 0;
    // Writes at a position, growing the stream when needed. Called from several connections at
    // once, each with its own position.
    virtual bool writeAt(int64 pos, const char* data, std::size_t size) = 0;
};

// Keeps the body in memory.
class MemoryStream final : public DataStream {
public:
    int64 size() const override;
    bool reset(int64 size) override;
    bool writeAt(int64 pos, const char* data, std::size_t size) override;

    std::string data() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::string m_data;
};

}  // namespace kdl
