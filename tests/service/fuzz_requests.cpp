// The service's request path in process: one topic of the service's own
// (an RPC request with or without an issuer, a node's internal command, or
// no topic of the service) and any payload, through the client's dispatch,
// the adapter's handlers and the state tree, with the engine on a link that
// is down. Nothing may crash, hang, or recurse or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzService.h"
#include "support/FuzzMutator.h"

namespace {

// Valid requests of the interface, the seeds of the edited mode.
const std::vector<std::string> Seeds = {
    "",
    "{}",
    "[]",
    "null",
    "5",
    "4294967301",
    R"({"path":"fw.bin"})",
    R"({"local":"in.bin","remote":"in.bin"})",
    R"({"remote":"b.bin"})",
    R"({"carousel":{"0":1},"hopper":{"1":2}})",
    R"({"count":3})",
    R"({"value":10,"count":5})",
    R"({"active":true,"skipChangesForMs":500})",
    R"({"id":"00000000000a:00000000000b:00000000000c:00000000000d"})",
    R"({"carousel":{"0":3,"2":1},"hopper":{"1":5},"coinbox":{"10":1},"lost":{},"escrow":{"physical":{"20":1},"virtual":{"2":1}}})",
    R"({"device":{"statusPeriod":250,"driver":{"baudRate":57600}},"mqtt":{"keepAliveSec":30,"log":{"payload":true}}})",
    R"({"mqtt":{"username":"u","password":"marker","url":"tcp://127.0.0.1:1999"}})",
    R"({"AutoStart":true})",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    FuzzService& s = FuzzService::instance();
    const std::size_t pick = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % s.topics.size();
    // The third byte chooses: the bytes as they are, or a valid request
    // edited by them.
    const bool raw = data[2] & 1;
    const std::string payload = raw ? std::string(reinterpret_cast<const char*>(data) + 3, size - 3)
                                    : FuzzMutator::mutate(Seeds, data + 3, size - 3);
    s.deliver(s.topics[pick], payload);
    // A queued request ends before the next input is taken: one that hangs
    // is a finding, and no input is judged by what an earlier one still does.
    s.settle();
    return 0;
}
