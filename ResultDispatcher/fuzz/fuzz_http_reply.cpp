// What an HTTP endpoint answers the publishers' requests, through
// HttpExchange (and so the one-shot client's reply handling) as they call
// it: a loopback server takes the request and answers with the input, sent
// in pieces, then closes. First byte: bit 0 POST (else GET), bits 1-3 the
// pieces; the next two bytes choose the cut points.
// Checks: the result and the failure text agree (answered: none, or
// "answered HTTP <status>" for 400 and up; not answered: a reason), and an
// answer of plain form (printable head, a status of 200-599 other than 204
// and 304, at most one decimal Content-Length, no transfer coding) is read
// exactly: answered, its status in the failure text as above, its body the
// Content-Length bytes after the head, or all of them without one.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_loopback.h"
#include "fuzz_quiet_logs.h"
#include "net/HttpClient.h"
#include "ov_wait_by.h"

using namespace result_dispatcher;

namespace {

constexpr int kWaitMs = 10000;
const char kBody[] = R"({"k":1})";

// The server's side of one exchange: takes one connection, reads the whole
// request (head and the Content-Length bytes after it), answers with the
// pieces and closes; waits for the client's close first, so that nothing
// unread turns the close into a reset.
void Serve(int listener, const std::string& reply, const std::vector<size_t>& cuts, std::string* request) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  pollfd p{listener, POLLIN, 0};
  if (ov_test::PollWithin(&p, 1, kWaitMs) != 1) return;
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  size_t want = std::string::npos;
  while (request->size() < want) {
    char b[4096];
    const ssize_t n = ov_test::RecvBy(fd, b, sizeof(b), end);
    if (n <= 0) break;
    request->append(b, static_cast<size_t>(n));
    const size_t head = request->find("\r\n\r\n");
    if (head == std::string::npos) continue;
    const size_t cl = request->find("Content-Length: ");
    want = head + 4 + (cl < head ? std::strtoul(request->c_str() + cl + 16, nullptr, 10) : 0);
  }
  size_t from = 0;
  for (size_t cut : cuts) {
    if (cut > from && send(fd, reply.data() + from, cut - from, MSG_NOSIGNAL) < 0) break;
    from = cut;
    rdfuzz::Pause();
  }
  shutdown(fd, SHUT_WR);
  for (char b[4096]; ov_test::RecvBy(fd, b, sizeof(b), end) > 0;) {}
  close(fd);
}

bool Printable(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool Decimal(const std::string& s) {
  return !s.empty() && s.size() <= 6 && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A reply of plain form: its status and body; false for any other.
bool PlainReply(const std::string& reply, int* status, std::string* body) {
  const size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::vector<std::string> lines;
  for (size_t at = 0; at <= head_end;) {
    const size_t eol = reply.find("\r\n", at);
    lines.push_back(reply.substr(at, eol - at));
    at = eol + 2;
  }
  const std::string& first = lines[0];
  if (lines.size() > 20 || first.size() < 13 || first.compare(0, 9, "HTTP/1.1 ") != 0 || first[12] != ' ' ||
      !Printable(first) || !Decimal(first.substr(9, 3)))
    return false;
  *status = std::atoi(first.substr(9, 3).c_str());
  if (*status < 200 || *status > 599 || *status == 204 || *status == 304) return false;
  size_t length = std::string::npos;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const size_t colon = l.find(": ");
    if (!Printable(l) || colon == std::string::npos || colon == 0) return false;
    const std::string name = Lower(l.substr(0, colon));
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos) return false;
    if (name == "transfer-encoding") return false;
    if (name != "content-length") continue;
    if (length != std::string::npos || !Decimal(l.substr(colon + 2))) return false;
    length = std::strtoul(l.c_str() + colon + 2, nullptr, 10);
  }
  if (length == std::string::npos) length = reply.size() - head_end - 4;  // the body runs to the close
  if (reply.size() - head_end - 4 < length) return false;
  *body = reply.substr(head_end + 4, length);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 3 + 8192) return 0;
  const bool post = (data[0] & 1) != 0;
  const unsigned pieces = 1 + ((data[0] >> 1) & 7);
  const std::string reply(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::vector<size_t> cuts = rdfuzz::Cuts(pieces, data[1] | (data[2] << 8), reply.size());
  rdfuzz::Listener listener;  // fresh per input
  if (listener.port == 0) return 0;
  std::string request;
  std::thread server(Serve, listener.fd, reply, cuts, &request);
  std::string body;
  std::string failure;
  const bool answered =
      HttpExchange(post ? "POST" : "GET", "127.0.0.1", listener.port, "/fuzz", post ? kBody : "", &body, &failure);
  server.join();
  const bool refused_status = failure.compare(0, 14, "answered HTTP ") == 0;
  if (answered && !failure.empty() && (!refused_status || std::atoi(failure.c_str() + 14) < 400)) __builtin_trap();
  if (!answered && (failure.empty() || refused_status)) __builtin_trap();
  int status = 0;
  std::string expected;
  // A busy machine may have kept the connection from the server, or the
  // client past its time limit: the server's close ends every other case.
  if (request.empty() || failure.find("within") != std::string::npos || !PlainReply(reply, &status, &expected))
    return 0;
  if (!answered || body != expected) __builtin_trap();
  if (failure != (status >= 400 ? "answered HTTP " + std::to_string(status) : std::string())) __builtin_trap();
  return 0;
}
