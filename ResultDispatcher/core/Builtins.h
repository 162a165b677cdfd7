// The composition root: the only place that names concrete endpoint types.
#pragma once

#include <memory>

#include "core/ResultDispatcherTypes.h"

namespace result_dispatcher {

// Built-in publisher and trigger types, in the order the factories list them;
// each factory runs its own once, on first use.
void RegisterBuiltinPublishers();
void RegisterBuiltinTriggers();
// The legacy Modbus server publisher (throws when it cannot listen).
std::shared_ptr<IProtocolPublisher> CreateLegacyModbusPublisher(const PublisherConfig& config);

}  // namespace result_dispatcher
