// Self-description of a publisher type, trigger type or TCP codec.
#pragma once

#include <string>
#include <vector>

namespace result_dispatcher {

// One configurable field of a type, as shown to a user.
struct ProtocolConfigField {
  std::string name;           // option or configuration key
  std::string label;          // short UTF-8 label
  std::string type;           // "int", "string", "double" or "bool"
  std::string default_value;  // empty when there is none
  bool flag = false;          // passed through unchanged to callers of descriptors()
  std::string description;
};

struct ProtocolDescriptor {
  std::string type;
  std::vector<std::string> aliases;
  std::string display_name;
  std::string description;
  std::vector<ProtocolConfigField> fields;
  std::vector<std::string> algorithms;  // empty = any algorithm
  std::string category;                 // "generic", "plc", "robot", "wms", "custom"
  std::string direction;                // "forward" or "trigger"; set on registration
  std::string listen_transport;         // "tcp", "udp" or empty (TCP)
};

}  // namespace result_dispatcher
