// The adapter's reply envelopes, request-map readers and board-code
// descriptions, in-process (the engine and the client are not started), and
// the maintenance handlers that no RPC name reaches, on a started engine.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/MD5.h"
#include "service/MqttAdapter.h"
#include "support/InProcess.h"

using nlohmann::json;

namespace {

// Reply bodies are compared as exact text: nlohmann::json objects keep their keys sorted, so
// {"b",1},{"a","é"} is written with "a" first, and "é" is written unescaped.
TEST(MqttAdapterTest, Envelopes)
{
    // A null payload is still written out as a "data" member holding null.
    EXPECT_EQ(MqttAdapter::makeRpcSuccess(nullptr), R"({"completed":true,"data":null})");
    EXPECT_EQ(MqttAdapter::makeRpcSuccess(json {{"b", 1}, {"a", "é"}}), R"({"completed":true,"data":{"a":"é","b":1}})");
    EXPECT_EQ(MqttAdapter::makeRpcError(Common::InvalidArgument),
              R"({"completed":false,"error":{"code":201,"what":"InvalidArgument"}})");
    EXPECT_EQ(MqttAdapter::codeToJson(Common::Success), (json {{"code", 0}, {"what", "Success"}}));
    // A code outside the known enumeration still gets a description object; only its "what" member
    // is checked here, and it reads "UnknownErrorCode".
    EXPECT_EQ(MqttAdapter::codeToJson(static_cast<Common::ErrorCode>(77))["what"], "UnknownErrorCode");
    // On Success the value given (5) becomes the result with true. Any other code replaces that
    // value with the code's JSON object, and the flag is false.
    EXPECT_EQ(MqttAdapter::successOrCodeLT(Common::Success, 5), (LambdaTree::Result {true, 5}));
    EXPECT_EQ(MqttAdapter::successOrCodeLT(Common::TransmissionTimeout, 5),
              (LambdaTree::Result {false, json {{"code", 80}, {"what", "TransmissionTimeout"}}}));
}

// Each result code is mapped to its board code and the enum family that holds it. A code with no
// board counterpart, such as a timeout, blockchain mismatch or cancel, maps to null.
TEST(MqttAdapterTest, BoardCodeBehindAResultCode)
{
    const struct
    {
        Common::ErrorCode code;
        json expected;
    } cases[] = {
        {Common::ActionInterrupt, {{"code", "0x40"}, {"enum", "TransactionAction"}}},
        // The first family that knows the code answers.
        {Common::General, {{"code", "0x80"}, {"enum", "TransactionAction"}}},
        {Common::ConfigSyntax, {{"code", "0x82"}, {"enum", "Configuration"}}},
        {Common::OtaErrorSize, {{"code", "0x82"}, {"enum", "OTA"}}},
        {Common::FileErrorName, {{"code", "0x82"}, {"enum", "File"}}},
        {Common::CommandUnknown, {{"code", "0xF1"}, {"enum", "Response"}}},
        {Common::TransmissionTimeout, nullptr},
        {Common::BlockchainNotMatch, nullptr},
        {Common::ActionCanceled, nullptr},
    };
    for (const auto& c : cases) {
        // The trace names the numeric code, so a failing row can be told apart from the others.
        SCOPED_TRACE(static_cast<int>(c.code));
        EXPECT_EQ(MqttAdapter::ecToDeviceDescription(c.code), c.expected);
    }
}

class MqttAdapterReaders : public ::testing::Test
{
protected:
    ServiceTest::InProcess service;
    // Members are built in declaration order, so service exists before adapter takes its engine,
    // layout and client. Reordering these two members would hand the adapter unbuilt parts.
    MqttAdapter adapter {service.engine, *service.layout, service.client};
};

// Keys must be plain decimal digits, leading zeros allowed ("010" gives 10), up to 255, so "256"
// fails. Counts must be non-negative integers. An array is read by index with nulls skipped, so
// {3,null,5} gives {0:3, 2:5}. A missing key, a null value or a non-object request reads as an
// empty map with Success. One bad entry fails the whole read with an empty map.
TEST_F(MqttAdapterReaders, PositionMaps)
{
    const struct
    {
        json request;
        Common::ErrorCode ec;
        PositionMap map;
    } cases[] = {
        {{{"carousel", {{"0", 3}, {"2", 5}}}}, Common::Success, {{0, 3}, {2, 5}}},
        {{{"carousel", {3, nullptr, 5}}}, Common::Success, {{0, 3}, {2, 5}}},
        {{{"carousel", {{"010", 1}}}}, Common::Success, {{10, 1}}},
        {{{"carousel", {{"255", 1}}}}, Common::Success, {{255, 1}}},
        {{{"carousel", nullptr}}, Common::Success, {}},
        {{{"hopper", {{"1", 1}}}}, Common::Success, {}},
        {json::array({1}), Common::Success, {}},
        {{{"carousel", {{"256", 1}}}}, Common::InvalidArgument, {}},
        {{{"carousel", {{"-1", 1}}}}, Common::InvalidArgument, {}},
        {{{"carousel", {{"+1", 1}}}}, Common::InvalidArgument, {}},
        {{{"carousel", {{"0x1", 1}}}}, Common::InvalidArgument, {}},
        {{{"carousel", {{" 1", 1}}}}, Common::InvalidArgument, {}},
        {{{"carousel", {{"", 1}}}}, Common::InvalidArgument, {}},
        {{{"carousel", {{"x", 1}}}}, Common::InvalidArgument, {}},
        {{{"carousel", {{"0", -1}}}}, Common::InvalidArgument, {}},
        {{{"carousel", {{"0", 1.5}}}}, Common::InvalidArgument, {}},
        {{{"carousel", {{"0", "1"}}}}, Common::InvalidArgument, {}},
        {{{"carousel", 4}}, Common::InvalidArgument, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        const auto read = adapter.extractPositionMap(c.request, "carousel");
        EXPECT_EQ(read.first, c.ec);
        // Maps are compared through their JSON form.
        EXPECT_EQ(read.second.toJson(), c.map.toJson());
    }
}

// Same key rules as position maps, but the range is the whole of uint64: 18446744073709551615 is
// accepted and one more is refused. Null or boolean counts are refused.
TEST_F(MqttAdapterReaders, StorageMaps)
{
    const struct
    {
        json request;
        Common::ErrorCode ec;
        StorageMap map;
    } cases[] = {
        {{{"coinbox", {{"10", 3}, {"200", 1}}}}, Common::Success, {{10, 3}, {200, 1}}},
        {{{"coinbox", {{"18446744073709551615", 1}}}}, Common::Success, {{18446744073709551615ULL, 1}}},
        {{{"coinbox", {{"010", 1}}}}, Common::Success, {{10, 1}}},
        {{{"coinbox", {{"18446744073709551616", 1}}}}, Common::InvalidArgument, {}},
        {{{"coinbox", {{"-10", 1}}}}, Common::InvalidArgument, {}},
        {{{"coinbox", {{"10", nullptr}}}}, Common::InvalidArgument, {}},
        {{{"coinbox", {{"10", true}}}}, Common::InvalidArgument, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        const auto read = adapter.extractStorageMap(c.request, "coinbox");
        EXPECT_EQ(read.first, c.ec);
        EXPECT_EQ(read.second.toJson(), c.map.toJson());
    }
}

TEST(MqttAdapterMaintenance, TransactionStartAndTheBoardsTransactionStatus)
{
    ServiceTest::InProcess service(true);
    service.emulator->start();
    service.engine->start();
    MqttAdapter adapter {service.engine, *service.layout, service.client};
    // The expected head is whatever MD5::toString renders for a default-constructed digest; the
    // test never writes that text out literally.
    const std::string zeroHead = Common::MD5::toString(Common::MD5::Digest {});

    // Before any start, the status reports id 0 and not tampered.
    EXPECT_EQ(adapter.handleRpcMaintenanceManagementTransactionStatus("", "", "1"),
              R"({"completed":true,"data":{"head":")" + zeroHead + R"(","id":0,"tampered":false}})");
    uint64_t next = 0;
    // The id the start must return is read from the emulator beforehand, because starting uses it
    // up.
    service.board->withState([&](BoardEmu::BoardState& s) { next = s.nextTransactionId; });
    EXPECT_EQ(adapter.handleRpcMaintenanceTransactionStart("", "", "2"),
              R"({"completed":true,"data":{"id":)" + std::to_string(next) + "}}");
    EXPECT_TRUE(service.coinRegister->hasActiveTransaction());
    EXPECT_EQ(adapter.handleRpcMaintenanceManagementTransactionStatus("", "", "3"),
              R"({"completed":true,"data":{"head":")" + zeroHead + R"(","id":)" + std::to_string(next)
                  + R"(,"tampered":false}})");
    // One board transaction at a time.
    EXPECT_EQ(adapter.handleRpcMaintenanceTransactionStart("", "", "4"), MqttAdapter::makeRpcError(Common::TransactionInProgress));

    // Once the engine is stopped, the status request gets no board answer, and the handler replies
    // with TransmissionTimeout.
    service.engine->stop();
    EXPECT_EQ(adapter.handleRpcMaintenanceManagementTransactionStatus("", "", "5"),
              MqttAdapter::makeRpcError(Common::TransmissionTimeout));
}

} // namespace
