// Tollervy: checks protocol-rule files and rule directories, and dry-runs them.
#include <iostream>
#include <string>
#include <vector>

#include "rules/RuleCheck.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int rc = result_dispatcher::rule::TollervyMain(args, std::cout);
  std::cout.flush();
  return rc;
}
