// ResultDispatcher's configuration operations: the JSON front and the
// transactional apply with rollback.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "config/DispatcherConfig.h"
#include "core/DeferredWork.h"
#include "core/JsonLimits.h"
#include "core/ProtocolFactory.h"
#include "core/ResultDispatcher.h"
#include "net/ListenError.h"
#include "net/OneShotClient.h"

namespace result_dispatcher {

namespace {

using config::ListenerEndpoint;

// Where the configuration call running on this thread keeps its refusal for
// its caller, when the caller asked for it; written also when the log drops
// the line.
thread_local std::string* t_refusal = nullptr;

// Stores the text for the caller first, without the leading "ResultDispatcher ", then logs the
// full line: "ResultDispatcher config JSON rejected: x" is kept as "config JSON rejected: x". A
// later call on the same thread overwrites the earlier text, so the last error logged is the one
// the caller sees.
template <typename... Args>
void LogError(const char* fmt, const Args&... args) {
  if (t_refusal != nullptr) {
    // A failure to format or allocate here must not replace the refusal with an exception; the log
    // line below is still tried.
    try {
      static constexpr char kPrefix[] = "ResultDispatcher ";
      std::string text = fmt::format(fmt::runtime(fmt), args...);
      if (text.compare(0, sizeof(kPrefix) - 1, kPrefix) == 0) text.erase(0, sizeof(kPrefix) - 1);
      *t_refusal = std::move(text);
    } catch (...) {}
  }
  if (auto log = DispatcherLogger()) log->error(fmt::runtime(fmt), args...);
}

// A refusal of the text read as a configuration (its entries, or the whole
// check of validateConfigurationJson), and one of configure's validation.
constexpr char kJsonRejected[] = "ResultDispatcher config JSON rejected: {}";
constexpr char kRejected[] = "ResultDispatcher configuration rejected before mutation: {}";

// Points t_refusal at reason (emptied) for one call.
class RefusalTo {
 public:
  // A null reason is installed too, so a nested call that asked for no text cannot write into the
  // string of the outer one. The string must outlive this object.
  explicit RefusalTo(std::string* reason) : previous_(t_refusal) {
    if (reason != nullptr) reason->clear();
    t_refusal = reason;
  }
  // Puts back the outer call's target, on exceptions as well, so t_refusal never keeps pointing at
  // a string whose call has ended.
  ~RefusalTo() { t_refusal = previous_; }
  RefusalTo(const RefusalTo&) = delete;
  RefusalTo& operator=(const RefusalTo&) = delete;

 private:
  std::string* previous_;
};

template <typename... Args>
void LogInfo(const char* fmt, const Args&... args) {
  if (auto log = DispatcherLogger()) log->info(fmt::runtime(fmt), args...);
}

template <typename... Args>
void LogCritical(const char* fmt, const Args&... args) {
  if (auto log = DispatcherLogger()) log->critical(fmt::runtime(fmt), args...);
}

// The result starts with ": " so it can be appended straight to a name. The pointer must not be
// null; callers pass std::current_exception() from inside a catch block.
std::string WhatOf(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return std::string(": ") + e.what();
  } catch (...) {
    return ": unknown exception";
  }
}

// One enabled trigger of the new configuration. With reused set, object is the running old
// trigger, which the apply neither stops nor starts.
struct StartElement {
  TriggerConfig config;
  std::shared_ptr<ITriggerProtocol> object;
  bool reused = false;
  bool started = false;
};

// An old trigger to stop, kept with the configuration it was applied with, since Rollback needs
// both to start it again.
struct StopElement {
  std::string name;
  TriggerConfig config;
  std::shared_ptr<ITriggerProtocol> object;
};

}  // namespace

bool ResultDispatcher::configureFromJson(const std::string& text) { return processConfigurationJson(text, true); }

// The reason is emptied first and filled only by LogError, so an accepted configuration leaves it
// empty.
bool ResultDispatcher::configureFromJson(const std::string& text, std::string& reason) {
  return processConfigurationJson(text, true, &reason);
}

bool ResultDispatcher::validateConfigurationJson(const std::string& text) {
  return processConfigurationJson(text, false);
}

