// Work an endpoint cannot do on a thread of its own. A trigger handler may
// reconfigure the dispatcher and so stop or drop the very endpoint it runs
// in; joining that thread, and releasing what it still uses, then happens on
// a helper thread once the handler has returned.
#pragma once

#include <functional>

namespace result_dispatcher {
namespace trigger_runtime {

// Runs job on the helper thread, one job after the other in the order given.
// The job's captures are released there too.
void RunOnHelperThread(std::function<void()> job);

// True while the calling thread runs a trigger handler for the dispatcher.
bool InTriggerHandler();

// Marks the calling thread as running a trigger handler while it lives.
class TriggerHandlerScope {
 public:
  TriggerHandlerScope();
  ~TriggerHandlerScope();
  TriggerHandlerScope(const TriggerHandlerScope&) = delete;
  TriggerHandlerScope& operator=(const TriggerHandlerScope&) = delete;
};

}  // namespace trigger_runtime
}  // namespace result_dispatcher
