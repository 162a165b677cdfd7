// The dispatcher's registries and its three dispatch operations.
#include "core/ResultDispatcher.h"

#include <algorithm>
#include <exception>

#include "core/DeferredWork.h"
#include "core/RateLimitedWarner.h"
#include "net/OneShotClient.h"
#include "log/OvLogger.h"

namespace result_dispatcher {

std::shared_ptr<spdlog::logger> DispatcherLogger() {
  static std::shared_ptr<spdlog::logger> logger =
      algPlatform::initOvLogger("ResultDispatcher", "logs/ResultDispatcher.log");
  return logger;
}

namespace {

// Inside a trigger handler the object may be the endpoint (or serve-mode
// publisher) running that handler, which must not end on its own thread: it
// is released on the helper thread instead.
template <typename T>
void ReleaseOutsideHandler(std::shared_ptr<T>& object) {
  if (!object) return;
  if (trigger_runtime::InTriggerHandler()) {
    std::shared_ptr<T> held = std::move(object);
    trigger_runtime::RunOnHelperThread([held] {});
  }
  object.reset();
}

// Removes every entry of that name and keeps the others in their order.
template <typename Config>
void EraseByName(std::vector<Config>& entries, const std::string& name) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Config& c) { return c.name == name; }),
                entries.end());
}

}  // namespace

ResultDispatcher& ResultDispatcher::instance() {
  static ResultDispatcher dispatcher;
  return dispatcher;
}

// Two separate warners, so a flood of unknown targets does not hold back the lines about throwing
// handlers. Each is given the logger function, not a logger, and asks for it at each write.
ResultDispatcher::ResultDispatcher()
    : targetMisses(std::make_unique<RateLimitedWarner>(&DispatcherLogger, spdlog::level::err)),
      handlerFailures(std::make_unique<RateLimitedWarner>(&DispatcherLogger, spdlog::level::err)) {
  // The logger is built first so that it outlives the dispatcher at exit.
  DispatcherLogger();
}

ResultDispatcher::~ResultDispatcher() {
  // Endpoints still running call handleTrigger from their own threads: stop
  // them while the handlers and locks they use are still here.
  std::map<std::string, std::shared_ptr<ITriggerProtocol>> endpoints;
  {
    // Only the copy is made under the lock. A request still in handleTrigger needs stateMutex to
    // find its handler, so a stop that waits for it while the lock is held would deadlock.
    std::lock_guard<std::mutex> lock(stateMutex);
    endpoints = triggerProtocols;
  }
  for (auto& kv : endpoints) {
    // Each stop has its own try: one that throws must neither keep the later endpoints running nor
    // leave the destructor.
    try {
      if (kv.second) kv.second->stop();
    } catch (...) {}
  }
}

void ResultDispatcher::registerCallback(const std::string& algo, ResultCallback callback) {
  std::lock_guard<std::mutex> lock(stateMutex);
  callbacks[algo] = std::move(callback);
}

// A dispatchResult that has already copied the callback may still call it after this returns, so
// what the callback uses must outlive such a call.
void ResultDispatcher::unregisterCallback(const std::string& algo) {
  std::lock_guard<std::mutex> lock(stateMutex);
  callbacks.erase(algo);
}

// Replaces a handler of the same name. Aliases store the name and not the function, so they reach
// the new handler at once.
void ResultDispatcher::registerTriggerHandler(const std::string& target, TriggerHandler handler) {
  std::lock_guard<std::mutex> lock(stateMutex);
  handlers[target] = std::move(handler);
}

void ResultDispatcher::unregisterTriggerHandler(const std::string& target) {
  std::lock_guard<std::mutex> lock(stateMutex);
  handlers.erase(target);
  // Aliases of the removed handler go with it; otherwise they would come back to life when a
  // handler of that name is registered later.
  for (auto it = aliases.begin(); it != aliases.end();) {
    if (it->second == target)
      it = aliases.erase(it);
    else
      ++it;
  }
}

// An alias may neither take a handler's name, since handleTrigger searches handlers first and
// would not reach it, nor be moved to another handler. With handlers a and b, x to a succeeds, the
// same again succeeds, and x to b is refused until x is gone. An alias equal to its handler's name
// succeeds without an entry.
bool ResultDispatcher::registerTriggerAlias(const std::string& alias, const std::string& handlerName) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (alias.empty()) return false;
  if (handlers.find(handlerName) == handlers.end()) return false;
  if (alias == handlerName) return true;
  if (handlers.find(alias) != handlers.end()) return false;
  auto it = aliases.find(alias);
  if (it == aliases.end() || it->second == handlerName) {
    aliases[alias] = handlerName;
    return true;
  }
  return false;
}

