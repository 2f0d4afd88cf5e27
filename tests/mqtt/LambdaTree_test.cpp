/*
 * Tests LambdaTree, a tree of named nodes. Lambda nodes wrap getter and setter callbacks, Branch
 * nodes group children, and Leaf and Container nodes mirror plain JSON values. update runs the
 * getters on and below a path and caches what they return. set hands a value to the setter that
 * owns the path and then reads back through the getter. Both report failures as an ErrorMap keyed
 * by the path below the called node. A signal tied to a Notify node runs the listeners added with
 * connect, from that node up to the root, and the slot tests copy, move, swap and destroy nodes
 * while other threads emit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/LambdaTree.h"

namespace
{

using Json = LambdaTree::Json;
using Result = LambdaTree::Result;
using ErrorMap = LambdaTree::ErrorMap;

// At most one slash goes from each end: "//a" keeps a leading slash ("/a"), "a//" keeps a trailing
// one ("a/"), and "/" alone becomes empty.
TEST(LambdaTreeText, TrimSlashesRemovesOneSlashAtEachEnd)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/status/", "status"}, {"", ""}, {"/", ""}, {"/a/b/", "a/b"}, {"//a", "/a"}, {"a", "a"}, {"a//", "a/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimSlashes(c.first), c.second) << c.first;
}

TEST(LambdaTreeText, WrapNestsTheValueUnderThePathsNames)
{
    // Each path name becomes one object level with the value innermost. An empty path gives the
    // bare value, and the empty names made by doubled or edge slashes in "/a//b/" are skipped.
    EXPECT_EQ(LambdaTree::wrap("mqtt/url", 5), Json::parse(R"({"mqtt":{"url":5}})"));
    EXPECT_EQ(LambdaTree::wrap("", 5), Json(5));
    EXPECT_EQ(LambdaTree::wrap("/a//b/", "x"), Json::parse(R"({"a":{"b":"x"}})"));
}

// The ability numbers follow the flags: a getter gives 1, a setter adds 2 and a signal adds 4. A
// Branch ORs its children's flags, so "map of both" is 5|7 = 7, while an empty Branch still
// reports 1.
TEST(LambdaTreeNodes, ConstructorsSetKindAndAbilities)
{
    Signal<> signal;
    const auto getter = [] { return Result{true, 1}; };
    const auto setter = [](const Json&) { return Result{true, nullptr}; };

    struct Case
    {
        const char* name;
        LambdaTree node;
        LambdaTree::NodeKind kind;
        int abilities;
    };
    const std::vector<Case> cases = {
        {"default", LambdaTree(), LambdaTree::Branch, 1},
        {"getter", LambdaTree(getter), LambdaTree::Lambda, 1},
        {"getter+signal", LambdaTree(getter, signal), LambdaTree::Lambda, 5},
        {"getter+setter", LambdaTree(getter, setter), LambdaTree::Lambda, 3},
        {"getter+setter+signal", LambdaTree(getter, setter, signal), LambdaTree::Lambda, 7},
        {"map of both", LambdaTree({{"a", LambdaTree(getter, signal)}, {"b", LambdaTree(getter, setter, signal)}}),
         LambdaTree::Branch, 7},
        {"scalar", LambdaTree(LambdaTree::Get | LambdaTree::Set, 5), LambdaTree::Leaf, 3},
        {"object", LambdaTree(LambdaTree::Get, Json{{"a", 1}}), LambdaTree::Container, 1},
        {"array", LambdaTree(LambdaTree::Get, Json::array({1, 2})), LambdaTree::Container, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.node.getKind(), c.kind) << c.name;
        EXPECT_EQ(c.node.getAbilities(), c.abilities) << c.name;
        // The table holds copies of the nodes, so each child must point at the copy it now sits
        // in, not at the node it was built in.
        for (const auto& child : c.node)
            EXPECT_EQ(child.second.getParent(), &c.node) << c.name;
    }
    // Every Notify node in the table, copies included, holds one slot.
    EXPECT_EQ(signal.slotCount(), 4u);
}

TEST(LambdaTreeNodes, ContainerMirrorsItsValue)
{
    // Object members and array indexes each become a child: scalars become Leaf nodes, nested
    // objects and arrays become Container nodes, and array elements are named "0", "1" and so on.
    const LambdaTree node(LambdaTree::Get, Json::parse(R"({"x":1,"y":[5,6]})"));
    EXPECT_EQ(node.at("x").getKind(), LambdaTree::Leaf);
    EXPECT_EQ(node.at("y").getKind(), LambdaTree::Container);
    EXPECT_EQ(node.get("y/1"), Json(6));
    EXPECT_EQ(node.at("y").at("0").getParent(), &node.at("y"));
}

TEST(LambdaTreeNodes, InsertOrsAbilitiesWithoutReplacing)
{
    LambdaTree root;
    root.insert({"a", LambdaTree([] { return Result{true, "first"}; })});
    // As with a map insert, an existing key keeps its node (second is false and "a" stays Lambda).
    // The refused node's Set is still ORed into the root, so the root reports Get|Set although no
    // child can set.
    const auto result = root.insert({"a", LambdaTree(LambdaTree::Set, 9)});
    EXPECT_FALSE(result.second);
    EXPECT_EQ(result.first->second.getKind(), LambdaTree::Lambda);
    EXPECT_EQ(root.getAbilities(), LambdaTree::Get | LambdaTree::Set);
    EXPECT_EQ(root.at("a").getParent(), &root);

    root.insert(root.end(), {"b", LambdaTree()});
    EXPECT_EQ(root.size(), 2u);
    // erase returns the number of nodes removed, so a second erase of the same name gives 0.
    EXPECT_EQ(root.erase("b"), 1u);
    EXPECT_EQ(root.erase("b"), 0u);
}

TEST(LambdaTreeNodes, SubscriptGivesTheNodeItselfOrAChild)
{
    LambdaTree root;
    // An empty path names the node itself for both operator[] and at. operator[] creates a missing
    // child as an empty Branch under the caller and returns the same child on later calls.
    EXPECT_EQ(&root[""], &root);
    LambdaTree& child = root["new"];
    EXPECT_EQ(child.getKind(), LambdaTree::Branch);
    EXPECT_EQ(child.getParent(), &root);
    EXPECT_EQ(&root["new"], &child);
    EXPECT_EQ(&root.at(""), &root);
    EXPECT_THROW(root.at("missing"), std::out_of_range);
    try {
        root.at("missing");
    } catch (const std::out_of_range& e) {
        // A missing name reaches std::map::at, so the message is the standard library's.
        EXPECT_STREQ(e.what(), "map::at");
    }
}

TEST(LambdaTreeNodes, SetAbortOnErrorLeavesGroupsAlone)
{
    // The bool argument makes the node a group with its own abortOnError flag. setAbortOnError
    // passes the flag down through plain nodes but stops at groups, so "group" and its leaf stay
    // false.
    LambdaTree inner({{"leaf", LambdaTree()}}, false);
    LambdaTree plain({{"leaf", LambdaTree()}});
    LambdaTree root({{"group", inner}, {"plain", plain}});
    root.setAbortOnError(true);
    EXPECT_TRUE(root.getAbortOnError());
    EXPECT_TRUE(root.at("plain").getAbortOnError());
    EXPECT_TRUE(root.at("plain").at("leaf").getAbortOnError());
    EXPECT_TRUE(root.at("group").getIsGroup());
    EXPECT_FALSE(root.at("group").getAbortOnError());
    EXPECT_FALSE(root.at("group").at("leaf").getAbortOnError());

    // A group built with true gives the flag to the copied descendants below it as well.
    const LambdaTree group({{"plain", plain}}, true);
    EXPECT_TRUE(group.getAbortOnError());
    EXPECT_TRUE(group.at("plain").at("leaf").getAbortOnError());
}

// The root holds the Lambda node "register" and the Branch "status", whose
// only child is the Lambda node "service".
class ExampleTree : public ::testing::Test
{
protected:
    // Each callback logs to calls and returns the fixture's Result fields, so a test changes the
    // outcome by assigning a field before it calls update or set.
    void SetUp() override
    {
        root.insert({"register", LambdaTree(
                                     [this] {
                                         calls.push_back("get register");
                                         if (registerThrows)
                                             throw std::runtime_error("register broke");
                                         return registerGet;
                                     },
                                     [this](const Json& v) {
                                         calls.push_back("set register " + v.dump());
                                         return registerSet;
                                     })});
        // status is built on its own and copied in by insert; the copy's "service" child is
        // reparented to the copy.
        LambdaTree status;
        status.insert({"service", LambdaTree([this] {
                           calls.push_back("get service");
                           return serviceGet;
                       })});
        root.insert({"status", status});
    }

    std::vector<std::string> calls;
    Result registerGet{true, 12};
    Result registerSet{true, nullptr};
    bool registerThrows = false;
    Result serviceGet{true, "running"};
    // It is declared before root, so it is destroyed after the tree.
    Signal<> serviceChanged; // outlives the nodes tied to it
    LambdaTree root;
};

TEST_F(ExampleTree, UpdateRunsTheGettersOnAndBelowThePath)
{
    struct Case
    {
        std::string path;
        std::vector<std::string> calls;
        Json rootValue;
    };
    // Each update keeps only what that call read: updating "status" leaves "register" out of
    // getInternal. Surrounding slashes are trimmed. An unknown path runs no getter and reports no
    // error, leaving null where the missing node would be.
    const std::vector<Case> cases = {
        {"", {"get register", "get service"}, Json::parse(R"({"register":12,"status":{"service":"running"}})")},
        {"///", {"get register", "get service"}, Json::parse(R"({"register":12,"status":{"service":"running"}})")},
        {"status", {"get service"}, Json::parse(R"({"status":{"service":"running"}})")},
        {"/status/", {"get service"}, Json::parse(R"({"status":{"service":"running"}})")},
        {"status/service", {"get service"}, Json::parse(R"({"status":{"service":"running"}})")},
        {"register", {"get register"}, Json::parse(R"({"register":12})")},
        {"nowhere", {}, nullptr},
        {"status/nowhere", {}, Json::parse(R"({"status":null})")},
    };
    for (const auto& c : cases) {
        calls.clear();
        EXPECT_TRUE(root.update(c.path).empty()) << c.path;
        EXPECT_EQ(calls, c.calls) << c.path;
        EXPECT_EQ(root.getInternal(), c.rootValue) << c.path;
    }
    root.update("");
    // After a full update, get returns the cached values at any depth, including whole branches.
    EXPECT_EQ(root.get("status/service"), Json("running"));
    EXPECT_EQ(root.get("status"), Json::parse(R"({"service":"running"})"));
}

TEST_F(ExampleTree, FailuresBecomeErrorEntriesUnderTheNodePath)
{
    // A getter returning false turns its payload into the error under the node's path, and that
    // node's cached value becomes null while "register" keeps 12.
    serviceGet = {false, Json{{"code", 202}, {"what", "Device"}}};
    EXPECT_EQ(root.update(""), (ErrorMap{{"status/service", Json{{"code", 202}, {"what", "Device"}}}}));
    EXPECT_TRUE(root.get("status/service").is_null());
    EXPECT_EQ(root.get("register"), Json(12));

    registerThrows = true;
    const ErrorMap errors = root.update("register");
    // A thrown exception is reported as an object holding its what() text under "exception".
    EXPECT_EQ(errors, (ErrorMap{{"register", Json{{"exception", "register broke"}}}}));

    // From the node itself the error key is the path below it.
    EXPECT_EQ(root.at("status").update(""), (ErrorMap{{"service", Json{{"code", 202}, {"what", "Device"}}}}));
}

TEST_F(ExampleTree, TheGettersErrorWinsOverTheSetters)
{
    // set runs the setter and then the getter. If the getter also fails, its payload replaces the
    // setter's as the error, and the node's cached value becomes null.
    registerSet = {false, "setter said no"};
    EXPECT_EQ(root.set("register", 1), (ErrorMap{{"register", "setter said no"}}));
    registerGet = {false, "getter said no"};
    EXPECT_EQ(root.set("register", 1), (ErrorMap{{"register", "getter said no"}}));
    EXPECT_TRUE(root.get("register").is_null());

    // A throwing setter is reported like a throwing getter, under the empty path of the called
    // node.
    LambdaTree throwing([] { return Result{true, 1}; }, [](const Json&) -> Result { throw std::logic_error("bad"); });
    EXPECT_EQ(throwing.set("", 2), (ErrorMap{{"", Json{{"exception", "bad"}}}}));

    // A default-constructed Getter is reported as an exception entry on update instead of ending
    // the test.
    LambdaTree noGetter(LambdaTree::Getter(), [](const Json&) { return Result{true, nullptr}; });
    const ErrorMap missing = noGetter.update("");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_TRUE(missing.at("").contains("exception"));
}

TEST_F(ExampleTree, SetHandsTheValueToTheSetterThatOwnsThePath)
{
    const Json refused{{"code", 201}, {"what", "InvalidArgument"}};
    struct Case
    {
        std::string path;
        Json value;
        std::vector<std::string> calls;
        ErrorMap errors;
    };
    // A set below a Lambda node wraps the value in the rest of the path ("x/y" and 3 give
    // {"x":{"y":3}}), passes the whole object to that node's setter, then reads it back through
    // the getter. Refusals carry code 201, InvalidArgument.
    const std::vector<Case> cases = {
        {"register/x/y", 3, {R"(set register {"x":{"y":3}})", "get register"}, {}},
        {"register", 3, {"set register 3", "get register"}, {}},
        {"", Json::parse(R"({"register":[1]})"), {"set register [1]", "get register"}, {}},
        // Members that name no child are ignored.
        {"", Json::parse(R"({"register":[1],"other":2})"), {"set register [1]", "get register"}, {}},
        {"status", Json::parse(R"({"device":2})"), {}, {}},
        // A value for a node without a setter, or a branch given anything
        // but an object, refuses the whole write: no setter runs.
        {"status", Json::parse(R"({"service":1,"device":2})"), {"get service"}, {{"status/service", refused}}},
        {"status", 5, {"get service"}, {{"status", refused}}},
        {"status", Json::array({1}), {"get service"}, {{"status", refused}}},
        {"status/service", 4, {"get service"}, {{"status/service", refused}}},
        {"", Json::parse(R"({"register":[1],"status":{"service":1}})"), {"get register", "get service"},
         {{"status/service", refused}}},
        {"", Json::parse(R"({"register":[1],"status":7})"), {"get register", "get service"}, {{"status", refused}}},
    };
    for (const auto& c : cases) {
        calls.clear();
        EXPECT_EQ(root.set(c.path, c.value), c.errors) << c.path << " " << c.value;
        EXPECT_EQ(calls, c.calls) << c.path << " " << c.value;
    }
    // A refused write still reads the nodes on its path.
    root.set("status", 5);
    // The refused write still read the service, so the cached value stays "running".
    EXPECT_EQ(root.get("status"), Json::parse(R"({"service":"running"})"));
}

TEST_F(ExampleTree, WholeValueNodeRefusesASetBelowIt)
{
    // With setWholeValue, only a value for the node's own path is accepted. A set below it is
    // refused with 201 before the setter runs, but the getter still runs.
    root.at("register").setWholeValue(true);
    EXPECT_EQ(root.set("register/x", 3),
              (ErrorMap{{"register", Json{{"code", 201}, {"what", "InvalidArgument"}}}}));
    EXPECT_EQ(calls, std::vector<std::string>{"get register"});

    calls.clear();
    EXPECT_TRUE(root.set("register", Json{{"x", 3}}).empty());
    EXPECT_EQ(calls, (std::vector<std::string>{R"(set register {"x":3})", "get register"}));

    // The getter's failure still wins.
    registerGet = {false, "down"};
    EXPECT_EQ(root.set("register/x", 3), (ErrorMap{{"register", "down"}}));
}

TEST_F(ExampleTree, AbortOnErrorStopsAtAnEntryThatIsNotTrue)
{
    std::vector<std::string> visited;
    Result second{false, "broken"};
    // Each node logs its name when read. A null result pointer means success with 0, and a
    // non-null one is read at call time, so changing second changes later runs.
    auto node = [&visited](const std::string& name, const Result* result) {
        return LambdaTree([&visited, name, result] {
            visited.push_back(name);
            return result ? *result : Result{true, 0};
        });
    };
    LambdaTree group({{"a", node("a", nullptr)}, {"b", node("b", &second)}, {"c", node("c", nullptr)}}, true);

    // Children run in name order, and with abortOnError the walk stops after b's failure, so c
    // never runs.
    EXPECT_EQ(group.update(""), (ErrorMap{{"b", "broken"}}));
    EXPECT_EQ(visited, (std::vector<std::string>{"a", "b"}));

    visited.clear();
    // A failure whose payload is exactly true is still reported, but the walk goes on to c.
    second = {false, true};
    EXPECT_EQ(group.update(""), (ErrorMap{{"b", true}}));
    EXPECT_EQ(visited, (std::vector<std::string>{"a", "b", "c"}));

    visited.clear();
    second = {false, "broken"};
    // With the flag cleared, every child runs even after b fails.
    group.setAbortOnError(false);
    group.update("");
    EXPECT_EQ(visited, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ExampleTree, ObjectValueBecomesSubNodes)
{
    // When the getter returns an object, the Lambda node gets mirrored children: x is a Leaf, y a
    // Container with two elements. Mirrored leaves report Get|Set.
    registerGet = {true, Json::parse(R"({"x":1,"y":[5,6]})")};
    root.update("");
    const LambdaTree& reg = root.at("register");
    EXPECT_EQ(reg.getKind(), LambdaTree::Lambda);
    EXPECT_EQ(reg.at("x").getKind(), LambdaTree::Leaf);
    EXPECT_EQ(reg.at("y").getKind(), LambdaTree::Container);
    EXPECT_EQ(reg.at("y").size(), 2u);
    EXPECT_EQ(root.get("register/y/1"), Json(6));
    EXPECT_TRUE(root.topicExists("register/y/1"));
    EXPECT_EQ(reg.at("y").at("1").getAbilities(), LambdaTree::Get | LambdaTree::Set);

    // A scalar value later leaves the sub-nodes as they are; another object
    // rebuilds them.
    registerGet = {true, 3};
    // A scalar result leaves the old mirrored children in place; only a new object replaces them.
    root.update("register");
    EXPECT_TRUE(root.topicExists("register/x"));
    registerGet = {true, Json{{"z", 1}}};
    root.update("register");
    EXPECT_FALSE(root.topicExists("register/x"));
    EXPECT_TRUE(root.topicExists("register/z"));
}

TEST_F(ExampleTree, LookupsThrowWithThePathWalkedAndTheRest)
{
    // The message gives the part of the path already walked and the rest. A miss at the root walks
    // nothing, hence the two spaces, and the untrimmed "/nowhere/" appears as given.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nowhere/x", "LambdaTree::Target failed from  to nowhere/x"},
        {"/nowhere/", "LambdaTree::Target failed from  to /nowhere/"},
        {"status/nowhere", "LambdaTree::Target failed from status to nowhere"},
    };
    for (const auto& c : cases) {
        // get, topicDump, connect and disconnect must all throw for a bad path, while topicExists
        // returns false and update returns no errors.
        for (int op = 0; op < 4; ++op) {
            try {
                if (op == 0)
                    root.get(c.first);
                else if (op == 1)
                    root.topicDump(c.first, LambdaTree::Get);
                else if (op == 2)
                    root.connect(c.first, [] {});
                else
                    root.disconnect(c.first, 1);
                ADD_FAILURE() << c.first << " op " << op;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.second) << op;
            }
        }
        EXPECT_FALSE(root.topicExists(c.first));
        EXPECT_TRUE(root.update(c.first).empty());
    }
    // Slashes are trimmed, so "//" and "/status/service/" resolve like "" and "status/service".
    EXPECT_TRUE(root.topicExists(""));
    EXPECT_TRUE(root.topicExists("//"));
    EXPECT_TRUE(root.topicExists("/status/service/"));

    LambdaTree withLeaf;
    withLeaf.insert({"leaf", LambdaTree(LambdaTree::Get, 5)});
    try {
        // update on a Branch that holds a Leaf directly throws "impossible node".
        withLeaf.update("");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "impossible node");
    }
}

TEST_F(ExampleTree, TopicDumpListsChildrenBeforeTheirParent)
{
    // Paths are relative to the start node and listed children first, with the start node as ""
    // last. A branch is listed when any node below has the ability, so "status" is missing from
    // the Set list and no node has Notify.
    EXPECT_EQ(root.topicDump("", LambdaTree::Get),
              (std::vector<std::string>{"register", "status/service", "status", ""}));
    EXPECT_EQ(root.topicDump("", LambdaTree::Set), (std::vector<std::string>{"register", ""}));
    EXPECT_EQ(root.topicDump("status", LambdaTree::Get), (std::vector<std::string>{"service", ""}));
    EXPECT_TRUE(root.topicDump("", LambdaTree::Notify).empty());

    registerGet = {true, Json::parse(R"({"x":1,"y":[5]})")};
    root.update("register");
    // Mirrored children count for Set, with array elements listed by index before their container.
    EXPECT_EQ(root.topicDump("register", LambdaTree::Set), (std::vector<std::string>{"x", "y/0", "y", ""}));
}

TEST_F(ExampleTree, ListenersRunFromTheNodeUpToTheRoot)
{
    // The assignment replaces the node in place and ties it to the signal. Notify is ORed into
    // "status" but not the root.
    root["status"]["service"] = LambdaTree([] { return Result{true, 1}; }, serviceChanged);
    EXPECT_EQ(serviceChanged.slotCount(), 1u);
    EXPECT_EQ(root.getAbilities() & LambdaTree::Notify, 0); // assignment ORs into the parent only
    EXPECT_EQ(root.at("status").getAbilities(), LambdaTree::Get | LambdaTree::Notify);

    std::vector<std::string> order;
    // Each node numbers its own listeners from 1, so every node's first connect returns 1.
    EXPECT_EQ(root.connect("", [&] { order.push_back("root"); }), 1u);
    EXPECT_EQ(root.connect("status", [&] { order.push_back("status"); }), 1u);
    EXPECT_EQ(root.connect("status/service", [&] { order.push_back("service 1"); }), 1u);
    EXPECT_EQ(root.connect("status/service", [&] { order.push_back("service 2"); }), 2u);
    EXPECT_EQ(root.connect("register", [&] { order.push_back("register"); }), 1u);

    serviceChanged.emit();
    // One emit runs the node's listeners in connect order, then each parent's up to the root; the
    // "register" listener is not on that path.
    EXPECT_EQ(order, (std::vector<std::string>{"service 1", "service 2", "status", "root"}));

    EXPECT_TRUE(root.disconnect("status/service", 2));
    // disconnect is true only for a live id, and removed ids are not reused: the next connect gets
    // 3.
    EXPECT_FALSE(root.disconnect("status/service", 2));
    EXPECT_FALSE(root.disconnect("status/service", -1));
    EXPECT_EQ(root.connect("status/service", [] {}), 3u);
    order.clear();
    serviceChanged.emit();
    EXPECT_EQ(order, (std::vector<std::string>{"service 1", "status", "root"}));
}

struct Owner
{
    Result read() { return {true, count}; }
    Result write(const Json& value)
    {
        count = value.get<int>();
        return {true, nullptr};
    }
    int count = 4;
};

TEST(LambdaTreeNodes, BoundMembersCallTheOwner)
{
    Owner owner;
    // The bound getter and setter call the member functions on owner, which must outlive the node.
    LambdaTree node(LambdaTree::bindGetter(&Owner::read, &owner), LambdaTree::bindSetter(&Owner::write, &owner));
    EXPECT_TRUE(node.set("", 9).empty());
    EXPECT_EQ(owner.count, 9);
    EXPECT_EQ(node.get(""), Json(9));
}

// --- Slots while another thread emits -----------------------------------

// Emits a signal in a loop on its own thread for as long as it lives.
class Emitter
{
public:
    explicit Emitter(Signal<>& signal)
        : thread([this, &signal] {
            // stop is declared before thread, so it is already constructed when the thread starts
            // reading it.
            while (!stop)
                signal.emit();
        })
    {
    }
    ~Emitter()
    {
        stop = true;
        thread.join();
    }

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Waits (at most 5 s) until a listener counted one more call, so that the
// emitting thread is known to reach the nodes of this round.
bool anotherCall(const std::atomic<int>& calls)
{
    // On timeout it returns false, so ASSERT_TRUE fails the test instead of hanging it.
    const int start = calls.load();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (calls.load() == start) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A Notify node whose listener counts the calls that reach it.
std::unique_ptr<LambdaTree> counted(Signal<>& signal, std::atomic<int>& calls)
{
    // The listener sits on the node itself, so it counts every emit that reaches the node; calls
    // must outlive the node.
    auto node = std::make_unique<LambdaTree>([] { return Result{true, 1}; }, signal);
    node->connect("", [&calls] { ++calls; });
    return node;
}

TEST(LambdaTreeSlots, CopyMoveAssignSwapAndDestroyWhileEmitting)
{
    Signal<> s1;
    Signal<> s2;
    std::atomic<int> calls{0};
    {
        Emitter e1(s1);
        Emitter e2(s2);
        for (int round = 0; round < 100; ++round) {
            // Each round checks slot counts. A copy adds a slot, a move hands the slot over and
            // leaves the source with no signal, and copy-assigning from b moves "moved" from s1 to
            // s2.
            auto a = counted(s1, calls);
            EXPECT_EQ(s1.slotCount(), 1u);
            ASSERT_TRUE(anotherCall(calls));

            auto copy = std::make_unique<LambdaTree>(*a);
            EXPECT_EQ(s1.slotCount(), 2u);

            auto moved = std::make_unique<LambdaTree>(std::move(*copy));
            EXPECT_EQ(s1.slotCount(), 2u);
            EXPECT_EQ(copy->getSignal(), nullptr);
            copy.reset();
            EXPECT_EQ(s1.slotCount(), 2u);

            auto b = counted(s2, calls);
            *moved = *b; // moved now tied to s2
            EXPECT_EQ(s1.slotCount(), 1u);
            EXPECT_EQ(s2.slotCount(), 2u);

            // swap exchanges the signals but not the counts: s1 still holds one slot and s2 two.
            swap(*a, *b); // a tied to s2, b to s1
            EXPECT_EQ(a->getSignal(), &s2);
            EXPECT_EQ(s1.slotCount(), 1u);
            EXPECT_EQ(s2.slotCount(), 2u);
            // Waiting for another call shows the swapped nodes still receive emits.
            ASSERT_TRUE(anotherCall(calls));

            // Each reset drops exactly one slot from the signal its node is tied to at that
            // moment.
            a.reset();
            EXPECT_EQ(s2.slotCount(), 1u);
            moved.reset();
            EXPECT_EQ(s2.slotCount(), 0u);
            b.reset();
            EXPECT_EQ(s1.slotCount(), 0u);
        }
    }
    EXPECT_GT(calls.load(), 0);
}

TEST(LambdaTreeSlots, NodesInsideTreesWhileEmitting)
{
    Signal<> signal;
    std::atomic<int> rootCalls{0};
    Emitter emitter(signal);
    for (int round = 0; round < 200; ++round) {
        auto root = std::make_unique<LambdaTree>();
        (*root)["status"]["service"] = LambdaTree([] { return Result{true, 1}; }, signal);
        root->connect("", [&rootCalls] { ++rootCalls; });
        EXPECT_EQ(signal.slotCount(), 1u);
        ASSERT_TRUE(anotherCall(rootCalls));

        // A copy of the whole tree walks up its own parents.
        auto copy = std::make_unique<LambdaTree>(*root);
        EXPECT_EQ(signal.slotCount(), 2u);
        // Copying the whole tree rebuilds parent pointers inside the copy and adds a second slot.
        EXPECT_EQ(copy->at("status").at("service").getParent(), &copy->at("status"));

        // Moving a tree out of its place.
        auto moved = std::make_unique<LambdaTree>(std::move(*root));
        // The move leaves the slot count at 2 and repoints children at the new root, so the old
        // root can be dropped.
        EXPECT_EQ(moved->at("status").getParent(), moved.get());
        EXPECT_EQ(signal.slotCount(), 2u);
        root.reset();

        // Replacing the subtree holding the Notify node, and dropping trees
        // while the node's slot may be walking through them.
        (*moved)["status"] = LambdaTree();
        // Replacing "status" with an empty Branch destroys the moved tree's Notify node, dropping
        // one slot.
        EXPECT_EQ(signal.slotCount(), 1u);
        // swap moves the copy's "status" subtree into "moved" and fixes parent pointers on both
        // sides.
        swap((*copy)["status"], (*moved)["status"]);
        EXPECT_EQ(moved->at("status").at("service").getParent(), &moved->at("status"));
        EXPECT_EQ(moved->at("status").getParent(), moved.get());
        EXPECT_EQ(signal.slotCount(), 1u);
        ASSERT_TRUE(anotherCall(rootCalls)); // now through the moved root's listener
        copy.reset();
        EXPECT_EQ(signal.slotCount(), 1u);
        // update on the surviving tree runs the service getter while emits continue.
        moved->update("");
        moved.reset();
        EXPECT_EQ(signal.slotCount(), 0u);
    }
}

TEST(LambdaTreeSlots, ListenersChangeWhileEmitting)
{
    Signal<> signal;
    LambdaTree root;
    root["node"] = LambdaTree([] { return Result{true, 1}; }, signal);
    std::atomic<int> calls{0};
    std::atomic<int> passing{0};
    root.connect("", [&calls] { ++calls; });
    Emitter emitter(signal);
    ASSERT_TRUE(anotherCall(calls));
    for (int round = 0; round < 2000; ++round) {
        // Odd rounds use the node and even rounds the root. Each new id must disconnect at once
        // while the emitter walks those listener lists.
        const uint64_t id = root.connect(round % 2 ? "node" : "", [&passing] { ++passing; });
        EXPECT_TRUE(root.disconnect(round % 2 ? "node" : "", static_cast<int>(id)));
    }
    // The first root listener must still be called after all the changes.
    EXPECT_TRUE(anotherCall(calls));
}

} // namespace
