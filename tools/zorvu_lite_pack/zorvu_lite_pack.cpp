// zorvu_lite_pack <description.json> <weight-directory>
// zorvu_lite_pack --recipe SSFC|PDCN|dynamic <weight-directory>
// Writes a lite weight directory; the description format is in lite_pack.h.
#include <fstream>
#include <iostream>

#include "lite_pack.h"

int main(int argc, char** argv) {
  const bool recipe = argc == 4 && std::string(argv[1]) == "--recipe";
  if (argc != 3 && !recipe) {
    std::cerr << "usage: zorvu_lite_pack <description.json> <weight-directory>\n"
                 "       zorvu_lite_pack --recipe SSFC|PDCN|dynamic <weight-directory>\n";
    return 2;
  }
  try {
    nlohmann::json d;
    if (recipe) {
      d = {{"recipe", argv[2]}};
    } else {
      std::ifstream in(argv[1]);
      if (!in) throw std::runtime_error(std::string("cannot open ") + argv[1]);
      d = nlohmann::json::parse(in);
    }
    lite_pack::writeLiteDir(d, argv[argc - 1]);
  } catch (const std::exception& e) {
    std::cerr << "zorvu_lite_pack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