void ResultDispatcher::registerPublisher(const std::string& name, std::shared_ptr<IProtocolPublisher> publisher) {
  std::lock_guard<std::mutex> lock(stateMutex);
  std::shared_ptr<IProtocolPublisher>& slot = publishers[name];
  ReleaseOutsideHandler(slot);
  slot = std::move(publisher);
  // The name's configuration records are dropped in the same locked step as the publisher is
  // replaced, so no thread holding stateMutex sees the new object beside the old settings.
  managedPublisherNames.erase(name);
  appliedPublisherConfigs.erase(name);
  EraseByName(configuration.publishers, name);
}

void ResultDispatcher::unregisterPublisher(const std::string& name) {
  std::lock_guard<std::mutex> lock(stateMutex);
  auto it = publishers.find(name);
  if (it != publishers.end()) {
    ReleaseOutsideHandler(it->second);
    publishers.erase(it);
  }
  managedPublisherNames.erase(name);
  appliedPublisherConfigs.erase(name);
  EraseByName(configuration.publishers, name);
}

// The endpoint is only stored, not started or given a handler. A null pointer is ignored before
// anything changes, unlike in registerPublisher, which stores it for the dispatch loops to skip.
void ResultDispatcher::registerTriggerProtocol(const std::string& name, std::shared_ptr<ITriggerProtocol> protocol) {
  if (!protocol) return;
  std::lock_guard<std::mutex> lock(stateMutex);
  std::shared_ptr<ITriggerProtocol>& slot = triggerProtocols[name];
  ReleaseOutsideHandler(slot);
  slot = std::move(protocol);
  managedTriggerNames.erase(name);
  appliedTriggerConfigs.erase(name);
  EraseByName(configuration.triggers, name);
}

void ResultDispatcher::unregisterTriggerProtocol(const std::string& name) {
  std::shared_ptr<ITriggerProtocol> endpoint;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = triggerProtocols.find(name);
    if (it == triggerProtocols.end()) return;
    // The entry leaves the map under the lock, but stop runs after it is released, because
    // requests still being served take stateMutex in handleTrigger. An exception from stop is
    // logged and the endpoint is released all the same.
    endpoint = it->second;
    triggerProtocols.erase(it);
    managedTriggerNames.erase(name);
    appliedTriggerConfigs.erase(name);
    EraseByName(configuration.triggers, name);
  }
  try {
    if (endpoint) endpoint->stop();
  } catch (const std::exception& e) {
    if (auto log = DispatcherLogger()) {
      log->error("ResultDispatcher trigger stop threw, name={}, what={}", name, e.what());
    }
  } catch (...) {
    if (auto log = DispatcherLogger()) {
      log->error("ResultDispatcher trigger stop threw, name={}, what=unknown", name);
    }
  }
  ReleaseOutsideHandler(endpoint);
}

