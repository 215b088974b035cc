#include "placement/status.h"

#include <cstring>

namespace placement {

std::string Status::to_string() const {
  if (is_ok()) return "ok";
  if (is_interrupted()) return "interrupted";
  std::string out = op_;
  if (!path_.empty()) out += " " + path_.string();
  out += ": ";
  out += error_number_ != 0 ? std::strerror(error_number_) : detail_;
  return out;
}

}  // namespace placement
