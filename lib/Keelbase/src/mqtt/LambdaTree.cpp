/*
 * Maps slash-separated topic paths onto a tree of named JSON nodes. A Lambda node reads and writes
 * through its getter and setter, a Branch holds children, and Leaf and Container nodes hold plain
 * JSON copied from a value or from a getter's result. update and set walk a path through
 * updateInternal: they run getters and merge each node's output into its parent's, and every node
 * visited caches that output as the value get returns. set first plans the whole write and refuses
 * all of it before any setter runs if one part cannot be taken; it then runs the setters and reads
 * back through the getters. A node's signal calls changed, which gathers the listeners of the node
 * and of every ancestor along parent links guarded by linkMutex.
 */
#include "mqtt/LambdaTree.h"

#include <mutex>
#include <stdexcept>
#include <tuple>

#include "String.h"
#include "Utils.h"

namespace
{

// Guards what an emitting thread reads while it walks from a node to the
// root: every node's parent link, listener table and listener-id counter.
// Innermost: nothing else is taken, and nothing is called, while it is held.
std::mutex& linkMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Splits off the first level of a trimmed path. A path without any level
// (empty, or made only of slashes) names the node itself: false.
bool firstLevel(const std::string& path, std::string& level, std::string& rest)
{
    const std::vector<std::string> tokens = String::tokenizeV(path, "/");
    if (tokens.empty())
        return false;
    level = tokens.front();
    // Example: "a/b/c" gives level "a" and rest "b/c". The rest starts after the leading slashes
    // and the first level.
    const std::size_t start = path.find_first_not_of('/');
    rest = trimSlashes(path.substr(start + level.size()));
    return true;
}

// The rest of a path as the walks see it: trimmed, and empty when it holds
// no level at all.
std::string normalised(const std::string& path)
{
    const std::string trimmed = trimSlashes(path);
    // Example: "///" trims to "/", which holds no level, so the result is empty.
    if (trimmed.find_first_not_of('/') == std::string::npos)
        return std::string();
    return trimmed;
}

LambdaTree::Json exceptionError(const std::exception& e)
{
    // Exceptions from getters and setters are reported in this form: {"exception": what()}.
    return LambdaTree::Json{{"exception", e.what()}};
}

} // namespace

std::string trimSlashes(const std::string& text)
{
    // Removes at most one slash from each end: "//a//" becomes "/a/".
    std::string result = text;
    if (!result.empty() && result.front() == '/')
        result.erase(0, 1);
    if (!result.empty() && result.back() == '/')
        result.pop_back();
    return result;
}

LambdaTree::LambdaTree() = default;

LambdaTree::LambdaTree(Getter getter)
    : getter(std::move(getter))
    , kind(Lambda)
    , abilities(Get)
{
}

LambdaTree::LambdaTree(Getter getter, Signal<>& signal)
    : getter(std::move(getter))
    , kind(Lambda)
    , abilities(Get | Notify)
    , signal(&signal)
{
    // The node keeps a pointer to the signal and removes its slot through it when destroyed.
    connectSignal();
}

LambdaTree::LambdaTree(Getter getter, Setter setter)
    : getter(std::move(getter))
    , setter(std::move(setter))
    , kind(Lambda)
    , abilities(Get | Set)
{
}

LambdaTree::LambdaTree(Getter getter, Setter setter, Signal<>& signal)
    : getter(std::move(getter))
    , setter(std::move(setter))
    , kind(Lambda)
    , abilities(Get | Set | Notify)
    , signal(&signal)
{
    connectSignal();
}

LambdaTree::LambdaTree(const Children& children)
    : children(children)
{
    // A node built from children has the union of their abilities, so it reports any ability found
    // just below it.
    for (const auto& child : this->children)
        abilities |= child.second.abilities;
    adoptChildren();
}

LambdaTree::LambdaTree(const Children& children, bool abortOnError)
    : LambdaTree(children)
{
    isGroup = true;
    this->abortOnError = abortOnError;
    // setAbortOnError passes over nested groups, which keep their own setting.
    for (auto& child : this->children)
        child.second.setAbortOnError(abortOnError);
}

