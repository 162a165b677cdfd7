// The composition root: the only place that names concrete endpoint types.
#pragma once

namespace result_dispatcher {

// Built-in publisher and trigger types, in the order the factories list them;
// each factory runs its own once, on first use.
void RegisterBuiltinPublishers();
void RegisterBuiltinTriggers();

}  // namespace result_dispatcher
