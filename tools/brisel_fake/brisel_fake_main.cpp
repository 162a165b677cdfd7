// Runs the fake Brisel camera until interrupted:
//   ov_brisel_fake [address] [command port] [udp port] [file port]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "brisel_fake.h"

namespace {
// A type that a signal handler may write; the handler only sets it, and the loop in main does the
// stopping.
volatile std::sig_atomic_t stop_requested = 0;
void onSignal(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  ovemu::BriselFakeOptions o;
  if (argc > 1) o.address = argv[1];
  if (argc > 2) o.port = static_cast<uint16_t>(std::atoi(argv[2]));
  // atoi gives 0 for text that is no number, which here leaves UDP off.
  if (argc > 3) o.udp_port = static_cast<uint16_t>(std::atoi(argv[3]));
  if (argc > 4) o.file_port = std::atoi(argv[4]);
  ovemu::BriselFake fake(o);
  if (!fake.Start()) {
    std::fprintf(stderr, "cannot listen on %s:%u\n", o.address.c_str(), o.port);
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("brisel fake on %s:%u\n", o.address.c_str(), o.port);
  // Shows the line at once to a parent reading through a pipe; the sockets already listen.
  std::fflush(stdout);
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fake.Stop();
  return 0;
}