// Shared by apply and plain validation: the text is parsed to JSON, then to a configuration, and
// only then do the two part. Exceptions become a logged refusal and false.
bool ResultDispatcher::processConfigurationJson(const std::string& text, bool apply, std::string* reason) {
  const RefusalTo refusal(reason);
  try {
    nlohmann::json root;
    std::string error;
    config::NumberLiterals literals;
    if (!config::ParseConfigurationText(text, root, error, &literals)) {
      LogError("ResultDispatcher {}", error);
      return false;
    }
    ResultDispatcherConfig cfg;
    config::WrittenNumbers written;
    if (!config::ParseDispatcherConfigJson(root, cfg, error, &literals, &written)) {
      LogError(kJsonRejected, error);
      return false;
    }
    // Must branch off before the locks below: configureWritten takes configureMutex itself, and a
    // std::mutex cannot be locked twice by one thread.
    if (apply) return configureWritten(cfg, &written);

    // Names present in the tables but not managed by a configuration were registered another way;
    // validation gets them as reserved.
    std::set<std::string> reservedPublishers, reservedTriggers;
    {
      // Waits for a running apply to end, so the names are not read halfway through one. The
      // order, configureMutex before stateMutex, is the one an apply uses too; reversing it here
      // could deadlock.
      std::lock_guard<std::mutex> configureLock(configureMutex);
      std::lock_guard<std::mutex> stateLock(stateMutex);
      for (const auto& p : publishers) {
        if (!managedPublisherNames.count(p.first)) reservedPublishers.insert(p.first);
      }
      for (const auto& t : triggerProtocols) {
        if (!managedTriggerNames.count(t.first)) reservedTriggers.insert(t.first);
      }
    }
    if (!config::ValidateDispatcherConfig(cfg, reservedPublishers, reservedTriggers, error, &written)) {
      LogError(kJsonRejected, error);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    LogError(kJsonRejected, std::string(e.what()));
    return false;
  } catch (...) {
    LogError(kJsonRejected, std::string("unknown exception"));
    return false;
  }
}

// Returns a copy made under the lock, so the caller can read it while another apply commits.
ResultDispatcherConfig ResultDispatcher::configuredConfiguration() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return configuration;
}

// One configure call. Plan builds everything new without touching what runs;
// Activate stops the old triggers and starts the new ones, restoring the old
// ones when anything fails; Commit swaps the dispatcher's tables.
class ResultDispatcher::ApplyTransaction {
 public:
  // The configuration is copied because Snapshot normalizes its triggers in place. The written
  // numbers are only pointed to, may be null, and must outlive the transaction.
  ApplyTransaction(ResultDispatcher& d, const ResultDispatcherConfig& requested, const config::WrittenNumbers* written)
      : d_(d), cfg_(requested), written_(written) {}
  // Covers the ways out that never reach Commit. After Commit the containers are already empty and
  // there is nothing left to release.
  ~ApplyTransaction() { ReleaseObjects(); }

  bool Plan();
  bool Activate();
  void Commit();

 private:
  bool Snapshot();
  bool PreparePublishers();
  bool PrepareTriggers();
  bool Rollback();
  void ReleaseObjects();

  // Always returns false, so a step can log and fail in one return statement.
  static bool PrepFail(const std::string& text) {
    LogError("ResultDispatcher configuration preparation failed: {}", text);
    return false;
  }

  ResultDispatcher& d_;
  ResultDispatcherConfig cfg_;
  const config::WrittenNumbers* written_;

  // The state before the apply, copied by Snapshot. The shared pointers keep the old objects alive
  // until ReleaseObjects, whatever happens to the dispatcher's tables.
  std::map<std::string, PublisherConfig> oldPublisherConfigs_;
  std::map<std::string, TriggerConfig> oldTriggerConfigs_;
  std::map<std::string, std::shared_ptr<IProtocolPublisher>> oldPublishers_;
  std::map<std::string, std::shared_ptr<ITriggerProtocol>> oldTriggers_;
  std::set<std::string> reservedPublishers_, reservedTriggers_;

  // Runs parallel to newPublisherConfigs_: the same index is the same publisher, and Commit relies
  // on it.
  std::vector<std::pair<std::string, std::shared_ptr<IProtocolPublisher>>> newPublishers_;
  std::vector<PublisherConfig> newPublisherConfigs_;
  std::vector<std::unique_ptr<IReconfigurablePublisher::PreparedUpdate>> prepared_;
  std::vector<StartElement> plan_;
  std::vector<StopElement> stopList_;
  // Publishers taken out of the table by Commit, held here so their last reference is not dropped
  // under stateMutex.
  std::vector<std::shared_ptr<IProtocolPublisher>> retired_;

