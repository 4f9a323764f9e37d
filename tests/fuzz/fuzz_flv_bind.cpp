// One source of the joiner joined to itself by bindFiles from a file, as FlvBind.exe joins two
// segments. Slower than fuzz_flv_source: every run writes files.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "flv/Binder.h"

namespace {

// A private folder for the joined file and its work file, removed at exit.
struct WorkFolder {
    std::string path;
    WorkFolder() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(base) + "/kestrova-fuzz-XXXXXX";
        if (!::mkdtemp(path.data())) std::abort();
    }
    ~WorkFolder() { ::rmdir(path.c_str()); }
};

void bindToItself(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("source", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += std::size_t(n);
    }
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    static const WorkFolder folder;
    const std::string dest = folder.path + "/joined.flv";
    std::ostringstream messages;
    flv::bindFiles(dest, {source, source}, messages);
    ::unlink(dest.c_str());
    ::unlink((dest + ".$$$").c_str());
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bindToItself(data, size);
    return 0;
}
