/*
 * Keeps a body in one string behind a mutex, so that connections writing different ranges and
 * callers reading the size or content take turns.
 */
#include "engine/DataStream.h"

#include <cstring>

namespace kdl {

int64 MemoryStream::size() const {
    std::lock_guard lock(m_mutex);
    return int64(m_data.size());
}

bool MemoryStream::reset(int64 size) {
    if (size < 0) return false;
    std::lock_guard lock(m_mutex);
    m_data.assign(size_t(size), '\0');
    return true;
}

bool MemoryStream::writeAt(int64 pos, const char* data, std::size_t size) {
    if (pos < 0) return false;
    std::lock_guard lock(m_mutex);
    // Growing fills any gap with zero bytes: 4 bytes written at 10 into an empty stream make it 14
    // long.
    if (size_t(pos) + size > m_data.size()) m_data.resize(size_t(pos) + size);
    std::memcpy(m_data.data() + pos, data, size);
    return true;
}

std::string MemoryStream::data() const {
    std::lock_guard lock(m_mutex);
    return m_data;
}

void MemoryStream::clear() {
    std::lock_guard lock(m_mutex);
    m_data.clear();
}

}  // namespace kdl