  TriggerHandler handler_;
  // How many leading elements of stopList_ had their stop tried, including one that threw. If the
  // second of four throws, this is 2: Rollback restarts elements 0 and 1 and leaves 2 and 3
  // running.
  size_t stoppedCount_ = 0;
};

// Snapshot and validation; nothing changes.
bool ResultDispatcher::ApplyTransaction::Snapshot() {
  // Done before anything else because the normalized form is what gets validated, compared with
  // the stored configurations and stored again by Commit. Comparing a raw form with a normalized
  // one could make an unchanged trigger look changed.
  for (auto& t : cfg_.triggers) config::NormalizeCustomTriggerConfig(t);
  {
    // Held only while copying; validation runs after the block, so it does not hold up other users
    // of the tables.
    std::lock_guard<std::mutex> lock(d_.stateMutex);
    oldPublisherConfigs_ = d_.appliedPublisherConfigs;
    oldTriggerConfigs_ = d_.appliedTriggerConfigs;
    for (const auto& p : d_.publishers) {
      if (d_.managedPublisherNames.count(p.first))
        oldPublishers_[p.first] = p.second;
      else
        reservedPublishers_.insert(p.first);
    }
    for (const auto& t : d_.triggerProtocols) {
      if (d_.managedTriggerNames.count(t.first))
        oldTriggers_[t.first] = t.second;
      else
        reservedTriggers_.insert(t.first);
    }
  }
  std::string error;
  try {
    if (!config::ValidateDispatcherConfig(cfg_, reservedPublishers_, reservedTriggers_, error, written_)) {
      LogError(kRejected, error);
      return false;
    }
  } catch (const std::exception& e) {
    LogError(kRejected, std::string(e.what()));
    return false;
  }
  return true;
}

// New publisher objects are built (or prepared updates of old ones); nothing
// running is touched.
bool ResultDispatcher::ApplyTransaction::PreparePublishers() {
  for (const auto& p : cfg_.publishers) {
    // A disabled publisher gets no entry in the new list, so Commit drops it from the table if it
    // was managed before.
    if (!p.enabled) continue;
    std::shared_ptr<IProtocolPublisher> object;
    auto oldCfg = oldPublisherConfigs_.find(p.name);
    auto oldObj = oldPublishers_.find(p.name);
    if (oldCfg != oldPublisherConfigs_.end() && oldObj != oldPublishers_.end() && oldObj->second) {
      // Unchanged: the running object is carried over as it is and keeps its state.
      if (config::SamePublisherConfig(oldCfg->second, p)) {
        object = oldObj->second;
      } else if (oldCfg->second.type == p.type) {
        // Same type but other settings: the publisher may prepare the change now and take it over
        // in Commit. A null update means it cannot, and object stays empty so a new one is built
        // below.
        if (auto* re = dynamic_cast<IReconfigurablePublisher*>(oldObj->second.get())) {
          std::unique_ptr<IReconfigurablePublisher::PreparedUpdate> update;
          try {
            update = re->prepareUpdate(p);
          } catch (...) {
            return PrepFail("publisher update preparation threw for " + p.name + WhatOf(std::current_exception()));
          }
          if (update) {
            prepared_.push_back(std::move(update));
            object = oldObj->second;
          }
        }
      }
    }
    // Reached for a new name, a changed type, or a publisher that could not prepare an update.
    if (!object) {
      if (config::PublisherOwnsListenPort(p)) {
        const ListenerEndpoint mine = config::PublisherEndpoint(p);
        const std::string label = config::ListenerEndpointLabel(mine);
        // Old publishers are let go only after Commit, so their endpoints are still taken while
        // the new one is built. The publisher's own old entry counts as well: changing its type on
        // the same port takes two applies.
        for (const auto& old : oldPublisherConfigs_) {
          if (!config::PublisherOwnsListenPort(old.second)) continue;
          if (config::EndpointsOverlap(mine, config::PublisherEndpoint(old.second))) {
            return PrepFail("server-style publisher " + p.name + " cannot atomically replace " + old.first + " on " +
                            label + "; disable the old publisher in one apply, then enable the new config");
          }
        }
        // Old triggers are stopped in Activate, after all publishers are built, so even a trigger
        // this apply would remove still holds its endpoint here.
        for (const auto& old : oldTriggerConfigs_) {
          if (!old.second.enabled || !config::TriggerListens(old.second) || !oldTriggers_.count(old.first)) {
            continue;
          }
          if (config::EndpointsOverlap(mine, config::TriggerEndpoint(old.second))) {
            return PrepFail(
                "server-style publisher " + p.name + " cannot start on " + label + " while old trigger " + old.first +
                " still owns that endpoint; disable the old trigger in one apply, then enable the publisher");
          }
        }
      }
      try {
        object = ProtocolPublisherFactory::create(p);
      } catch (...) {
        return PrepFail("publisher constructor threw for " + p.name + WhatOf(std::current_exception()));
      }
      if (!object) return PrepFail("publisher create failed: " + p.name + " (" + p.type + ")");
    }
    newPublishers_.emplace_back(p.name, object);
    newPublisherConfigs_.push_back(p);
  }
  return true;
}

