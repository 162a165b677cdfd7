// Runs the PTP slave peer until interrupted (or for --seconds N), printing
// one line per message received and answering Follow_Up with Delay_Req.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ptp_slave_peer.h"

// The handler does nothing but set this flag, as printing or joining a thread is not allowed
// inside a signal handler.
static volatile std::sig_atomic_t g_stop = 0;
static void onSignal(int) { g_stop = 1; }

int main(int argc, char** argv) {
  ovemu::PtpSlaveConfig cfg;
  cfg.delay_req_after_follow_up = true;
  int seconds = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value, so the loop does not take it for an option.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--ip")
      cfg.ip = next();
    else if (a == "--master")
      cfg.master_ip = next();
    else if (a == "--no-delay-req")
      cfg.delay_req_after_follow_up = false;
    else if (a == "--seconds")
      seconds = std::atoi(next().c_str());
    else {
      std::fprintf(stderr, "usage: %s [--ip A] [--master A] [--no-delay-req] [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  ovemu::PtpSlavePeer peer(cfg);
  // Registered before Start so that the first message is printed too. It runs on the peer's
  // receive thread.
  peer.OnRecord([](const ovemu::PtpRecord& r) {
    std::printf("%s\n", ovemu::PtpSlavePeer::Describe(r).c_str());
    std::fflush(stdout);
  });
  if (!peer.Start()) {
    std::fprintf(stderr, "cannot bind %s:%u/%u\n", cfg.ip.c_str(), cfg.event_port, cfg.general_port);
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // One round lasts about 100 ms, so --seconds 3 means 30 rounds. A negative count runs until a
  // signal sets g_stop.
  for (int t = 0; !g_stop && (seconds < 0 || t < seconds * 10); ++t) {
    struct timespec ts = {0, 100000000};
    nanosleep(&ts, nullptr);
  }
  peer.Stop();
  return 0;
}
