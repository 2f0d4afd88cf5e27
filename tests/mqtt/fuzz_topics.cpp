// Topics and payloads come from the broker: the request grammar, the filter
// match, the payload masking and the envelopes must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mqtt/Client.h"
#include "mqtt/PayloadMask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MQTT::Client client("vesk/qrx/coffrex");
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    const std::string first = text.substr(0, split);
    const std::string second = split == std::string::npos ? std::string() : text.substr(split + 1);

    const auto request = client.parseRpcTopicRequest(first);
    if (request.name.empty() && !request.id.empty())
        __builtin_trap();
    client.parseRpcTopicResponse(first);
    MQTT::Client::topicMatch(first, second);
    MQTT::Client::removeTopicPart(first, second);
    MQTT::maskPasswords(text);
    MQTT::Client::makeRpcFailed({{"description", text}});
    return 0;
}