// New trigger objects (or the running ones when unchanged), the endpoint
// checks against old server-style publishers, and the list of triggers to stop.
bool ResultDispatcher::ApplyTransaction::PrepareTriggers() {
  for (const auto& t : cfg_.triggers) {
    if (!t.enabled) continue;
    StartElement el;
    el.config = t;
    auto oldCfg = oldTriggerConfigs_.find(t.name);
    auto oldObj = oldTriggers_.find(t.name);
    // Reuse needs both an equal configuration and a live old object; with either lacking, a new
    // trigger is built.
    if (oldCfg != oldTriggerConfigs_.end() && oldObj != oldTriggers_.end() && oldObj->second &&
        config::SameTriggerConfig(oldCfg->second, t)) {
      el.object = oldObj->second;
      el.reused = true;
    } else {
      try {
        // Only constructed here. Starting waits for Activate, when the old triggers have given up
        // their ports.
        el.object = TriggerProtocolFactory::create(t);
      } catch (...) {
        return PrepFail("trigger constructor threw for " + t.name + WhatOf(std::current_exception()));
      }
      if (!el.object) return PrepFail("trigger create failed: " + t.name + " (" + t.type + ")");
    }
    plan_.push_back(std::move(el));
  }

  // Checks new triggers against old publishers only. Those keep their endpoints until after
  // Commit, while old triggers that are not reused are stopped before any new one starts.
  for (const auto& el : plan_) {
    if (el.reused || !el.config.enabled || !config::TriggerListens(el.config)) continue;
    const ListenerEndpoint mine = config::TriggerEndpoint(el.config);
    for (const auto& old : oldPublisherConfigs_) {
      if (!config::PublisherOwnsListenPort(old.second) || !oldPublishers_.count(old.first)) continue;
      if (config::EndpointsOverlap(mine, config::PublisherEndpoint(old.second))) {
        return PrepFail("trigger " + el.config.name + " cannot start on " + config::ListenerEndpointLabel(mine) +
                        " while old server-style publisher " + old.first +
                        " still owns that endpoint; disable the old publisher in one apply, then enable the trigger");
      }
    }
  }

  std::set<std::string> reusedNames;
  for (const auto& el : plan_) {
    if (el.reused) reusedNames.insert(el.config.name);
  }
  // Whatever is not reused must stop: triggers that were removed, disabled or changed.
  for (const auto& old : oldTriggers_) {
    if (reusedNames.count(old.first)) continue;
    auto stored = oldTriggerConfigs_.find(old.first);
    // Without its configuration the trigger could not be restarted by Rollback, so the apply is
    // refused while everything still runs.
    if (stored == oldTriggerConfigs_.end()) {
      LogError("ResultDispatcher cannot reload: missing stored config for old trigger {}", old.first);
      return false;
    }
    stopList_.push_back(StopElement{old.first, stored->second, old.second});
  }
  return true;
}

