// ResultDispatcher's configuration operations: the JSON front and the
// transactional apply with rollback.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/DispatcherConfig.h"
#include "core/ProtocolFactory.h"
#include "core/ResultDispatcher.h"

namespace result_dispatcher {

namespace {

using config::ListenerEndpoint;

template <typename... Args>
void LogError(const char* fmt, const Args&... args) {
    if (auto log = DispatcherLogger()) log->error(fmt::runtime(fmt), args...);
}

template <typename... Args>
void LogInfo(const char* fmt, const Args&... args) {
    if (auto log = DispatcherLogger()) log->info(fmt::runtime(fmt), args...);
}

template <typename... Args>
void LogCritical(const char* fmt, const Args&... args) {
    if (auto log = DispatcherLogger()) log->critical(fmt::runtime(fmt), args...);
}

std::string WhatOf(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return std::string(": ") + e.what();
    } catch (...) {
        return ": unknown exception";
    }
}

struct StartElement {
    TriggerConfig config;
    std::shared_ptr<ITriggerProtocol> object;
    bool reused = false;
    bool started = false;
};

struct StopElement {
    std::string name;
    TriggerConfig config;
    std::shared_ptr<ITriggerProtocol> object;
};

}  // namespace

bool ResultDispatcher::configureFromJson(const std::string& text) { return processConfigurationJson(text, true); }

bool ResultDispatcher::validateConfigurationJson(const std::string& text) {
    return processConfigurationJson(text, false);
}

bool ResultDispatcher::processConfigurationJson(const std::string& text, bool apply) {
    try {
        if (text.empty()) {
            LogError("ResultDispatcher config JSON is empty");
            return false;
        }
        const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
        if (root.is_discarded() || !root.is_object()) {
            LogError("ResultDispatcher config must be a JSON object");
            return false;
        }
        ResultDispatcherConfig cfg;
        std::string error;
        if (!config::ParseDispatcherConfigJson(root, cfg, error)) {
            LogError("ResultDispatcher config JSON rejected: {}", error);
            return false;
        }
        if (apply) return configure(cfg);

        std::set<std::string> reservedPublishers, reservedTriggers;
        {
            std::lock_guard<std::mutex> configureLock(configureMutex);
            std::lock_guard<std::mutex> stateLock(stateMutex);
            for (const auto& p : publishers) {
                if (!managedPublisherNames.count(p.first)) reservedPublishers.insert(p.first);
            }
            for (const auto& t : triggerProtocols) {
                if (!managedTriggerNames.count(t.first)) reservedTriggers.insert(t.first);
            }
        }
        if (!config::ValidateDispatcherConfig(cfg, reservedPublishers, reservedTriggers, error)) {
            LogError("ResultDispatcher config JSON rejected: {}", error);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        LogError("ResultDispatcher config JSON rejected: {}", std::string(e.what()));
        return false;
    } catch (...) {
        LogError("ResultDispatcher config JSON rejected: {}", std::string("unknown exception"));
        return false;
    }
}

ResultDispatcherConfig ResultDispatcher::configuredConfiguration() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return configuration;
}

