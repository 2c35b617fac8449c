#include "util/locked_output.h"

#include <cstdlib>

#include "util/fd.h"

namespace tarnu::util {

int LockedOutput::write(std::string_view unit, const std::function<void(int error)>& on_failure) {
  std::lock_guard held(mutex_);
  auto written = write_all(fd_, unit);
  if (written) return 0;
  if (on_failure) on_failure(written.error());
  return written.error();
}

void LockedOutput::end_process(int status) {
  mutex_.lock();  // never released: the process ends here
  // No static destructors: other threads are still running.
  std::_Exit(status);
}

}  // namespace tarnu::util
