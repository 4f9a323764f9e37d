// Linked against one layer alone; the check reads which shared libraries the result needs.
#include <cstdio>

#ifdef PROBE_CORE
#include "core/Naming.h"
#endif
#include "engine/MultiDownLoader.h"

int main() {
#ifdef PROBE_CORE
    std::printf("%d\n", int(kdl::CleanFileName(QStringLiteral("a")).size()));
#endif
    kdl::TclHttpRequest request;
    request.setHeader("A", "b");
    std::printf("%zu\n", request.Headers.size());
    return 0;
}