LambdaTree::LambdaTree(uint8_t abilities, const Json& value)
    : value(value)
    , kind(value.is_object() || value.is_array() ? Container : Leaf)
    , abilities(abilities)
{
    // An object or array becomes one child per member or element, each with the same abilities,
    // built by this same constructor.
    if (kind == Container)
        acceptJson(value, abilities);
}

LambdaTree::LambdaTree(const LambdaTree& other)
    : children(other.children)
    , getter(other.getter)
    , setter(other.setter)
    , value(other.value)
    , kind(other.kind)
    , abilities(other.abilities)
    , abortOnError(other.abortOnError)
    , isGroup(other.isGroup)
    , wholeValue(other.wholeValue)
    , signal(other.signal)
{
    {
        // The listener tables are copied under linkMutex because an emitting thread may be reading
        // the source's. The copy has no parent; its children are pointed at it, and it gets a slot
        // of its own, since the source's slot calls the source.
        std::lock_guard<std::mutex> lock(linkMutex());
        nextListenerId = other.nextListenerId;
        listeners = other.listeners;
    }
    adoptChildren();
    if (signal)
        connectSignal();
}

// The new node is in no tree yet, so it has no parent; the source keeps its
// place (and its parent) as a default node.
LambdaTree::LambdaTree(LambdaTree&& other)
{
    // The source's slot is removed first because it calls the source. This node connects its own
    // slot once it holds the signal.
    other.disconnectSignal();
    exchange(other);
    if (signal)
        connectSignal();
}

LambdaTree& LambdaTree::operator=(LambdaTree other)
{
    exchange(other);
    // The slot that came along was made for the argument; the argument now
    // holds this node's former slot and removes it when it dies.
    if (signal) {
        signal->disconnect(connectionId);
        connectSignal();
    }
    // Assigning into a node that has a parent passes the new abilities up to that parent.
    if (parent)
        parent->abilities |= abilities;
    return *this;
}

LambdaTree::~LambdaTree()
{
    disconnectSignal();
    // Children first: an emission below may be walking up through this
    // node, and a child's slot removal waits for it to end.
    children.clear();
}

void swap(LambdaTree& a, LambdaTree& b)
{
    // Swapping a node with itself does nothing. Otherwise each node reconnects, since the slot id
    // it received was made for the other node.
    if (&a == &b)
        return;
    a.exchange(b);
    for (LambdaTree* node : {&a, &b}) {
        if (node->signal) {
            node->signal->disconnect(node->connectionId);
            node->connectSignal();
        }
    }
}

void LambdaTree::connectSignal()
{
    connectionId = signal->connect_member(this, &LambdaTree::changed);
}

void LambdaTree::disconnectSignal()
{
    if (signal && connectionId != 0)
        signal->disconnect(connectionId);
    connectionId = 0;
}

void LambdaTree::exchange(LambdaTree& other)
{
    using std::swap;
    // parent is not swapped, so each node keeps its place in its tree; only the children are
    // pointed at their new owner. The listener tables and counters are swapped under linkMutex
    // because emitting threads read them.
    children.swap(other.children);
    swap(getter, other.getter);
    swap(setter, other.setter);
    swap(value, other.value);
    swap(kind, other.kind);
    swap(abilities, other.abilities);
    swap(abortOnError, other.abortOnError);
    swap(isGroup, other.isGroup);
    swap(wholeValue, other.wholeValue);
    swap(signal, other.signal);
    swap(connectionId, other.connectionId);

    std::lock_guard<std::mutex> lock(linkMutex());
    swap(nextListenerId, other.nextListenerId);
    listeners.swap(other.listeners);
    for (auto& child : children)
        child.second.parent = this;
    for (auto& child : other.children)
        child.second.parent = &other;
}

void LambdaTree::adoptChildren()
{
    std::lock_guard<std::mutex> lock(linkMutex());
    for (auto& child : children)
        child.second.parent = this;
}

void LambdaTree::setParent(LambdaTree* newParent)
{
    std::lock_guard<std::mutex> lock(linkMutex());
    parent = newParent;
}

LambdaTree& LambdaTree::operator[](const std::string& name)
{
    if (name.empty())
        return *this;
    // A missing name creates a default child in place; an empty name is the node itself.
    LambdaTree& child = children[name];
    child.setParent(this);
    return child;
}

