/*
 * Tests Action's JSON form and its helper translations. toJson output is compared as exact text,
 * with object keys in sorted order as nlohmann's default object type dumps them, and fromJson must
 * read that text back into an equal Action. Flag bytes, type and code names, and the code to
 * error-code mapping are checked in both directions. fromJson failures are checked through the
 * log's standard-error echo, which the fixture opens at Debug level; each rejected input must
 * produce exactly one line, and fields read before the fault keep what was read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Log.h"
#include "coinboard/TransactionAction.h"

using CoinBoard::Transaction::Action;
using nlohmann::json;
using testing::HasSubstr;

namespace {

// Log lines reach the test through the log's standard-error echo.
class TransactionAction : public testing::Test
{
protected:
    void SetUp() override
    {
        // Debug level lets every log line through, so the line counts below see all output.
        Log::open("TransactionAction_test", true, false);
        Log::setLevel(Log::Debug);
    }

    // Each capture() must be paired with a later captured(), which ends the capture and returns
    // the text.
    static void capture() { testing::internal::CaptureStderr(); }
    static std::string captured() { return testing::internal::GetCapturedStderr(); }

    static size_t lineCount(const std::string& text)
    {
        // Counts newline characters, so each finished log line counts once.
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

// The JSON for exampleAction: code 131 is 0x83 (CoinError), and state 0x05 turns on init and
// finished, leaving pending false.
const char* exampleText =
    R"({"args":[],"payload":[16,32],"result":{"code":131,"description":"CoinError"},)"
    R"("state":{"error":false,"execute":false,"finished":true,"init":true,"pending":false,"stop":false},"type":"Input"})";

Action exampleAction()
{
    Action a;
    a.type = Action::Type::Input;
    a.code = Action::Code::CoinError;
    // 0x05 sets the bits that read back as init and finished.
    a.state = Action::State(0x05);
    a.payload = { 0x10, 0x20 };
    return a;
}

} // namespace

TEST_F(TransactionAction, NewActionIsAllZero)
{
    const Action a;
    EXPECT_EQ(a.type, Action::Type::Input);
    EXPECT_EQ(a.code, Action::Code::Ok);
    // State 0 is the only shown value that reads as pending true; every other flag is false.
    EXPECT_EQ(a.state.value(), 0);
    EXPECT_TRUE(a.payload.empty());
    EXPECT_TRUE(a.args.empty());
    EXPECT_EQ(a.toJson().dump(),
        R"({"args":[],"payload":[],"result":{"code":0,"description":"Ok"},)"
        R"("state":{"error":false,"execute":false,"finished":false,"init":false,"pending":true,"stop":false},"type":"Input"})");
}

TEST_F(TransactionAction, ExampleComesOutByteForByteAndReadsBack)
{
    EXPECT_EQ(exampleAction().toJson().dump(), exampleText);

    Action back;
    // The example text has an empty args array, so a successful read must clear this 7 instead of
    // appending to it.
    back.args = { 7 };  // reading replaces what was there
    ASSERT_TRUE(back.fromJson(json::parse(exampleText)));
    EXPECT_EQ(back, exampleAction());
}

TEST_F(TransactionAction, FullActionRoundTrips)
{
    Action a;
    a.type = Action::Type::Escrow;
    a.code = Action::Code::Inhibit;
    // 0x8F sets init, execute, finished, stop and error, and pending reads false.
    a.state = Action::State(0x8F);
    a.payload = { 0, 255, 7 };
    // 0xFFFFFFFF is the largest uint32_t and must come out as 4294967295, not a negative number.
    a.args = { 0, 1, 0xFFFFFFFFu };
    const std::string text = a.toJson().dump();
    EXPECT_EQ(text,
        R"({"args":[0,1,4294967295],"payload":[0,255,7],"result":{"code":65,"description":"Inhibit"},)"
        R"("state":{"error":true,"execute":true,"finished":true,"init":true,"pending":false,"stop":true},"type":"Escrow"})");
    Action back;
    ASSERT_TRUE(back.fromJson(json::parse(text)));
    EXPECT_EQ(back, a);
}

TEST_F(TransactionAction, StateNamesAndFlags)
{
    const Action::State s(0x8F);
    EXPECT_TRUE(s.isInitialized() && s.isExecuted() && s.isFinished() && s.isStopped() && s.hasError());
    EXPECT_FALSE(s.isPending());
    // 0x70 sets only bits outside the named flags; pending is still false, so pending is not just
    // the absence of the other named flags.
    EXPECT_EQ(Action::State(0x70).toJson().dump(),
        R"({"error":false,"execute":false,"finished":false,"init":false,"pending":false,"stop":false})");
}

TEST_F(TransactionAction, NamesAndCodeTranslations)
{
    EXPECT_EQ(Action::typeToStr(Action::Type::Carousel), "Carousel");
    EXPECT_EQ(Action::typeToStr(Action::Type::Hopper), "Hopper");
    // Type 4 and code 0x84 have no names and fall back to "Unknown" and "UnknownError".
    EXPECT_EQ(Action::typeToStr(static_cast<Action::Type>(4)), "Unknown");
    EXPECT_EQ(Action::codeToStr(Action::Code::HardwareError), "HardwareError");
    EXPECT_EQ(Action::codeToStr(static_cast<Action::Code>(0x84)), "UnknownError");

    struct Row {
        uint8_t code;
        Common::ErrorCode ec;
    };
    const Row table[] = {
        { 0x40, Common::ErrorCode::ActionInterrupt }, { 0x41, Common::ErrorCode::ActionInhibit },
        { 0x80, Common::ErrorCode::General }, { 0x81, Common::ErrorCode::InvalidArgument },
        { 0x82, Common::ErrorCode::Device }, { 0x83, Common::ErrorCode::ActionCoin },
    };
    // Each pair must translate both ways, code to error code and error code back to the same byte.
    for (const auto& r : table) {
        EXPECT_EQ(Action::codeToEc(static_cast<Action::Code>(r.code)), r.ec);
        EXPECT_EQ(Action::ecToByte(r.ec), r.code);
    }
    // Ok is a known code: it maps to Success and logs nothing, unlike an unknown code.
    capture();
    EXPECT_EQ(Action::codeToEc(Action::Code::Ok), Common::ErrorCode::Success);
    EXPECT_EQ(captured(), "");

    // Error codes without an action byte all give 0xFF, whether Success, unrelated, or outside the
    // enum values.
    EXPECT_EQ(Action::ecToByte(Common::ErrorCode::Success), 0xFF);
    EXPECT_EQ(Action::ecToByte(Common::ErrorCode::TransmissionTimeout), 0xFF);
    EXPECT_EQ(Action::ecToByte(Common::ErrorCode::ActionAborted), 0xFF);
    EXPECT_EQ(Action::ecToByte(static_cast<Common::ErrorCode>(-1)), 0xFF);
}

TEST_F(TransactionAction, UnknownCodeWarnsOnce)
{
    capture();
    // Unnamed code 0x42 falls back to General and logs one warning with the code in hex.
    EXPECT_EQ(Action::codeToEc(static_cast<Action::Code>(0x42)), Common::ErrorCode::General);
    const std::string out = captured();
    EXPECT_THAT(out, HasSubstr("Unknown action code 0x42"));
    EXPECT_EQ(lineCount(out), 1u);
}

TEST_F(TransactionAction, StateMembersAreReadInKeyOrder)
{
    struct Case {
        const char* state;
        uint8_t expected;
    };
    const Case cases[] = {
        { R"({"pending": true, "stop": true})", 0x00 },
        { R"({"init": true, "error": true, "pending": true})", 0x00 },
        { R"({"pending": false, "init": true, "execute": true})", 0x03 },
        { R"({"finished": true, "stop": false})", 0x04 },
        { "{}", 0x00 },
    };
    for (const auto& c : cases) {
        json j = json::parse(exampleText);
        j["state"] = json::parse(c.state);
        Action a;
        // Starting at 0xFF shows that reading replaces the whole state; missing members count as
        // false, so {} gives 0x00.
        a.state = Action::State(0xFF);
        ASSERT_TRUE(a.fromJson(j)) << c.state;
        // Keys are read in sorted order, so error and init are read before a true pending and come
        // out cleared (0x00), while execute and init give 0x03.
        EXPECT_EQ(a.state.value(), c.expected) << c.state;
    }
}

// Each malformed value, put into the example, gives its one error line.
TEST_F(TransactionAction, MalformedInputFailsWithOneLine)
{
    struct Case {
        const char* pointer;  // member of the example to replace; empty: replace the whole value
        const char* value;    // JSON text; "-" removes the member
        const char* line;
    };
    // Replacing the whole value with an array or null reports 'type' first, so type is checked
    // before other members; type names are matched case-sensitively, as "input" is refused.
    const Case cases[] = {
        { "", "[1,2]", "Could not parse action: 'type' is not string" },
        { "", "null", "Could not parse action: 'type' is not string" },
        { "/type", "-", "Could not parse action: 'type' is not string" },
        { "/type", "256", "Could not parse action: 'type' is not valid(256)" },
        { "/type", "-1", "Could not parse action: 'type' is not valid(-1)" },
        { "/type", "\"Unknown\"", "Could not parse action: 'type' is not valid(Unknown)" },
        { "/type", "\"input\"", "Could not parse action: 'type' is not valid(input)" },
        { "/result", "-", "Could not parse action: 'result' is not object" },
        { "/result", "[131]", "Could not parse action: 'result' is not object" },
        { "/result/code", "-", "Could not parse action: 'code' is missing" },
        { "/result/code", "\"131\"", "Could not parse action: 'code' is not number" },
        { "/result/code", "null", "Could not parse action: 'code' is not number" },
        // numbers outside a byte, negative or with a fraction are refused, not truncated
        { "/result/code", "320", "Could not parse action: 'code' is not valid (320)" },
        { "/result/code", "-128", "Could not parse action: 'code' is not valid (-128)" },
        { "/result/code", "131.0", "Could not parse action: 'code' is not valid (131.0)" },
        { "/result/code", "1e300", "Could not parse action: 'code' is not valid (1e+300)" },
        { "/state", "-", "Could not parse action: 'state' is not object" },
        { "/state", "5", "Could not parse action: 'state' is not object" },
        { "/args", "-", "Could not parse action: 'args' is not array" },
        { "/args", "{}", "Could not parse action: 'args' is not array" },
        { "/args", "[-1]", "Could not parse action: 'argument' is not integer" },
        { "/args", "[1.5]", "Could not parse action: 'argument' is not integer" },
        { "/args", "[4294967296]", "Could not parse action: 'argument' is not integer" },
        { "/args", "[\"1\"]", "Could not parse action: 'argument' is not integer" },
        { "/args", "[true]", "Could not parse action: 'argument' is not integer" },
        { "/state", R"({"running": true})", "Could not parse action: 'state' is not valid (running)" },
        { "/state", R"({"init": 1})", "Could not parse action: 'state' member 'init' is not boolean" },
        { "/payload", "-", "Could not parse action: 'payload' is not array" },
        { "/payload", "\"\"", "Could not parse action: 'payload' is not array" },
        { "/payload", "[256]", "Could not parse action: 'payload' byte is not valid (256)" },
        { "/payload", "[-1]", "Could not parse action: 'payload' byte is not valid (-1)" },
        { "/payload", "[2.5]", "Could not parse action: 'payload' byte is not valid (2.5)" },
        { "/payload", "[null]", "Could not parse action: 'payload' byte is not valid (null)" },
    };
    // An empty pointer replaces the whole document, "-" erases the member from its parent, and
    // anything else overwrites the value at the pointer.
    for (const auto& c : cases) {
        json j = json::parse(exampleText);
        const std::string pointer = c.pointer;
        if (pointer.empty()) {
            j = json::parse(c.value);
        } else if (std::string(c.value) == "-") {
            const json::json_pointer p(pointer);
            // parent_pointer() and back() split the pointer into the containing object and the key
            // to erase.
            j[p.parent_pointer()].erase(p.back());
        } else {
            j[json::json_pointer(pointer)] = json::parse(c.value);
        }
        Action a;
        capture();
        const bool ok = a.fromJson(j);
        const std::string out = captured();
        EXPECT_FALSE(ok) << pointer << " " << c.value;
        EXPECT_THAT(out, HasSubstr(c.line)) << pointer << " " << c.value;
        // Exactly one newline: the error line is the only output for that input.
        EXPECT_EQ(lineCount(out), 1u) << pointer << " " << c.value << "\n" << out;
    }
}

TEST_F(TransactionAction, ValuesThatStillRead)
{
    json j = json::parse(exampleText);
    // A boolean code is read as 0, and the payload's true and false read as bytes 1 and 0.
    j["result"]["code"] = false;             // a boolean code reads as 0
    j["result"]["description"] = 12;         // the description is not read
    j["payload"] = json::parse("[true, false, 255]");
    // 4294967295 is the largest value args accepts; the next one up is refused, as the malformed
    // cases show.
    j["args"] = json::array({ 0u, 4294967295u });
    j["args"].push_back(5);                  // a non-negative signed integer value is an integer
    Action a;
    ASSERT_TRUE(a.fromJson(j));
    EXPECT_EQ(a.code, Action::Code::Ok);
    EXPECT_EQ(a.payload, (std::vector<uint8_t> { 1, 0, 255 }));
    EXPECT_EQ(a.args, (std::vector<uint32_t> { 0, 4294967295u, 5 }));
}

TEST_F(TransactionAction, FieldsBeforeTheFaultKeepTheirNewValues)
{
    json j = json::parse(exampleText);
    // Type, args and the example's code and state are valid; only the payload byte 300 is out of
    // range.
    j["type"] = "Hopper";
    j["args"] = json::parse("[9]");
    j["payload"] = json::parse("[300]");
    Action a;
    // This payload was set before the read, so keeping it shows a failed payload is not
    // half-written.
    a.payload = { 1, 2, 3 };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(a.fromJson(j));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.type, Action::Type::Hopper);
    // A fresh Action has code Ok and state 0, so CoinError and 0x05 here show code and state were
    // read before the payload failed.
    EXPECT_EQ(a.code, Action::Code::CoinError);
    EXPECT_EQ(a.args, std::vector<uint32_t> { 9 });
    EXPECT_EQ(a.state.value(), 0x05);
    EXPECT_EQ(a.payload, (std::vector<uint8_t> { 1, 2, 3 }));
}

// Bytes without a name are stored as numbers and read back as the same byte;
// named ones keep their names.
TEST_F(TransactionAction, UnnamedTypeAndCodeRoundTrip)
{
    Action a = exampleAction();
    // Neither 9 nor 0x42 has a name, so toJson writes them as plain numbers (0x42 is 66).
    a.type = static_cast<Action::Type>(9);
    a.code = static_cast<Action::Code>(0x42);
    const json j = a.toJson();
    EXPECT_EQ(j["type"], 9);
    EXPECT_EQ(j["result"]["code"], 0x42);
    Action back;
    ASSERT_TRUE(back.fromJson(j));
    EXPECT_EQ(back, a);

    json named = json::parse(exampleText);
    // Escrow's value 3 given as a number reads back as Escrow, and writing it again gives the
    // name.
    named["type"] = 3;  // a named type given by its number reads too
    ASSERT_TRUE(back.fromJson(named));
    EXPECT_EQ(back.type, Action::Type::Escrow);
    EXPECT_EQ(back.toJson()["type"], "Escrow");
}
