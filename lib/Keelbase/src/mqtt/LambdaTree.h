#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "Signal.h"

// A tree of named state nodes addressed by '/'-separated paths.
//
// A node computes its value with a getter (and optionally a setter), holds
// children (Branch), or mirrors part of a JSON value (Container, Leaf). It
// caches the value it produced last. A node tied to a change signal has
// exactly one slot on it, which calls the listeners of the node and of all
// its ancestors on the emitting thread.
//
// The tree has no lock for its structure, values, getters or setters: its
// owner serialises those. Only what an emitting thread touches (listener
// tables, listener ids and parent links) sits under a lock of its own, held
// just to read or change them, never while a listener or a signal runs; so
// nodes may be copied, moved, assigned, swapped and destroyed while their
// signals fire on other threads.
class LambdaTree
{
public:
    using Json = nlohmann::json;
    using Result = std::pair<bool, Json>;
    using Getter = std::function<Result()>;
    using Setter = std::function<Result(const Json&)>;
    using Listener = std::function<void()>;
    using ErrorMap = std::map<std::string, Json>;
    using Children = std::map<std::string, LambdaTree>;
    using iterator = Children::iterator;
    using const_iterator = Children::const_iterator;

    enum NodeKind : int32_t {
        Branch = 0,
        Lambda = 1,
        Container = 2,
        Leaf = 3,
    };

    enum Ability : uint8_t {
        Get = 1,
        Set = 2,
        Notify = 4,
    };

    // A set in three steps, for an owner whose lock must not be held while
    // setters run (a setter may wait for a device): planned under the lock,
    // the setter calls run without it, settled under it again, where the
    // getters run. Every planned setter runs, also after one failed.
    struct Write
    {
        std::string path;
        Setter setter;
        Json argument;
    };
    using Outcomes = std::map<std::string, Result>;
    struct PlannedSet
    {
        std::string path;
        Json value;
        // Parts no setter takes (see unwritableParts): nothing is written.
        ErrorMap refusals;
        // In the order of the walk.
        std::vector<Write> writes;
    };

    struct NewValue
    {
        bool supplied;
        const Json& value;
        // What the setters of a planned set answered, by node path.
        const Outcomes* outcomes = nullptr;
    };

    LambdaTree();
    explicit LambdaTree(Getter getter);
    LambdaTree(Getter getter, Signal<>& signal);
    LambdaTree(Getter getter, Setter setter);
    LambdaTree(Getter getter, Setter setter, Signal<>& signal);
    LambdaTree(const Children& children);
    LambdaTree(const Children& children, bool abortOnError);
    LambdaTree(uint8_t abilities, const Json& value);

    LambdaTree(const LambdaTree& other);
    LambdaTree(LambdaTree&& other);
    LambdaTree& operator=(LambdaTree other);
    ~LambdaTree();

    // Exchanges the contents of two nodes; each keeps its place in its tree
    // (its parent) and afterwards has its own slot on its change signal.
    friend void swap(LambdaTree& a, LambdaTree& b);

    // Single names, not paths. The empty name gives the node itself.
    LambdaTree& operator[](const std::string& name);
    LambdaTree& at(const std::string& name);
    const LambdaTree& at(const std::string& name) const;
    iterator find(const std::string& name);
    const_iterator find(const std::string& name) const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    std::size_t size() const;

    // Adds the node's abilities to this node's even when the name exists;
    // an existing child is kept.
    std::pair<iterator, bool> insert(const std::pair<const std::string, LambdaTree>& child);
    iterator insert(const_iterator hint, const std::pair<const std::string, LambdaTree>& child);
    std::size_t erase(const std::string& name);
    iterator erase(const_iterator position);
    iterator erase(const_iterator first, const_iterator last);

