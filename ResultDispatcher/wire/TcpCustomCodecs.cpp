// Registration point of the customer TCP dialects (VREK-A and the soft-pack
// JSON codecs). Each dialect adds its codec and descriptor here when it is
// built; until then the registry knows only the built-in dialects.
#include "wire/TcpMessageCodec.h"

namespace result_dispatcher {

void RegisterResultDispatcherCustomTcpCodecs() {}

}  // namespace result_dispatcher
