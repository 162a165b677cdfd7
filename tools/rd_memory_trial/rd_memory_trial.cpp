// Runs each kind of dispatcher endpoint in this process, one after the
// other, and lets a child process open 200 loopback connections to it that
// send (a pipeline of requests, or lines) and never read, each with a 4 KiB
// receive buffer. Prints, per endpoint, this process's resident memory and
// the bytes the event loops hold before the peers, once they stalled, and
// after they closed. A manual trial: nothing is checked.
//
//   rd_memory_trial [connections] [seconds to stall] [endpoint name]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ModuleLog.h"
#include "log/OvLogger.h"
#include "mongoose.h"
#include "publishers/GenericForwardPublisher.h"
#include "rd_endpoints.h"
#include "rules/RulePublisher.h"
#include "rules/RuleTrigger.h"
#include "triggers/MongooseTriggerServer.h"
#include "triggers/PersistentTcpTrigger.h"

using namespace result_dispatcher;

namespace {

double RssMiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  // The second number in statm is the resident size in pages: 25600 pages of 4096 bytes give 100
  // MiB.
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double HeldMiB() { return static_cast<double>(mg_iobuf_held()) / (1 << 20); }

// The child: n connections sending chunk again and again (up to total
// bytes each) without reading, until no byte moved for stall_s seconds;
// then it tells the parent and waits for its word to close them.
void Peers(int port, int n, const std::string& chunk, size_t total, int stall_s, int to_parent, int from_parent) {
  // Stays in scope across the blocking read below, which keeps the connections open while the
  // parent measures.
  const rdtest::NonReadingPeers peers(port, n, chunk, total);
  const size_t bytes = peers.Stalled(stall_s, 120);
  char line[128];
  // The newline ends the report: the parent reads byte by byte up to it and parses the three
  // numbers in this order.
  const int len = std::snprintf(line, sizeof(line), "%zu %zu %zu\n", peers.connected(), peers.open(), bytes);
  (void)!write(to_parent, line, static_cast<size_t>(len));
  char go;
  (void)!read(from_parent, &go, 1);
}

struct Endpoint {
  std::string name;
  // Returns the running endpoint, or null if it could not start. shared_ptr<void> remembers how to
  // destroy the real type, so main can hold the different endpoint classes alike.
  std::function<std::shared_ptr<void>(int port)> start;
  std::string chunk;  // what each peer sends, again and again
  size_t total;       // bytes each peer sends at most
};

rule::ProtocolRule Rule(const std::string& section, const std::string& json) {
  rule::RuleLoadResult r = rdtest::LoadRule("trial", section, json);
  // Only the first error is printed, and the rule is returned all the same, so a message here
  // means that the figures of that endpoint should not be relied on.
  if (!r.errors.empty()) std::fprintf(stderr, "rule: %s\n", r.errors[0].c_str());
  return r.rule;
}

TriggerConfig Trigger(const std::string& type, int port, OptionMap options = {}) {
  return rdtest::TriggerOn("trial", type, port, std::move(options));
}

PublisherConfig Publisher(const std::string& type, int port, OptionMap options = {}) {
  return rdtest::PublisherOn("trial", type, port, std::move(options));
}

TriggerResponse Answer(const TriggerRequest& r) {
  TriggerResponse resp;
  // The reply is at least 1000 bytes while a request line such as "TRIGGER,1\n" is 10, so unread
  // replies pile up far faster than requests come in.
  resp.result = r.param + std::string(1000, 'r');
  return resp;
}

template <typename T>
std::shared_ptr<void> Started(std::shared_ptr<T> t, const TriggerConfig& c) {
  // Passes a failed start on as null, which main reports as "cannot start".
  return t->start(c, Answer) ? t : nullptr;
}

// Appends whole copies only, so the result may run past bytes: the 10-byte trigger line repeated
// for 65536 gives 6554 copies, 65540 bytes. A chunk thus ends on a complete request, and chunks
// sent back to back stay well formed.
std::string Repeat(const std::string& s, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += s;
  return out;
}

std::vector<Endpoint> Endpoints() {
  const std::string lines = Repeat("TRIGGER,1\n", 65536);
  // Content-Length has to match the body, RESULT_UPDATE with 13 characters; otherwise the next
  // request in the pipeline would be read from the wrong place.
  const std::string http = Repeat("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n\r\nRESULT_UPDATE", 65536);
  // Upper limit per peer: 200 peers can send 1000 MiB in total. The mongoose_tcp entry stops at
  // one chunk of 65536 bytes each, or 12.5 MiB for 200.
  const size_t mb5 = 5u << 20;
  // Building the list starts nothing; each lambda runs only when main reaches its entry, so the
  // endpoints do not add to each other's figures while running.
  return {
      {"mongoose_tcp", [](int p) { return Started(std::make_shared<MongooseTriggerServer>(), Trigger("mongoose_tcp", p)); },
       std::string(65536, 'm'), 65536},
      {"persistent_tcp",
       [](int p) {
         return Started(std::make_shared<PersistentTcpTrigger>(),
                        Trigger("persistent_tcp", p, {{"raw_payload_mode", "param"}}));
       },
       lines, mb5},
      {"persistent_tcp reply_scope all",
       [](int p) {
         return Started(std::make_shared<PersistentTcpTrigger>(),
                        Trigger("persistent_tcp", p, {{"raw_payload_mode", "param"}, {"reply_scope", "all"}}));
       },
       lines, mb5},
      {"rule tcp_server",
       [](int p) {
         return Started(std::make_shared<rule::RuleTrigger>(Rule("trigger", R"({"framing":{"mode":"delimiter"},
              "request":{"encoding":"text"},"commands":[{"name":"c","when":{"op":"always"},"action":"trigger",
              "reply":"${res.raw}"}],"reply_frame":{"suffix":"\n"}})")),
                        Trigger("rule", p));
       },
       lines, mb5},
      {"rule tcp_server all_clients",
       [](int p) {
         return Started(std::make_shared<rule::RuleTrigger>(Rule("trigger", R"({"framing":{"mode":"delimiter"},
              "request":{"encoding":"text"},"reply_scope":"all_clients","commands":[{"name":"c",
              "when":{"op":"always"},"action":"trigger","reply":"${res.raw}"}],"reply_frame":{"suffix":"\n"}})")),
                        Trigger("rule", p));
       },
       lines, mb5},
      {"rule http_server",
       [](int p) {
         return Started(std::make_shared<rule::RuleTrigger>(Rule("trigger", R"({"transport":"http_server",
              "request":{"encoding":"text"},"commands":[{"name":"c","when":{"op":"always"},"action":"trigger",
              "reply":"${res.raw}"}]})")),
                        Trigger("rule", p));
       },
       http, mb5},
      {"tcp_forward serve",
       [](int p) {
         // The result is published before any peer connects. This lambda and the two below do not
         // check for a failed start, so "cannot start" does not appear for them; a row with 0
         // connections is the sign to look for.
         auto f = std::make_shared<GenericForwardPublisher>(Publisher("tcp_forward", p, {{"mode", "serve"}}));
         f->publish("7", std::string(4096, 'f'), "cam0");
         return std::shared_ptr<void>(f);
       },
       Repeat("RESULT_UPDATE\n", 65536), mb5},
      {"http serve",
       [](int p) {
         auto f = std::make_shared<GenericForwardPublisher>(Publisher("http", p, {{"mode", "serve"}}));
         f->publish("7", std::string(4096, 'f'), "cam0");
         return std::shared_ptr<void>(f);
       },
       http, mb5},
      {"rule publisher tcp_server",
       [](int p) {
         auto r = std::make_shared<rule::RulePublisher>(
             Publisher("r1", p), Rule("forward", R"({"transport":"tcp_server","payload":{"type":"text","text":"${res.raw}"}})"));
         r->publish("7", std::string(4096, 'f'));
         return std::shared_ptr<void>(r);
       },
       std::string(65536, 'q'), mb5},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const int stall_s = argc > 2 ? std::atoi(argv[2]) : 3;
  // The name is the third argument, so both numbers have to be given before it, as in: 200 3 "http
  // serve". It must match the whole name; otherwise only the table header is printed.
  const std::string only = argc > 3 ? argv[3] : "";
  algPlatform::SetModuleLogLevel(spdlog::level::warn);
  std::printf("%-32s %5s %5s %9s | %16s | %16s | %16s\n", "endpoint", "conns", "kept", "sent MiB",
              "before RSS/held", "during RSS/held", "after RSS/held");
  for (const Endpoint& e : Endpoints()) {
    if (!only.empty() && e.name != only) continue;
    const int port = ovtest::FreePort();
    std::shared_ptr<void> running = e.start(port);
    if (!running) {
      std::printf("%-32s cannot start\n", e.name.c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Memory that earlier endpoints left in the process is already part of this baseline, so
    // compare the figures within a row rather than between rows.
    const double rss0 = RssMiB(), held0 = HeldMiB();
    // up carries the child's report to the parent, down the parent's word to close.
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return 1;
    // Empties the stdio buffers, so the child does not inherit a copy of pending output.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      Peers(port, n, e.chunk, e.total, stall_s, up[1], down[0]);
      // fork copies only the calling thread, so endpoint threads do not run in the child. _exit
      // skips the destructors of static objects and the exit handlers, which could otherwise wait
      // for such threads.
      _exit(0);
    }
    std::string report;
    // Blocks until the child reports the stall. The measurement that follows is taken while the
    // connections are still open, since the child is waiting for its byte.
    for (char ch; read(up[0], &ch, 1) == 1 && ch != '\n';) report += ch;
    const double rss1 = RssMiB(), held1 = HeldMiB();
    size_t conns = 0, kept = 0, bytes = 0;
    std::sscanf(report.c_str(), "%zu %zu %zu", &conns, &kept, &bytes);
    (void)!write(down[1], "x", 1);
    waitpid(child, nullptr, 0);
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
    // The endpoint sees the peers go in its own time: up to 10 s.
    const auto gone = std::chrono::steady_clock::now();
    // Ends as soon as the loops hold 1 MiB or less; otherwise the "after" figures show what is
    // still held once the time is up.
    while (mg_iobuf_held() > (1u << 20) && std::chrono::steady_clock::now() - gone < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // and trims the heap
    const double rss2 = RssMiB(), held2 = HeldMiB();
    std::printf("%-32s %5zu %5zu %9.1f | %7.1f / %6.1f | %7.1f / %6.1f | %7.1f / %6.1f\n", e.name.c_str(), conns, kept,
                bytes / 1048576.0, rss0, held0, rss1, held1, rss2, held2);
    std::fflush(stdout);
    // Lets go of this endpoint before the next one starts, so it is not running during the next
    // baseline.
    running.reset();
  }
  return 0;
}
