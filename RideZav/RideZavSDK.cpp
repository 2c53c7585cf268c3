/*
 * Implements the SDK facade: setup builds a State snapshot (config copy, storage, API client,
 * remote configuration, reachability, context and two upload queues) through RideZavSetupFactory,
 * publishes it under stateLock_, then starts the queues, the session, the integrations and the
 * did-start notification. Public methods first pass setupGuard, take a state() snapshot and, when
 * capturing, stateUnlessOptedOut. A capture flows captureInternal → buildProperties → buildEvent
 * (sanitizer, v7 uuid, beforeSend) → enqueue into the event or replay queue, and only queued
 * events reach the installed pipeline. Cached feature flags feed $feature/ properties into events,
 * and person properties from events feed back into the remote configuration. A process-wide
 * registry records set-up API keys to warn about duplicates.
 */
#include "RideZav/RideZavSDK.h"

#include "RideZav/RideZavSDKState.h"
#include "RideZav/RideZavSetupFactory.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "RideZav/context/RideZavContext.h"
#include "RideZav/core/RideZavLog.h"
#include "RideZav/core/RideZavSdkIdentity.h"
#include "RideZav/core/RideZavUtils.h"
#include "RideZav/core/TimeBasedEpochGenerator.h"
#include "RideZav/core/WallClock.h"
#include "RideZav/delivery/RideZavApi.h"
#include "RideZav/delivery/RideZavFileBackedQueue.h"
#include "RideZav/delivery/RideZavQueue.h"
#include "RideZav/delivery/RideZavRemoteConfig.h"
#include "RideZav/integrations/DIContainer.h"
#include "RideZav/network/Reachability.h"
#include "RideZav/session/RideZavSessionManager.h"
#include "RideZav/storage/RideZavStorage.h"
#include "RideZav/storage/RideZavStorageManager.h"
#include "platform/runtime/MainLoop.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/SerialQueue.h"

using namespace std::chrono_literals;

