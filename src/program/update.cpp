#include "program/update.h"

namespace update {

int RunProgram(const std::string& /*app_path*/) { return 0; }

}  // namespace update
