#include <sys/resource.h>

#include <csignal>

#include "support/file_size_limit.h"

namespace psdsplit::testing {

struct FileSizeLimit::Saved {
  rlimit limit{};
  void (*handler)(int) = nullptr;
};

FileSizeLimit::FileSizeLimit(uint64_t bytes) : saved_(std::make_unique<Saved>()) {
  saved_->handler = std::signal(SIGXFSZ, SIG_IGN);
  ::getrlimit(RLIMIT_FSIZE, &saved_->limit);
  rlimit lowered = saved_->limit;
  lowered.rlim_cur = static_cast<rlim_t>(bytes);
  ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_->limit);
  std::signal(SIGXFSZ, saved_->handler);
}

}  // namespace psdsplit::testing