LambdaTree& LambdaTree::at(const std::string& name)
{
    if (name.empty())
        return *this;
    // A missing name throws the out_of_range of children.at.
    return children.at(name);
}

const LambdaTree& LambdaTree::at(const std::string& name) const
{
    if (name.empty())
        return *this;
    return children.at(name);
}

LambdaTree::iterator LambdaTree::find(const std::string& name)
{
    return children.find(name);
}

LambdaTree::const_iterator LambdaTree::find(const std::string& name) const
{
    return children.find(name);
}

LambdaTree::iterator LambdaTree::begin()
{
    return children.begin();
}

LambdaTree::iterator LambdaTree::end()
{
    return children.end();
}

LambdaTree::const_iterator LambdaTree::begin() const
{
    return children.begin();
}

LambdaTree::const_iterator LambdaTree::end() const
{
    return children.end();
}

std::size_t LambdaTree::size() const
{
    return children.size();
}

std::pair<LambdaTree::iterator, bool> LambdaTree::insert(const std::pair<const std::string, LambdaTree>& child)
{
    // The stored child is a copy, whose parent is then set to this node; its abilities are merged
    // into this node's.
    abilities |= child.second.abilities;
    auto result = children.insert(child);
    result.first->second.setParent(this);
    return result;
}

LambdaTree::iterator LambdaTree::insert(const_iterator hint, const std::pair<const std::string, LambdaTree>& child)
{
    abilities |= child.second.abilities;
    auto position = children.insert(hint, child);
    position->second.setParent(this);
    return position;
}

std::size_t LambdaTree::erase(const std::string& name)
{
    return children.erase(name);
}

LambdaTree::iterator LambdaTree::erase(const_iterator position)
{
    return children.erase(position);
}

LambdaTree::iterator LambdaTree::erase(const_iterator first, const_iterator last)
{
    return children.erase(first, last);
}

const LambdaTree& LambdaTree::target(const std::string& path, const std::string& start) const
{
    std::string level;
    std::string rest;
    // start grows by each level walked, through Utils::combinePath, and serves only the error
    // message. Example: target("a/b") from the root goes to child "a" with rest "b", then to its
    // child "b", and returns it once no level remains; a missing level throws runtime_error.
    if (!firstLevel(trimSlashes(path), level, rest))
        return *this;
    const auto child = children.find(level);
    if (child == children.end())
        throw std::runtime_error(
            String::format("LambdaTree::Target failed from %s to %s", start.c_str(), path.c_str()));
    return child->second.target(rest, Utils::combinePath(start, level));
}

LambdaTree& LambdaTree::target(const std::string& path, const std::string& start)
{
    return const_cast<LambdaTree&>(static_cast<const LambdaTree*>(this)->target(path, start));
}

bool LambdaTree::topicExists(const std::string& path) const
{
    std::string level;
    std::string rest;
    // A path with no level names this node, which exists.
    if (!firstLevel(trimSlashes(path), level, rest))
        return true;
    const auto child = children.find(level);
    return child != children.end() && child->second.topicExists(rest);
}

std::vector<std::string> LambdaTree::topicDump(const std::string& path, uint8_t mask) const
{
    std::vector<std::string> topics;
    // target throws if the path names a missing node.
    target(path).dump(std::string(), mask, topics);
    return topics;
}

void LambdaTree::dump(const std::string& prefix, uint8_t mask, std::vector<std::string>& out) const
{
    // The walk is depth first, with the children listed before the node itself. The node's own
    // entry is the empty prefix, and any node appears when its abilities share a bit with mask.
    for (const auto& child : children)
        child.second.dump(Utils::combinePath(prefix, child.first), mask, out);
    if (abilities & mask)
        out.push_back(prefix);
}

LambdaTree::Json LambdaTree::get(const std::string& path) const
{
    // Returns the value cached by the last update or set that reached the node; no getter runs.
    return target(path).value;
}

LambdaTree::ErrorMap LambdaTree::update(const std::string& path)
{
    // With supplied false no setter runs: the getters on the path, or every getter below it, run
    // and refresh the cached values.
    const Json unused = Json::object();
    Json output;
    ErrorMap errors;
    updateInternal(output, NewValue{false, unused}, std::string(), normalised(path), errors);
    return errors;
}

