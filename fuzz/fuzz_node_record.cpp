// One node record from the Server's JSON reply: converted, printed as the summary, released.
#include <cstdint>
#include <cstdlib>

#include "curl_owners.h"
#include "node_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const CJsonPtr doc(cJSON_ParseWithLength(reinterpret_cast<const char *>(data), size));
    if (!doc) return 0;
    NodeInfo n{};
    convertJsonToNodeInfo(doc.get(), &n);
    // Every text the summary shows is set, if only to an empty text.
    if (!n.NodeNameAndPort || !n.altServer || !n.altClient || !n.SSHCommand || !n.QVOGSSLibrary ||
        !n.FirstDisplayNumber || !n.QVOKRB5Library || !n.appScanAllowed || !n.notes)
        std::abort();
    std::free(printNodeInfoBuffer(&n));
    CleanNodeItem(&n);
    return 0;
}
