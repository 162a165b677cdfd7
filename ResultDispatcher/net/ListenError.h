// Why an endpoint could not listen, handed from the loop thread that tried
// to the thread that started it. A listen step (EventLoopRunner::ListenFn)
// that returns false leaves errno saying why.
#pragma once

#include <functional>
#include <string>

namespace result_dispatcher {
namespace net {

// For a listen step that failed: hands errno's text to log (a log line of
// the endpoint's own) and keeps errno for the runner; returns false.
bool ListenFailed(const std::function<void(const std::string& why)>& log);

// Why the last EventLoopRunner::Start on this thread could not listen
// (errno's text), taken: empty afterwards, and empty when that Start
// listened or its listen step gave no reason. For a caller that knows an
// endpoint only by its start result.
std::string TakeListenError();

}  // namespace net
}  // namespace result_dispatcher