LambdaTree::ErrorMap LambdaTree::set(const std::string& path, const Json& newValue)
{
    // Plans the writes from the current tree, runs the setters, then reads back through the
    // getters, matching each setter's outcome by path.
    const PlannedSet plan = planSet(path, newValue);
    return settleSet(plan, runWrites(plan.writes));
}

LambdaTree::PlannedSet LambdaTree::planSet(const std::string& path, const Json& newValue) const
{
    PlannedSet plan;
    plan.path = normalised(path);
    plan.value = newValue;
    // A value no node can take refuses the whole write before any setter
    // runs, so that nothing of it is applied; the getters still run.
    unwritableParts(newValue, std::string(), plan.path, plan.refusals);
    // A single refusal leaves the write list empty.
    if (plan.refusals.empty())
        collectWrites(newValue, std::string(), plan.path, plan.writes);
    return plan;
}

LambdaTree::Outcomes LambdaTree::runWrites(const std::vector<Write>& writes)
{
    Outcomes outcomes;
    for (const auto& write : writes) {
        try {
            // Outcomes are keyed by the node's path. A setter that throws is recorded as failed,
            // and the rest still run.
            outcomes[write.path] = write.setter(write.argument);
        } catch (const std::exception& e) {
            outcomes[write.path] = Result{false, exceptionError(e)};
        }
    }
    return outcomes;
}

LambdaTree::ErrorMap LambdaTree::settleSet(const PlannedSet& plan, const Outcomes& outcomes)
{
    Json output;
    ErrorMap errors;
    if (!plan.refusals.empty()) {
        // On a refused set no setter has run. The refusals are reported at their paths, and the
        // getters still run so that the cached values are fresh.
        errors = plan.refusals;
        ErrorMap read;
        updateInternal(output, NewValue{false, Json::object()}, std::string(), plan.path, read);
        // A getter's failure wins, as it does after a setter ran.
        for (auto& entry : read)
            errors[entry.first] = std::move(entry.second);
        return errors;
    }
    // Each Lambda node on the walk finds its setter's outcome in outcomes under its own path.
    updateInternal(output, NewValue{true, plan.value, &outcomes}, std::string(), plan.path, errors);
    return errors;
}

// The walk of a set: down the path, then into the members of the value that
// name children. A branch takes an object of its children's values; members
// that name no child are not the branch's and stay ignored.
void LambdaTree::walkSet(const Json& newValue, const std::string& path, const std::string& rest,
                         const SetVisitor& lambda, const std::function<void(const std::string&)>& notObject) const
{
    if (kind == Lambda) {
        // A Lambda takes the value whole; rest is the part of the path below it.
        lambda(*this, newValue, path, rest);
        return;
    }
    // Leaf and Container nodes take no part in a set.
    if (kind != Branch)
        return;
    std::string level;
    std::string levelRest;
    if (firstLevel(rest, level, levelRest)) {
        const auto child = children.find(level);
        // A level that names no child is skipped without error.
        if (child != children.end())
            child->second.walkSet(newValue, Utils::combinePath(path, level), levelRest, lambda, notObject);
        return;
    }
    if (!newValue.is_object()) {
        // Example: set("", 5) on a branch is reported here, as 5 is not an object.
        notObject(path);
        return;
    }
    for (const auto& child : children) {
        const auto member = newValue.find(child.first);
        if (member != newValue.end())
            child.second.walkSet(*member, Utils::combinePath(path, child.first), std::string(), lambda, notObject);
    }
}

void LambdaTree::collectWrites(const Json& newValue, const std::string& path, const std::string& rest,
                               std::vector<Write>& writes) const
{
    walkSet(
        newValue, path, rest,
        [&writes](const LambdaTree& node, const Json& value, const std::string& at, const std::string& below) {
            // A setter below the end of the path gets the value wrapped in the levels left: a
            // lambda at "cfg" reached with rest "a/b" and value 5 gets {"a":{"b":5}}. A wholeValue
            // node only takes a write aimed at itself.
            if (node.setter && !(node.wholeValue && !below.empty()))
                writes.push_back(Write{at, node.setter, wrap(below, value)});
        },
        [](const std::string&) {});
}

