// PTP datagrams as a camera may send them to the master: the header and
// Delay_Req parsers, the timestamp reader, and the master's own event and
// general handlers (no sockets: the master is never started here). A new
// master per input.
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_quiet.h"
#include "ptp.h"
#include "ptp_wire.h"

namespace wire = ovwire::ptp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  // A new master per input: pending exchanges of one input never meet the next.
  auto master = std::make_unique<ZTAPI::Ptp>("10.0.0.1", "10.0.0.2", 5);
  // An exact-size copy so reads past the end are caught.
  std::vector<uint8_t> buf(data, data + size);
  const uint8_t* p = buf.empty() ? nullptr : buf.data();
  wire::Header h;
  if (wire::parseHeader(p, size, h)) {
    if (h.message_type > 15 || h.version > 15) abort();
    if (size >= wire::kHeaderSize + 10) (void)wire::parseTimestamp(p + wire::kHeaderSize);
  }
  wire::DelayReq r;
  if (wire::parseDelayReq(p, size, r) && (size < wire::kDelayReqSize || r.sequence_id != h.sequence_id)) abort();
  master->parse_event_buffer(p, static_cast<int>(size));
  master->parse_general_buffer(p, static_cast<int>(size));
  if (master->pendingCount() > ZTAPI::Ptp::kMaxPending) abort();
  return 0;
}