bool ResultDispatcher::configure(const ResultDispatcherConfig& requested) {
    std::lock_guard<std::mutex> configureLock(configureMutex);
    // Nothing thrown may leave: a failure is a false result and a log line.
    try {
        // Phase 1: snapshot and validation; nothing changes.
        ResultDispatcherConfig cfg = requested;
        for (auto& t : cfg.triggers) config::NormalizeCustomTriggerConfig(t);

        std::map<std::string, PublisherConfig> oldPublisherConfigs;
        std::map<std::string, TriggerConfig> oldTriggerConfigs;
        std::map<std::string, std::shared_ptr<IProtocolPublisher>> oldPublishers;
        std::map<std::string, std::shared_ptr<ITriggerProtocol>> oldTriggers;
        std::set<std::string> reservedPublishers, reservedTriggers;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            oldPublisherConfigs = appliedPublisherConfigs;
            oldTriggerConfigs = appliedTriggerConfigs;
            for (const auto& p : publishers) {
                if (managedPublisherNames.count(p.first)) oldPublishers[p.first] = p.second;
                else reservedPublishers.insert(p.first);
            }
            for (const auto& t : triggerProtocols) {
                if (managedTriggerNames.count(t.first)) oldTriggers[t.first] = t.second;
                else reservedTriggers.insert(t.first);
            }
        }
        std::string error;
        try {
            if (!config::ValidateDispatcherConfig(cfg, reservedPublishers, reservedTriggers, error)) {
                LogError("ResultDispatcher configuration rejected before mutation: {}", error);
                return false;
            }
        } catch (const std::exception& e) {
            LogError("ResultDispatcher configuration rejected before mutation: {}", std::string(e.what()));
            return false;
        }

        // Phase 2: preparation; new objects are built, nothing running is touched.
        std::vector<std::pair<std::string, std::shared_ptr<IProtocolPublisher>>> newPublishers;
        std::vector<PublisherConfig> newPublisherConfigs;
        std::vector<std::unique_ptr<IReconfigurablePublisher::PreparedUpdate>> prepared;
        std::vector<StartElement> plan;
        std::vector<StopElement> stopList;

        auto prepFail = [](const std::string& text) {
            LogError("ResultDispatcher configuration preparation failed: {}", text);
            return false;
        };

        for (const auto& p : cfg.publishers) {
            if (!p.enabled) continue;
            std::shared_ptr<IProtocolPublisher> object;
            auto oldCfg = oldPublisherConfigs.find(p.name);
            auto oldObj = oldPublishers.find(p.name);
            if (oldCfg != oldPublisherConfigs.end() && oldObj != oldPublishers.end() && oldObj->second) {
                if (config::SamePublisherConfig(oldCfg->second, p)) {
                    object = oldObj->second;
                } else if (oldCfg->second.type == p.type) {
                    if (auto* re = dynamic_cast<IReconfigurablePublisher*>(oldObj->second.get())) {
                        std::unique_ptr<IReconfigurablePublisher::PreparedUpdate> update;
                        try {
                            update = re->prepareUpdate(p);
                        } catch (...) {
                            return prepFail("publisher update preparation threw for " + p.name +
                                            WhatOf(std::current_exception()));
                        }
                        if (update) {
                            prepared.push_back(std::move(update));
                            object = oldObj->second;
                        }
                    }
                }
            }
            if (!object) {
                if (config::PublisherOwnsListenPort(p)) {
                    const ListenerEndpoint mine = config::PublisherEndpoint(p);
                    const std::string label = config::ListenerEndpointLabel(mine);
                    for (const auto& old : oldPublisherConfigs) {
                        if (!config::PublisherOwnsListenPort(old.second)) continue;
                        if (config::EndpointsOverlap(mine, config::PublisherEndpoint(old.second))) {
                            return prepFail("server-style publisher " + p.name + " cannot atomically replace " + old.first +
                                            " on " + label + "; disable the old publisher in one apply, then enable the new config");
                        }
                    }
                    for (const auto& old : oldTriggerConfigs) {
                        if (!old.second.enabled || !config::TriggerListens(old.second) || !oldTriggers.count(old.first)) {
                            continue;
                        }
                        if (config::EndpointsOverlap(mine, config::TriggerEndpoint(old.second))) {
                            return prepFail("server-style publisher " + p.name + " cannot start on " + label +
                                            " while old trigger " + old.first +
                                            " still owns that endpoint; disable the old trigger in one apply, then enable the publisher");
                        }
                    }
                }
                try {
                    object = ProtocolPublisherFactory::create(p);
                } catch (...) {
                    return prepFail("publisher constructor threw for " + p.name + WhatOf(std::current_exception()));
                }
                if (!object) return prepFail("publisher create failed: " + p.name + " (" + p.type + ")");
            }
            newPublishers.emplace_back(p.name, object);
            newPublisherConfigs.push_back(p);
        }

        for (const auto& t : cfg.triggers) {
            if (!t.enabled) continue;
            StartElement el;
            el.config = t;
            auto oldCfg = oldTriggerConfigs.find(t.name);
            auto oldObj = oldTriggers.find(t.name);
            if (oldCfg != oldTriggerConfigs.end() && oldObj != oldTriggers.end() && oldObj->second &&
                config::SameTriggerConfig(oldCfg->second, t)) {
                el.object = oldObj->second;
                el.reused = true;
            } else {
                try {
                    el.object = TriggerProtocolFactory::create(t);
                } catch (...) {
                    return prepFail("trigger constructor threw for " + t.name + WhatOf(std::current_exception()));
                }
                if (!el.object) return prepFail("trigger create failed: " + t.name + " (" + t.type + ")");
            }
            plan.push_back(std::move(el));
        }

        for (const auto& el : plan) {
            if (el.reused || !el.config.enabled || !config::TriggerListens(el.config)) continue;
            const ListenerEndpoint mine = config::TriggerEndpoint(el.config);
            for (const auto& old : oldPublisherConfigs) {
                if (!config::PublisherOwnsListenPort(old.second) || !oldPublishers.count(old.first)) continue;
                if (config::EndpointsOverlap(mine, config::PublisherEndpoint(old.second))) {
                    return prepFail("trigger " + el.config.name + " cannot start on " + config::ListenerEndpointLabel(mine) +
                                    " while old server-style publisher " + old.first +
                                    " still owns that endpoint; disable the old publisher in one apply, then enable the trigger");
                }
            }
        }

        std::set<std::string> reusedNames;
        for (const auto& el : plan) {
            if (el.reused) reusedNames.insert(el.config.name);
        }
        for (const auto& old : oldTriggers) {
            if (reusedNames.count(old.first)) continue;
            auto stored = oldTriggerConfigs.find(old.first);
            if (stored == oldTriggerConfigs.end()) {
                LogError("ResultDispatcher cannot reload: missing stored config for old trigger {}", old.first);
                return false;
            }
            stopList.push_back(StopElement{old.first, stored->second, old.second});
        }

        // Phase 3: activation.
        TriggerHandler handler = [this](const TriggerRequest& request) { return handleTrigger(request); };
        size_t stoppedCount = 0;
        auto rollback = [&]() {
            bool restored = true;
            for (size_t i = 0; i < stopList.size(); ++i) {
                const StopElement& s = stopList[i];
                // elements after a failed stop() never stopped and still run
                if (i >= stoppedCount) continue;
                bool ok = false;
                try {
                    ok = s.object && s.object->start(s.config, handler);
                    if (!ok) {
                        LogCritical("ResultDispatcher rollback could not restart trigger {}, type={}, listen={}:{}", s.name,
                                    s.config.type, s.config.listen_host, s.config.listen_port);
                    }
                } catch (const std::exception& e) {
                    LogCritical("ResultDispatcher rollback trigger {} threw: {}", s.name, std::string(e.what()));
                } catch (...) {
                    LogCritical("ResultDispatcher rollback trigger {} threw an unknown exception", s.name);
                }
                restored = restored && ok;
            }
            return restored;
        };

        for (const auto& s : stopList) {
            try {
                if (s.object) s.object->stop();
                ++stoppedCount;
            } catch (const std::exception& e) {
                LogError("ResultDispatcher old trigger stop failed, name={}, what={}", s.name, std::string(e.what()));
                ++stoppedCount;  // a stop that threw may have half-stopped: try to restart it too
                rollback();
                return false;
            } catch (...) {
                LogError("ResultDispatcher old trigger stop failed, name={}, what=unknown", s.name);
                ++stoppedCount;
                rollback();
                return false;
            }
        }

        for (auto& el : plan) {
            if (el.reused) continue;
            std::string failure;
            try {
                el.started = el.object->start(el.config, handler);
                if (!el.started) {
                    failure = "trigger start/bind failed: " + el.config.name + " (" + el.config.listen_host + ":" +
                              std::to_string(el.config.listen_port) + ")";
                }
            } catch (...) {
                failure = "trigger start threw for " + el.config.name + WhatOf(std::current_exception());
            }
            if (failure.empty()) continue;
            for (auto& other : plan) {
                if (other.reused) continue;
                try {
                    other.object->stop();
                } catch (...) {
                }
            }
            const bool restored = rollback();
            LogError("ResultDispatcher configuration activation failed: {}; rollback_restored={}", failure, restored);
            return false;
        }

        // Phase 4: commit.
        std::vector<std::shared_ptr<IProtocolPublisher>> retired;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            for (const auto& name : managedPublisherNames) {
                auto it = publishers.find(name);
                if (it == publishers.end()) continue;
                retired.push_back(std::move(it->second));
                publishers.erase(it);
            }
            managedPublisherNames.clear();
            appliedPublisherConfigs.clear();
            for (size_t i = 0; i < newPublishers.size(); ++i) {
                publishers[newPublishers[i].first] = newPublishers[i].second;
                managedPublisherNames.insert(newPublishers[i].first);
                appliedPublisherConfigs[newPublishers[i].first] = newPublisherConfigs[i];
            }
            for (const auto& name : managedTriggerNames) triggerProtocols.erase(name);
            managedTriggerNames.clear();
            appliedTriggerConfigs.clear();
            for (const auto& el : plan) {
                triggerProtocols[el.config.name] = el.object;
                managedTriggerNames.insert(el.config.name);
                appliedTriggerConfigs[el.config.name] = el.config;
            }
            configuration = cfg;
            for (auto& u : prepared) {
                try {
                    u->commit();
                } catch (...) {
                    // commit must not fail; the publisher keeps what it had
                }
            }
        }
        retired.clear();
        newPublishers.clear();
        LogInfo("ResultDispatcher configuration committed, publishers={}, triggers={}", newPublisherConfigs.size(),
                plan.size());
        stopList.clear();
        return true;
    } catch (const std::exception& e) {
        LogError("ResultDispatcher configuration failed: {}", std::string(e.what()));
    } catch (...) {
        LogError("ResultDispatcher configuration failed: {}", std::string("unknown exception"));
    }
    return false;
}

}  // namespace result_dispatcher
