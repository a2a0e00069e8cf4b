#include "support/file_size_limit.h"

namespace psdsplit::testing {

struct FileSizeLimit::Saved {};

FileSizeLimit::FileSizeLimit(uint64_t) {}
FileSizeLimit::~FileSizeLimit() = default;

}  // namespace psdsplit::testing
