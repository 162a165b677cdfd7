// Tollervy's dry runs: what one rule sends for one result (--forward) and
// what it answers to one request (--trigger), printed instead of sent.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace result_dispatcher {
namespace rule {

// args[0] is the mode word; returns the exit status.
int DryRunForward(const std::vector<std::string>& args, std::ostream& out);
int DryRunTrigger(const std::vector<std::string>& args, std::ostream& out);
void PrintWire(const std::string& label, const std::string& bytes, std::ostream& out);

}  // namespace rule
}  // namespace result_dispatcher