namespace ridezav {

using namespace facade;

namespace {

// True only for a present, non-empty string; a number or "" counts as absent, so buildProperties
// then fills the key itself.
bool isNonEmptyText(const Object& properties, std::string_view key) {
    const Value* value = properties.find(key);
    if (!value) return false;
    const auto* text = value->get<std::string>();
    return text && !text->empty();
}

// Non-object application properties (arrays, numbers, null) turn into an empty object, so
// captureInternal still receives a value rather than nullopt.
Object fromApplication(const RideZavProperties& properties) {
    if (!properties.is_object()) return {};
    Value value = valueFromJSON(properties);
    if (const Object* object = value.get<Object>()) return *object;
    return {};
}

}  // namespace

std::shared_ptr<RideZavStorage> RideZavSetupFactory::makeStorage(const RideZavConfig& config) {
    return std::make_shared<RideZavStorage>(config);
}

std::shared_ptr<RideZavApi> RideZavSetupFactory::makeApi(std::shared_ptr<const RideZavConfig> config, velmo::Seconds defaultTimeout) {
    return std::make_shared<RideZavApi>(std::move(config), defaultTimeout);
}

std::shared_ptr<RideZavStorageManager> RideZavSetupFactory::makeStorageManager(const RideZavConfig& config) {
    return std::make_shared<RideZavStorageManager>(config);
}

std::shared_ptr<RideZavRemoteConfig> RideZavSetupFactory::makeRemoteConfig(
    std::shared_ptr<RideZavConfig> config, std::shared_ptr<RideZavStorage> storage, std::shared_ptr<RideZavApi> api,
    RideZavRemoteConfig::DefaultPersonProperties getDefaultPersonProperties,
    RideZavRemoteConfig::FeatureFlagCalled featureFlagCalledCallback) {
    return RideZavRemoteConfig::make(std::move(config), std::move(storage), std::move(api), std::move(getDefaultPersonProperties),
                                     std::move(featureFlagCalledCallback));
}

std::shared_ptr<Reachability> RideZavSetupFactory::makeReachability() { return Reachability::create(Reachability::mainQueue()); }

std::shared_ptr<RideZavContext> RideZavSetupFactory::makeContext(std::shared_ptr<Reachability> reachability) {
    return RideZavContext::create(std::move(reachability));
}

// Each queue gets its own serial dispatch queue named by label and a file-backed store in folder;
// legacy is passed to the file-backed queue unchanged.
std::shared_ptr<RideZavQueue> RideZavSetupFactory::makeQueue(const RideZavConfig& config, std::shared_ptr<RideZavApi> api,
                                                             std::shared_ptr<Reachability> reachability, RideZavApiEndpoint endpoint,
                                                             const std::string& label, const std::filesystem::path& folder,
                                                             std::optional<std::filesystem::path> legacy) {
    auto dispatchQueue = std::make_shared<velmo::SerialQueue>(label);
    auto fileQueue = std::make_shared<RideZavFileBackedQueue>(folder, std::move(legacy));
    return RideZavQueue::create(config, std::move(api), std::move(reachability), endpoint, std::move(dispatchQueue), std::move(fileQueue));
}

// A null factory is replaced by the default one; the session manager exists from construction,
// while its use stays gated by setupGuard.
RideZavSDK::RideZavSDK(RideZavConfig config, std::shared_ptr<RideZavSetupFactory> factory)
    : initialConfig_(std::move(config)),
      factory_(factory ? std::move(factory) : std::make_shared<RideZavSetupFactory>()),
      sessionManager_(RideZavSessionManager::create()) {}

// Works on whatever state was last published; a facade never set up has none and skips the
// reachability step.
RideZavSDK::~RideZavSDK() {
    auto current = state();
    if (current && current->reachability) current->reachability->stopNotifier();
    sessionIdChangedToken_ = RegistrationToken();
    uninstallIntegrations();
}

// The shared instance has an empty API key and the default factory; it still needs setup before
// its methods pass setupGuard.
const std::shared_ptr<RideZavSDK>& RideZavSDK::sharedPtr() {
    static auto* instance = new std::shared_ptr<RideZavSDK>(new RideZavSDK(RideZavConfig(""), nullptr));  // never released
    return *instance;
}

RideZavSDK& RideZavSDK::shared() { return *sharedPtr(); }

std::shared_ptr<RideZavSDK> RideZavSDK::create(RideZavConfig config) { return create(std::move(config), nullptr); }

std::shared_ptr<RideZavSDK> RideZavSDK::create(RideZavConfig config, std::shared_ptr<RideZavSetupFactory> factory) {
    return std::shared_ptr<RideZavSDK>(new RideZavSDK(std::move(config), std::move(factory)));
}

// Names are heap-allocated and never freed, so references stay valid during static destruction.
const std::string& RideZavSDK::didStartNotification() {
    static const auto* name = new std::string("RideZavDidStart");
    return *name;
}

const std::string& RideZavSDK::didReceiveFeatureFlags() {
    static const auto* name = new std::string("RideZavDidReceiveFeatureFlags");
    return *name;
}

// Returns a shared_ptr copy under the lock, so the caller keeps its snapshot alive after the lock
// is released even if setup publishes another.
std::shared_ptr<const RideZavSDK::State> RideZavSDK::state() const {
    std::lock_guard lock(stateLock_);
    return state_;
}

std::shared_ptr<const RideZavConfig> RideZavSDK::config() const {
    auto current = state();
    return current ? current->config : nullptr;
}

// Every capturing path treats null as "do nothing"; the opted-out case also logs.
std::shared_ptr<const RideZavSDK::State> RideZavSDK::stateUnlessOptedOut() const {
    auto current = state();
    if (current && current->config->optOut()) {
        ridezavLog("RideZav is in OptOut state.");
        return nullptr;
    }
    return current;
}

bool RideZavSDK::setupGuard() const {
    // enabled_ is set in setup before the state is published, so a caller can pass this guard and
    // still get a null state(); the methods below check for that.
    if (enabled_.load(std::memory_order_acquire)) return true;
    ridezavLog("RideZav method was called without `setup` being complete. Call wil be ignored.");
    return false;
}

namespace {
// The project keys of every facade set up in this process and not closed since.
struct ApiKeys {
    std::mutex lock;
    std::set<std::string> keys;  // guarded by lock
};
ApiKeys& apiKeys() {
    static auto* keys = new ApiKeys();  // never released
    return *keys;
}
}  // namespace

// Returns false when the key was already registered; keys leave only through unregisterApiKey, and
// an empty key counts like any other.
bool RideZavSDK::registerApiKey(const std::string& apiKey) {
    auto& registry = apiKeys();
    std::lock_guard lock(registry.lock);
    return registry.keys.insert(apiKey).second;
}

void RideZavSDK::unregisterApiKey(const std::string& apiKey) {
    auto& registry = apiKeys();
    std::lock_guard lock(registry.lock);
    registry.keys.erase(apiKey);
}

void RideZavSDK::setup(const RideZavConfig& given) {
    // setupLock_ serializes concurrent setups; a repeated call still applies the debug flag, then
    // only logs.
    std::lock_guard setupLock(setupLock_);
    RideZavLog::setDebug(given.debug);
    if (enabled_.load(std::memory_order_acquire)) {
        ridezavLog("Setup called despite already being setup!");
        return;
    }
    // A duplicate API key is only logged; setup carries on.
    if (!registerApiKey(given.apiKey())) ridezavLog("API Key: " + given.apiKey() + " already has a RideZav instance.");
    enabled_.store(true, std::memory_order_release);
    auto next = std::make_shared<State>();
    // The state holds a copy of given; the storage manager and the restored opt-out below are
    // written to this copy only.
    next->config = std::make_shared<RideZavConfig>(given);
    auto& config = *next->config;
    auto& factory = *factory_;
    using Step = RideZavSetupFactory::Step;
    next->storage = factory.makeStorage(config);
    next->api = factory.makeApi(next->config, 10.0s);
    // A storage manager supplied on the config is reused; otherwise one is made and stored on the
    // copy, so config and state share it.
    if (!config.storageManager) config.storageManager = factory.makeStorageManager(config);
    next->storageManager = config.storageManager;
    // weak_from_this needs the facade held by a shared_ptr, which create and sharedPtr both do;
    // otherwise the callbacks below find nothing and do nothing.
    std::weak_ptr<RideZavSDK> weak = weak_from_this();
    // The remote configuration may call these from its own queue; they hold the facade weakly.
    auto defaultPersonProperties = [weak]() -> Object {
        auto self = weak.lock();
        if (!self) return {};
        auto current = self->state();
        // Empty unless default person properties are enabled, setup has passed and a context
        // exists.
        if (!current || !current->config->setDefaultPersonProperties || !self->setupGuard() || !current->context) return {};
        return current->context->personPropertiesContext();
    };
    auto featureFlagCalled = [weak](const std::string& key, const Value& value) {
        if (auto self = weak.lock()) self->reportFeatureFlagCalled(key, value);
    };
    next->remoteConfig =
        factory.makeRemoteConfig(next->config, next->storage, next->api, std::move(defaultPersonProperties), std::move(featureFlagCalled));
    try {
        next->reachability = factory.makeReachability();
    } catch (...) {
        next->reachability = nullptr;  // the queues and the context work without it
    }
    next->context = factory.makeContext(next->reachability);
    {
        // The persisted opt-out overrides the given config and must be applied before the queues
        // and integrations below read it.
        std::lock_guard lock(optOutLock_);
        if (auto stored = next->storage->getBool(StorageKey::optOut)) config.setOptOut(*stored);
    }
    // reached is told each Step as it completes, in this order.
    factory.reached(Step::optOutRestored);
    // The event queue uploads to the batch endpoint and the replay queue to the snapshot endpoint,
    // each from its own storage folder.
    auto event = factory.makeQueue(config, next->api, next->reachability, RideZavApiEndpoint::batch, "com.ridezav.Queue",
                                   next->storage->url(StorageKey::queue), next->storage->url(StorageKey::oldQeueue));
    auto replay = factory.makeQueue(config, next->api, next->reachability, RideZavApiEndpoint::snapshot, "com.ridezav.ReplayQueue",
                                    next->storage->url(StorageKey::replayQeueue), std::nullopt);
    next->queue = event;
    next->replayQueue = replay;
    {
        // The state is published before the queues start, so anything they or the session manager
        // trigger already sees it through state().
        std::lock_guard lock(stateLock_);
        state_ = next;
    }
    event->start(config.disableReachabilityForTesting, config.disableQueueTimerForTesting);
    replay->start(config.disableReachabilityForTesting, config.disableQueueTimerForTesting);
    factory.reached(Step::queuesStarted);

    // Observers are cleared before being registered, so they are not registered twice.
    sessionManager_->clearLifecycleObservers();
    sessionManager_->registerApplicationLifecycleObservers();
    sessionManager_->startSession();
    factory.reached(Step::sessionStarted);

    sessionIdChangedToken_ = sessionManager_->onSessionIdChanged().subscribe([weak] {
        if (auto self = weak.lock()) self->refreshEventContext();
    });
    factory.reached(Step::sessionObserved);
    // While opted out, integrations are not installed and the event context is not refreshed; the
    // background flush is still subscribed.
    if (!config.optOut()) {
        installIntegrations();
        factory.reached(Step::integrationsInstalled);
        refreshEventContext();
        factory.reached(Step::eventContextRefreshed);
    }
    if (!config.disableFlushOnBackgroundForTesting) {
        didEnterBackgroundToken_ = DI::Container::shared().appLifecyclePublisher().onDidEnterBackground().subscribe([weak] {
            if (auto self = weak.lock()) self->flush();
        });
        factory.reached(Step::flushOnBackgroundSubscribed);
    }
    // Posted to the main loop, so observers get the notification there, after setup returns,
    // whatever thread called setup.
    velmo::MainLoop::postToMain([] { velmo::NotificationCenter::defaultCenter().post(didStartNotification()); });
    factory.reached(Step::didStartDispatched);
}

void RideZavSDK::debug(bool enabled) {
    if (!setupGuard()) return;
    RideZavLog::setDebug(enabled);
}

std::string RideZavSDK::getDistinctId() {
    if (!setupGuard()) return "";
    auto current = state();
    return current && current->storageManager ? current->storageManager->getDistinctId() : "";
}

std::string RideZavSDK::getAnonymousId() {
    if (!setupGuard()) return "";
    auto current = state();
    return current && current->storageManager ? current->storageManager->getAnonymousId() : "";
}

std::optional<std::string> RideZavSDK::getSessionId() {
    if (!setupGuard()) return std::nullopt;
    // Called with true here and with false in buildProperties.
    return sessionManager_->getSessionId(presentTime(), true);
}

void RideZavSDK::startSession() {
    if (!setupGuard()) return;
    sessionManager_->startSession();
}

void RideZavSDK::endSession() {
    if (!setupGuard()) return;
    // With this SDK name, ending a session is left undone.
    if (rideZavSdkName() == "ridezav-react-native") return;
    sessionManager_->endSession();
}

void RideZavSDK::flush() {
    if (!setupGuard()) return;
    auto current = state();
    if (!current) return;
    // Each queue takes up to maxBatchSize events when it can flush; flush does not wait for the
    // upload.
    for (const auto& queue : {current->queue, current->replayQueue})
        if (queue && queue->canFlush()) queue->take(static_cast<std::size_t>(current->config->maxBatchSize));
}

void RideZavSDK::reset() {
    if (!setupGuard()) return;
    auto current = state();
    if (!current) return;
    // reuseAnonymousId decides, for both storage and storage manager, whether the anonymous id
    // survives the reset.
    const bool keep = current->config->reuseAnonymousId;
    if (current->storage) current->storage->reset(keep);
    if (current->storageManager) current->storageManager->reset(keep);
    {
        // Cleared so flag calls are reported again after the reset.
        std::lock_guard lock(flagCallReportedLock_);
        flagCallReported_.clear();
    }
    sessionManager_->resetSession();
    sessionManager_->clearLifecycleObservers();
    if (const auto& remote = current->remoteConfig) {
        remote->resetPersonPropertiesForFlags();
        remote->resetGroupPropertiesForFlags(std::nullopt);
        remote->reloadFeatureFlags();
    }
    refreshEventContext();
}

std::shared_ptr<RideZavRemoteConfig> RideZavSDK::remoteConfig() const {
    auto current = state();
    return current ? current->remoteConfig : nullptr;
}

// Counts the event queue only; replay events are not included.
std::size_t RideZavSDK::queueDepth() const {
    auto current = state();
    return current && current->queue ? current->queue->depth() : 0;
}

bool RideZavSDK::hasUploadsInFlight() const {
    auto current = state();
    if (!current) return false;
    return (current->queue && current->queue->isBusy()) || (current->replayQueue && current->replayQueue->isBusy());
}

// Returns the previous pipeline so a caller can restore it; passing null removes the observer.
std::shared_ptr<RideZavCapturePipeline> RideZavSDK::installPipeline(std::shared_ptr<RideZavCapturePipeline> pipeline) {
    std::lock_guard lock(pipelineLock_);
    auto previous = std::move(pipeline_);
    pipeline_ = std::move(pipeline);
    return previous;
}

// Capture pipeline.

void RideZavSDK::capture(const std::string& event) {
    // The observer sees only queued events, and receives the caller's original properties rather
    // than the built ones.
    if (captureInternal(event, {}, {}, {}, {}, {}, {})) observe(event, RideZavProperties::object());
}

void RideZavSDK::capture(const std::string& event, const RideZavProperties& properties) {
    if (captureInternal(event, {}, fromApplication(properties), {}, {}, {}, {}))
        observe(event, properties.is_object() ? properties : RideZavProperties::object());
}

// The pipeline is copied under the lock and called outside it, so the observer's work does not
// hold pipelineLock_.
void RideZavSDK::observe(const std::string& event, const RideZavProperties& properties) {
    std::shared_ptr<RideZavCapturePipeline> observer;
    {
        std::lock_guard lock(pipelineLock_);
        observer = pipeline_;
    }
    if (observer) observer->capture(event, properties);
}

// This overload does not notify the pipeline's observer.
void RideZavSDK::capture(const std::string& event, std::optional<Object> properties, std::optional<Object> userProperties,
                         std::optional<Object> userPropertiesSetOnce, std::optional<std::map<std::string, std::string>> groups,
                         std::optional<std::string> distinctId, std::optional<Date> timestamp) {
    captureInternal(event, std::move(distinctId), std::move(properties), std::move(userProperties), std::move(userPropertiesSetOnce),
                    std::move(groups), timestamp);
}

// Returns true only when the event was queued. The distinct id comes from the argument, else the
// storage manager, else "". "$snapshot" events skip the shared properties and go only to the
// replay queue, and only if they carry a $session_id; any other event goes to the event queue.
bool RideZavSDK::captureInternal(const std::string& event, std::optional<std::string> distinctId, std::optional<Object> properties,
                                 std::optional<Object> userProperties, std::optional<Object> userPropertiesSetOnce,
                                 std::optional<std::map<std::string, std::string>> groups, std::optional<Date> timestamp) {
    if (!setupGuard()) return false;
    auto current = stateUnlessOptedOut();
    if (!current || !current->queue) return false;
    const bool isSnapshot = event == "$snapshot";
    const Date at = timestamp.value_or(presentTime());
    std::string id = distinctId ? *distinctId : current->storageManager ? current->storageManager->getDistinctId() : "";
    // Any non-empty person properties, set-once properties or groups switch person processing on
    // first.
    if ((userProperties && !userProperties->empty()) || (userPropertiesSetOnce && !userPropertiesSetOnce->empty()) ||
        (groups && !groups->empty()))
        requirePersonProcessing(
            "captureInternal(_:distinctId:properties:userProperties:userPropertiesSetOnce:groups:timestamp:"
            "skipBuildProperties:)");
    auto sanitizedProperties = sanitize(properties);
    auto sanitizedUser = sanitize(userProperties);
    auto sanitizedSetOnce = sanitize(userPropertiesSetOnce);
    Object built = buildProperties(*current, id, sanitizedProperties, sanitizedUser, sanitizedSetOnce, groups, !isSnapshot, timestamp);
    auto made = buildEvent(event, id, std::move(built), at);
    if (!made) return false;
    bool queued = false;
    if (!isSnapshot)
        queued = enqueue(*current, *made, false);
    else if (made->properties.contains("$session_id"))
        queued = enqueue(*current, *made, true);
    // Runs whether or not the event was queued.
    keepPersonPropertiesForFlags(*current, sanitizedUser, sanitizedSetOnce);
    return queued;
}

// Each flag becomes "$feature/<key>", and $active_feature_flags lists every key whose value is not
// boolean false: {a: true, b: false, c: "x"} gives all three $feature entries and active [a, c].
Object RideZavSDK::featureFlagProperties(const State& state) {
    Object out;
    if (!state.remoteConfig) return out;
    const auto flags = state.remoteConfig->cachedFeatureFlags();
    if (!flags || flags->empty()) return out;
    out.reserve(flags->size() + 1);
    Array active;
    for (const auto& [key, value] : *flags) {
        out.append("$feature/" + key, value);  // flag keys are unique
        if (!(value.isBool() && !*value.get<bool>())) active.emplace_back(key);
    }
    if (!active.empty()) out.set("$active_feature_flags", std::move(active));
    return out;
}

// Merges both maps for flag evaluation; a key in both keeps the $set value: $set {plan: "pro"} and
// $set_once {plan: "free", first: 1} give {plan: "pro", first: 1}.
void RideZavSDK::keepPersonPropertiesForFlags(const State& state, const std::optional<Object>& userProperties,
                                              const std::optional<Object>& userPropertiesSetOnce) {
    if (!state.remoteConfig) return;
    const bool anyUser = userProperties && !userProperties->empty();
    const bool anySetOnce = userPropertiesSetOnce && !userPropertiesSetOnce->empty();
    if (!anyUser && !anySetOnce) return;
    Object merged = anyUser ? *userProperties : Object{};
    if (anySetOnce)
        for (const auto& [key, value] : *userPropertiesSetOnce) merged.insertIfAbsent(key, value);  // "$set" wins
    state.remoteConfig->mergePersonPropertiesForFlags(merged);
}

// No-op without a remote configuration or when sanitizing leaves nothing.
void RideZavSDK::keepGroupPropertiesForFlags(const std::string& groupType, const std::optional<Object>& groupProperties) {
    auto current = state();
    if (!current || !current->remoteConfig) return;
    auto sanitized = sanitize(groupProperties);
    if (!sanitized || sanitized->empty()) return;
    current->remoteConfig->setGroupPropertiesForFlags(groupType, *sanitized);
}

// False when the chosen queue is missing or add refuses the event.
bool RideZavSDK::enqueue(const State& state, const RideZavEvent& event, bool replay) {
    const auto& queue = replay ? state.replayQueue : state.queue;
    return queue && queue->add(event);
}

// Loads the current snapshot; empty when setup has not published one.
Object RideZavSDK::buildProperties(const std::string& distinctId, const std::optional<Object>& properties,
                                   const std::optional<Object>& userProperties, const std::optional<Object>& userPropertiesSetOnce,
                                   const std::optional<std::map<std::string, std::string>>& groups, bool appendSharedProps,
                                   std::optional<Date> timestamp) {
    auto current = state();
    if (!current) return {};
    return buildProperties(*current, distinctId, properties, userProperties, userPropertiesSetOnce, groups, appendSharedProps, timestamp);
}

// Sources are merged in order: static context, dynamic context, registered properties (with stored
// $groups and flag properties), $set, $set_once, groups, identity flags, SDK info, session,
// distinct_id, and last the caller's properties.
Object RideZavSDK::buildProperties(const State& state, const std::string& distinctId, const std::optional<Object>& properties,
                                   const std::optional<Object>& userProperties, const std::optional<Object>& userPropertiesSetOnce,
                                   const std::optional<std::map<std::string, std::string>>& groups, bool appendSharedProps,
                                   std::optional<Date> timestamp) {
    Object props;
    // The closed state holds no storage; a capture keeps the snapshot it started with.
    if (!state.storage) return props;
    const State* const current = &state;
    if (appendSharedProps) {
        if (current->context) {
            mergeKeepingExisting(props, current->context->staticContext());
            mergeKeepingExisting(props, current->context->dynamicContext());
        }
        Object registered;
        if (auto stored = current->storage->getJSON(StorageKey::registerProperties))
            if (const Object* object = stored->get<Object>()) registered = *object;
        std::map<std::string, std::string> storedGroups;
        {
            std::lock_guard lock(groupsLock_);
            if (auto stored = current->storage->getJSON(StorageKey::groups)) storedGroups = textToText(&*stored);
        }
        if (!storedGroups.empty()) registered.set("$groups", groupsObject(storedGroups));
        // Flag properties are assigned over the registered ones; among themselves they are unique,
        // so only the registered entries need searching.
        const std::size_t registeredCount = registered.size();
        Object flagProperties = featureFlagProperties(*current);
        registered.reserve(registeredCount + flagProperties.size());
        for (auto& [key, value] : flagProperties) {
            // Registered {$feature/a: 1, plan: "p"} with flags {$feature/a: true, $feature/b: "v"}
            // ends as {$feature/a: true, plan: "p", $feature/b: "v"}.
            const auto end = registered.begin() + static_cast<std::ptrdiff_t>(registeredCount);
            const auto same = std::find_if(registered.begin(), end, [&name = key](const auto& entry) { return entry.first == name; });
            if (same != end)
                same->second = std::move(value);
            else
                registered.append(std::move(key), std::move(value));
        }
        mergeKeepingExisting(props, registered);
        if (userProperties) props.set("$set", *userProperties);
        if (userPropertiesSetOnce) props.set("$set_once", *userPropertiesSetOnce);
        if (groups) {
            auto merged = textToText(props.find("$groups"));
            // Stored {company: "c1"} with given {company: "c2", team: "t"} gives {company: "c1",
            // team: "t"}.
            for (const auto& [type, key] : *groups) merged.emplace(type, key);  // a stored type's key stays
            props.set("$groups", groupsObject(merged));
        }
        // $is_identified is set only when a storage manager exists.
        if (current->storageManager) props.set("$is_identified", current->storageManager->isIdentified());
        props.set("$process_person_profile", isPersonProcessing());
    }
    if (current->context) mergeKeepingExisting(props, current->context->sdkInfo());
    // The session id is taken at the event's timestamp unless the caller supplied a non-empty one.
    if (!(properties && isNonEmptyText(*properties, "$session_id"))) {
        if (auto session = sessionManager_->getSessionId(timestamp.value_or(presentTime()), false)) props.set("$session_id", *session);
    }
    // Only events without shared properties ("$snapshot") carry distinct_id as a property, unless
    // the caller supplied a non-empty one.
    if (!appendSharedProps && !(properties && isNonEmptyText(*properties, "distinct_id"))) props.set("distinct_id", distinctId);
    if (properties) mergeKeepingExisting(props, *properties);
    return props;
}

// The configured sanitizer runs first, then a v7 uuid is made, then beforeSend may change the
// event or drop it (nullopt); a drop is logged, with a warning added for system event names.
std::optional<RideZavEvent> RideZavSDK::buildEvent(const std::string& event, const std::string& distinctId, Object properties,
                                                   Date timestamp) {
    auto current = state();
    if (!current) return std::nullopt;
    const auto& config = *current->config;
    if (config.propertiesSanitizer) properties = config.propertiesSanitizer->sanitize(std::move(properties));
    auto uuid = TimeBasedEpochGenerator::shared().generateV7();
    auto result = config.beforeSend(RideZavEvent(event, distinctId, std::move(properties), timestamp, uuid));
    if (!result) {
        std::string line = "RideZav event " + event + " was dropped";
        if (systemEventFromName(event)) line += ". This can cause unexpected behavior.";
        ridezavLog(line);
    }
    return result;
}

// never gives false and always gives true; identifiedOnly gives true when identified or without a
// storage manager, otherwise the stored flag that requirePersonProcessing switches on.
bool RideZavSDK::isPersonProcessing() {
    auto current = state();
    if (!current) return false;
    switch (current->config->personProfiles) {
        case RideZavPersonProfiles::never:
            return false;
        case RideZavPersonProfiles::always:
            return true;
        case RideZavPersonProfiles::identifiedOnly:
            break;
    }
    if (!current->storageManager || current->storageManager->isIdentified()) return true;
    return current->storageManager->isPersonProcessing();
}

// With never it logs and returns false; otherwise it switches the stored flag on once, so later
// identifiedOnly checks return true.
bool RideZavSDK::requirePersonProcessing(const std::string& name) {
    auto current = state();
    if (!current) return false;
    if (current->config->personProfiles == RideZavPersonProfiles::never) {
        ridezavLog(name + " was called, but `personProfiles` is set to `never`. This call will be ignored.");
        return false;
    }
    if (current->storageManager && !current->storageManager->isPersonProcessing()) current->storageManager->setPersonProcessing(true);
    return true;
}

void RideZavSDK::screen(const std::string& title, std::optional<Object> properties) {
    if (!setupGuard()) return;
    auto current = stateUnlessOptedOut();
    if (!current || !current->queue) return;
    // $screen_name is placed before the caller's sanitized properties are merged.
    Object props{{"$screen_name", title}};
    if (auto sanitized = sanitize(properties)) mergeKeepingExisting(props, *sanitized);
    const std::string id = current->storageManager ? current->storageManager->getDistinctId() : "";
    Object built = buildProperties(*current, id, props, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt);
    if (auto made = buildEvent("$screen", id, std::move(built), presentTime())) enqueue(*current, *made, false);
}

void RideZavSDK::alias(const std::string& alias) {
    if (!setupGuard()) return;
    auto current = stateUnlessOptedOut();
    if (!current) return;
    // The person-processing check, which may switch it on, comes before the queue check, so it
    // applies even without a queue.
    if (!requirePersonProcessing("alias(_:)")) return;
    if (!current->queue) return;
    const std::string id = current->storageManager ? current->storageManager->getDistinctId() : "";
    Object built = buildProperties(*current, id, Object{{"alias", alias}}, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt);
    if (auto made = buildEvent("$create_alias", id, std::move(built), presentTime())) enqueue(*current, *made, false);
}

}  // namespace ridezav
