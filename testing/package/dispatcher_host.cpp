// A host of the result dispatcher built against the installed tree: one
// request/reply trigger on loopback, answered by handlers of its own, until a
// client asks it to stop.
//   dispatcher_host <port>
// Port 0: the host finds a free port itself; either way it prints
// "serving on 127.0.0.1:<port>" once it serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/ResultDispatcher.h"

using namespace result_dispatcher;

namespace {

// A loopback port nobody listens on right now (0 when there is none).
int UnusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

bool Serve(ResultDispatcher& dispatcher, int port) {
  const std::string config = R"({"triggers":[{"name":"robot","type":"mongoose_tcp",)"
                             R"("listen_host":"127.0.0.1","listen_port":)" +
                             std::to_string(port) + "}]}";
  return dispatcher.configureFromJson(config);
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long asked = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
  if (argc != 2 || *argv[1] == '\0' || *end != '\0' || asked < 0 || asked > 65535) {
    std::fprintf(stderr, "usage: %s <port, or 0 for a free one>\n", argv[0]);
    return 2;
  }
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
  // Another program may take a port found free before the trigger binds it;
  // the refused start then leaves nothing behind, and another port is tried.
  int port = static_cast<int>(asked);
  bool serving = false;
  for (int attempt = 0; attempt < (asked == 0 ? 20 : 1) && !serving; ++attempt) {
    if (asked == 0) port = UnusedLoopbackPort();
    serving = port > 0 && Serve(dispatcher, port);
  }
  if (!serving) {
    std::fprintf(stderr, "configuration refused (see logs/ResultDispatcher.log)\n");
    return 1;
  }
  std::printf("serving on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  for (int i = 0; i < 1200 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An empty configuration stops every endpoint the last one started.
  const bool stopped = dispatcher.configureFromJson("{}");
  return stop && stopped ? 0 : 1;
}