// Copies the handler under stateMutex and runs it with the lock released, so a handler may itself
// register, dispatch or trigger, and several requests can run at once. An unknown target or a
// throwing handler is answered with code -1 instead of an exception.
TriggerResponse ResultDispatcher::handleTrigger(const TriggerRequest& request) {
  auto log = DispatcherLogger();
  TriggerHandler handler;
  bool found = false;
  size_t registered = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = handlers.find(request.target);
    if (it != handlers.end()) {
      handler = it->second;
      found = true;
    } else {
      // Aliases are followed one step only: the name found must be in handlers itself.
      auto al = aliases.find(request.target);
      if (al != aliases.end()) {
        auto h = handlers.find(al->second);
        if (h != handlers.end()) {
          handler = h->second;
          found = true;
        }
      }
      // A request without a target goes to the sole handler. With two or more registered the
      // choice would be ambiguous, so it counts as not found.
      if (!found && request.target.empty() && handlers.size() == 1) {
        handler = handlers.begin()->second;
        found = true;
      }
    }
    registered = handlers.size();
  }
  TriggerResponse response;
  // A name registered with an empty function is found but cannot be called, so it gets the same
  // answer as an unknown target.
  if (!found || !handler) {
    targetMisses->Warn("ResultDispatcher trigger target not found, target=" + request.target +
                       ", registered_count=" + std::to_string(registered));
    response.code = -1;
    response.message = "trigger target not found";
    response.result.clear();
    return response;
  }
  // The request is const, so the limits are applied to a copy, which the handler sees: 0 or -5
  // becomes 5000, 90000 becomes 60000, and 250 stays.
  TriggerRequest copy = request;
  if (copy.timeout_ms <= 0)
    copy.timeout_ms = 5000;
  else if (copy.timeout_ms > 60000)
    copy.timeout_ms = 60000;
  if (log) {
    log->info(
        "ResultDispatcher handle trigger, target={}, algorithm_type={}, work_id={}, "
        "timeout_ms={}, param_len={}",
        copy.target, copy.algorithm_type, copy.work_id, copy.timeout_ms, copy.param.size());
  }
  try {
    // The scope ends with the try block, before either catch runs, so it covers the handler call
    // and not the failure lines.
    trigger_runtime::TriggerHandlerScope scope;
    TriggerResponse r = handler(copy);
    response.code = r.code;
    response.message = std::move(r.message);
    response.result = std::move(r.result);
  } catch (const std::exception& e) {
    response.code = -1;
    response.message = std::string("trigger handler exception: ") + e.what();
    response.result.clear();
    // Only the log line is rate limited; the caller gets the exception text for each failure.
    handlerFailures->Warn("ResultDispatcher trigger handler threw, target=" + copy.target + ", what=" + e.what());
  } catch (...) {
    response.code = -1;
    response.message = "trigger handler exception: unknown";
    response.result.clear();
    handlerFailures->Warn("ResultDispatcher trigger handler threw, target=" + copy.target + ", what=unknown");
  }
  if (log) {
    log->info("ResultDispatcher trigger response, target={}, code={}, message={}, result_len={}", copy.target,
              response.code, response.message, response.result.size());
  }
  return response;
}

// Callback and publishers are copied under the lock and called after it, on the caller's thread:
// first the callback, then the publishers in name order. A slow one delays those behind it but not
// the registries. Only the publishers receive source.
void ResultDispatcher::dispatchResult(const std::string& algo, const std::string& result, const std::string& source) {
  auto log = DispatcherLogger();
  ResultCallback callback;
  std::vector<std::shared_ptr<IProtocolPublisher>> snapshot;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = callbacks.find(algo);
    if (it != callbacks.end()) callback = it->second;
    snapshot.reserve(publishers.size());
    for (const auto& kv : publishers) snapshot.push_back(kv.second);
  }
  if (callback) {
    try {
      callback(algo, result);
    } catch (const std::exception& e) {
      if (log) log->error("ResultDispatcher callback threw, algo={}, what={}", algo, e.what());
    } catch (...) {
      if (log) log->error("ResultDispatcher callback threw, algo={}, what=unknown", algo);
    }
  }
  // Created after the callback, so it spans the publisher sends alone. It takes the address of
  // stopStart, not its present value, because an apply may begin stopping endpoints while the loop
  // runs.
  const net::StopBound bound(&stopStart);
  for (const auto& publisher : snapshot) {
    if (!publisher) continue;
    // One try for each publisher, so a failing one does not keep the result from the rest.
    try {
      publisher->publish(algo, result, source);
    } catch (const std::exception& e) {
      if (log) log->error("ResultDispatcher publisher threw, algo={}, what={}", algo, e.what());
    } catch (...) {
      if (log) log->error("ResultDispatcher publisher threw, algo={}, what=unknown", algo);
    }
  }
}

// Works like dispatchResult but calls no callback. The logged publisher count is the size of the
// snapshot, including null entries and publishers whose publishRegisters is the default that does
// nothing.
void ResultDispatcher::dispatchRegisterValues(const std::string& algo, const std::vector<uint16_t>& registers) {
  auto log = DispatcherLogger();
  std::vector<std::shared_ptr<IProtocolPublisher>> snapshot;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    snapshot.reserve(publishers.size());
    for (const auto& kv : publishers) snapshot.push_back(kv.second);
  }
  if (log) {
    log->info("ResultDispatcher dispatch registers, algo={}, count={}, publishers={}", algo, registers.size(),
              snapshot.size());
  }
  const net::StopBound bound(&stopStart);
  for (const auto& publisher : snapshot) {
    if (!publisher) continue;
    try {
      publisher->publishRegisters(algo, registers);
    } catch (const std::exception& e) {
      if (log) {
        log->error("ResultDispatcher register publisher threw, algo={}, what={}", algo, e.what());
      }
    } catch (...) {
      if (log) log->error("ResultDispatcher register publisher threw, algo={}, what=unknown", algo);
    }
  }
}

}  // namespace result_dispatcher