void LambdaTree::unwritableParts(const Json& newValue, const std::string& path, const std::string& rest,
                                 ErrorMap& errors) const
{
    const Json refused{{"code", 201}, {"what", "InvalidArgument"}};
    walkSet(
        newValue, path, rest,
        [&](const LambdaTree& node, const Json&, const std::string& at, const std::string& below) {
            // Refuses a lambda with no setter and a wholeValue node with path left below it. The
            // second visitor refuses a branch given a value that is not an object.
            if (!node.setter || (node.wholeValue && !below.empty()))
                errors[at] = refused;
        },
        [&](const std::string& at) { errors[at] = refused; });
}

LambdaTree::Json LambdaTree::getInternal() const
{
    return value;
}

void LambdaTree::updateInternal(Json& output, const NewValue& newValue, const std::string& path,
                                const std::string& rest, ErrorMap& errors)
{
    switch (kind) {
    case Branch:
        branchStep(output, newValue, path, rest, errors);
        break;
    case Lambda:
        lambdaStep(output, newValue, path, rest, errors);
        break;
    default:
        // A Leaf or Container node reached by the walk ends it with this exception.
        throw std::runtime_error("impossible node");
    }
    // For a branch the cached value holds only the children visited on this walk: an update aimed
    // at "a" leaves the branch's value as just {"a": ...}.
    value = output;
}

void LambdaTree::lambdaStep(Json& output, const NewValue& newValue, const std::string& path,
                            const std::string& rest, ErrorMap& errors)
{
    bool setterRan = false;
    Result setResult{true, nullptr};
    if (newValue.supplied && setter) {
        setterRan = true;
        // Gives the same error that planSet gives for this case.
        if (wholeValue && !rest.empty()) {
            setResult = Result{false, Json{{"code", 201}, {"what", "InvalidArgument"}}};
        } else {
            // The setter ran before, in the set's plan (planSet, runWrites).
            const Outcomes none;
            const Outcomes& outcomes = newValue.outcomes ? *newValue.outcomes : none;
            const auto outcome = outcomes.find(path);
            // A missing outcome means no write was planned for this path, as when the tree changed
            // between plan and settle.
            setResult = outcome != outcomes.end()
                ? outcome->second
                : Result{false, Json{{"description", "The node changed while it was written"}}};
        }
    }

    Result getResult;
    try {
        // A missing getter is reported like one that throws, through exceptionError.
        if (!getter)
            throw std::bad_function_call();
        getResult = getter();
    } catch (const std::exception& e) {
        getResult = Result{false, exceptionError(e)};
    }

    // A failed getter leaves null output, and its error takes the place of the setter's at the
    // same path.
    output = getResult.first ? getResult.second : Json();
    if (!getResult.first)
        errors[path] = getResult.second;
    else if (setterRan && !setResult.first)
        errors[path] = setResult.second;

    // The children are rebuilt from the value just read, with this node's abilities, so that
    // target and get reach its parts below the lambda; the node itself stays a Lambda.
    if (output.is_object() || output.is_array())
        acceptJson(output, abilities);
}

void LambdaTree::branchStep(Json& output, const NewValue& newValue, const std::string& path,
                            const std::string& rest, ErrorMap& errors)
{
    std::string level;
    std::string levelRest;
    const bool aimed = firstLevel(rest, level, levelRest);

    for (auto& entry : children) {
        const std::string& name = entry.first;
        // An aimed walk visits only the named child, passing the whole value and the rest of the
        // path. Without an aim, a supplied value visits only the children named by its members,
        // and a plain update visits every child with an empty rest.
        const Json* part = &newValue.value;
        std::string childRest;
        if (aimed) {
            if (name != level)
                continue;
            childRest = levelRest;
        } else if (newValue.supplied) {
            if (!newValue.value.is_object())
                continue;
            const auto member = newValue.value.find(name);
            if (member == newValue.value.end())
                continue;
            part = &*member;
        }

        // output becomes an object at the first child visited, so a branch that visits none
        // outputs null.
        if (output.is_null())
            output = Json::object();
        Json& childOutput = output[name];
        childOutput = nullptr;
        ErrorMap childErrors;
        entry.second.updateInternal(childOutput, NewValue{newValue.supplied, *part, newValue.outcomes},
                                    Utils::combinePath(path, name), childRest, childErrors);

        bool failed = false;
        for (auto& error : childErrors) {
            // An error entry equal to true does not count as a failure. Any other entry marks the
            // child failed and, with abortOnError, skips the remaining children while keeping the
            // errors already reported.
            if (error.second != Json(true))
                failed = true;
            errors[error.first] = std::move(error.second);
        }
        if (failed && abortOnError)
            break;
    }
}