    // Paths are relative to this node. The lookups throw std::runtime_error
    // "LambdaTree::Target failed from %s to %s" when the path names no node.
    LambdaTree& target(const std::string& path, const std::string& start = std::string());
    const LambdaTree& target(const std::string& path, const std::string& start = std::string()) const;
    bool topicExists(const std::string& path) const;
    std::vector<std::string> topicDump(const std::string& path, uint8_t mask) const;
    Json get(const std::string& path) const;
    ErrorMap update(const std::string& path);
    // A set any part of which no setter takes (see unwritableParts) runs no
    // setter at all: it answers those parts' refusals and the getters' errors.
    // The three steps of PlannedSet in one.
    ErrorMap set(const std::string& path, const Json& value);
    PlannedSet planSet(const std::string& path, const Json& value) const;
    // A setter that throws answers the exception as its error.
    static Outcomes runWrites(const std::vector<Write>& writes);
    // A node that was planned but has no outcome changed in between: it
    // answers as not written.
    ErrorMap settleSet(const PlannedSet& plan, const Outcomes& outcomes);
    Json getInternal() const;

    uint64_t connect(const std::string& path, Listener listener);
    bool disconnect(const std::string& path, int id);
    // The slot on the change signal: the node's listeners in id order, then
    // its parent's, up to the root.
    void changed();

    void setAbortOnError(bool abort);
    // Rebuilds the children from an object or array value.
    void acceptJson(const Json& value, uint8_t abilities);

    // A whole-value Lambda node refuses a set aimed below it (its setter
    // would replace the whole value with a fragment); the getter still runs.
    void setWholeValue(bool whole);
    bool isWholeValue() const;

    NodeKind getKind() const;
    uint8_t getAbilities() const;
    bool getAbortOnError() const;
    bool getIsGroup() const;
    LambdaTree* getParent() const;
    Signal<>* getSignal() const;
    int getConnectionId() const;

    static Json wrap(const std::string& path, const Json& value);

    // The tree's own log line: the tree writes none, its owner logs what it
    // does with it.
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    template <typename T>
    static Getter bindGetter(Result (T::*member)(), T* owner)
    {
        return [member, owner]() { return (owner->*member)(); };
    }

    template <typename T, typename V>
    static Setter bindSetter(Result (T::*member)(const V&), T* owner)
    {
        return [member, owner](const Json& value) { return (owner->*member)(value); };
    }

private:
    void updateInternal(Json& output, const NewValue& newValue, const std::string& path,
                        const std::string& rest, ErrorMap& errors);
    void lambdaStep(Json& output, const NewValue& newValue, const std::string& path,
                    const std::string& rest, ErrorMap& errors);
    void branchStep(Json& output, const NewValue& newValue, const std::string& path,
                    const std::string& rest, ErrorMap& errors);
    // Refusals (201) of a set's parts that no setter would take: a value
    // for a node without a setter, a fragment for a whole-value node, and
    // for a branch anything but an object.
    void unwritableParts(const Json& newValue, const std::string& path, const std::string& rest,
                         ErrorMap& errors) const;
    using SetVisitor = std::function<void(const LambdaTree& node, const Json& value, const std::string& path,
                                          const std::string& rest)>;
    // Calls lambda at each Lambda node a set of the value reaches, and
    // notObject for a branch given anything but an object.
    void walkSet(const Json& newValue, const std::string& path, const std::string& rest, const SetVisitor& lambda,
                 const std::function<void(const std::string&)>& notObject) const;
    void collectWrites(const Json& newValue, const std::string& path, const std::string& rest,
                       std::vector<Write>& writes) const;
    void dump(const std::string& prefix, uint8_t mask, std::vector<std::string>& out) const;

    void connectSignal();
    void disconnectSignal();
    // Swaps everything but the parent links and fixes the children's links.
    void exchange(LambdaTree& other);
    void adoptChildren();
    void setParent(LambdaTree* newParent);

    Children children;
    Getter getter;
    Setter setter;
    Json value;
    NodeKind kind = Branch;
    uint8_t abilities = Get;
    bool abortOnError = false;
    bool isGroup = false;
    bool wholeValue = false;
    LambdaTree* parent = nullptr;
    Signal<>* signal = nullptr;
    int connectionId = 0;
    uint64_t nextListenerId = 0;
    std::map<uint64_t, Listener> listeners;
};

void swap(LambdaTree& a, LambdaTree& b);

// Removes one leading and one trailing '/'.
std::string trimSlashes(const std::string& text);
