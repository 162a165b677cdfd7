// A host of the result dispatcher built against the installed tree: one
// request/reply trigger on loopback, answered by handlers of its own, until a
// client asks it to stop.
//   dispatcher_host <port>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/ResultDispatcher.h"

using namespace result_dispatcher;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  const std::string port = argv[1];
  ResultDispatcher& dispatcher = ResultDispatcher::instance();
  // Handlers first: a request for a target without a handler gets an error reply.
  dispatcher.registerTriggerHandler("measure", [](const TriggerRequest& request) {
    TriggerResponse response;
    response.result = "measured by " + request.target;
    return response;
  });
  std::atomic<bool> stop{false};
  dispatcher.registerTriggerHandler("stop", [&stop](const TriggerRequest&) {
    stop = true;
    return TriggerResponse();
  });
  const std::string config = R"({"triggers":[{"name":"robot","type":"mongoose_tcp",)"
                             R"("listen_host":"127.0.0.1","listen_port":)" +
                             port + "}]}";
  if (!dispatcher.configureFromJson(config)) {
    std::fprintf(stderr, "configuration refused (see logs/ResultDispatcher.log)\n");
    return 1;
  }
  std::printf("serving on 127.0.0.1:%s\n", port.c_str());
  std::fflush(stdout);
  for (int i = 0; i < 1200 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An empty configuration stops every endpoint the last one started.
  const bool stopped = dispatcher.configureFromJson("{}");
  return stop && stopped ? 0 : 1;
}