// Every endpoint and publisher the apply still holds, released outside the
// dispatcher's locks. Inside a trigger handler one of them may be the
// endpoint running that handler, which must not end on its own thread: they
// are released on the helper thread once that thread is free.
void ResultDispatcher::ApplyTransaction::ReleaseObjects() {
  // The empty lambda is just a container: its captures own every object, and destroying it is what
  // releases them. Outside a handler that happens at the end of this function.
  auto held = [retired = std::move(retired_), fresh = std::move(newPublishers_), stops = std::move(stopList_),
               plan = std::move(plan_), oldPublishers = std::move(oldPublishers_),
               oldTriggers = std::move(oldTriggers_)] {};
  // A moved-from container is valid but its content is unspecified; clearing makes a second call
  // find nothing.
  retired_.clear();
  newPublishers_.clear();
  stopList_.clear();
  plan_.clear();
  oldPublishers_.clear();
  oldTriggers_.clear();
  if (trigger_runtime::InTriggerHandler()) trigger_runtime::RunOnHelperThread(std::move(held));
}

// The order matters: both prepare steps read the maps Snapshot fills, and the first failure skips
// the rest.
bool ResultDispatcher::ApplyTransaction::Plan() { return Snapshot() && PreparePublishers() && PrepareTriggers(); }

// Restarts the old triggers that were stopped; true when all run again.
bool ResultDispatcher::ApplyTransaction::Rollback() {
  bool restored = true;
  for (size_t i = 0; i < stopList_.size(); ++i) {
    const StopElement& s = stopList_[i];
    // elements after a failed stop() never stopped and still run
    if (i >= stoppedCount_) continue;
    bool ok = false;
    try {
      // Drops any error left by an earlier start, so the one read below belongs to this trigger.
      net::TakeListenError();
      ok = s.object && s.object->start(s.config, handler_);
      if (!ok) {
        const std::string why = net::TakeListenError();
        LogCritical("ResultDispatcher rollback could not restart trigger {}, type={}, listen={}:{}{}", s.name,
                    s.config.type, s.config.listen_host, s.config.listen_port, why.empty() ? "" : ", error=" + why);
      }
    } catch (const std::exception& e) {
      LogCritical("ResultDispatcher rollback trigger {} threw: {}", s.name, std::string(e.what()));
    } catch (...) {
      LogCritical("ResultDispatcher rollback trigger {} threw an unknown exception", s.name);
    }
    // One failed restart makes the result false for good, but the loop goes on so the other
    // triggers still come back.
    restored = restored && ok;
  }
  return restored;
}

// Stops everything on the stop list before starting anything, because a changed trigger often
// listens on the port of its old self. A false return comes after Rollback has tried to restart
// what was stopped.
bool ResultDispatcher::ApplyTransaction::Activate() {
  ResultDispatcher* self = &d_;
  // Captures the dispatcher and not this transaction, which is gone long before the triggers are.
  // The dispatcher must outlive every trigger that holds the handler.
  handler_ = [self](const TriggerRequest& request) { return self->handleTrigger(request); };
  {
    // The handlers the stops wait for send within one bound from here.
    struct StopWindow {
      std::atomic<int64_t>& start;
      ~StopWindow() { start.store(0, std::memory_order_release); }
    } window{d_.stopStart};
    // Not set when there is nothing to stop; StopWindow writes 0 again on every way out of the
    // block.
    if (!stopList_.empty()) d_.stopStart.store(net::StopBound::Now(), std::memory_order_release);
    for (const auto& s : stopList_) {
      try {
        if (s.object) s.object->stop();
        ++stoppedCount_;
      } catch (const std::exception& e) {
        LogError("ResultDispatcher old trigger stop failed, name={}, what={}", s.name, std::string(e.what()));
        ++stoppedCount_;  // a stop that threw may have half-stopped: try to restart it too
        Rollback();
        return false;
      } catch (...) {
        LogError("ResultDispatcher old trigger stop failed, name={}, what=unknown", s.name);
        ++stoppedCount_;
        Rollback();
        return false;
      }
    }
  }

  // Starts in plan order and gives up at the first failure. A false return and an exception both
  // end as text in failure, handled in one place below.
  for (auto& el : plan_) {
    if (el.reused) continue;
    std::string failure;
    try {
      net::TakeListenError();  // none left from an earlier start
      el.started = el.object->start(el.config, handler_);
      if (!el.started) {
        const std::string why = net::TakeListenError();
        failure = "trigger start/bind failed: " + el.config.name + " (" + el.config.listen_host + ":" +
                  std::to_string(el.config.listen_port) + ")" + (why.empty() ? "" : ", error=" + why);
      }
    } catch (...) {
      failure = "trigger start threw for " + el.config.name + WhatOf(std::current_exception());
    }
    if (failure.empty()) continue;
    // Stops the new triggers before Rollback, since those already started may hold ports the old
    // ones need. The failed one and those not yet started are stopped too, so stop() has to cope
    // with a trigger that never ran.
    for (auto& other : plan_) {
      if (other.reused) continue;
      try {
        other.object->stop();
      } catch (...) {}
    }
    // Run before the error is logged, so the line can say whether the old triggers are back.
    const bool restored = Rollback();
    LogError("ResultDispatcher configuration activation failed: {}; rollback_restored={}", failure, restored);
    return false;
  }
  return true;
}