uint64_t LambdaTree::connect(const std::string& path, Listener listener)
{
    // target throws for a missing path before any listener is added. Ids come from the node's own
    // counter, so a node does not hand out the same id twice.
    LambdaTree& node = target(path);
    std::lock_guard<std::mutex> lock(linkMutex());
    const uint64_t id = ++node.nextListenerId;
    node.listeners.emplace(id, std::move(listener));
    return id;
}

bool LambdaTree::disconnect(const std::string& path, int id)
{
    LambdaTree& node = target(path);
    // A non-positive id removes nothing.
    if (id <= 0)
        return false;
    std::lock_guard<std::mutex> lock(linkMutex());
    return node.listeners.erase(static_cast<uint64_t>(id)) > 0;
}

void LambdaTree::changed()
{
    std::vector<Listener> calls;
    {
        std::lock_guard<std::mutex> lock(linkMutex());
        // The listeners of this node and of every ancestor are copied under the lock and called
        // after it is released, so a listener may connect or disconnect.
        for (const LambdaTree* node = this; node; node = node->parent)
            for (const auto& listener : node->listeners)
                calls.push_back(listener.second);
    }
    for (const auto& call : calls)
        call();
}

void LambdaTree::setAbortOnError(bool abort)
{
    abortOnError = abort;
    for (auto& child : children)
        if (!child.second.isGroup)
            child.second.setAbortOnError(abort);
}

void LambdaTree::acceptJson(const Json& json, uint8_t childAbilities)
{
    // The value may be this node's own: rebuild from a copy.
    const Json source = json;
    // The old children are dropped. Array elements are keyed by their index as text: "0", "1" and
    // so on.
    children.clear();
    if (source.is_object()) {
        for (const auto& member : source.items())
            children.emplace(std::piecewise_construct, std::forward_as_tuple(member.key()),
                             std::forward_as_tuple(childAbilities, member.value()));
    } else if (source.is_array()) {
        for (std::size_t i = 0; i < source.size(); ++i)
            children.emplace(std::piecewise_construct, std::forward_as_tuple(std::to_string(i)),
                             std::forward_as_tuple(childAbilities, source[i]));
    }
    adoptChildren();
}

void LambdaTree::setWholeValue(bool whole)
{
    wholeValue = whole;
}

bool LambdaTree::isWholeValue() const
{
    return wholeValue;
}

LambdaTree::NodeKind LambdaTree::getKind() const
{
    return kind;
}

uint8_t LambdaTree::getAbilities() const
{
    return abilities;
}

bool LambdaTree::getAbortOnError() const
{
    return abortOnError;
}

bool LambdaTree::getIsGroup() const
{
    return isGroup;
}

LambdaTree* LambdaTree::getParent() const
{
    // parent is read under linkMutex because setParent and exchange write it under the same lock.
    std::lock_guard<std::mutex> lock(linkMutex());
    return parent;
}

Signal<>* LambdaTree::getSignal() const
{
    return signal;
}

int LambdaTree::getConnectionId() const
{
    return connectionId;
}

LambdaTree::Json LambdaTree::wrap(const std::string& path, const Json& value)
{
    // Example: path "a/b" with value 5 gives {"a":{"b":5}}; a path with no level returns the value
    // unchanged.
    const std::vector<std::string> tokens = String::tokenizeV(path, "/");
    Json result = value;
    for (auto token = tokens.rbegin(); token != tokens.rend(); ++token) {
        Json level = Json::object();
        level[*token] = std::move(result);
        result = std::move(level);
    }
    return result;
}

void LambdaTree::log(Log::Level, const char*, ...) const {}