// Runs only after Activate succeeded. The tables are swapped under one hold of stateMutex, so
// nobody taking that lock sees old and new entries mixed.
void ResultDispatcher::ApplyTransaction::Commit() {
  {
    std::lock_guard<std::mutex> lock(d_.stateMutex);
    // Goes through managed names only; publishers registered another way stay in the table.
    for (const auto& name : d_.managedPublisherNames) {
      auto it = d_.publishers.find(name);
      if (it == d_.publishers.end()) continue;
      retired_.push_back(std::move(it->second));
      d_.publishers.erase(it);
    }
    d_.managedPublisherNames.clear();
    d_.appliedPublisherConfigs.clear();
    for (size_t i = 0; i < newPublishers_.size(); ++i) {
      // A publisher that was carried over or updated returns here as the same object, so removing
      // it above did not end it.
      d_.publishers[newPublishers_[i].first] = newPublishers_[i].second;
      d_.managedPublisherNames.insert(newPublishers_[i].first);
      d_.appliedPublisherConfigs[newPublishers_[i].first] = newPublisherConfigs_[i];
    }
    // Drops only the table's references; the snapshot in oldTriggers_ still holds the objects, so
    // no trigger is destroyed under the lock.
    for (const auto& name : d_.managedTriggerNames) d_.triggerProtocols.erase(name);
    d_.managedTriggerNames.clear();
    d_.appliedTriggerConfigs.clear();
    for (const auto& el : plan_) {
      d_.triggerProtocols[el.config.name] = el.object;
      d_.managedTriggerNames.insert(el.config.name);
      d_.appliedTriggerConfigs[el.config.name] = el.config;
    }
    d_.configuration = cfg_;
    // Takes over the updates PreparePublishers left pending. Each is caught on its own, so one
    // that throws does not keep the others from being committed.
    for (auto& u : prepared_) {
      try {
        u->commit();
      } catch (...) {
        // commit must not fail; the publisher keeps what it had
      }
    }
  }
  // Read now because ReleaseObjects empties plan_. newPublisherConfigs_ is not released there, so
  // its size can still be logged afterwards.
  const size_t triggerCount = plan_.size();
  ReleaseObjects();
  LogInfo("ResultDispatcher configuration committed, publishers={}, triggers={}", newPublisherConfigs_.size(),
          triggerCount);
}

// A configuration built in code has no JSON text behind it, hence no written numbers to pass to
// validation.
bool ResultDispatcher::configure(const ResultDispatcherConfig& requested) { return configureWritten(requested, nullptr); }

bool ResultDispatcher::configureWritten(const ResultDispatcherConfig& requested,
                                        const config::WrittenNumbers* written) {
  // Lets one apply run at a time, from snapshot to commit; otherwise two could plan from the same
  // old state and the later would undo the earlier.
  std::lock_guard<std::mutex> configureLock(configureMutex);
  // Nothing thrown may leave: a failure is a false result and a log line.
  try {
    ApplyTransaction tx(*this, requested, written);
    // On false the transaction is destroyed here, and with it the new objects that were built but
    // never put in the tables.
    if (!tx.Plan() || !tx.Activate()) return false;
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    LogError("ResultDispatcher configuration failed: {}", std::string(e.what()));
  } catch (...) {
    LogError("ResultDispatcher configuration failed: {}", std::string("unknown exception"));
  }
  return false;
}

}  // namespace result_dispatcher
